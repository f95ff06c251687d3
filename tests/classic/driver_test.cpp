// driver_test.cpp: the random-point program end to end. Each run is replayed
// from its seed: the test draws the same points and queries with the same
// rand() calls and checks every record of the file against a brute-force
// nearest point, and checks the progress text and the file errors.
#include "driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace Zorvat {

constexpr int kRecords = 250;
const char* const kProgress =
    "0 KDtree build finished\n"
    "Searching for nearest neighbor..\n"
    "0 ";
// Everything the program writes to the progress stream before it opens the
// file.
const char* const kProgressBeforeOpen =
    "0 KDtree build finished\n"
    "Searching for nearest neighbor..\n";

namespace {

typedef std::array<int, 2> Pair;

// The points and queries of one run, drawn in the program's order.
struct Replay {
  std::vector<Pair> points;
  std::vector<Pair> queries;
};

// Removes its file when the test ends, pass or fail.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& name)
      : path(testing::TempDir() + "zorvat_driver_" + std::to_string(::getpid()) + "_" + name) {}
  ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace

static int drawCoordinate() {
  const int first = std::rand() % 1000;
  const int second = std::rand() % 1000;
  return first - second;
}

static Replay replay(unsigned seed) {
  std::srand(seed);
  Replay r;
  for (int i = 0; i < kRecords; ++i) {
    const int x = drawCoordinate();
    const int y = drawCoordinate();
    r.points.push_back({x, y});
  }
  for (int j = 0; j < kRecords; ++j) {
    const int x = drawCoordinate();
    const int y = drawCoordinate();
    r.queries.push_back({x, y});
  }
  return r;
}

static std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A record line as the program writes it: two integers, each followed by a
// blank.
static std::string line(const Pair& p) {
  return std::to_string(p[0]) + " " + std::to_string(p[1]) + " ";
}

static std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- runs that succeed ---------------------------------------------------------

class DriverRun : public testing::TestWithParam<unsigned> {};

TEST_P(DriverRun, WritesTheProgressText) {
  const unsigned seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempFile file("progress_" + std::to_string(seed));
  std::ostringstream progress;
  ASSERT_EQ(runTestZorvat(seed, file.path.c_str(), progress), 0);
  EXPECT_EQ(progress.str(), kProgress);
}

TEST_P(DriverRun, FileHoldsOneRecordPerQuery) {
  const unsigned seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempFile file("shape_" + std::to_string(seed));
  std::ostringstream progress;
  ASSERT_EQ(runTestZorvat(seed, file.path.c_str(), progress), 0);
  const std::string text = readFile(file.path);

  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  const std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u * kRecords);
  int empty = 0;
  for (const std::string& l : lines) empty += l.empty() ? 1 : 0;
  EXPECT_EQ(empty, kRecords);

  const Replay r = replay(seed);
  for (int j = 0; j < kRecords; ++j) {
    SCOPED_TRACE("record " + std::to_string(j));
    // Integers throughout: no decimal point, no exponent, "-0" never.
    EXPECT_EQ(lines[3 * j], line(r.queries[j]));
    EXPECT_EQ(lines[3 * j + 2], "");

    // The answer must be one of the inserted points nearest to the query;
    // squared distances of whole numbers are exact in long long.
    long long best = std::numeric_limits<long long>::max();
    for (const Pair& p : r.points) {
      const long long dx = p[0] - r.queries[j][0];
      const long long dy = p[1] - r.queries[j][1];
      best = std::min(best, dx * dx + dy * dy);
    }
    std::vector<std::string> nearest;
    for (const Pair& p : r.points) {
      const long long dx = p[0] - r.queries[j][0];
      const long long dy = p[1] - r.queries[j][1];
      if (dx * dx + dy * dy == best) nearest.push_back(line(p));
    }
    bool found = false;
    for (const std::string& n : nearest) found = found || n == lines[3 * j + 1];
    EXPECT_TRUE(found) << "query \"" << lines[3 * j] << "\" answered \"" << lines[3 * j + 1]
                       << "\"; nearest (squared distance " << best << "): \"" << nearest[0]
                       << "\" and " << nearest.size() - 1 << " more";
  }
}

TEST_P(DriverRun, SameSeedGivesTheSameFile) {
  const unsigned seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempFile first("first_" + std::to_string(seed));
  TempFile second("second_" + std::to_string(seed));
  std::ostringstream progress;
  ASSERT_EQ(runTestZorvat(seed, first.path.c_str(), progress), 0);
  std::rand();  // a changed generator state must not matter: the run reseeds
  ASSERT_EQ(runTestZorvat(seed, second.path.c_str(), progress), 0);
  const std::string text = readFile(first.path);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, readFile(second.path));
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DriverRun, testing::Values(1u, 42u, 20240601u, 4294967295u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

TEST(DriverOutput, OtherSeedGivesAnotherFile) {
  TempFile one("seed_one");
  TempFile two("seed_two");
  std::ostringstream progress;
  ASSERT_EQ(runTestZorvat(1u, one.path.c_str(), progress), 0);
  ASSERT_EQ(runTestZorvat(2u, two.path.c_str(), progress), 0);
  EXPECT_NE(readFile(one.path), readFile(two.path));
}

TEST(DriverOutput, TruncatesAnExistingFile) {
  TempFile file("truncate");
  {
    std::ofstream old(file.path);
    old << std::string(100000, 'x');
  }
  std::ostringstream progress;
  ASSERT_EQ(runTestZorvat(7u, file.path.c_str(), progress), 0);
  const std::string text = readFile(file.path);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(splitLines(text).size(), 3u * kRecords);
}

// ---- file errors ---------------------------------------------------------------

TEST(DriverFileError, UnopenablePathIsReported) {
  struct OpenCase {
    const char* name;
    std::string path;
    int error;
  };
  const std::string missing_dir =
      testing::TempDir() + "zorvat_no_such_dir_" + std::to_string(::getpid());
  const OpenCase cases[] = {
      {"directory that does not exist", missing_dir + "/nearest.dat", ENOENT},
      {"path is a directory", testing::TempDir(), EISDIR},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream progress;
    EXPECT_EQ(runTestZorvat(5u, c.path.c_str(), progress), 1);
    EXPECT_EQ(progress.str(), std::string(kProgressBeforeOpen) + "testzorvat: cannot open \"" +
                                  c.path + "\": " + std::strerror(c.error) + "\n");
  }
  EXPECT_NE(::access(missing_dir.c_str(), F_OK), 0) << "no directory was created";
}

TEST(DriverFileError, WriteFailureIsReported) {
  const char* const full = "/dev/full";
  if (::access(full, W_OK) != 0) GTEST_SKIP() << full << " is not available";
  std::ostringstream progress;
  EXPECT_EQ(runTestZorvat(5u, full, progress), 1);
  // The failure comes after the first record's progress number, so the
  // report starts a line of its own.
  EXPECT_EQ(progress.str(), std::string(kProgress) + "\ntestzorvat: cannot write \"" + full +
                                "\": " + std::strerror(ENOSPC) + "\n");
}

}  // namespace Zorvat
