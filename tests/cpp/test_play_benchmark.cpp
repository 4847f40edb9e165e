// Benchmark scoring: hand-ranked scenarios whose total is worked out here,
// the strand split, threads against one thread, per-scenario against total,
// and the refusal of scenarios that scoring cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "engine/eval/pubeval.h"
#include "engine/play/benchmark.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/play_strategies.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::FailingPubEval;
using tamrel::testing::moved;
using tamrel::testing::TableStrategy;

namespace {

BenchmarkScenario scenario(const Board& start, int d1, int d2, std::vector<Board> ranked_post_move,
                           std::vector<double> errors) {
  BenchmarkScenario s;
  s.start_board = start;
  s.die1 = d1;
  s.die2 = d2;
  // The ranked boards are given as moved() returns them and stored only after flip(), so the
  // helper's callers never flip them themselves.
  for (const Board& b : ranked_post_move) s.ranked_boards.push_back(flip(b));
  s.ranked_errors = std::move(errors);
  return s;
}

// Six scenarios, the strategy's choice in each known, errors charged:
// 0 (best, even with a non-zero first error), 0.25 (rank 2), 0.3 (not
// ranked: the last error), 0 (not ranked, one error only), 0.05 (forced
// move at rank 1, strategy not asked), 0 (nothing ranked).
struct HandRanked {
  TableStrategy strategy;
  std::vector<BenchmarkScenario> scenarios;
  // 0 + 0.25 + 0.3 + 0 + 0.05 + 0 = 0.6, the sum of the six per-scenario charges listed above.
  static constexpr double TOTAL = 0.6;

  HandRanked() {
    const Board start = starting_board();
    const Board p31 = moved(start, {{8, 5}, {6, 5}});
    const Board p65 = moved(start, {{24, 18}, {18, 13}});
    const Board p42 = moved(start, {{8, 4}, {6, 4}});
    const Board p53 = moved(start, {{8, 3}, {6, 3}});
    const Board p21 = moved(start, {{13, 11}, {6, 5}});
    // Each scenario's choice comes from this list, so which ranked board, if any, the strategy
    // picks is fixed ahead of scoring.
    strategy.preferred = {p31, p65, p42, p53, p21};

    // p31 is ranked first, so it is charged nothing even though its listed error is 0.5.
    scenarios.push_back(scenario(start, 3, 1,
                                 {p31, moved(start, {{24, 21}, {21, 20}}), moved(start, {{13, 10}, {10, 9}})},
                                 {0.5, 0.1, 0.2}));
    scenarios.push_back(scenario(start, 6, 5,
                                 {moved(start, {{24, 18}, {13, 8}}), moved(start, {{13, 7}, {13, 8}}), p65},
                                 {0.0, 0.1, 0.25}));
    // Two ranked boards but three errors: p42 is outside the ranking and is charged the trailing
    // 0.3.
    scenarios.push_back(scenario(start, 4, 2, {moved(start, {{24, 20}, {24, 22}}), moved(start, {{13, 9}, {13, 11}})},
                                 {0.0, 0.1, 0.3}));
    // p53 is not ranked and the one error belongs to the ranked board, so nothing is left to
    // charge.
    scenarios.push_back(scenario(start, 5, 3, {moved(start, {{13, 8}, {13, 10}})}, {0.7}));
    // All fifteen checkers on point 1 against fifteen opponents on 24: a 6-5 bears off two, the
    // only result, so the strategy is never asked.
    Board bearoff{};
    bearoff[1] = 15;
    bearoff[24] = -15;
    scenarios.push_back(scenario(bearoff, 6, 5, {moved(bearoff, {{1, 0}}), moved(bearoff, {{1, 0}, {1, 0}})},
                                 {0.0, 0.05}));
    scenarios.push_back(scenario(start, 2, 1, {}, {}));
  }
};

}  // namespace

TEST(BenchmarkScoring, HandRankedScenarios) {
  HandRanked h;
  // The unmodified set passes validation, so the refusal test can corrupt one field at a time and
  // blame that field alone.
  for (const BenchmarkScenario& s : h.scenarios) validate_scenario(s);
  const BenchmarkResult r = score_benchmarks(h.strategy, h.scenarios, 1);
  EXPECT_NEAR(r.total_error, HandRanked::TOTAL, 1e-12);
  EXPECT_EQ(r.count, 6);
  // The score is 1000 times the mean error: 0.6 / 6 = 0.1, giving 100.
  EXPECT_NEAR(r.score(), 100.0, 1e-9);
  EXPECT_EQ(h.strategy.choices.load(), 5);  // the forced move was not asked

  // Each slot starts at -1 so that a slot the per-scenario scorer never writes would fail the
  // comparison below.
  std::vector<double> errors(h.scenarios.size(), -1.0);
  score_benchmarks_per_scenario(h.strategy, h.scenarios, errors.data(), 1);
  const std::vector<double> expected{0.0, 0.25, 0.3, 0.0, 0.05, 0.0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(errors[i], expected[i]) << i;
}

TEST(BenchmarkScoring, EmptySetAndScore) {
  const PubEval pe;
  const BenchmarkResult r = score_benchmarks(pe, {}, 4);
  EXPECT_EQ(r.total_error, 0.0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.score(), 0.0);
  // 1.5 / 3 = 0.5 mean error, times 1000 is 500, while an empty set scores 0 rather than dividing
  // by zero.
  EXPECT_EQ((BenchmarkResult{1.5, 3}.score()), 500.0);
}

TEST(BenchmarkScoring, StrandSplit) {
  const PubEval pe;
  const MultiPlyStrategy search(std::make_shared<PubEval>(), 2, MoveFilter{}, true, false, 0);
  // PubEval on 100 scenarios stays on one strand even with 8 threads offered, while 5000 scenarios
  // use all 8; the search strategy splits 100 scenarios eight ways but keeps 7 on one strand.
  EXPECT_EQ(scoring_strands(pe, 100, 8), 1);
  EXPECT_EQ(scoring_strands(pe, 200, 2), 2);
  EXPECT_EQ(scoring_strands(pe, 5000, 8), 8);
  EXPECT_EQ(scoring_strands(search, 100, 8), 8);
  EXPECT_EQ(scoring_strands(search, 7, 8), 1);
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
  for (int k = 0; k < 8; ++k) {
    // Ranges must be contiguous: each begins where the previous one ended.
    const ProblemRange r = problem_range(100, 8, k);
    EXPECT_EQ(r.begin, next);
    next = r.end;
    sizes.push_back(r.end - r.begin);
  }
  // 100 = 8 * 12 + 4, so the first four strands take one extra scenario.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{13, 13, 13, 13, 12, 12, 12, 12}));
  EXPECT_EQ(problem_range(200, 2, 1).begin, 100u);
}

TEST(BenchmarkScoring, ThreadsAgreeWithOneThreadAndPerScenarioSumsToTotal) {
  // Random positions ranked by the strategy's own play for some, by another
  // move for others, so that both charged and uncharged choices occur.
  const PubEval pe;
  std::vector<BenchmarkScenario> scenarios;
  std::mt19937 rng(5);
  for (const Board& pre : tamrel::testing::random_positions(900, 77u)) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    const std::vector<Board> moves = possible_boards(pre, d1, d2);
    std::vector<Board> ranked;
    // Up to three ranked boards picked pseudo-randomly from the legal results, possibly repeating,
    // so the strategy's own choice is sometimes ranked and sometimes not.
    for (std::size_t i = 0; i < moves.size() && i < 3; ++i) ranked.push_back(moves[(i * 7 + rng()) % moves.size()]);
    // Four errors against at most three ranked boards leave an error to charge a choice outside
    // the ranking.
    scenarios.push_back(scenario(pre, d1, d2, ranked, {0.0, 0.01 * (rng() % 10), 0.02 * (rng() % 10), 0.5}));
  }
  const BenchmarkResult one = score_benchmarks(pe, scenarios, 1);
  EXPECT_EQ(one.count, 900);
  EXPECT_GT(one.total_error, 0.0);
  std::vector<double> each(scenarios.size()), each_threads(scenarios.size());
  score_benchmarks_per_scenario(pe, scenarios, each.data(), 1);
  // The per-scenario errors must add up to the total the summing scorer reports, within rounding.
  EXPECT_NEAR(std::accumulate(each.begin(), each.end(), 0.0), one.total_error, 1e-9);
  for (int threads : {2, 8, 0}) {
    const BenchmarkResult r = score_benchmarks(pe, scenarios, threads);
    EXPECT_EQ(r.count, one.count);
    // Totals are compared with a tolerance because summing across strands can change the order of
    // additions.
    EXPECT_NEAR(r.total_error, one.total_error, 1e-9);
    score_benchmarks_per_scenario(pe, scenarios, each_threads.data(), threads);
    // Per-scenario errors are compared exactly: each one is computed independently of how the set
    // is split.
    EXPECT_EQ(each_threads, each);
  }
}

TEST(BenchmarkScoring, ASearchIsScoredAcrossStrands) {
  const MultiPlyStrategy search(std::make_shared<PubEval>(), 2, MOVE_FILTER_TINY, true, false, 0);
  std::vector<BenchmarkScenario> scenarios;
  std::mt19937 rng(8);
  for (const Board& pre : tamrel::testing::random_positions(40, 31u)) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    scenarios.push_back(scenario(pre, d1, d2, {possible_boards(pre, d1, d2).back()}, {0.0, 0.2}));
  }
  const BenchmarkResult one = score_benchmarks(search, scenarios, 1);
  // The result must match the single-strand run to 1e-12 whether the search is run on one strand
  // or spread across several.
  const BenchmarkResult many = score_benchmarks(search, scenarios, 4);  // 4 strands of 10
  EXPECT_EQ(many.count, 40);
  EXPECT_NEAR(many.total_error, one.total_error, 1e-12);
}

TEST(BenchmarkScoring, ScenariosThatCannotBeReadAreRefusedBeforeScoring) {
  HandRanked h;
  auto bad_die = h.scenarios;
  // A die of 7 is out of range, as is the 0 on the first die below.
  bad_die[3].die2 = 7;
  auto short_errors = h.scenarios;
  // One fewer error than ranked boards fails the rule that every ranked board has an error.
  short_errors[0].ranked_errors.pop_back();
  auto zero_die = h.scenarios;
  zero_die[5].die1 = 0;
  for (const auto* set : {&bad_die, &short_errors, &zero_die}) {
    EXPECT_THROW(score_benchmarks(h.strategy, *set, 1), std::invalid_argument);
    std::vector<double> e(set->size());
    EXPECT_THROW(score_benchmarks_per_scenario(h.strategy, *set, e.data(), 1), std::invalid_argument);
  }
  // No choice was asked for, so validation of the whole set runs before any scenario is scored.
  EXPECT_EQ(h.strategy.choices.load(), 0);
  // Nor what would make the score meaningless: a NaN or infinite error, a
  // start board no game can have.
  for (double e : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto bad_error = h.scenarios;
    bad_error[2].ranked_errors.back() = e;
    EXPECT_THROW(score_benchmarks(h.strategy, bad_error, 1), std::invalid_argument);
  }
  auto crowded = h.scenarios;
  // The starting board already has fifteen checkers on this side; one more makes sixteen.
  crowded[1].start_board[6] += 1;
  auto empty = h.scenarios;
  // An all-empty board has no checkers on either side.
  empty[4].start_board = Board{};
  for (const auto* set : {&crowded, &empty}) EXPECT_THROW(score_benchmarks(h.strategy, *set, 1), std::invalid_argument);
  EXPECT_EQ(h.strategy.choices.load(), 0);
  // validate_scenarios prefixes the message with the index of the offending scenario, here 1.
  try {
    validate_scenarios(crowded);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Scenario 1: Scenario start_board has more than 15 checkers on a side");
  }
  try {
    validate_scenario(short_errors[0]);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("error for every ranked board"), std::string::npos);
  }
}

// Every scenario has an empty ranking, so scoring only exercises the strategy's choices; a throw
// on one of the eight strands must surface as std::runtime_error from the call itself.
TEST(BenchmarkScoring, AStrategyErrorOnAStrandReachesTheCaller) {
  std::vector<BenchmarkScenario> scenarios;
  for (const Board& pre : tamrel::testing::random_positions(640, 3u))
    scenarios.push_back(scenario(pre, 4, 2, {}, {}));
  const FailingPubEval failing(100);
  EXPECT_THROW(score_benchmarks(failing, scenarios, 8), std::runtime_error);
  const FailingPubEval ok(-1);
  // The same 640 scenarios complete in full when the strategy never fails, so the exception above
  // comes from the strategy rather than the set.
  EXPECT_EQ(score_benchmarks(ok, scenarios, 8).count, 640);
}
