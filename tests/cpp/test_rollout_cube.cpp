// Cubeful rollouts: bear-offs whose every game ends by the second roll give
// exact no-double and double/take values (money and match, live and dead
// cubes, passes that end a trial early); the cubeful value of a post-move
// board; identities that hold for any position; the same results on one and
// several threads for every cube level; batched decisions; cancellation,
// progress and errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/cube/match_equity.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/cubeful_cache.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/cube_states.h"
#include "tests/support/rollout_compare.h"
#include "tests/support/rollout_configs.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::FailingStrategy;
using tamrel::testing::match_cube;
using tamrel::testing::pip;
using tamrel::testing::PipStrategy;
using tamrel::testing::rollout_cfg;
using tamrel::testing::same;

namespace {

// Pre-roll bear-offs, seen by the side on roll. The opponent has one
// checker left on its 1-point (or two, on its 1- and 3-points), so it wins
// with its first roll unless the side on roll bears off first.
Board bearoff(std::initializer_list<std::pair<int, int>> own, std::initializer_list<int> opponent_points) {
  Board b{};
  for (const auto& [point, n] : own) b[static_cast<std::size_t>(point)] = n;
  for (int p : opponent_points) b[static_cast<std::size_t>(25 - p)] = -1;
  return b;
}
// Checkers on the 1- and 3-points: only 1-2 fails to bear both off.
Board strong() { return bearoff({{1, 1}, {3, 1}}, {1}); }
// Two checkers on the 6-point: only 3-3, 4-4, 5-5 and 6-6 bear both off.
Board weak() { return bearoff({{6, 2}}, {1}); }
// Three checkers on the 6-point against two on the 1- and 3-points: only
// 6-6 wins at once; otherwise the opponent doubles and the side passes.
Board hopeless() { return bearoff({{6, 3}}, {1, 3}); }

Board contact() { return possible_boards(starting_board(), 3, 1).front(); }

CubeInfo money(CubeOwner owner = CubeOwner::CENTERED, int value = 1) { return CubeInfo(value, owner); }

// Mean and standard error of n values, k of them `a` and the rest `b`.
double mean_of(int k, int n, double a, double b) { return (k * a + (n - k) * b) / n; }
double se_of(int k, int n, double a, double b) {
  const double m = mean_of(k, n, a, b);
  const double sq = (k * a * a + (n - k) * b * b) / n;
  return std::sqrt((sq - m * m) / n);
}

std::unique_ptr<RolloutStrategy> with_db(RolloutConfig c) {
  auto s = std::make_unique<RolloutStrategy>(pip(), c);
  s->set_bearoff_db(&tamrel::testing::generated_db());
  return s;
}

float single_win_mwc(int away1, int away2, int cube_value, bool won) {
  return cubeless_mwc(terminal_probs(won ? 1 : -1), away1, away2, cube_value, false);
}

}  // namespace

// --- exact bear-offs ------------------------------------------------------------

TEST(CubeRolloutExact, MoneyValuesOfGamesThatEndByTheSecondRoll) {
  // 36 trials: every first roll once, no luck taken out at the first roll,
  // so the values are whole outcomes; double/take doubles every one.
  struct Case {
    Board board;
    int wins;
  };
  for (const Case& c : {Case{strong(), 34}, Case{weak(), 4}}) {
    for (int threads : {1, 3}) {
      for (int depth : {0, 3}) {
        const auto s = with_db(rollout_cfg(36, depth, threads));
        const CubefulRolloutDecision d = s->cubeful_cube_decision(c.board, money(), {});
        EXPECT_NEAR(d.equity_nd, mean_of(c.wins, 36, 1.0, -1.0), 1e-12);
        EXPECT_NEAR(d.equity_nd_se, se_of(c.wins, 36, 1.0, -1.0), 1e-12);
        EXPECT_NEAR(d.equity_dt, mean_of(c.wins, 36, 2.0, -2.0), 1e-12);
        EXPECT_NEAR(d.equity_dt_se, se_of(c.wins, 36, 2.0, -2.0), 1e-12);
        EXPECT_NEAR(d.probs[0], c.wins / 36.0, 1e-6);
        EXPECT_NEAR(d.cubeless_equity, mean_of(c.wins, 36, 1.0, -1.0), 1e-6);
        EXPECT_EQ(d.cubeless_se, d.scalar_vr_se);
        EXPECT_NEAR(d.scalar_vr_equity, d.equity_nd, 1e-12);
      }
    }
  }
}

TEST(CubeRolloutExact, VarianceReductionRemovesTheFirstRollsLuck) {
  // 35 trials leave the first roll unbalanced; the exact database and the
  // branch luck accounts take all of it out.
  for (int threads : {1, 2}) {
    const auto s = with_db(rollout_cfg(35, 0, threads));
    const CubefulRolloutDecision d = s->cubeful_cube_decision(strong(), money(), {});
    EXPECT_NEAR(d.equity_nd, 8.0 / 9.0, 1e-9);
    EXPECT_NEAR(d.equity_dt, 16.0 / 9.0, 1e-9);
    EXPECT_LT(d.equity_nd_se, 1e-6);
    EXPECT_LT(d.equity_dt_se, 1e-6);
    EXPECT_NEAR(d.scalar_vr_equity, 8.0 / 9.0, 1e-9);
  }
  // Without variance reduction the same trials keep the dice's spread.
  const auto plain = with_db(rollout_cfg(35, 0, 1, false));
  EXPECT_GT(plain->cubeful_cube_decision(strong(), money(), {}).equity_nd_se, 0.01);
}

TEST(CubeRolloutExact, PassesInEveryBranchEndTheTrial) {
  // After any roll but 6-6 the opponent doubles and the side passes: in the
  // no-double branch at the centred cube, in the double/take branch as a
  // redouble to 4. Both settle at once, a point or two per game.
  for (int threads : {1, 3}) {
    const auto s = with_db(rollout_cfg(36, 0, threads));
    const CubefulRolloutDecision d = s->cubeful_cube_decision(hopeless(), money(), {});
    EXPECT_NEAR(d.equity_nd, mean_of(1, 36, 1.0, -1.0), 1e-12);
    EXPECT_NEAR(d.equity_nd_se, se_of(1, 36, 1.0, -1.0), 1e-12);
    EXPECT_NEAR(d.equity_dt, mean_of(1, 36, 2.0, -2.0), 1e-12);
    // The cubeless result of a stopped trial is the position's value, so
    // the side does better than losing every game it was doubled out of.
    EXPECT_GT(d.cubeless_equity, d.equity_nd);
  }
}

TEST(CubeRolloutExact, MatchValuesAreWinningChancesWithLiveAndDeadCubes) {
  // 5-away each. Dead cubes (max_cube_value reached) are valued as winning
  // chances too: double/take counts 2 points of the match, never 2.0.
  for (int max_cube : {0, 1, 2}) {
    CubeInfo c = match_cube(5, 5, 1, CubeOwner::CENTERED);
    c.max_cube_value = max_cube;
    const auto s = with_db(rollout_cfg(36, 0, 2));
    const CubefulRolloutDecision d = s->cubeful_cube_decision(strong(), c, {});
    const double w1 = single_win_mwc(5, 5, 1, true), l1 = single_win_mwc(5, 5, 1, false);
    const double w2 = single_win_mwc(5, 5, 2, true), l2 = single_win_mwc(5, 5, 2, false);
    EXPECT_NEAR(d.equity_nd, mean_of(34, 36, w1, l1), 1e-6) << max_cube;
    EXPECT_NEAR(d.equity_dt, mean_of(34, 36, w2, l2), 1e-6) << max_cube;
    EXPECT_NEAR(d.equity_nd_se, se_of(34, 36, w1, l1), 1e-6);
    for (double v : {d.equity_nd, d.equity_dt}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }
}

TEST(CubeRolloutExact, TrialDecisionsValueADoubleToTheCapWithADeadCube) {
  // The side bears its last checker in to the 1-point with 1-2. The
  // opponent, who bears its two checkers off with 23 rolls in 36 (and loses
  // otherwise), has no double at one ply while the cube stays live, and a
  // double and a take when the doubled cube reaches the cap (valued then at
  // its cubeless equity, twice 5/18 in money). It rolls 6-5 and wins a
  // single game at the cube the decision left: no luck is taken out.
  const Board board = bearoff({{4, 1}}, {1, 5});
  const std::pair<int, int> dice[] = {{1, 2}, {6, 5}};
  const auto s = with_db(rollout_cfg(36, 0, 1, false));
  for (bool match : {false, true}) {
    for (int cap : {0, 4, 2}) {
      RolloutStrategy::CubefulBranch branch;
      branch.cube = match ? match_cube(5, 5, 1, CubeOwner::CENTERED) : money();
      branch.cube.max_cube_value = cap;
      s->run_trial_unified(board, false, &branch, 1, dice, 2, nullptr, nullptr);
      const int lost = cap == 2 ? 2 : 1;
      EXPECT_TRUE(branch.finished);
      EXPECT_NEAR(branch.value, match ? double{single_win_mwc(5, 5, lost, false)} : -lost, 1e-6)
          << (match ? "match" : "money") << ", cap " << cap;
    }
  }
}

TEST(CubeRolloutExact, PostMoveValueAfterTheOpponentsCubeAction) {
  // The opponent is on roll in the strong position: ND 8/9, DT 16/9.
  const Board post = flip(strong());
  const auto s = with_db(rollout_cfg(36, 0, 2));
  const double nd_se = se_of(34, 36, 1.0, -1.0);
  // Centred, or owned by the opponent: it doubles, the mover passes.
  for (CubeOwner owner : {CubeOwner::CENTERED, CubeOwner::OPPONENT}) {
    const CubefulRolloutResult r = s->cubeful_rollout_position(post, money(owner), {});
    EXPECT_EQ(r.cubeful_equity, -1.0);
    EXPECT_EQ(r.cubeful_se, 0.0);
  }
  // Owned by the mover: no double, the value is the no-double value.
  const CubefulRolloutResult owned = s->cubeful_rollout_position(post, money(CubeOwner::PLAYER), {});
  EXPECT_NEAR(owned.cubeful_equity, -8.0 / 9.0, 1e-6);
  EXPECT_NEAR(owned.cubeful_se, nd_se, 1e-6);
  EXPECT_NEAR(owned.equity, -8.0 / 9.0, 1e-6);
  EXPECT_NEAR(owned.mean_probs[0], 2.0 / 36.0, 1e-6);
  // A dead cube never doubles either.
  CubeInfo dead = money();
  dead.max_cube_value = 1;
  EXPECT_NEAR(s->cubeful_rollout_position(post, dead, {}).cubeful_equity, -8.0 / 9.0, 1e-6);

  // The weak position: the opponent's double/take value is negative, so a
  // beaver makes it worse and it keeps the cube.
  CubeInfo beaver = money();
  beaver.beaver = true;
  const CubefulRolloutResult weak_post = s->cubeful_rollout_position(flip(weak()), beaver, {});
  EXPECT_NEAR(weak_post.cubeful_equity, 7.0 / 9.0, 1e-6);

  // Match: the conversion of a passed double has no error.
  const CubefulRolloutResult m = s->cubeful_rollout_position(post, match_cube(5, 5, 1, CubeOwner::CENTERED), {});
  EXPECT_EQ(m.cubeful_se, 0.0);
  EXPECT_NEAR(m.cubeful_equity, -mwc2eq(dp_mwc(5, 5, 1, false), 5, 5, 1, false), 1e-6);
}

TEST(CubeRolloutExact, FinishedGamesNeedNoTrial) {
  Board gammon{};
  gammon[20] = -15;  // the mover has borne off everything, the opponent nothing
  RolloutStrategy s(pip(), rollout_cfg(36, 0, 2));
  s.cancel();
  struct Case {
    CubeOwner owner;
    bool jacoby;
    double value;
  };
  for (const Case& c : {Case{CubeOwner::CENTERED, true, 1.0}, Case{CubeOwner::CENTERED, false, 2.0},
                        Case{CubeOwner::PLAYER, true, 2.0}, Case{CubeOwner::OPPONENT, true, 2.0}}) {
    CubeInfo cube = money(c.owner, 4);
    cube.jacoby = c.jacoby;
    int calls = 0;
    const CubefulRolloutResult r = s.cubeful_rollout_position(gammon, cube, [&](int, int) { ++calls; });
    EXPECT_EQ(r.cubeful_equity, c.value);
    EXPECT_EQ(r.equity, 2.0);
    EXPECT_EQ(r.mean_probs, terminal_probs(2).probs());
    EXPECT_EQ(r.cubeful_se + r.std_error + r.scalar_vr_se, 0.0);
    EXPECT_EQ(calls, 0);
  }
  const CubefulRolloutResult m = s.cubeful_rollout_position(gammon, match_cube(3, 3, 1, CubeOwner::CENTERED), {});
  EXPECT_NEAR(m.cubeful_equity, mwc2eq(cubeless_mwc(terminal_probs(2), 3, 3, 1, false), 3, 3, 1, false), 1e-7);
}

TEST(CubeRolloutExact, SecondPlyDecisionsAreSharedForTheSameCubeStates) {
  // The opponent doubles the side out at ply 1 in both branches; the first
  // trial of a first roll stores both N-ply decisions in the roll's slot,
  // and a trial with other cube states decides for itself and leaves the
  // slot as it was.
  RolloutConfig c = rollout_cfg(36, 0, 1);
  c.cube = TrialEvalConfig{2, 0, 5, 1};
  const auto s = with_db(c);
  RolloutStrategy::CubefulBranch templates[2];
  templates[0].cube = money();
  templates[1].cube = money(CubeOwner::OPPONENT, 2);
  const CubeInfo states[2] = {templates[0].cube, templates[1].cube};
  auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
  auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
  s->prefill_move0_cache(hopeless(), *m0, 1, nullptr, states, 2);
  s->prefill_move1_cache(*m0, *m1, 1, nullptr, states, 2);

  int t = 0;
  while (s->dice_table[static_cast<std::size_t>(t)][0] == std::make_pair(6, 6)) ++t;
  const auto& row = s->dice_table[static_cast<std::size_t>(t)];
  const int r = [&] {
    for (int q = 0; q < 21; ++q) {
      const auto& roll = RolloutStrategy::ALL_ROLLS[static_cast<std::size_t>(q)];
      if ((roll.die1 == row[0].first && roll.die2 == row[0].second) ||
          (roll.die1 == row[0].second && roll.die2 == row[0].first))
        return q;
    }
    return -1;
  }();
  auto play = [&](RolloutStrategy::CubefulBranch a, RolloutStrategy::CubefulBranch b) {
    RolloutStrategy::CubefulBranch branches[2] = {a, b};
    s->run_trial_unified(hopeless(), false, branches, 2, row.data(), static_cast<int>(row.size()), m0.get(),
                         m1.get());
    EXPECT_TRUE(branches[0].finished && branches[1].finished);
    return std::make_pair(branches[0].value, branches[1].value);
  };
  EXPECT_EQ(play(templates[0], templates[1]), std::make_pair(-1.0, -2.0));
  ASSERT_EQ(m1->cube_state[r].load(), 2);
  EXPECT_EQ(m1->cube_mask[r], 3);
  // Stored under the opponent's view of each branch's cube.
  CubeInfo seen[2] = {money(), money(CubeOwner::PLAYER, 2)};
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(m1->cube_fingerprint[r][b], cube_state_fingerprint(&seen[b], 1));
    EXPECT_TRUE(m1->cube_decision[r][b].should_double);
    EXPECT_FALSE(m1->cube_decision[r][b].should_take);
  }
  const CubeDecision stored = m1->cube_decision[r][0];
  // Another cube value: decided anew (a pass again), the slot unchanged.
  RolloutStrategy::CubefulBranch other = templates[0];
  other.cube.cube_value = 4;
  other.base_cube_value = 4;
  EXPECT_EQ(play(other, templates[1]), std::make_pair(-1.0, -2.0));
  EXPECT_EQ(m1->cube_fingerprint[r][0], cube_state_fingerprint(&seen[0], 1));
  EXPECT_EQ(std::memcmp(&m1->cube_decision[r][0], &stored, sizeof(CubeDecision)), 0);
  EXPECT_EQ(play(templates[0], templates[1]), std::make_pair(-1.0, -2.0));
}

TEST(CubeRolloutChooser, EachCubeStateGetsTheMoveWithTheBestCubefulRollout) {
  // A filter that keeps every candidate: each state's choice is the best
  // cubeful rollout value among all of them.
  RolloutConfig c = rollout_cfg(8, 2, 2);
  c.filter = MoveFilter{100, 100.0f};
  const RolloutStrategy s(pip(), c);
  const std::vector<Board> moves = possible_boards(contact(), 6, 4);
  ASSERT_GT(moves.size(), 3u);
  const CubeInfo states[2] = {money(), match_cube(2, 5, 1, CubeOwner::CENTERED)};
  int out[2] = {-1, -1};
  s.best_move_index_cubeful_multi(moves, contact(), states, 2, 0.68f, out);
  for (int j = 0; j < 2; ++j) {
    double best = -1e30;
    int pick = -1;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const double v = s.cubeful_rollout_position(moves[i], states[j], {}).cubeful_equity;
      if (v > best) {
        best = v;
        pick = static_cast<int>(i);
      }
    }
    EXPECT_EQ(s.cubeful_rollout_position(moves[static_cast<std::size_t>(out[j])], states[j], {}).cubeful_equity, best)
        << j << ": chose " << out[j] << ", best " << pick;
  }
  EXPECT_EQ(s.best_move_index_cubeful(moves, contact(), states[0], 0.68f), out[0]);
}

// --- identities ------------------------------------------------------------------

TEST(CubeRolloutIdentities, DeadMoneyCubesScaleTheCubelessResult) {
  // No branch can be turned: every branch is the trial's cubeless result
  // times its cube, so double/take is exactly twice no double.
  CubeInfo c = money();
  c.max_cube_value = 1;
  const RolloutStrategy s(pip(), rollout_cfg(40, 5, 2));
  const CubefulRolloutDecision d = s.cubeful_cube_decision(contact(), c, {});
  EXPECT_NEAR(d.equity_nd, d.scalar_vr_equity, 1e-12);
  EXPECT_NEAR(d.equity_dt, 2.0 * d.equity_nd, 1e-12);
  EXPECT_NEAR(d.equity_dt_se, 2.0 * d.equity_nd_se, 1e-12);
}

TEST(CubeRolloutIdentities, MatchValuesStayWinningChances) {
  // Truncated contact games, searched truncation and a cube the opponent
  // owns, including cubes that are dead from the start.
  for (int truncation_ply : {1, 2}) {
    for (int max_cube : {0, 1}) {
      RolloutConfig c = rollout_cfg(16, 3, 2);
      c.truncation_ply = truncation_ply;
      const RolloutStrategy s(pip(), c);
      CubeInfo cube = match_cube(3, 4, 1, CubeOwner::CENTERED);
      cube.max_cube_value = max_cube;
      const CubefulRolloutDecision d = s.cubeful_cube_decision(contact(), cube, {});
      for (double v : {d.equity_nd, d.equity_dt}) {
        EXPECT_GT(v, 0.0) << truncation_ply << " " << max_cube;
        EXPECT_LT(v, 1.0) << truncation_ply << " " << max_cube;
      }
    }
  }
}

// --- threads and cube levels -------------------------------------------------------

TEST(CubeRolloutThreads, SameResultOnOneAndFourThreads) {
  struct Case {
    const char* name;
    int depth;
    TrialEvalConfig cube;
    bool cubeful_moves;
    CubeInfo cube_state;
  };
  const std::vector<Case> cases = {
      {"1-ply", 5, {}, true, money()},
      {"1-ply full games", 0, {}, true, money()},
      {"no second-ply prefill", -1, {}, true, money()},
      {"cubeless moves", 5, {}, false, money(CubeOwner::PLAYER, 2)},
      {"2-ply", 4, {2, 0, 5, 1}, true, money()},
      {"2-ply match", 4, {2, 0, 5, 1}, true, match_cube(4, 3, 1, CubeOwner::CENTERED)},
      {"nested rollout", 3, {0, 3, 2, 1}, true, money()},
  };
  for (const Case& c : cases) {
    RolloutConfig config = rollout_cfg(16, c.depth, 1);
    config.cube = c.cube;
    config.cubeful_trial_moves = c.cubeful_moves;
    const RolloutStrategy one(pip(), config);
    config.n_threads = 4;
    const RolloutStrategy four(pip(), config);
    const CubefulRolloutDecision a = one.cubeful_cube_decision(contact(), c.cube_state, {});
    const CubefulRolloutDecision b = four.cubeful_cube_decision(contact(), c.cube_state, {});
    EXPECT_TRUE(same(a, b)) << c.name << ": " << a.equity_nd << " vs " << b.equity_nd;
    EXPECT_TRUE(std::isfinite(a.equity_nd) && std::isfinite(a.equity_dt)) << c.name;
    // Caches and dice persist without changing anything.
    EXPECT_TRUE(same(b, four.cubeful_cube_decision(contact(), c.cube_state, {}))) << c.name;
  }
}

TEST(CubeRolloutThreads, EveryCubeLevelSeesAClearPass) {
  // 1-ply, N-ply after the 1-ply screen, and a nested rollout of the
  // opponent's decision all double the side out.
  for (const TrialEvalConfig& level : {TrialEvalConfig{}, TrialEvalConfig{2, 0, 5, 1}, TrialEvalConfig{0, 36, 2, 1}}) {
    RolloutConfig c = rollout_cfg(36, 0, 2);
    c.cube = level;
    const auto s = with_db(c);
    const CubefulRolloutDecision d = s->cubeful_cube_decision(hopeless(), money(), {});
    EXPECT_NEAR(d.equity_nd, mean_of(1, 36, 1.0, -1.0), 1e-12) << level.ply << " " << level.rollout_trials;
    EXPECT_NEAR(d.equity_dt, mean_of(1, 36, 2.0, -2.0), 1e-12) << level.ply << " " << level.rollout_trials;
  }
}

// --- batches -------------------------------------------------------------------------

namespace {

struct Sums {
  double s = 0.0, q = 0.0;
  long n = 0;
  void add(double mean, double se, long k) {
    s += mean * k;
    q += k * (k * se * se + mean * mean);
    n += k;
  }
  double mean() const { return s / n; }
  double se() const { return std::sqrt(std::max(0.0, q / n - mean() * mean()) / n); }
};

}  // namespace

TEST(CubeRolloutBatches, StopAtTheFirstBatchThatReachesTheTarget) {
  const int n = 12;
  RolloutConfig c = rollout_cfg(n, 4, 1);
  // The plain decision with each batch's seed gives that batch's trials.
  std::vector<Sums> cumulative;
  Sums sums;
  for (std::uint32_t b = 0; b < 4; ++b) {
    RolloutConfig one = c;
    one.seed = c.seed + b * 0x9E3779B9u;
    const CubefulRolloutDecision d = RolloutStrategy(pip(), one).cubeful_cube_decision(contact(), money(), {});
    sums.add(d.equity_nd, d.equity_nd_se, n);
    cumulative.push_back(sums);
  }
  // A target met after the second batch at the latest.
  const double target = cumulative[1].se() * (1.0 + 1e-9);
  std::size_t expected = 0;
  while (cumulative[expected].se() > target) ++expected;

  struct Case {
    double target;
    int max_batches;
    std::size_t batches;
  };
  for (const Case& k : {Case{0.0, 5, 1}, Case{-1.0, 5, 1}, Case{1e-12, 0, 1}, Case{1e-12, 3, 3},
                        Case{target, 4, expected + 1}}) {
    for (int threads : {1, 3}) {
      RolloutConfig bc = c;
      bc.target_se = k.target;
      bc.max_batches = k.max_batches;
      bc.n_threads = threads;
      const RolloutStrategy s(pip(), bc);
      std::mutex mu;
      std::size_t complete = 0;
      const CubefulRolloutDecision d = s.cubeful_cube_decision_batched(contact(), money(), [&](int done, int total) {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(total, n);
        complete += done == total;
      });
      EXPECT_EQ(complete, k.batches) << k.target << " " << k.max_batches << " " << threads;
      const Sums& all = cumulative[k.batches - 1];
      EXPECT_NEAR(d.equity_nd, all.mean(), 1e-12);
      EXPECT_NEAR(d.equity_nd_se, all.se(), 1e-9);
    }
  }
  // The batched form leaves the strategy's dice table alone.
  RolloutStrategy s(pip(), c);
  s.set_seed(9);
  s.cubeful_cube_decision_batched(contact(), money(), {});
  EXPECT_TRUE(s.dice_table.empty());
}

// --- progress, cancellation, errors -----------------------------------------------

TEST(CubeRolloutProgress, SerialAfterEveryTrial) {
  const RolloutStrategy s(pip(), rollout_cfg(150, 1, 1));
  std::vector<int> calls;
  s.cubeful_cube_decision(contact(), money(), [&](int done, int total) {
    EXPECT_EQ(total, 150);
    calls.push_back(done);
  });
  ASSERT_EQ(calls.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)], i + 1);
}

TEST(CubeRolloutCancel, ParallelThrowsSerialCompletes) {
  RolloutStrategy s(pip(), rollout_cfg(64, 3, 2));
  s.cancel();
  EXPECT_THROW(s.cubeful_cube_decision(contact(), money(), {}), RolloutCancelled);
  EXPECT_THROW(s.cubeful_cube_decision_batched(contact(), money(), {}), RolloutCancelled);
  EXPECT_THROW(s.cubeful_rollout_position(contact(), money(), {}), RolloutCancelled);
  s.reset_cancel();
  const CubefulRolloutDecision expected = s.cubeful_cube_decision(contact(), money(), {});

  RolloutStrategy serial(pip(), rollout_cfg(64, 3, 1));
  serial.cancel();
  EXPECT_TRUE(same(serial.cubeful_cube_decision(contact(), money(), {}), expected));
}

// Another thread cancels and at once resets, over and over: every decision
// (plain, batched, and the post-move value built on one) either throws or
// equals the decision of all its trials.
TEST(CubeRolloutCancel, CancelAndResetFromAnotherThreadNeverGiveAPartialResult) {
  RolloutConfig c = rollout_cfg(48, 2, 2);
  c.target_se = 1e-9;  // never met: every batch runs
  c.max_batches = 3;
  RolloutStrategy s(pip(), c);
  const RolloutStrategy reference(pip(), c);
  const CubefulRolloutDecision plain = reference.cubeful_cube_decision(contact(), money(), {});
  const CubefulRolloutDecision batched = reference.cubeful_cube_decision_batched(contact(), money(), {});
  const CubefulRolloutResult post = reference.cubeful_rollout_position(contact(), money(), {});
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop.load()) {
      s.cancel();
      s.reset_cancel();
    }
  });
  int wrong = 0, completed = 0;
  for (int i = 0; i < 150; ++i) {
    try {
      switch (i % 3) {
        case 0:
          wrong += !same(s.cubeful_cube_decision(contact(), money(), {}), plain);
          break;
        case 1:
          wrong += !same(s.cubeful_cube_decision_batched(contact(), money(), {}), batched);
          break;
        default: {
          const CubefulRolloutResult r = s.cubeful_rollout_position(contact(), money(), {});
          wrong += std::memcmp(&r, &post, sizeof post) != 0;
        }
      }
      ++completed;
    } catch (const RolloutCancelled&) {
    }
  }
  stop.store(true);
  toggler.join();
  EXPECT_EQ(wrong, 0) << completed << " completed";
}

TEST(CubeRolloutErrors, RefusedBeforeAnyWork) {
  RolloutStrategy s(pip(), rollout_cfg(36, 3, 2));
  int calls = 0;
  auto count = [&](int, int) { ++calls; };
  for (int n : {0, -2}) {
    s.config.n_trials = n;
    EXPECT_THROW(s.cubeful_cube_decision(contact(), money(), count), std::invalid_argument);
    EXPECT_THROW(s.cubeful_cube_decision_batched(contact(), money(), count), std::invalid_argument);
  }
  s.config.n_trials = 36;
  EXPECT_THROW(s.cubeful_cube_decision(contact(), money(CubeOwner::CENTERED, 0), count), std::invalid_argument);
  EXPECT_EQ(calls, 0);
  // A cube level or truncation searching deeper than the search allows is
  // refused where it would run, and the error reaches the caller.
  for (int threads : {1, 3}) {
    RolloutConfig deep_cube = rollout_cfg(36, 0, threads);
    deep_cube.cube = TrialEvalConfig{17, 0, 5, 1};
    EXPECT_THROW(with_db(deep_cube)->cubeful_cube_decision(hopeless(), money(), {}), std::invalid_argument);
    RolloutConfig deep_truncation = rollout_cfg(16, 2, threads);
    deep_truncation.truncation_ply = 17;
    EXPECT_THROW(RolloutStrategy(pip(), deep_truncation).cubeful_cube_decision(contact(), money(), {}),
                 std::invalid_argument);
  }
  // A raised trial count rebuilds the dice.
  s.config.n_trials = 50;
  EXPECT_TRUE(same(s.cubeful_cube_decision(contact(), money(), {}),
                   RolloutStrategy(pip(), rollout_cfg(50, 3, 2)).cubeful_cube_decision(contact(), money(), {})));
}

TEST(CubeRolloutErrors, EvaluatorAndCallbackErrorsReachTheCaller) {
  for (int threads : {1, 4}) {
    auto base = std::make_shared<FailingStrategy>();
    RolloutStrategy s(base, rollout_cfg(48, 4, threads));
    const CubefulRolloutDecision expected = s.cubeful_cube_decision(contact(), money(), {});
    // Early: while the first-move caches are filled; late: inside trials.
    for (long after : {500L, 8000L}) {
      base->countdown = after;
      base->armed = true;
      EXPECT_THROW(s.cubeful_cube_decision(contact(), money(), {}), std::runtime_error) << threads << " " << after;
      base->armed = false;
      EXPECT_TRUE(same(s.cubeful_cube_decision(contact(), money(), {}), expected)) << threads << " " << after;
    }
    std::atomic<int> calls{0};
    EXPECT_THROW(s.cubeful_cube_decision(contact(), money(),
                                         [&](int, int) {
                                           if (++calls == 2) throw std::logic_error("callback failed");
                                         }),
                 std::logic_error);
    // Strands call back without a lock, so on the pool a strand that was
    // already past its last check may still report while the failing call
    // runs; none starts a report after the failure is known.
    if (threads == 1)
      EXPECT_EQ(calls.load(), 2);
    else
      EXPECT_TRUE(calls.load() >= 2 && calls.load() <= 1 + threads) << calls.load();
    EXPECT_TRUE(same(s.cubeful_cube_decision(contact(), money(), {}), expected));
  }
}

TEST(CubeRolloutConcurrency, ConcurrentCallersWaitTheirTurn) {
  const RolloutStrategy s(pip(), rollout_cfg(32, 4, 2));
  const CubefulRolloutDecision expected = s.cubeful_cube_decision(contact(), money(), {});
  std::vector<CubefulRolloutDecision> results(3);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] { results[i] = s.cubeful_cube_decision(contact(), money(), {}); });
  for (auto& t : callers) t.join();
  for (const CubefulRolloutDecision& r : results) EXPECT_TRUE(same(r, expected));
  // A callback may not start another rollout of its own strategy.
  EXPECT_THROW(s.cubeful_cube_decision(contact(), money(), [&](int, int) { s.rollout_position(contact(), {}); }),
               std::runtime_error);
}
