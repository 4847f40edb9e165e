// Bearoff database internals that Python cannot see: the binomial table, the
// raw distribution and gammon tables, and their consistency with the rule
// that builds them (each roll played to the successor with the fewest
// expected rolls, taken from the sorted move list), checked over the whole
// database against move generation and against two-sided recurrences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "tests/support/bearoff_fixture.h"
#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"

using namespace tamrel;
using tamrel::testing::bearoff_board;
using tamrel::testing::generated_db;

namespace {

constexpr int kScale = 65535;

std::uint32_t index_of(std::initializer_list<int> checkers) {
  std::vector<int> c(checkers);
  return BearoffDB::position_index(c.data());
}

int total(std::uint32_t index) {
  int c[6];
  BearoffDB::index_to_position(index, c);
  return std::accumulate(c, c + 6, 0);
}

// The play the database's side makes: scan possible_boards in its order and
// keep the first board whose successor has a strictly smaller mean.
std::uint32_t reference_choice(const BearoffDB& db, std::uint32_t pos, const DiceRoll& roll,
                               std::vector<Board>& moves) {
  int c[6];
  BearoffDB::index_to_position(pos, c);
  Board b{};
  for (int k = 0; k < 6; ++k) b[k + 1] = c[k];
  possible_boards(b, roll.die1, roll.die2, moves);
  double best = 1e9;
  std::uint32_t choice = 0;
  for (const Board& m : moves) {
    const std::uint32_t s = BearoffDB::board_to_player_index(m);
    if (db.tables().mean_rolls[s] < best) {
      best = db.tables().mean_rolls[s];
      choice = s;
    }
  }
  return choice;
}

// Memoised reference choices for all 21 rolls of a position.
class Policy {
 public:
  explicit Policy(const BearoffDB& db) : db_(db) {}
  const std::array<std::uint32_t, 21>& operator()(std::uint32_t pos) {
    auto it = memo_.find(pos);
    if (it != memo_.end()) return it->second;
    std::array<std::uint32_t, 21> c{};
    for (std::size_t r = 0; r < 21; ++r) c[r] = reference_choice(db_, pos, ALL_DICE_ROLLS[r], moves_);
    return memo_.emplace(pos, c).first->second;
  }

 private:
  const BearoffDB& db_;
  std::vector<Board> moves_;
  std::map<std::uint32_t, std::array<std::uint32_t, 21>> memo_;
};

}  // namespace

TEST(BearoffIndex, BinomialTable) {
  BearoffDB::init_binom();
  const std::int32_t row21[7] = {1, 21, 210, 1330, 5985, 20349, 54264};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(BearoffDB::binom_table_[21][k], row21[k]);
  EXPECT_EQ(BearoffDB::binom_table_[3][4], 0);
  EXPECT_TRUE(BearoffDB::binom_initialized_.load());
}

TEST(BearoffIndex, EveryArrayHasItsOwnIndexInCountOrder) {
  // Enumerate every array of at most 15 checkers independently of the index.
  std::vector<int> seen(BearoffDB::NUM_POSITIONS, 0);
  int c[6];
  long long arrays = 0;
  for (c[0] = 0; c[0] <= 15; ++c[0])
    for (c[1] = 0; c[0] + c[1] <= 15; ++c[1])
      for (c[2] = 0; c[0] + c[1] + c[2] <= 15; ++c[2])
        for (c[3] = 0; c[0] + c[1] + c[2] + c[3] <= 15; ++c[3])
          for (c[4] = 0; c[0] + c[1] + c[2] + c[3] + c[4] <= 15; ++c[4])
            for (c[5] = 0; c[0] + c[1] + c[2] + c[3] + c[4] + c[5] <= 15; ++c[5]) {
              const std::uint32_t idx = BearoffDB::position_index(c);
              ASSERT_LT(idx, BearoffDB::NUM_POSITIONS);
              ++seen[idx];
              int back[6];
              BearoffDB::index_to_position(idx, back);
              ASSERT_TRUE(std::equal(c, c + 6, back));
              ++arrays;
            }
  EXPECT_EQ(arrays, 54264);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  // Fewer checkers always come first.
  for (std::uint32_t i = 1; i < BearoffDB::NUM_POSITIONS; ++i) ASSERT_LE(total(i - 1), total(i));
}

TEST(BearoffIndex, BoardSidesAndCounts) {
  Board b{};
  b[24] = -2;
  b[19] = -1;
  b[3] = 4;
  EXPECT_EQ(BearoffDB::board_to_opponent_index(b), index_of({2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(BearoffDB::board_to_player_index(b), index_of({0, 0, 4, 0, 0, 0}));
  auto db = std::make_unique<BearoffDB>();  // never generated: the count needs no tables
  EXPECT_EQ(db->checkers_on_board(0), 0);
  EXPECT_EQ(db->checkers_on_board(54263), 15);
}

TEST(BearoffGenerate, HandWorkedRows) {
  const BearoffDB& db = generated_db();
  const auto row = [&](std::initializer_list<int> c) { return db.tables().distributions[index_of(c)]; };

  BearoffDB::Row one{};
  one[1] = kScale;
  EXPECT_EQ(row({1, 0, 0, 0, 0, 0}), one);
  EXPECT_EQ(row({2, 0, 0, 0, 0, 0}), one);
  EXPECT_FLOAT_EQ(db.tables().mean_rolls[index_of({2, 0, 0, 0, 0, 0})], 1.0f);

  // A lone checker on the 6-point: 27 of 36 rolls bear it off at once.
  BearoffDB::Row six{};
  six[1] = 49151;
  six[2] = 16384;
  EXPECT_EQ(row({0, 0, 0, 0, 0, 1}), six);

  // Fifteen on the 1-point: a double bears off four, any other roll two.
  std::vector<double> remaining(16, 0.0), exact(32, 0.0);
  remaining[15] = 1.0;
  for (int roll = 1; roll < 32; ++roll) {
    std::vector<double> next(16, 0.0);
    for (int n = 1; n <= 15; ++n) {
      next[std::max(n - 4, 0)] += remaining[n] * 6.0 / 36.0;
      next[std::max(n - 2, 0)] += remaining[n] * 30.0 / 36.0;
    }
    exact[roll] = next[0];
    next[0] = 0.0;
    remaining = next;
  }
  const std::uint32_t fifteen = index_of({15, 0, 0, 0, 0, 0});
  double exact_mean = 0.0;
  for (int n = 0; n < 32; ++n) {
    exact_mean += n * exact[n];
    EXPECT_NEAR(db.tables().distributions[fifteen][n], exact[n] * kScale, 4.0) << "rolls " << n;
    EXPECT_EQ(db.tables().distributions[fifteen][n] > 0, n >= 4 && n <= 8) << "rolls " << n;
  }
  EXPECT_NEAR(db.tables().mean_rolls[fifteen], exact_mean, 1e-4);
  // Every roll bears off at least one of them.
  const std::uint16_t* g = db.get_gammon_distribution(fifteen);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g[0], kScale);
  EXPECT_EQ(g[1], 0);
}

// Re-derives every row from possible_boards and the stated rounding, and
// checks the expected-rolls recurrence against the stored means.
TEST(BearoffGenerate, TablesFollowTheInductionOverPossibleBoards) {
  const BearoffDB& db = generated_db();
  std::vector<Board> moves;
  double worst_recurrence = 0.0;
  for (std::uint32_t i = 1; i < BearoffDB::NUM_POSITIONS; ++i) {
    double a[32] = {};
    double expected_mean = 1.0;
    for (const DiceRoll& roll : ALL_DICE_ROLLS) {
      const std::uint32_t s = reference_choice(db, i, roll, moves);
      for (int n = 0; n < 31; ++n) a[n + 1] += roll.weight * static_cast<double>(db.tables().distributions[s][n]);
      expected_mean += roll.weight / 36.0 * db.tables().mean_rolls[s];
    }
    long long q[32], sum = 0;
    int m = 0;
    double pmax = 0.0;
    for (int n = 0; n < 32; ++n) {
      const double p = a[n] / kScale / 36.0;
      q[n] = static_cast<long long>(p * kScale + 0.5);
      sum += q[n];
      if (p > pmax) {
        pmax = p;
        m = n;
      }
    }
    q[m] += kScale - sum;
    long long row_sum = 0;
    for (int n = 0; n < 32; ++n) {
      ASSERT_EQ(db.tables().distributions[i][n], q[n]) << "position " << i << " rolls " << n;
      row_sum += db.tables().distributions[i][n];
    }
    ASSERT_EQ(row_sum, kScale);
    ASSERT_EQ(db.tables().distributions[i][0], 0);
    double mean = 0.0;
    for (int n = 0; n < 32; ++n) mean += n * static_cast<double>(db.tables().distributions[i][n]);
    ASSERT_EQ(db.tables().mean_rolls[i], static_cast<float>(mean / kScale));
    worst_recurrence = std::max(worst_recurrence, std::fabs(db.tables().mean_rolls[i] - expected_mean));
  }
  // Only the 16-bit rounding separates the stored means from the recurrence.
  EXPECT_LT(worst_recurrence, 5e-4);
  EXPECT_EQ(db.tables().distributions[0][0], kScale);
  EXPECT_EQ(db.tables().mean_rolls[0], 0.0f);
}

TEST(BearoffGenerate, GammonRows) {
  const BearoffDB& db = generated_db();
  ASSERT_EQ(db.tables().gammon_distributions.size(), 15504u);
  std::int32_t next = 0;
  for (std::uint32_t i = 0; i < BearoffDB::NUM_POSITIONS; ++i) {
    if (total(i) < 15) {
      ASSERT_EQ(db.tables().gammon_index[i], -1);
      ASSERT_EQ(db.get_gammon_distribution(i), nullptr);
    } else {
      ASSERT_EQ(db.tables().gammon_index[i], next++);
    }
  }
  std::vector<Board> moves;
  for (std::uint32_t i = 0; i < BearoffDB::NUM_POSITIONS; ++i) {
    const std::uint16_t* row = db.get_gammon_distribution(i);
    if (!row) continue;
    ASSERT_EQ(row[0], kScale);
    for (int n = 1; n < 32; ++n) ASSERT_LE(row[n], row[n - 1]);
    // Entry n: after one roll that bears nothing off, entry n - 1 of the
    // position played to, rounded half up once (exact halves do occur).
    double a[32] = {};
    for (const DiceRoll& roll : ALL_DICE_ROLLS) {
      const std::uint16_t* s = db.get_gammon_distribution(reference_choice(db, i, roll, moves));
      if (s)
        for (int n = 0; n < 31; ++n) a[n + 1] += roll.weight * static_cast<double>(s[n]);
    }
    for (int n = 1; n < 32; ++n) {
      const double x = a[n] / (36.0 * kScale);
      const long long expected = x >= 1.0 - 0.5 / kScale ? kScale
                                 : x <= -0.5 / kScale    ? 0
                                                         : static_cast<long long>(x * kScale + 0.5);
      ASSERT_EQ(row[n], expected) << "position " << i << " rolls " << n;
    }
  }
}

TEST(BearoffLookup, HandWorkedProbabilities) {
  const BearoffDB& db = generated_db();
  const Board b = bearoff_board(index_of({1, 0, 0, 0, 0, 0}), index_of({0, 0, 0, 0, 0, 1}));
  const Probs pre = db.lookup_probs(b, false);
  EXPECT_FLOAT_EQ(pre[0], 1.0f);
  EXPECT_EQ(pre[1], 0.0f);
  EXPECT_EQ(pre[3], 0.0f);
  const Probs post = db.lookup_probs(b, true);
  EXPECT_NEAR(post[0], 1.0 - 49151.0 / 65535.0, 1e-6);
  EXPECT_EQ(post[1], 0.0f);

  const std::uint32_t all15 = index_of({15, 0, 0, 0, 0, 0});
  for (bool pm : {false, true}) {
    const Probs done = db.lookup_probs(bearoff_board(0, index_of({0, 0, 5, 5, 5, 0})), pm);
    EXPECT_FLOAT_EQ(done[0], 1.0f);
    EXPECT_FLOAT_EQ(done[1], 1.0f);
    const Probs both = db.lookup_probs(bearoff_board(all15, all15), pm);
    EXPECT_EQ(both[1], 0.0f);
    EXPECT_EQ(both[3], 0.0f);
    EXPECT_EQ(both[2], 0.0f);
    EXPECT_EQ(both[4], 0.0f);
  }
  EXPECT_FLOAT_EQ(db.lookup_epc(bearoff_board(index_of({1, 0, 0, 0, 0, 0}), 0), 0), 8.1666667f);
  EXPECT_EQ(db.get_gammon_distribution(0), nullptr);
}

// Two-sided chances from the convolution agree with playing the game out
// recursively with each side following the database's choices.
TEST(BearoffLookup, AgreesWithTwoSidedRecurrence) {
  const BearoffDB& db = generated_db();
  Policy policy(db);
  const std::uint32_t small = 84;  // every position of at most 3 checkers
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> win_memo;
  // Chance that the side on roll with x bears off first against y.
  std::function<double(std::uint32_t, std::uint32_t)> win = [&](std::uint32_t x, std::uint32_t y) -> double {
    auto it = win_memo.find({x, y});
    if (it != win_memo.end()) return it->second;
    double v = 0.0;
    const auto& ch = policy(x);
    for (std::size_t r = 0; r < 21; ++r)
      v += ALL_DICE_ROLLS[r].weight / 36.0 * (ch[r] == 0 ? 1.0 : 1.0 - win(y, ch[r]));
    return win_memo[{x, y}] = v;
  };
  double worst = 0.0;
  for (std::uint32_t x = 1; x < small; ++x)
    for (std::uint32_t y = 1; y < small; ++y) {
      const Board b = bearoff_board(x, y);
      worst = std::max(worst, std::fabs(db.lookup_probs(b, false)[0] - win(x, y)));
      worst = std::max(worst, std::fabs(db.lookup_probs(b, true)[0] - (1.0 - win(y, x))));
    }
  EXPECT_LT(worst, 1e-4);

  // Gammons: the side holding all 15 loses one when the other side is off
  // before it has borne off any checker.
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> lg_memo;
  std::function<double(std::uint32_t, std::uint32_t)> lose_gammon_on_roll;
  // The other side (y) rolls first; x still holds 15.
  const auto lose_gammon_after = [&](std::uint32_t x, std::uint32_t y) {
    double v = 0.0;
    const auto& ch = policy(y);
    for (std::size_t r = 0; r < 21; ++r)
      v += ALL_DICE_ROLLS[r].weight / 36.0 * (ch[r] == 0 ? 1.0 : lose_gammon_on_roll(x, ch[r]));
    return v;
  };
  lose_gammon_on_roll = [&](std::uint32_t x, std::uint32_t y) -> double {
    auto it = lg_memo.find({x, y});
    if (it != lg_memo.end()) return it->second;
    double v = 0.0;
    const auto& ch = policy(x);
    for (std::size_t r = 0; r < 21; ++r)
      if (total(ch[r]) == 15) v += ALL_DICE_ROLLS[r].weight / 36.0 * lose_gammon_after(ch[r], y);
    return lg_memo[{x, y}] = v;
  };
  worst = 0.0;
  double largest = 0.0;
  for (std::uint32_t x : {index_of({0, 0, 0, 5, 5, 5}), index_of({0, 0, 0, 0, 0, 15}), index_of({0, 0, 3, 4, 4, 4})})
    for (std::uint32_t y = 1; y < small; ++y) {
      const double on_roll = lose_gammon_on_roll(x, y);
      const double after = lose_gammon_after(x, y);
      largest = std::max(largest, on_roll);
      worst = std::max(worst, std::fabs(db.lookup_probs(bearoff_board(x, y), false)[3] - on_roll));
      worst = std::max(worst, std::fabs(db.lookup_probs(bearoff_board(x, y), true)[3] - after));
      // The same chances seen from the other side are its gammon wins.
      worst = std::max(worst, std::fabs(db.lookup_probs(bearoff_board(y, x), false)[1] - after));
      worst = std::max(worst, std::fabs(db.lookup_probs(bearoff_board(y, x), true)[1] - on_roll));
    }
  EXPECT_GT(largest, 0.1);  // the check is not vacuous
  EXPECT_LT(worst, 1e-4);
}

namespace {

// The chances a lookup stands for, from the same rows in double precision
// (exact up to the double's rounding: a row sums to SCALE exactly, so the
// opponent's cumulative chance never passes 1): win, win gammon, lose
// gammon.
std::array<double, 3> exact_chances(const BearoffDB& db, const Board& b, bool post_move) {
  const BearoffTables& t = db.tables();
  const auto& dp = t.distributions[BearoffDB::board_to_player_index(b)];
  const auto& dq = t.distributions[BearoffDB::board_to_opponent_index(b)];
  const std::uint16_t* gp = db.get_gammon_distribution(BearoffDB::board_to_player_index(b));
  const std::uint16_t* go = db.get_gammon_distribution(BearoffDB::board_to_opponent_index(b));
  // The player's n-th roll comes after n - 1 opponent rolls pre-roll, after
  // n of them post-move.
  const int lag = post_move ? 0 : 1;
  std::array<double, 3> r{0.0, 0.0, 0.0};
  std::int64_t q_sum = 0;  // the opponent's rows up to n - lag, in units
  for (int n = 0; n < BearoffDB::MAX_ROLLS; ++n) {
    if (n - lag >= 0) q_sum += dq[static_cast<std::size_t>(n - lag)];
    const double p = dp[static_cast<std::size_t>(n)] / double{BearoffDB::SCALE};
    r[0] += p * (1.0 - static_cast<double>(q_sum) / BearoffDB::SCALE);
    if (go) r[1] += n - lag >= 0 ? p * go[n - lag] / BearoffDB::SCALE : p;
    const int m = n + lag - 1;  // the player's rolls when the opponent finishes with its n-th
    if (gp && n >= 1 && m >= 0)
      r[2] += dq[static_cast<std::size_t>(n)] / double{BearoffDB::SCALE} * gp[m] / BearoffDB::SCALE;
  }
  return r;
}

}  // namespace

// Every answer is a probability. The single-precision sums round past a
// bound for some boards (one side nearly home, the other far from it: a
// cumulative chance one unit above 1 makes a win slightly negative, a sum
// one unit above 1 a win above 1), and only that rounding is removed: each
// answer stays within a few units in the last place of the exact chance.
TEST(BearoffLookup, EveryAnswerIsAProbabilityWithinRoundingOfTheExactChance) {
  const BearoffDB& db = generated_db();
  const std::uint32_t small = 210;  // every position of at most 4 checkers
  int at_a_bound = 0;
  double worst = 0.0;
  for (std::uint32_t x = 1; x < small; ++x)
    for (std::uint32_t y = 1; y < BearoffDB::NUM_POSITIONS; y += 37)
      for (const Board& b : {bearoff_board(x, y), bearoff_board(y, x)})
        for (bool post_move : {false, true}) {
          const Probs p = db.lookup_probs(b, post_move);
          const std::array<double, 3> e = exact_chances(db, b, post_move);
          const std::size_t columns[3] = {0, 1, 3};
          for (std::size_t k = 0; k < 3; ++k) {
            const float v = p[columns[k]];
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << "column " << columns[k] << " of " << x << ", " << y << ": " << v;
            worst = std::max(worst, std::fabs(v - e[k]));
            at_a_bound += v == 0.0f || v == 1.0f;
          }
          EXPECT_EQ(p[2], 0.0f);
          EXPECT_EQ(p[4], 0.0f);
        }
  EXPECT_LT(worst, 1e-6);
  EXPECT_GT(at_a_bound, 1000);  // the bounds are reached, not only approached
}

TEST(BearoffLookup, IsBearoffDomain) {
  auto empty = std::make_unique<BearoffDB>();
  const BearoffDB& db = generated_db();
  Board b = bearoff_board(index_of({3, 0, 2, 0, 0, 1}), index_of({0, 4, 0, 0, 0, 2}));
  EXPECT_FALSE(empty->is_bearoff(b));
  EXPECT_TRUE(db.is_bearoff(b));
  EXPECT_TRUE(db.is_bearoff(Board{}));  // both sides already off
  Board bad = b;
  bad[25] = 1;
  EXPECT_FALSE(db.is_bearoff(bad));
  bad = b;
  bad[0] = 1;
  EXPECT_FALSE(db.is_bearoff(bad));
  bad = b;
  bad[7] = 1;
  EXPECT_FALSE(db.is_bearoff(bad));
  bad = b;
  bad[18] = -1;
  EXPECT_FALSE(db.is_bearoff(bad));
  // More checkers than the tables cover.
  bad = Board{};
  bad[1] = 16;
  EXPECT_FALSE(db.is_bearoff(bad));
  bad = Board{};
  bad[20] = -16;
  EXPECT_FALSE(db.is_bearoff(bad));
}

TEST(BearoffLookup, UnsetGammonRowsReadAsNone) {
  // A fresh database has zero index entries but no rows behind them.
  auto fresh = std::make_unique<BearoffDB>();
  EXPECT_EQ(fresh->get_gammon_distribution(index_of({15, 0, 0, 0, 0, 0})), nullptr);
  EXPECT_EQ(fresh->get_gammon_distribution(BearoffDB::NUM_POSITIONS), nullptr);
}
