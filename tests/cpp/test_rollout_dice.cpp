// Stratified dice: the balance properties of the table (every roll once per
// block of 36 trials at every stratified move, every pair of first rolls once
// per 1296 trials, every triple once per 46656), the per-trial generator
// beyond move 128 with its documented seeds, and independence of a row from
// the table it sits in, and the refusal of a table beyond the machine's memory
// and of a rollout whose table fits but whose results do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/eval/pubeval.h"
#include "engine/io/memory.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_strategy.h"

using namespace tamrel;
using Table = RolloutStrategy::DiceTable;

namespace {

int code(const std::pair<int, int>& d) { return (d.first - 1) * 6 + (d.second - 1); }

Table table(int n, int moves, std::uint32_t seed) {
  Table t;
  RolloutStrategy::generate_stratified_dice(n, moves, seed, t);
  return t;
}

// A die from the generator as documented: the high word of 6 x r, redrawn
// while the low word is below 2^32 mod 6.
int reference_die(std::mt19937& g) {
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(g()) * 6u;
    if ((m & 0xffffffffu) >= 4u) return static_cast<int>(m >> 32) + 1;
  }
}

}  // namespace

TEST(StratifiedDice, ShapeAndRange) {
  const Table t = table(37, 17, 42);
  ASSERT_EQ(t.size(), 37u);
  for (const auto& row : t) {
    ASSERT_EQ(row.size(), 17u);
    for (const auto& d : row) {
      EXPECT_GE(d.first, 1);
      EXPECT_LE(d.first, 6);
      EXPECT_GE(d.second, 1);
      EXPECT_LE(d.second, 6);
    }
  }
  EXPECT_TRUE(table(0, 17, 42).empty());
  EXPECT_EQ(table(3, 11, 42)[2].size(), 11u);
}

TEST(StratifiedDice, EveryBlockOf36SeesEachRollOnceAtEveryStratifiedMove) {
  for (std::uint32_t seed : {42u, 7u, 0xffffffffu}) {
    const Table t = table(72, 200, seed);
    for (int block = 0; block < 2; ++block)
      for (int move = 0; move < 128; ++move) {
        std::set<int> seen;
        for (int i = 0; i < 36; ++i) seen.insert(code(t[static_cast<std::size_t>(block * 36 + i)][move]));
        ASSERT_EQ(seen.size(), 36u) << "seed " << seed << " block " << block << " move " << move;
      }
  }
}

TEST(StratifiedDice, BlocksOf1296And46656SeeEveryCombinationOfTheFirstMoves) {
  const Table t = table(46656, 3, 42);
  for (int block = 0; block < 2; ++block) {
    std::set<int> pairs;
    for (int i = 0; i < 1296; ++i) {
      const auto& row = t[static_cast<std::size_t>(block * 1296 + i)];
      pairs.insert(code(row[0]) * 36 + code(row[1]));
    }
    EXPECT_EQ(pairs.size(), 1296u);
  }
  std::vector<char> seen(46656, 0);
  for (const auto& row : t) seen[static_cast<std::size_t>((code(row[0]) * 36 + code(row[1])) * 36 + code(row[2]))] = 1;
  for (char s : seen) ASSERT_TRUE(s);
}

TEST(StratifiedDice, MovesBeyond128ComeFromAGeneratorSeededPerTrial) {
  const Table t = table(2, 200, 42);
  // Trial 0 with seed 42 seeds its generator with 49, trial 1 with 1000052.
  const std::uint32_t seeds[2] = {49u, 1000052u};
  for (int trial = 0; trial < 2; ++trial) {
    std::mt19937 g(seeds[trial]);
    for (int move = 128; move < 200; ++move) {
      const int d1 = reference_die(g);
      const int d2 = reference_die(g);
      ASSERT_EQ(t[static_cast<std::size_t>(trial)][move], std::make_pair(d1, d2)) << trial << " " << move;
    }
  }
}

TEST(StratifiedDice, ARowDependsOnlyOnSeedIndexAndLength) {
  const Table a = table(100, 17, 42);
  const Table b = table(50, 17, 42);
  const Table c = table(100, 17, 42);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(a[i], b[i]);
  EXPECT_EQ(a, c);
  // A longer row starts with the shorter one (same permutations, same
  // generator).
  const Table d = table(50, 150, 42);
  for (std::size_t i = 0; i < 50; ++i)
    EXPECT_TRUE(std::equal(b[i].begin(), b[i].end(), d[i].begin()));
  // Another seed, another table.
  EXPECT_NE(table(36, 17, 43), table(36, 17, 42));

  // Refilling a table that held other rows gives the same rows.
  Table reused = table(80, 30, 9);
  RolloutStrategy::generate_stratified_dice(100, 17, 42, reused);
  EXPECT_EQ(reused, a);
}

TEST(StratifiedDice, PermutationBlockIsBuiltOncePerSeed) {
  auto per = std::make_unique<RolloutStrategy::PerArray>();
  per->init(42);
  for (int k = 0; k < 6; ++k)
    for (int m = k; m < 128; ++m) {
      std::set<int> values(per->perms[k][m], per->perms[k][m] + 36);
      ASSERT_EQ(values.size(), 36u);
      ASSERT_EQ(*values.rbegin(), 35);
    }
  // A second init with the same seed keeps what is there, another seed
  // rebuilds.
  const std::uint8_t original = per->perms[0][0][0];
  per->perms[0][0][0] = static_cast<std::uint8_t>(original ^ 0xffu);
  per->init(42);
  EXPECT_EQ(per->perms[0][0][0], static_cast<std::uint8_t>(original ^ 0xffu));
  per->init(43);
  auto fresh = std::make_unique<RolloutStrategy::PerArray>();
  fresh->init(43);
  EXPECT_EQ(per->built_seed, 43u);
  EXPECT_EQ(std::memcmp(per->perms, fresh->perms, sizeof(per->perms)), 0);
}

namespace {

// A poll whose handler always raises: the call is interrupted at its first
// boundary that polls.
class RaisingPoll : public SignalPoll {
 public:
  bool raised() override { return true; }
};

}  // namespace

TEST(StratifiedDice, ABuildThatStopsLeavesNoTableAndTheNextRolloutBuildsItAgain) {
  // A table stopped part-way (a signal, an exit) must not pass for one: its
  // rows not yet built would be read as dice.
  Table t = table(100, 40, 3);
  RaisingPoll poll;
  WorkCall call(&poll);
  ASSERT_TRUE(call.poll_now());
  {
    const CallScope scope(call);
    EXPECT_THROW(RolloutStrategy::generate_stratified_dice(10000, 40, 3, t), WorkInterrupted);
  }
  EXPECT_TRUE(t.empty());

  // A rollout whose dice were stopped gives, next time, what a fresh strategy gives.
  const Board start = starting_board();
  const Board after = possible_boards(start, 3, 1).front();
  RolloutConfig c;
  c.n_trials = 36;
  c.truncation_depth = 2;
  c.n_threads = 1;
  auto pubeval = std::make_shared<PubEval>();
  RolloutStrategy interrupted(pubeval, c);
  interrupted.config.n_trials = 72;  // a table the rollout must build
  {
    const CallScope scope(call);
    EXPECT_THROW(interrupted.rollout_position(after, {}), WorkInterrupted);
  }
  RolloutStrategy fresh(pubeval, interrupted.config);
  EXPECT_EQ(interrupted.rollout_position(after, {}).equity, fresh.rollout_position(after, {}).equity);
}

TEST(StratifiedDice, ATableBeyondTheMachinesMemoryIsRefusedBeforeAnythingIsAllocated) {
  // The largest count and a whole game's moves: hundreds of gigabytes. The
  // refusal names the count and the moves; the table given is left as it
  // was, and a strategy's rollout refuses the same count before its trials.
  Table t = table(36, 17, 42);
  const Table before = t;
  try {
    RolloutStrategy::generate_stratified_dice(2147483647, 200, 42, t);
    FAIL() << "no refusal";
  } catch (const std::length_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("n_trials of 2147483647 needs a dice table of ", 0), 0u) << what;
    EXPECT_NE(what.find("(200 moves per trial), more than the machine's memory"), std::string::npos) << what;
  }
  EXPECT_EQ(t, before);
  EXPECT_NO_THROW(RolloutStrategy::check_dice_table_fits(1296, 200));

  RolloutConfig c;
  c.n_trials = 36;
  c.truncation_depth = 2;
  c.n_threads = 1;
  RolloutStrategy strategy(std::make_shared<PubEval>(), c);
  strategy.config.n_trials = 2147483647;
  const Board after = possible_boards(starting_board(), 3, 1).front();
  EXPECT_THROW(strategy.rollout_position(after, {}), std::length_error);
  strategy.config.n_trials = 36;
  EXPECT_NO_THROW(strategy.rollout_position(after, {}));
}

TEST(StratifiedDice, ARolloutCountsItsResultsBesideItsTable) {
  // Rows of 12 moves take 24 + 12 x 2 x 4 = 120 bytes; with a result of 40
  // bytes a trial takes 160. A count of memory / 140 trials has a table of
  // 6/7 of the memory and a rollout of 8/7 of it.
  const std::uint64_t memory = physical_memory();
  if (sizeof(RolloutStrategy::DiceRow) != 24) GTEST_SKIP() << "rows of another size";
  if (memory == 0 || memory / 140 > 2147483647u) GTEST_SKIP() << "no count of int size sits between the two";
  const int n = static_cast<int>(memory / 140);
  EXPECT_NO_THROW(RolloutStrategy::check_dice_table_fits(n, 12));
  EXPECT_NO_THROW(RolloutStrategy::check_rollout_fits(n, 12, 0));
  EXPECT_NO_THROW(RolloutStrategy::check_rollout_fits(n / 2, 12, 40));
  try {
    RolloutStrategy::check_rollout_fits(n, 12, 40);
    FAIL() << "no refusal";
  } catch (const std::length_error& e) {
    const std::uint64_t trials = static_cast<std::uint64_t>(n);
    EXPECT_EQ(std::string(e.what()), "n_trials of " + std::to_string(n) + " needs a dice table of " +
                                         std::to_string(120 * trials) + " bytes (12 moves per trial) and " +
                                         std::to_string(40 * trials) + " bytes for the trials' results, more than "
                                         "the machine's memory (" + std::to_string(memory) + " bytes)");
  }
}
