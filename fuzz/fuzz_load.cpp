// fuzz_load.cpp: the fuzz target of loading saved indexes. The first byte
// of an input chooses what is done with the rest, which is taken as a saved
// index:
//   bit 0  reseal: before loading, the header's length and the checksum are
//          made to fit the bytes, so that mutations reach the checks of the
//          contents instead of all stopping at the checksum;
//   bits 1-2  the loader: 0 the static index, 1 the growing one, 2 the
//          payload index (payloads read as the bytes they are), 3 all three.
// A load must either throw FormatError or give an index that is sound: its
// bytes saved again are the bytes it was loaded from, and every query
// answers exactly as a brute-force scan of its stored points does (so a
// crafted file can neither make a query read out of bounds, which the
// sanitizers catch, nor make it miss a point). Anything else aborts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "saved_format.h"
#include "zorvat/planner/index.h"

using namespace Zorvat;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_load: %s\n", what);
  std::abort();
}

std::string resealed(std::string file) {
  if (file.size() < 40) return file;
  const std::uint64_t body = file.size() - 40;
  for (int i = 0; i < 8; ++i) file[24 + i] = static_cast<char>((body >> (8 * i)) & 0xff);
  const std::uint64_t sum =
      detail::saved_checksum(reinterpret_cast<const unsigned char*>(file.data()), file.size() - 8);
  for (int i = 0; i < 8; ++i) file[file.size() - 8 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
  return file;
}

// Queries from the index's own points and a few fixed ones, each answered
// by every query kind and compared with the scan, over the stored
// coordinates in the index's own type C.
template <class C, class IndexT>
void check_answers_in(const IndexT& index, const std::vector<Position>& positions) {
  const Space& space = index.space();
  const std::size_t d = static_cast<std::size_t>(space.dim());
  std::vector<C> stored(positions.size() * d);
  for (std::size_t i = 0; i < positions.size(); ++i) index.point(positions[i], stored.data() + i * d);
  std::vector<std::vector<C>> queries;
  for (std::size_t i = 0; i < positions.size() && queries.size() < 3; i += 1 + positions.size() / 3)
    queries.emplace_back(stored.begin() + static_cast<std::ptrdiff_t>(i * d),
                         stored.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
  queries.emplace_back(d, C(0.5));
  queries.emplace_back(d, C(-3.0));
  for (const std::vector<C>& q : queries) {
    std::vector<Neighbor> all;
    for (std::size_t i = 0; i < positions.size(); ++i)
      all.push_back({positions[i], space.distance(stored.data() + i * d, q.data())});
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
    });
    const Neighbor best = index.nearest(q.data());
    if (!(best == (all.empty() ? Neighbor{} : all[0]))) fault("nearest differs from the scan");
    const std::vector<Neighbor> k = index.nearest(q.data(), 5);
    if (!std::equal(k.begin(), k.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, all.size()))) ||
        k.size() != std::min<std::size_t>(5, all.size()))
      fault("the 5 nearest differ from the scan");
    if (all.empty()) continue;
    const double r = all[all.size() / 2].distance;
    const std::vector<Neighbor> within = index.within(q.data(), r);
    std::size_t count = 0;
    while (count < all.size() && all[count].distance <= r) ++count;
    if (within.size() != count || !std::equal(within.begin(), within.end(), all.begin()))
      fault("within differs from the scan");
  }
}

template <class IndexT>
void check_answers(const IndexT& index, const std::vector<Position>& positions) {
  if (index.precision() == Precision::Double)
    check_answers_in<double>(index, positions);
  else
    check_answers_in<float>(index, positions);
}

std::vector<Position> all_rows(const StaticIndex& index) {
  std::vector<Position> p(index.size());
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<Position>(i);
  return p;
}

template <class Load, class Save, class Check>
void attempt(const std::string& file, Load load, Save save, Check check) {
  std::istringstream in(file, std::ios::binary);
  try {
    auto index = load(in);
    const auto consumed = static_cast<std::size_t>(in.tellg() < 0 ? file.size() : static_cast<std::size_t>(in.tellg()));
    std::ostringstream out(std::ios::binary);
    save(index, out);
    if (out.str() != file.substr(0, consumed)) fault("saved again, the index gives other bytes");
    check(index);
  } catch (const FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) file = resealed(std::move(file));
  const unsigned which = (mode >> 1) & 3;
  if (which == 0 || which == 3)
    attempt(
        file, [](std::istream& in) { return StaticIndex::load(in); },
        [](const StaticIndex& i, std::ostream& out) { i.save(out); },
        [](const StaticIndex& i) { check_answers(i, all_rows(i)); });
  if (which == 1 || which == 3)
    attempt(
        file, [](std::istream& in) { return GrowingIndex::load(in); },
        [](const GrowingIndex& i, std::ostream& out) { i.save(out); },
        [](const GrowingIndex& i) { check_answers(i, i.positions()); });
  if (which == 2 || which == 3)
    attempt(
        file,
        [](std::istream& in) {
          return Index<std::string>::load(in, [](std::istream& s) {
            std::ostringstream all;
            all << s.rdbuf();
            return all.str();
          });
        },
        [](const Index<std::string>& i, std::ostream& out) {
          i.save(out, [](std::ostream& s, const std::string& p) { s.write(p.data(), static_cast<std::streamsize>(p.size())); });
        },
        [](const Index<std::string>& i) { check_answers(i, i.points().positions()); });
  return 0;
}
