// Saved indexes: a loaded index answers every query exactly as the one
// that was saved did (and as the brute-force oracle does), keeps its
// positions, removals and payloads, and goes on growing the same way; a
// damaged, truncated, foreign or crafted file is refused with FormatError.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "saved_format.h"
#include "support/expect_neighbors.h"
#include "support/planner_oracle.h"
#include "zorvat/planner/index.h"

namespace {

using Zorvat::Combine;
using Zorvat::FormatError;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Space;
using Zorvat::StaticIndex;

struct NamedSpace {
  const char* name;
  Space space;
};

std::vector<NamedSpace> spaces() {
  const Space mixed =
      Space::lines(2, 0.5).concat(Space::rotation(2.0)).concat(Space::circle(0.7)).concat(Space::lines(1, 3));
  Space factors = Space::lines(3);
  factors.set_factor(1, 4.0).set_factor(2, 0.25);
  return {
      {"R3", factors},
      {"SE2", Space::se2(1.0, 0.5)},
      {"SE3", Space::se3(1.0, 0.8)},
      {"Joints7", Space::joints(7, 1.5)},
      {"Mixed", mixed},
      {"MixedSum", Space(mixed).set_combine(Combine::Sum)},
      // Two groups of lines side by side: summed, they are not one group.
      {"TwoGroupsSum", Space::lines(2).concat(Space::lines(3, 2.0)).set_combine(Combine::Sum)},
  };
}

// Every query kind: the loaded index against the model, and bit for bit
// against the original.
template <class A, class B>
void checkSame(const A& original, const B& loaded, const oracle::Model& model, oracle::Sampler& sampler,
               oracle::Spread spread) {
  for (int t = 0; t < 12; ++t) {
    const std::vector<float> q = sampler.point(12, spread);
    const float* p = q.data();
    const std::string what = "query " + std::to_string(t);
    const std::vector<Neighbor> all = model.query(p, Zorvat::kNoLimit);
    const Neighbor a = loaded.nearest(p);
    EXPECT_EQ(a, original.nearest(p)) << what;
    EXPECT_EQ(a.position, all.empty() ? Zorvat::kNoPosition : all[0].position) << what;
    for (int k : {1, 7, 100000}) {
      expectSame(loaded.nearest(p, k), model.query(p, static_cast<std::size_t>(k)), what + " k=" + std::to_string(k));
      expectSame(loaded.nearest(p, k), original.nearest(p, k), what + " k=" + std::to_string(k));
    }
    if (all.empty()) continue;
    const double r = all[all.size() / 5].distance;
    expectSame(loaded.within(p, r), model.query(p, Zorvat::kNoLimit, r), what + " within");
    expectSame(loaded.within(p, r, 3), original.within(p, r, 3), what + " within, 3");
  }
}

template <class IndexT>
std::string bytesOf(const IndexT& index) {
  std::ostringstream out(std::ios::binary);
  index.save(out);
  return out.str();
}

template <class IndexT>
IndexT fromBytes(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return IndexT::load(in);
}

// A growing index through insertions in ones and batches and removals, and
// the model of its live points.
struct Grown {
  GrowingIndex index;
  oracle::Model model;
};
Grown grow(const Space& space, std::uint32_t seed, int steps, oracle::Spread spread) {
  Grown g{GrowingIndex(space), oracle::Model(space)};
  oracle::Sampler sampler(space, seed);
  std::vector<Position> live;
  for (int step = 0; step < steps; ++step) {
    const unsigned roll = sampler.rng()() % 20;
    if (roll < 5 && !live.empty()) {
      const std::size_t pick = sampler.rng()() % live.size();
      g.index.remove(live[pick]);
      g.model.points.erase(live[pick]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    } else if (roll == 5) {
      const std::size_t count = 1 + sampler.rng()() % 70;
      std::vector<float> rows;
      std::vector<std::vector<float>> kept;
      for (std::size_t i = 0; i < count; ++i) {
        kept.push_back(sampler.point(10, spread));
        rows.insert(rows.end(), kept.back().begin(), kept.back().end());
      }
      const Position first = g.index.insert_batch(rows.data(), count);
      for (std::size_t i = 0; i < count; ++i) {
        g.model.add(first + static_cast<Position>(i), kept[i].data());
        live.push_back(first + static_cast<Position>(i));
      }
    } else {
      const std::vector<float> p = sampler.point(10, spread);
      const Position pos = g.index.insert(p.data());
      g.model.add(pos, p.data());
      live.push_back(pos);
    }
  }
  return g;
}

TEST(SavedIndex, StaticRoundTripAnswersAsTheOriginal) {
  for (const NamedSpace& s : spaces()) {
    for (oracle::Spread spread : {oracle::Spread::Random, oracle::Spread::Grid}) {
      SCOPED_TRACE(std::string(s.name) + (spread == oracle::Spread::Grid ? " grid" : " random"));
      oracle::Sampler sampler(s.space, 11);
      const std::size_t n = 600;
      std::vector<float> rows;
      oracle::Model model(s.space);
      for (std::size_t i = 0; i < n; ++i) {
        const std::vector<float> p = sampler.point(10, spread);
        rows.insert(rows.end(), p.begin(), p.end());
        model.add(static_cast<Position>(i), p.data());
      }
      const StaticIndex original(s.space, rows.data(), n);
      const std::string bytes = bytesOf(original);
      const StaticIndex loaded = fromBytes<StaticIndex>(bytes);
      EXPECT_EQ(loaded.space(), s.space);
      ASSERT_EQ(loaded.size(), n);
      std::vector<float> a(static_cast<std::size_t>(s.space.dim())), b(a.size());
      for (Position p : {Position{0}, Position{317}, Position{599}}) {
        original.point(p, a.data());
        loaded.point(p, b.data());
        EXPECT_EQ(a, b);
      }
      checkSame(original, loaded, model, sampler, spread);
      // Saved again, the same bytes: nothing was lost or rebuilt.
      EXPECT_EQ(bytesOf(loaded), bytes);
      // And the same memory: a small tree's copy by columns, which its
      // scans read, is made again on loading.
      EXPECT_EQ(loaded.memory_bytes(), original.memory_bytes());
    }
  }
}

TEST(SavedIndex, GrowingRoundTripKeepsPositionsRemovalsAndGrowth) {
  std::uint32_t seed = 40;
  for (const NamedSpace& s : spaces()) {
    SCOPED_TRACE(s.name);
    Grown g = grow(s.space, ++seed, 1400, oracle::Spread::Random);
    const std::string bytes = bytesOf(g.index);
    GrowingIndex loaded = fromBytes<GrowingIndex>(bytes);
    EXPECT_EQ(loaded.space(), s.space);
    EXPECT_EQ(loaded.size(), g.index.size());
    EXPECT_EQ(loaded.next_position(), g.index.next_position());
    EXPECT_EQ(loaded.positions(), g.index.positions());
    oracle::Sampler sampler(s.space, seed + 1000);
    checkSame(g.index, loaded, g.model, sampler, oracle::Spread::Random);
    EXPECT_EQ(bytesOf(loaded), bytes);

    // Both go on alike: the same insertions and removals, the same state.
    for (int step = 0; step < 300; ++step) {
      if (step % 4 == 3) {
        const Position p = g.index.positions()[sampler.rng()() % g.index.size()];
        g.index.remove(p);
        loaded.remove(p);
        g.model.points.erase(p);
      } else {
        const std::vector<float> x = sampler.point();
        const Position p = g.index.insert(x.data());
        ASSERT_EQ(loaded.insert(x.data()), p);
        g.model.add(p, x.data());
      }
    }
    EXPECT_THROW(loaded.remove(g.index.next_position() + 5), std::out_of_range);
    checkSame(g.index, loaded, g.model, sampler, oracle::Spread::Random);
    EXPECT_EQ(bytesOf(loaded), bytesOf(g.index));
  }
}

TEST(SavedIndex, EmptyAndClearedIndexesRoundTrip) {
  const Space space = Space::se3();
  const float q[7] = {0, 0, 0, 1, 0, 0, 0};
  const StaticIndex none(space, nullptr, 0);
  const StaticIndex loaded_none = fromBytes<StaticIndex>(bytesOf(none));
  EXPECT_EQ(loaded_none.size(), 0u);
  EXPECT_EQ(loaded_none.nearest(q).position, Zorvat::kNoPosition);

  GrowingIndex fresh(space);
  GrowingIndex loaded_fresh = fromBytes<GrowingIndex>(bytesOf(fresh));
  EXPECT_EQ(loaded_fresh.next_position(), 0);
  EXPECT_EQ(loaded_fresh.insert(q), 0);

  // Cleared: positions go on from where they were, after a load too.
  Grown g = grow(space, 7, 200, oracle::Spread::Random);
  g.index.clear();
  const Position next = g.index.next_position();
  GrowingIndex cleared = fromBytes<GrowingIndex>(bytesOf(g.index));
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(cleared.next_position(), next);
  EXPECT_EQ(cleared.nearest(q).position, Zorvat::kNoPosition);
  EXPECT_EQ(cleared.insert(q), next);
  EXPECT_EQ(cleared.nearest(q).position, next);
}

// A payload whose move may throw: stored in a block of its own.
struct Node {
  explicit Node(std::string n) : name(std::move(n)) {}
  Node(Node&& other) : name(std::move(other.name)) {}  // NOLINT: not noexcept on purpose
  std::string name;
};

TEST(SavedIndex, PayloadsRoundTripWithTheirPositions) {
  const Space space = Space::se2();
  oracle::Sampler sampler(space, 5);
  Zorvat::Index<std::string> strings(space);
  Zorvat::Index<Node> nodes(space);
  oracle::Model model(space);
  for (int i = 0; i < 300; ++i) {
    const std::vector<float> p = sampler.point();
    const Position pos = strings.insert(p.data(), "point " + std::to_string(i) + std::string(i % 5, '\0'));
    nodes.insert(p.data(), Node("n" + std::to_string(i)));
    model.add(pos, p.data());
  }
  for (Position p = 0; p < 300; p += 3) {
    strings.remove(p);
    nodes.remove(p);
    model.points.erase(p);
  }
  // Length-prefixed, so that any bytes survive.
  const auto write = [](std::ostream& out, const std::string& s) {
    const std::uint32_t n = static_cast<std::uint32_t>(s.size());
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(s.data(), static_cast<std::streamsize>(n));
  };
  const auto read = [](std::istream& in) {
    std::uint32_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    std::string s(n, '\0');
    in.read(&s[0], static_cast<std::streamsize>(n));
    return s;
  };
  std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
  strings.save(buffer, write);
  nodes.save(buffer, [](std::ostream& out, const Node& n) { out << n.name; });
  // Two indexes in one stream: each load reads its own.
  const Zorvat::Index<std::string> loaded = Zorvat::Index<std::string>::load(buffer, read);
  const Zorvat::Index<Node> loaded_nodes = Zorvat::Index<Node>::load(buffer, [](std::istream& in) {
    std::string name;
    in >> name;
    return Node(name);
  });
  ASSERT_EQ(loaded.size(), strings.size());
  auto it = loaded.begin();
  for (const auto& entry : strings) {
    ASSERT_NE(it, loaded.end());
    EXPECT_EQ((*it).position, entry.position);
    EXPECT_EQ((*it).payload, entry.payload);
    EXPECT_EQ(loaded_nodes.payload(entry.position).name, nodes.payload(entry.position).name);
    ++it;
  }
  EXPECT_EQ(it, loaded.end());
  checkSame(strings, loaded, model, sampler, oracle::Spread::Random);

  // A reader that does not match its writer is refused, and what the
  // reader throws passes through.
  std::stringstream again(std::ios::in | std::ios::out | std::ios::binary);
  strings.save(again, write);
  const std::string bytes = again.str();
  const auto load_with = [&](auto reader) {
    std::istringstream in(bytes, std::ios::binary);
    return Zorvat::Index<std::string>::load(in, reader);
  };
  EXPECT_THROW(load_with([](std::istream& in) {
                 std::string s(4, '\0');
                 in.read(&s[0], 4);
                 return s;
               }),
               FormatError);
  EXPECT_THROW(load_with([](std::istream& in) {
                 std::string s(1000, '\0');
                 in.read(&s[0], 1000);
                 return s;
               }),
               FormatError);
  EXPECT_THROW(load_with([](std::istream&) -> std::string { throw std::domain_error("no"); }), std::domain_error);
  // Kinds are kept apart both ways.
  std::istringstream as_growing(bytes, std::ios::binary);
  EXPECT_THROW(GrowingIndex::load(as_growing), FormatError);
  std::istringstream plain(bytesOf(strings.points()), std::ios::binary);
  EXPECT_THROW(Zorvat::Index<std::string>::load(plain, read), FormatError);
}

TEST(SavedIndex, FilesAreReplacedWhole) {
  const Space space = Space::joints(3);
  Grown g = grow(space, 3, 150, oracle::Spread::Grid);
  const std::string path = testing::TempDir() + "saved_test_index.bin";
  std::remove(path.c_str());
  {
    std::ofstream old(path, std::ios::binary);
    old << "an older file, longer than the one that replaces it will be? no: just different";
  }
  g.index.save(path);
  const GrowingIndex loaded = GrowingIndex::load(path);
  EXPECT_EQ(loaded.positions(), g.index.positions());
  EXPECT_EQ(bytesOf(loaded), bytesOf(g.index));
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(testing::TempDir()))
    EXPECT_EQ(entry.path().filename().string().find("saved_test_index.bin.tmp"), std::string::npos);
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << "x";
  }
  EXPECT_THROW(GrowingIndex::load(path), FormatError);
  std::remove(path.c_str());
  EXPECT_THROW(GrowingIndex::load(path), std::runtime_error);
  EXPECT_THROW(g.index.save(testing::TempDir() + "no/such/folder/x.bin"), std::runtime_error);
}

// ---- refusals ----

std::string messageOf(const std::string& bytes) {
  try {
    fromBytes<GrowingIndex>(bytes);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "(loaded)";
}

// The checksum made right again after an edit, so that the contents' own
// checks are what refuses the file.
std::string resealed(std::string bytes) {
  const std::size_t body = bytes.size() - 8;
  const std::uint64_t sum =
      Zorvat::detail::saved_checksum(reinterpret_cast<const unsigned char*>(bytes.data()), body);
  for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
  return bytes;
}
void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& bytes, std::size_t at, std::uint64_t v) {
  put32(bytes, at, static_cast<std::uint32_t>(v));
  put32(bytes, at + 4, static_cast<std::uint32_t>(v >> 32));
}

TEST(SavedIndex, EveryTruncationAndFlippedByteIsRefused) {
  // Two trees, removals and a tail: every section of the format.
  Grown g = grow(Space::se2(), 9, 120, oracle::Spread::Random);
  const std::string bytes = bytesOf(g.index);
  ASSERT_EQ(messageOf(bytes), "(loaded)");
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string message = messageOf(bytes.substr(0, n));
    ASSERT_NE(message, "(loaded)") << "truncated to " << n;
  }
  EXPECT_NE(messageOf(bytes.substr(0, 20)).find("truncated"), std::string::npos);
  EXPECT_NE(messageOf(bytes.substr(0, bytes.size() - 1)).find("truncated"), std::string::npos);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      ASSERT_NE(messageOf(damaged), "(loaded)") << "byte " << at << " flipped by " << int(flip);
    }
  }
  std::string damaged = bytes;
  damaged[bytes.size() / 2] ^= 0x10;
  EXPECT_NE(messageOf(damaged).find("checksum"), std::string::npos) << messageOf(damaged);
}

TEST(SavedIndex, ForeignFilesAreRefusedByName) {
  const Space space = Space::lines(2);
  const float rows[] = {0, 0, 1, 0, 0, 1, 3, 3};
  const StaticIndex index(space, rows, 4);
  const std::string bytes = bytesOf(index);
  GrowingIndex growing(space);
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  std::string magic = bytes, version = bytes, order = bytes, precision = bytes, unknown = bytes;
  magic[1] = 'Q';
  put32(version, 8, 2);
  put32(order, 12, 0x04030201u);
  put32(precision, 20, 2);
  put32(unknown, 20, 7);
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"text", "hello, world, this is not an index at all", "magic"},
      {"magic", magic, "magic"},
      {"version", resealed(version), "version 2"},
      {"byte order", resealed(order), "big-endian"},
      // Read as doubles, the float rows of this file run past its end.
      {"float rows labelled double", resealed(precision), "bytes left"},
      {"unknown precision", resealed(unknown), "precision"},
      {"growing as static", bytesOf(growing), "a growing index, not a static index"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes, std::ios::binary);
    try {
      StaticIndex::load(in);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  std::istringstream in(bytes, std::ios::binary);
  EXPECT_THROW(GrowingIndex::load(in), FormatError);
}

// Files with a valid checksum whose contents lie: each is refused before a
// query could read out of bounds or miss a point.
TEST(SavedIndex, CraftedContentsAreRefused) {
  // lines(2), four rows: the header (32 bytes), the space (12 + 8 + 16),
  // then the tree: its row count at 68, rows at 76, ids at 108, the node
  // count at 124, the nodes at 132 (20 bytes each).
  const Space space = Space::lines(2);
  const float rows[] = {0, 0, 1, 0, 0, 1, 3, 3};
  std::vector<float> many;
  for (int i = 0; i < 80; ++i) many.insert(many.end(), {static_cast<float>(i % 9), static_cast<float>(i / 9)});
  const std::string small = bytesOf(StaticIndex(space, rows, 4));
  const std::string large = bytesOf(StaticIndex(space, many.data(), 80));
  ASSERT_EQ(small.size(), 132u + 20 + 16 + 8);  // one leaf, the box, the checksum
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const auto edit = [](std::string b, auto f) {
    f(b);
    return resealed(b);
  };
  const float nan = std::nanf("");
  std::uint32_t nan_bits;
  std::memcpy(&nan_bits, &nan, 4);
  const std::vector<Case> cases = {
      {"huge row count", edit(small, [](std::string& b) { put64(b, 68, 1ull << 60); }), "count"},
      {"huge node count", edit(small, [](std::string& b) { put64(b, 124, 1ull << 40); }), "count"},
      {"huge dimension", edit(small, [](std::string& b) { put32(b, 32, 0x7fffffffu); }), "dimension"},
      {"no coordinate", edit(small, [](std::string& b) { put32(b, 32, 0); }), "no coordinate"},
      {"bad combination", edit(small, [](std::string& b) { put32(b, 36, 9); }), "combination"},
      {"bad factor", edit(small, [](std::string& b) { put64(b, 52, 0); }), "invalid"},
      {"unknown component", edit(small, [](std::string& b) { put32(b, 44, 7); }), "kind"},
      {"a NaN row", edit(small, [&](std::string& b) { put32(b, 76, nan_bits); }), "canonical"},
      {"a repeated id", edit(small, [](std::string& b) { put32(b, 112, 0); put32(b, 108, 0); }), "another row"},
      {"an id past the rows", edit(small, [](std::string& b) { put32(b, 108, 4); }), "not a row"},
      {"a leaf past the rows", edit(small, [](std::string& b) { put32(b, 132 + 16, 5); }), "leaf"},
      {"a leaf short of the rows", edit(small, [](std::string& b) { put32(b, 132 + 16, 3); }), "cover"},
      {"a cut past the dimension", edit(small, [](std::string& b) { put32(b, 132, 2); }), "node"},
      {"a wrong box", edit(small, [](std::string& b) { put32(b, 152, 0xbf800000u); }), "box"},
      {"a high child elsewhere", edit(large, [](std::string& b) {
         // The root of the larger tree is a split: its high child index.
         const std::size_t nodes = 76 + 80 * 12 + 8;
         put32(b, nodes + 12, 1);
       }), "node"},
      {"a wrong extent", edit(large, [](std::string& b) {
         const std::size_t nodes = 76 + 80 * 12 + 8;
         put32(b, nodes + 4, 0x42c80000u);  // 100.0f
       }), "extent"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes, std::ios::binary);
    try {
      StaticIndex::load(in);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(SavedIndex, CraftedGrowingStateIsRefused) {
  // One point in the tail of an SE(2) index: the space takes 12 + 16 + 24
  // bytes, so next is at 84, cleared_at at 92, tail_first at 100, the tree
  // count at 108, the tail count at 116, its row at 124, its id at 136, the
  // table count at 140 and its entry (position, row) at 148.
  GrowingIndex index(Space::se2());
  const float p[3] = {1, 2, 0.5f};
  index.insert(p);
  const std::string bytes = bytesOf(index);
  ASSERT_EQ(bytes.size(), 148u + 8 + 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const auto edit = [&](auto f) {
    std::string b = bytes;
    f(b);
    return resealed(b);
  };
  const std::vector<Case> cases = {
      {"cleared after the tail", edit([](std::string& b) { put64(b, 92, 5); }), "order"},
      {"next past the limit", edit([](std::string& b) { put64(b, 84, 1ull << 40); }), "order"},
      {"a huge tree count", edit([](std::string& b) { put64(b, 108, 1ull << 50); }), "count"},
      {"a tail of the wrong size", edit([](std::string& b) { put64(b, 116, 0); }), "newest"},
      {"a tail id elsewhere", edit([](std::string& b) { put32(b, 136, 3); }), "position"},
      {"a table without its entry", edit([](std::string& b) { put64(b, 140, 0); }), "live"},
      {"a table entry for another row", edit([](std::string& b) { put32(b, 152, 1); }), "row"},
      {"a circle not wrapped", edit([](std::string& b) { put32(b, 132, 0x40800000u); }), "canonical"},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf(c.bytes);
    EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
  }
}

// Trees this large are checked on the batch threads: a bad row deep in
// one is still found, and a good tree loads whole. Named for the
// ThreadSanitizer preset.
TEST(SavedIndexThreads, LargeTreesAreCheckedOnSeveralThreads) {
  const Space space = Space::se2();
  oracle::Sampler sampler(space, 21);
  const std::size_t n = 70000;
  std::vector<float> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float> p = sampler.point();
    rows.insert(rows.end(), p.begin(), p.end());
  }
  const StaticIndex original(space, rows.data(), n);
  const std::string bytes = bytesOf(original);
  const StaticIndex loaded = fromBytes<StaticIndex>(bytes);
  for (int t = 0; t < 20; ++t) {
    const std::vector<float> q = sampler.point();
    expectSame(loaded.nearest(q.data(), 5), original.nearest(q.data(), 5), "query");
  }
  // The space takes 12 + 16 + 24 bytes: the rows start at 92. A heading
  // of 4 is not wrapped; the row is near the end, in a late leaf.
  std::string crafted = bytes;
  put32(crafted, 92 + (n - 3) * 12 + 8, 0x40800000u);
  std::istringstream in(resealed(crafted), std::ios::binary);
  try {
    StaticIndex::load(in);
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("canonical"), std::string::npos) << e.what();
  }
}

TEST(SavedIndex, SpacesRoundTripThroughTheirEncoding) {
  for (const NamedSpace& s : spaces()) {
    const std::string bytes = Zorvat::detail::encode_space(s.space);
    EXPECT_EQ(Zorvat::detail::decode_space(bytes, "test"), s.space) << s.name;
    EXPECT_EQ(Zorvat::detail::decode_space(bytes, "test").components().size(), s.space.components().size());
    EXPECT_THROW(Zorvat::detail::decode_space(bytes.substr(0, bytes.size() - 1), "test"), FormatError);
  }
}

// ---- double indexes ----

// Map-scale points of doubles, whose float rounding would move them.
std::vector<double> mapPoint(const Space& space, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> p(static_cast<std::size_t>(space.dim()));
  for (const Zorvat::Component& c : space.components()) {
    if (c.kind == Zorvat::Topology::Line) {
      for (int i = c.first; i < c.first + c.count; ++i) p[i] = (i % 2 == 0 ? 4.55e5 : 5.405e6) + 50 * u(rng);
    } else if (c.kind == Zorvat::Topology::Circle) {
      p[c.first] = 4 * u(rng);
    } else {
      for (int j = 0; j < 4; ++j) p[c.first + j] = 2 * u(rng);
    }
  }
  return p;
}

// A double index saves f64 coordinates (precision 2) and loads as a double
// index that answers as the saved one did, bit for bit, and as the oracle
// over doubles does; a growing one keeps its removals and goes on alike.
TEST(SavedIndex, DoubleIndexesRoundTrip) {
  const Space space = Space::lines(2).concat(Space::circle(2.0)).concat(Space::rotation(3.0));
  const std::size_t d = static_cast<std::size_t>(space.dim());
  std::mt19937 rng(12);
  std::vector<double> rows;
  for (int i = 0; i < 500; ++i) {
    const std::vector<double> p = mapPoint(space, rng);
    rows.insert(rows.end(), p.begin(), p.end());
  }
  const std::size_t n = rows.size() / d;
  oracle::ModelOf<double> model(space);
  const StaticIndex original(space, rows.data(), n, Zorvat::Precision::Double);
  GrowingIndex growing(space, Zorvat::Precision::Double);
  for (std::size_t i = 0; i < n; ++i) {
    model.add(static_cast<Position>(i), rows.data() + i * d);
    growing.insert(rows.data() + i * d);
  }
  for (Position p = 0; p < static_cast<Position>(n); p += 4) growing.remove(p);

  const std::string static_bytes = bytesOf(original);
  const std::string growing_bytes = bytesOf(growing);
  EXPECT_EQ(static_cast<unsigned char>(static_bytes[20]), 2u);
  EXPECT_EQ(static_cast<unsigned char>(growing_bytes[20]), 2u);
  const StaticIndex loaded = fromBytes<StaticIndex>(static_bytes);
  GrowingIndex loaded_growing = fromBytes<GrowingIndex>(growing_bytes);
  EXPECT_EQ(loaded.precision(), Zorvat::Precision::Double);
  EXPECT_EQ(loaded_growing.precision(), Zorvat::Precision::Double);
  EXPECT_EQ(loaded_growing.positions(), growing.positions());
  EXPECT_EQ(bytesOf(loaded), static_bytes);
  EXPECT_EQ(bytesOf(loaded_growing), growing_bytes);
  for (int t = 0; t < 10; ++t) {
    const std::vector<double> q = mapPoint(space, rng);
    const std::string what = "query " + std::to_string(t);
    expectSame(loaded.nearest(q.data(), 6), model.query(q.data(), 6), what);
    expectSame(loaded.within(q.data(), 40.0), original.within(q.data(), 40.0), what + " within");
    expectSame(loaded_growing.nearest(q.data(), 6), growing.nearest(q.data(), 6), what + " growing");
  }
  for (int step = 0; step < 100; ++step) {
    const std::vector<double> x = mapPoint(space, rng);
    ASSERT_EQ(loaded_growing.insert(x.data()), growing.insert(x.data()));
  }
  EXPECT_EQ(bytesOf(loaded_growing), bytesOf(growing));

  // The kind is checked as for float files.
  std::istringstream as_static(growing_bytes, std::ios::binary);
  try {
    StaticIndex::load(as_static);
    ADD_FAILURE() << "a growing file loaded as a static index";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("a growing index, not a static index"), std::string::npos) << e.what();
  }
  EXPECT_NE(messageOf(static_bytes).find("a static index, not a growing index"), std::string::npos);
  // The rows are checked in double: an angle of pi is not canonical there
  // (it wraps to -pi), and a truncated double file is refused.
  std::string crafted = static_bytes;
  const std::size_t first_row = 32 + 4 * 3 + 8 * 3 + 8 * d + 8;
  const double pi = oracle::kPi;
  std::memcpy(&crafted[first_row + 2 * 8], &pi, 8);
  std::istringstream in(resealed(crafted), std::ios::binary);
  try {
    StaticIndex::load(in);
    ADD_FAILURE() << "a row at pi loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("canonical"), std::string::npos) << e.what();
  }
  for (std::size_t cut : {std::size_t{40}, static_bytes.size() / 2, static_bytes.size() - 9}) {
    std::istringstream part(static_bytes.substr(0, cut), std::ios::binary);
    EXPECT_THROW(StaticIndex::load(part), FormatError) << "cut at " << cut;
  }
}

}  // namespace
