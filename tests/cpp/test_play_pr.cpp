// Performance-rating scoring: totals per plan worked out by hand on a small
// decision list, the filter step with a filter strategy, threads against one
// thread, the N-ply scoring against the search its callers built, and the
// refusal of decisions and filters scoring cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/eval/pubeval.h"
#include "engine/play/pr_scoring.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/play_strategies.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::board_of;
using tamrel::testing::FailingPubEval;
using tamrel::testing::moved;
using tamrel::testing::TableStrategy;

namespace {

// Builds a PRDecision in field order: pre-move board, both dice, candidate post-move boards, and
// one rollout equity per candidate at the same index.
PRDecision decision(const Board& board, int d1, int d2, std::vector<Board> candidates, std::vector<double> equities) {
  return {board, d1, d2, std::move(candidates), std::move(equities)};
}

// The test below asserts that this position classifies as PLAN_PURERACE, so its decisions land in
// a different plan total from those at the starting board.
Board race_position() { return board_of({{6, 5}, {5, 5}, {4, 5}}, {{19, 5}, {20, 5}, {21, 5}}); }

// A Probs with only its first entry set, so a TableStrategy can rank plays by this one number.
Probs win(float w) { return {w, 0.f, 0.f, 0.f, 0.f}; }

// Decisions at positions of seeded random play with random dice, at most
// max_candidates of the legal plays each, with random rollout equities.
std::vector<PRDecision> random_decisions(int n, std::uint32_t positions_seed, std::uint32_t seed,
                                         std::size_t max_candidates) {
  // One generator draws both dice and equities, while positions come from their own seed, so the
  // two kinds of randomness vary independently.
  std::mt19937 rng(seed);
  std::vector<PRDecision> ds;
  for (const Board& pre : tamrel::testing::random_positions(n, positions_seed)) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    std::vector<Board> c = possible_boards(pre, d1, d2);
    // Keeps only the first max_candidates plays in generator order; with a small cap the
    // strategy's own choice is often missing, which scores as "outside".
    c.resize(std::min(max_candidates, c.size()));
    std::vector<double> eq;
    // Equities fall in steps of 0.001 from 0.0 to 0.999.
    for (std::size_t i = 0; i < c.size(); ++i) eq.push_back(static_cast<double>(rng() % 1000) / 1000.0);
    ds.push_back(decision(pre, d1, d2, c, eq));
  }
  return ds;
}

}  // namespace

TEST(PRScoring, HandWorkedTotalsPerPlan) {
  const Board start = starting_board();
  const Board race = race_position();
  // These plays are the ones the table strategy is set to prefer, so each decision's choice is
  // known before scoring.
  const Board p31 = moved(start, {{8, 5}, {6, 5}});
  const Board p65 = moved(start, {{24, 18}, {18, 13}});
  const Board p42 = moved(start, {{8, 4}, {6, 4}});
  const Board r21 = moved(race, {{6, 4}, {6, 5}});
  TableStrategy s;
  s.preferred = {p31, p65, p42, r21};

  const std::vector<PRDecision> decisions{
      // Best candidate chosen: error 0, not an error decision.
      decision(start, 3, 1, {p31, moved(start, {{24, 21}, {21, 20}}), moved(start, {{13, 10}, {10, 9}})},
               {0.10, -0.05, 0.02}),
      // 0.3 - 0.1.
      decision(start, 6, 5, {moved(start, {{24, 18}, {13, 8}}), p65, moved(start, {{13, 7}, {13, 8}})},
               {0.3, 0.1, 0.0}),
      // Not a candidate: charged best - worst = 0.2 - (-0.1), counted outside.
      decision(start, 4, 2, {moved(start, {{24, 20}, {24, 22}}), moved(start, {{13, 9}, {13, 11}})}, {0.2, -0.1}),
      // One candidate, then none: skipped.
      decision(race, 2, 1, {r21}, {0.4}),
      decision(race, 2, 1, {}, {}),
      // Pure race, 0.45 - 0.40.
      decision(race, 2, 1, {r21, moved(race, {{5, 3}, {4, 3}})}, {0.40, 0.45}),
  };
  // The start's plan must differ from the race plan, or the two expected totals below would fall
  // into one entry.
  const int c = classify_game_plan(start);
  ASSERT_NE(c, PLAN_PURERACE);
  ASSERT_EQ(classify_game_plan(race), PLAN_PURERACE);

  // Without a filter strategy the MoveFilter is not read. Plan c gets 0 + 0.2 + 0.3 = 0.5 over
  // three decisions, two of them with error. The race plan gets 0.45 - 0.40 = 0.05 over one. The
  // one-candidate and empty decisions are the two skipped.
  const PRResult r = score_benchmark_pr(s, nullptr, decisions, MoveFilter{5, 0.08f}, 1);
  EXPECT_EQ(r.n_skipped, 2);
  EXPECT_EQ(r.n_outside, 1);
  // Every plan is checked, so that an error booked to the wrong plan shows up as a nonzero total
  // where zero is expected.
  for (int p = 0; p < NUM_GAME_PLANS; ++p) {
    const double sum = p == c ? 0.5 : p == PLAN_PURERACE ? 0.05 : 0.0;
    const int n = p == c ? 3 : p == PLAN_PURERACE ? 1 : 0;
    const int with_error = p == c ? 2 : p == PLAN_PURERACE ? 1 : 0;
    EXPECT_NEAR(r.plan_error_sum[p], sum, 1e-12) << p;
    EXPECT_EQ(r.plan_n[p], n) << p;
    EXPECT_EQ(r.plan_n_with_error[p], with_error) << p;
  }
  // Skipped decisions never ask the strategy.
  EXPECT_EQ(s.choices.load(), 4);
  // An empty list with four threads must give all-zero counts; summing them checks plan 0 and the
  // start's plan in one assertion.
  const PRResult empty = score_benchmark_pr(s, nullptr, {}, MoveFilter{}, 4);
  EXPECT_EQ(empty.n_skipped + empty.n_outside + empty.plan_n[0] + empty.plan_n[c], 0);
}

TEST(PRScoring, FilterStrategyNarrowsTheMovesTheStrategyEvaluates) {
  const Board start = starting_board();
  const std::vector<Board> moves = possible_boards(start, 3, 1);
  const std::size_t n = moves.size();
  ASSERT_GE(n, 4u);
  // The filter ranks move i at 0.02 i, so the last moves rank first.
  TableStrategy f;
  for (std::size_t i = 0; i < n; ++i) f.equity[moves[i]] = 0.02 * static_cast<double>(i);
  // In the filter's ranking top is first, second is 0.02 below it and third is 0.04 below it.
  const Board top = moves[n - 1], second = moves[n - 2], third = moves[n - 3];
  // The rollouts make top best at 0.3, so choosing second costs 0.3 - 0.25 = 0.05.
  const std::vector<PRDecision> ds{decision(start, 3, 1, {top, second, third}, {0.3, 0.25, 0.1})};

  // Each case gives a filter, the order in which the strategy must be asked for probabilities, and
  // the error expected for the start's plan.
  struct Case {
    MoveFilter filter;
    std::vector<Board> evaluated;  // in this order
    double error;
  };
  // The strategy rates second and third alike, above top: the first of
  // equal maxima in the filter's order wins.
  const std::vector<Case> cases{
      {{1, 0.0f}, {top}, 0.0},
      {{2, 1.0f}, {top, second}, 0.05},
      {{5, 0.05f}, {top, second, third}, 0.05},  // the next lies 0.06 below
      {{8, 0.03f}, {top, second}, 0.05},
  };
  for (const Case& k : cases) {
    TableStrategy s;
    // A fresh strategy per case, so probs_asked records only that case's evaluations.
    s.probs = {{top, win(0.5f)}, {second, win(0.6f)}, {third, win(0.6f)}};
    const PRResult r = score_benchmark_pr(s, &f, ds, k.filter, 1);
    EXPECT_EQ(s.probs_asked, k.evaluated) << k.filter.max_moves;
    EXPECT_NEAR(r.plan_error_sum[classify_game_plan(start)], k.error, 1e-12) << k.filter.max_moves;
    // With a filter strategy, the scorer rates the kept moves through probabilities and never asks
    // the strategy to choose.
    EXPECT_EQ(s.choices.load(), 0);
  }
}

TEST(PRScoring, AFilterThatAnswersNaNRanksThoseMovesLast) {
  const Board start = starting_board();
  const std::vector<Board> moves = possible_boards(start, 6, 4);
  TableStrategy f, s;
  // Only moves[3] gets a number; every other move's filter equity is NaN. With max_moves 1,
  // moves[3] is kept only if the NaNs rank below it.
  for (std::size_t i = 0; i < moves.size(); ++i) f.equity[moves[i]] = i == 3 ? 0.5 : std::nan("");
  s.probs[moves[3]] = win(0.5f);
  const std::vector<PRDecision> ds(40, decision(start, 6, 4, {moves[3], moves[0]}, {0.2, 0.0}));
  const PRResult r = score_benchmark_pr(s, &f, ds, MoveFilter{1, 0.0f}, 1);
  EXPECT_EQ(r.plan_n[classify_game_plan(start)], 40);
  // moves[3] carries the best rollout equity (0.2), so keeping it gives exactly zero error.
  EXPECT_EQ(r.plan_error_sum[classify_game_plan(start)], 0.0);
}

TEST(PRScoring, RefusesWhatItCannotScore) {
  const PubEval pe;
  const Board start = starting_board();
  const std::vector<Board> moves = possible_boards(start, 3, 1);
  const PRDecision good = decision(start, 3, 1, {moves[0], moves[1]}, {0.1, 0.0});
  PRDecision short_equities = good;
  // Leaves one fewer equity than candidates.
  short_equities.rollout_equities.pop_back();
  PRDecision bad_die = good;
  // A die outside 1 to 6.
  bad_die.die1 = 9;
  // A rating from a NaN or infinite equity, or of a board no game has,
  // would mean nothing.
  PRDecision nan_equity = good;
  nan_equity.rollout_equities[1] = std::nan("");
  PRDecision inf_equity = good;
  // Negative infinity.
  inf_equity.rollout_equities[0] = -HUGE_VAL;
  PRDecision empty_board = good;
  empty_board.board = Board{};
  PRDecision crowded = good;
  // Sixteen opponent checkers on one point, more than a side has.
  crowded.board[1] = -16;
  for (const PRDecision& d : {short_equities, bad_die, nan_equity, inf_equity, empty_board, crowded}) {
    EXPECT_THROW(validate_decision(d), std::invalid_argument);
    // The bad decision comes after a good one, yet the whole call throws rather than skipping it.
    EXPECT_THROW(score_benchmark_pr(pe, nullptr, {good, d}, MoveFilter{}, 1), std::invalid_argument);
  }
  // A max_moves of 0 and a negative threshold are rejected when a filter strategy is given.
  for (const MoveFilter& f : {MoveFilter{0, 0.1f}, MoveFilter{3, -0.01f}}) {
    EXPECT_THROW(score_benchmark_pr(pe, &pe, {good}, f, 1), std::invalid_argument);
    // Without a filter strategy the filter is not read.
    EXPECT_EQ(score_benchmark_pr(pe, nullptr, {good}, f, 1).plan_n[classify_game_plan(start)], 1);
  }
}

TEST(PRScoring, ThreadsAgreeWithOneThread) {
  // A few candidates only, so that some choices fall outside.
  const std::vector<PRDecision> ds = random_decisions(1000, 44u, 12u, 3);
  const PubEval s(PubEval::WeightSource::LISTNET), f;
  // Runs once with no filter strategy and once with one.
  for (const Strategy* filter : {static_cast<const Strategy*>(nullptr), static_cast<const Strategy*>(&f)}) {
    const PRResult one = score_benchmark_pr(s, filter, ds, MOVE_FILTER_NORMAL, 1);
    // At least one outside choice is required, so the comparison covers that count too.
    EXPECT_GT(one.n_outside, 0);
    for (int threads : {3, 8}) {
      const PRResult r = score_benchmark_pr(s, filter, ds, MOVE_FILTER_NORMAL, threads);
      EXPECT_EQ(r.n_outside, one.n_outside);
      EXPECT_EQ(r.n_skipped, one.n_skipped);
      for (int p = 0; p < NUM_GAME_PLANS; ++p) {
        EXPECT_EQ(r.plan_n[p], one.plan_n[p]);
        EXPECT_EQ(r.plan_n_with_error[p], one.plan_n_with_error[p]);
        // Counts must match exactly; the error sums get a 1e-9 tolerance, which allows partial
        // sums to be added in another order.
        EXPECT_NEAR(r.plan_error_sum[p], one.plan_error_sum[p], 1e-9);
      }
    }
  }
}

TEST(PRScoring, BelowOneHundredTwentyEightDecisionsRunsOnTheCaller) {
  const Board start = starting_board();
  const std::vector<Board> moves = possible_boards(start, 4, 1);
  const std::vector<PRDecision> ds(128, decision(start, 4, 1, {moves[0], moves[1]}, {0.0, 0.1}));
  const FailingPubEval on_caller(-1);
  // These 127 decisions with 8 threads requested are all evaluated on the calling thread.
  score_benchmark_pr(on_caller, nullptr, std::vector<PRDecision>(ds.begin(), ds.end() - 1), MoveFilter{}, 8);
  EXPECT_EQ(on_caller.threads.size(), 1u);
  EXPECT_EQ(on_caller.threads.count(std::this_thread::get_id()), 1u);
  const FailingPubEval split(-1);
  // Each decision has no filter and is asked once, so 128 calls are expected over at most the two
  // strands.
  score_benchmark_pr(split, nullptr, ds, MoveFilter{}, 8);  // 2 strands of 64
  EXPECT_LE(split.threads.size(), 2u);
  EXPECT_EQ(split.calls.load(), 128);
}

TEST(PRScoring, NplyEqualsTheSearchBuiltAndClearedByTheCaller) {
  // A cap of 1000 keeps effectively every legal play as a candidate.
  const std::vector<PRDecision> ds = random_decisions(20, 45u, 13u, 1000);
  const auto s = std::make_shared<PubEval>(PubEval::WeightSource::LISTNET);
  const MoveFilter filter{3, 0.1f};
  const MultiPlyStrategy search(s, 2, filter, false, false, 0);
  // The reference search starts from an empty cache, matching what the test name requires of the
  // N-ply path.
  search.clear_cache();
  // The reference scores the search as the strategy, with the plain evaluator as the filter
  // strategy under the same filter.
  const PRResult want = score_benchmark_pr(search, s.get(), ds, filter, 1);
  const PRResult got = score_benchmark_pr_nply(s, 2, ds, filter, 1);
  EXPECT_EQ(got.n_outside, want.n_outside);
  EXPECT_EQ(got.n_skipped, want.n_skipped);
  for (int p = 0; p < NUM_GAME_PLANS; ++p) {
    EXPECT_EQ(got.plan_n[p], want.plan_n[p]);
    EXPECT_EQ(got.plan_n_with_error[p], want.plan_n_with_error[p]);
    // Sums are compared exactly: the N-ply path must reproduce the reference bit for bit.
    EXPECT_EQ(got.plan_error_sum[p], want.plan_error_sum[p]);
  }
  // A ply count above MAX_SEARCH_PLIES is refused.
  EXPECT_THROW(score_benchmark_pr_nply(s, MAX_SEARCH_PLIES + 1, ds, filter, 1), std::invalid_argument);
}
