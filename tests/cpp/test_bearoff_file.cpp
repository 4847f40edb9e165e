// Loading checks the tables of a bearoff file, not only its header and size:
// a file whose tables could not come from generation is refused and leaves
// the database as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_call.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using tamrel::testing::bearoff_board;
using tamrel::testing::generated_db;

namespace {

constexpr std::size_t N = BearoffDB::NUM_POSITIONS;
constexpr std::size_t kDistributions = 28;
constexpr std::size_t kMeans = kDistributions + N * sizeof(BearoffDB::Row);
constexpr std::size_t kIndex = kMeans + N * sizeof(float);
constexpr std::size_t kRows = kIndex + N * sizeof(std::int32_t);

std::uint32_t index_of(std::vector<int> c) { return BearoffDB::position_index(c.data()); }

std::string temp_path(const std::string& name) { return tamrel::testing::test_temp_path("bearoff_" + name); }

const std::vector<char>& saved_bytes() {
  static const std::vector<char> bytes = [] {
    const std::string path = temp_path("generated.db");
    EXPECT_TRUE(generated_db().save(path));
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

template <class T>
T read_at(const std::vector<char>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

template <class T>
void write_at(std::vector<char>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

std::size_t dist_at(std::uint32_t position, int n) { return kDistributions + position * 64 + 2 * n; }
std::size_t mean_at(std::uint32_t position) { return kMeans + 4 * position; }
std::size_t index_at(std::uint32_t position) { return kIndex + 4 * position; }
std::size_t row_at(std::int32_t row, int n) { return kRows + 64 * static_cast<std::size_t>(row) + 2 * n; }

std::string write_file(const std::string& name, const std::vector<char>& bytes) {
  const std::string path = temp_path(name);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

bool same_tables(const BearoffDB& a, const BearoffDB& b) {
  return a.tables().distributions == b.tables().distributions && std::memcmp(&a.tables().mean_rolls, &b.tables().mean_rolls, sizeof a.tables().mean_rolls) == 0 &&
         a.tables().gammon_index == b.tables().gammon_index && a.tables().gammon_distributions == b.tables().gammon_distributions;
}

struct Corruption {
  const char* name;
  std::function<void(std::vector<char>&)> apply;
};

const std::uint32_t kFifteenOnOne = index_of({15, 0, 0, 0, 0, 0});
const std::uint32_t kFifteenOnSix = index_of({0, 0, 0, 0, 0, 15});
const std::uint32_t kFourteen = index_of({14, 0, 0, 0, 0, 0});
const std::uint32_t kSome = index_of({2, 0, 3, 1, 0, 1});

const std::vector<Corruption>& corruptions() {
  static const std::vector<Corruption> list = {
      {"distribution sums one over", [](auto& b) {
         write_at<std::uint16_t>(b, dist_at(kSome, 3), read_at<std::uint16_t>(b, dist_at(kSome, 3)) + 1);
       }},
      {"distribution sums to far more",
       [](auto& b) {
         for (int n = 0; n < 32; ++n) write_at<std::uint16_t>(b, dist_at(kSome, n), 65535);
       }},
      {"distribution of the empty side sums to zero", [](auto& b) { write_at<std::uint16_t>(b, dist_at(0, 0), 0); }},
      {"distribution moved but mean kept",
       [](auto& b) {
         // Still sums to 65535: one roll later for some of the mass.
         const auto at2 = read_at<std::uint16_t>(b, dist_at(kSome, 2));
         const auto at3 = read_at<std::uint16_t>(b, dist_at(kSome, 3));
         write_at<std::uint16_t>(b, dist_at(kSome, 2), 0);
         write_at<std::uint16_t>(b, dist_at(kSome, 3), static_cast<std::uint16_t>(at2 + at3));
       }},
      {"NaN mean", [](auto& b) { write_at(b, mean_at(kSome), std::numeric_limits<float>::quiet_NaN()); }},
      {"infinite mean", [](auto& b) { write_at(b, mean_at(kSome), std::numeric_limits<float>::infinity()); }},
      {"negative mean", [](auto& b) { write_at(b, mean_at(kSome), -read_at<float>(b, mean_at(kSome))); }},
      {"mean off by half a roll", [](auto& b) { write_at(b, mean_at(kSome), read_at<float>(b, mean_at(kSome)) + 0.5f); }},
      {"gammon row for a 14-checker position",
       [](auto& b) { write_at(b, index_at(kFourteen), read_at<std::int32_t>(b, index_at(kFifteenOnOne))); }},
      {"gammon row that never falls",
       [](auto& b) {
         const auto row = read_at<std::int32_t>(b, index_at(kFifteenOnOne));
         for (int n = 0; n < 32; ++n) write_at<std::uint16_t>(b, row_at(row, n), 65535);
       }},
  };
  return list;
}

}  // namespace

TEST(BearoffFile, SavedTablesPassTheChecks) {
  const std::string path = write_file("plain.db", saved_bytes());
  auto db = std::make_unique<BearoffDB>();
  ASSERT_TRUE(db->load(path));
  EXPECT_TRUE(same_tables(*db, generated_db()));
}

TEST(BearoffFile, UnsoundTablesAreRefusedAndChangeNothing) {
  const std::string good = write_file("good.db", saved_bytes());
  for (const Corruption& c : corruptions()) {
    std::vector<char> bytes = saved_bytes();
    c.apply(bytes);
    ASSERT_NE(bytes, saved_bytes()) << c.name;
    const std::string path = write_file("bad.db", bytes);

    auto fresh = std::make_unique<BearoffDB>();
    EXPECT_FALSE(fresh->load(path)) << c.name;
    EXPECT_FALSE(fresh->is_loaded()) << c.name;

    auto loaded = std::make_unique<BearoffDB>();
    ASSERT_TRUE(loaded->load(good));
    EXPECT_FALSE(loaded->load(path)) << c.name;
    EXPECT_TRUE(loaded->is_loaded()) << c.name;
    EXPECT_TRUE(same_tables(*loaded, generated_db())) << c.name;
  }
}

TEST(BearoffFile, RefusedTablesWouldHaveGivenImpossibleAnswers) {
  // Why the checks matter: the same tables, taken as they are, answer with
  // a certain loss where the side cannot lose (its last checker against
  // seven: the winning chance sums below zero, and a lookup clamps it to
  // 0) or a gammon likelier than a win.
  auto overfull = std::make_unique<BearoffDB>();
  auto overfull_tables = std::make_shared<BearoffTables>(generated_db().tables());
  for (int n = 0; n < 32; ++n) overfull_tables->distributions[kSome][n] = 65535;
  overfull->publish(overfull_tables);
  const Board one_left = bearoff_board(index_of({1, 0, 0, 0, 0, 0}), kSome);
  EXPECT_EQ(generated_db().lookup_probs(one_left, true)[0], 1.0f);
  EXPECT_EQ(overfull->lookup_probs(one_left, true)[0], 0.0f);

  // The side to move needs many rolls, the opponent at most 8: a gammon for
  // the side to move is impossible, but a gammon row that never falls says
  // it is certain.
  const Board slow_against_fast = bearoff_board(kFifteenOnSix, kFifteenOnOne);
  EXPECT_EQ(generated_db().lookup_probs(slow_against_fast, false)[1], 0.0f);
  auto stuck = std::make_unique<BearoffDB>();
  auto stuck_tables = std::make_shared<BearoffTables>(generated_db().tables());
  stuck_tables->gammon_distributions[static_cast<std::size_t>(stuck_tables->gammon_index[kFifteenOnOne])].fill(65535);
  stuck->publish(stuck_tables);
  const Probs p = stuck->lookup_probs(slow_against_fast, false);
  EXPECT_GT(p[1], p[0]);
}

TEST(BearoffFile, ReadingAndParsingApartLoadAsOneLoadDoes) {
  // The generated database has a gammon row for every 15-checker position:
  // the largest file there is. Bytes after it are never read.
  std::vector<char> longer = saved_bytes();
  longer.insert(longer.end(), 4096, 'x');
  const FileBytes file = BearoffDB::read_file(write_file("longer.db", longer));
  EXPECT_TRUE(file.read());
  EXPECT_EQ(file.bytes.size(), saved_bytes().size());
  auto db = std::make_unique<BearoffDB>();
  ASSERT_TRUE(db->load(file));
  EXPECT_TRUE(same_tables(*db, generated_db()));

  // A file cut short, or none at all, is refused and changes nothing.
  const std::vector<char> cut(saved_bytes().begin(), saved_bytes().end() - 1);
  EXPECT_FALSE(db->load(BearoffDB::read_file(write_file("cut.db", cut))));
  const FileBytes missing = BearoffDB::read_file(temp_path("missing.db"));
  EXPECT_EQ(missing.fault, "no such file");
  EXPECT_FALSE(db->load(missing));
  EXPECT_TRUE(db->is_loaded());
  EXPECT_TRUE(same_tables(*db, generated_db()));
}

TEST(BearoffFile, OnlyADatabasesHeaderLetsTheRestBeRead) {
  // Zeros are no header: the read ends with its 28 bytes. A header that
  // names fewer gammon rows is read to its own end, not the largest file's.
  const FileBytes zeros = BearoffDB::read_file("/dev/zero");
  EXPECT_TRUE(zeros.read()) << zeros.fault;
  EXPECT_EQ(zeros.bytes.size(), 28u);
  auto db = std::make_unique<BearoffDB>();
  EXPECT_FALSE(db->load(zeros));
  std::vector<char> fewer = saved_bytes();
  const std::uint32_t rows = 3;
  std::memcpy(fewer.data() + 24, &rows, sizeof rows);
  const std::size_t size = fewer.size() - (BearoffDB::NUM_GAMMON_ROWS - rows) * sizeof(BearoffDB::Row);
  EXPECT_EQ(BearoffDB::read_file(write_file("fewer.db", fewer)).bytes.size(), size);
}

namespace {

// The generated tables with the rows of two 15-checker positions exchanged:
// sound tables that answer otherwise wherever either position appears.
std::shared_ptr<const BearoffTables> swapped_tables(std::uint32_t i, std::uint32_t j) {
  auto t = std::make_shared<BearoffTables>(generated_db().tables());
  std::swap(t->distributions[i], t->distributions[j]);
  std::swap(t->mean_rolls[i], t->mean_rolls[j]);
  std::swap(t->gammon_index[i], t->gammon_index[j]);
  t->content_id = BearoffTables::next_content_id();
  return t;
}

}  // namespace

TEST(BearoffPublish, ACallReadsTheTablesItStartedWithOnEveryThread) {
  const std::uint32_t one = index_of({15, 0, 0, 0, 0, 0}), six = index_of({0, 0, 0, 0, 0, 15});
  const Board board = bearoff_board(one, index_of({0, 3, 0, 0, 0, 0}));
  auto a = std::make_shared<const BearoffTables>(generated_db().tables());
  const auto b = swapped_tables(one, six);
  BearoffDB db;
  db.publish(a);
  const Probs from_a = db.lookup_probs(board, true);
  db.publish(b);
  const Probs from_b = db.lookup_probs(board, true);
  ASSERT_NE(from_a, from_b);
  db.publish(a);
  const std::weak_ptr<const BearoffTables> a_alive = a;
  a.reset();

  {
    WorkCall call;
    const CallScope scope(call);
    EXPECT_EQ(db.lookup_probs(board, true), from_a);
    const std::uint64_t id = db.content_id();
    db.publish(b);  // a load while the call runs
    EXPECT_EQ(db.lookup_probs(board, true), from_a);
    EXPECT_EQ(db.content_id(), id);
    EXPECT_TRUE(db.is_loaded());
    // Its strands on the pool read the same block, whatever is published.
    std::vector<Probs> got(64);
    multipy_parallel_for(64, 4, [&](int k) {
      if (k % 16 == 0) db.publish(k % 32 == 0 ? swapped_tables(one, six) : b);
      got[static_cast<std::size_t>(k)] = db.lookup_probs(board, true);
    });
    for (const Probs& p : got) EXPECT_EQ(p, from_a);
    // The replaced block lives while the call holds it.
    EXPECT_FALSE(a_alive.expired());
  }
  EXPECT_TRUE(a_alive.expired());
  // Outside a call, and in the next call, the latest tables.
  EXPECT_EQ(db.lookup_probs(board, true), from_b);
  WorkCall next;
  const CallScope scope(next);
  EXPECT_EQ(db.lookup_probs(board, true), from_b);
}

TEST(BearoffPublish, GenerationAndLoadsPublishNewBlocksNeverWriteTheOldOne) {
  BearoffDB db;
  db.generate();
  const std::shared_ptr<const BearoffTables> first = db.share();
  const BearoffTables copy = *first;
  const std::string path = temp_path("publish.db");
  ASSERT_TRUE(db.save(path));
  ASSERT_TRUE(db.load(path));
  db.generate();
  db.generate_gammon_distributions();
  EXPECT_NE(db.share(), first);
  EXPECT_NE(db.content_id(), copy.content_id);
  EXPECT_EQ(first->distributions, copy.distributions);
  EXPECT_EQ(first->gammon_distributions, copy.gammon_distributions);
  EXPECT_TRUE(same_tables(db, generated_db()));
}
