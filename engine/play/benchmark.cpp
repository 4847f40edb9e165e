/*
 * Scores a strategy on benchmark scenarios: each scenario's roll is expanded into candidate
 * boards, the strategy picks one, and the pick is charged by its place among the scenario's ranked
 * boards. Both scoring entry points validate every scenario first, then ask scoring_strands how
 * many strands to use, cut the scenarios into contiguous ranges with problem_range and score one
 * range per strand. Each strand keeps its own candidate scratch vector and, for summed results,
 * its own ScoreSlot, so strands write no shared state until the slots are added after the loop.
 */
#include "engine/play/benchmark.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/board/movegen.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel {

namespace {

// One strand's sums on a cache line of their own.
struct alignas(64) ScoreSlot {
  double total = 0.0;
  std::int32_t count = 0;
};

}  // namespace

// strands must be positive, since it divides count. Example: count 10, strands 3 gives base 3,
// extra 1, so k=0 is [0,4), k=1 is [4,7), k=2 is [7,10); the ranges cover every problem once, in
// order.
ProblemRange problem_range(std::size_t count, int strands, int k) {
  const std::size_t t = static_cast<std::size_t>(strands), i = static_cast<std::size_t>(k);
  const std::size_t base = count / t, extra = count % t;
  const std::size_t begin = i * base + std::min(i, extra);
  return {begin, begin + base + (i < extra ? 1 : 0)};
}

int resolve_threads(int n_threads) {
  return n_threads > 0 ? n_threads : available_cpus();
}

StrandPlan strand_plan(const Strategy& strategy) {
  // A rollout strategy changes its own caches and dice while it chooses and
  // serves one choice at a time; its rollouts spread over the pool instead.
  if (strategy_as<RolloutStrategy>(&strategy)) return {4, true};
  // A search costs far more per problem than a network, so it is worth
  // spreading in smaller ranges.
  if (strategy_as<MultiPlyStrategy>(&strategy)) return {8, false};
  return {64, false};
}

// Example: a search (chunk 8) with 20 problems and 16 threads gives per 2, so 2 strands; 5
// problems with chunk 64 gives per 0, raised to 1 strand.
int scoring_strands(const Strategy& strategy, std::size_t count, int n_threads) {
  const StrandPlan plan = strand_plan(strategy);
  if (plan.single_strand) return 1;
  const std::size_t per = count / static_cast<std::size_t>(plan.chunk);
  const std::size_t ranges = std::max<std::size_t>(1, per);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(resolve_threads(n_threads)), ranges));
}

void validate_scenario(const BenchmarkScenario& s) {
  if (s.die1 < 1 || s.die1 > 6 || s.die2 < 1 || s.die2 > 6)
    throw std::invalid_argument("Scenario dice must be between 1 and 6, got " + std::to_string(s.die1) + " and " +
                                std::to_string(s.die2));
  // Extra errors beyond the boards are allowed; the last one is what an unranked play is charged.
  if (s.ranked_errors.size() < s.ranked_boards.size())
    throw std::invalid_argument("Scenario needs an error for every ranked board, got " +
                                std::to_string(s.ranked_errors.size()) + " errors for " +
                                std::to_string(s.ranked_boards.size()) + " boards");
  check_finite_values(s.ranked_errors, "Scenario ranked_errors");
  check_analysable(s.start_board, "Scenario start_board");
}

void check_finite_values(const std::vector<double>& values, const std::string& what) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      throw std::invalid_argument(what + " must hold finite numbers, got " + std::to_string(values[i]) +
                                  " at index " + std::to_string(i));
}

void validate_scenarios(const std::vector<BenchmarkScenario>& scenarios) {
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    try {
      validate_scenario(scenarios[i]);
    } catch (const std::invalid_argument& e) {
      // The index is prefixed to the inner message, so the caller learns which scenario was
      // refused.
      throw std::invalid_argument("Scenario " + std::to_string(i) + ": " + e.what());
    }
  }
}

double scenario_error(const Strategy& strategy, const BenchmarkScenario& s, std::vector<Board>& candidates) {
  // Each scenario is a stop boundary: an exit or interrupt throws here before any move is chosen.
  stop_point();
  possible_boards(s.start_board, s.die1, s.die2, candidates);
  // With a single candidate the strategy is not asked at all.
  const std::size_t pick =
      candidates.size() == 1 ? 0 : static_cast<std::size_t>(strategy.best_move_index(candidates, s.start_board));
  // Ranked boards are stored from the opponent's view, so the pick is flipped before it is looked
  // up.
  const Board chosen = flip(candidates[pick]);
  const auto it = std::find(s.ranked_boards.begin(), s.ranked_boards.end(), chosen);
  if (it != s.ranked_boards.end()) {
    const std::size_t k = static_cast<std::size_t>(it - s.ranked_boards.begin());
    // Rank 0 costs 0 whatever ranked_errors[0] holds.
    return k == 0 ? 0.0 : s.ranked_errors[k];
  }
  // With fewer than two errors there is no charge beyond the best, so an unranked play costs 0.
  return s.ranked_errors.size() >= 2 ? s.ranked_errors.back() : 0.0;
}

BenchmarkResult score_benchmarks(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                 int n_threads) {
  BenchmarkResult result;
  if (scenarios.empty()) return result;
  validate_scenarios(scenarios);
  const std::size_t n = scenarios.size();
  const int strands = scoring_strands(strategy, n, n_threads);

  // One strand runs on the calling thread, with one scratch vector for every scenario.
  if (strands == 1) {
    std::vector<Board> candidates;
    candidates.reserve(32);
    for (const BenchmarkScenario& s : scenarios) {
      result.total_error += scenario_error(strategy, s, candidates);
      ++result.count;
    }
    return result;
  }

  std::vector<ScoreSlot> slots(static_cast<std::size_t>(strands));
  multipy_parallel_for(strands, strands, [&](int k) {
    const ProblemRange r = problem_range(n, strands, k);
    std::vector<Board> candidates;
    candidates.reserve(32);
    // Each strand writes only its own slot, so no two strands touch one cache line.
    ScoreSlot& slot = slots[static_cast<std::size_t>(k)];
    for (std::size_t i = r.begin; i < r.end; ++i) {
      slot.total += scenario_error(strategy, scenarios[i], candidates);
      ++slot.count;
    }
  });
  // Slots are added in strand order, so for a given strand count the sum does not depend on
  // timing.
  for (const ScoreSlot& slot : slots) {
    result.total_error += slot.total;
    result.count += slot.count;
  }
  return result;
}

void score_benchmarks_per_scenario(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                   double* errors, int n_threads) {
  if (scenarios.empty()) return;
  validate_scenarios(scenarios);
  const std::size_t n = scenarios.size();
  const int strands = scoring_strands(strategy, n, n_threads);
  multipy_parallel_for(strands, strands, [&](int k) {
    const ProblemRange r = problem_range(n, strands, k);
    std::vector<Board> candidates;
    candidates.reserve(32);
    // Ranges are disjoint, so each errors[i] is written by one strand; errors must hold one
    // element per scenario.
    for (std::size_t i = r.begin; i < r.end; ++i) errors[i] = scenario_error(strategy, scenarios[i], candidates);
  });
}

}  // namespace tamrel
