// Benchmark scoring: a strategy plays the roll of every scenario, and the
// play is charged by its place among the scenario's ranked reference answers
// (0 for the best, the listed error otherwise, the last listed error when
// the play is not ranked at all). Lower is better.
//
// Threads: scenarios are split into contiguous ranges on the worker pool,
// the caller scoring range 0. The strategy is used through const operations
// from every strand at once; a strategy that allows one move choice at a
// time is scored on one strand (see strand_plan in benchmark.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

namespace tamrel {

struct BenchmarkScenario {
  Board start_board{};  // before the move, side to move
  std::int32_t die1 = 0;
  std::int32_t die2 = 0;
  std::vector<Board> ranked_boards;   // best first, each flipped to the opponent's view
  std::vector<double> ranked_errors;  // error of each ranked board; entry 0 is never charged
};

struct BenchmarkResult {
  double total_error = 0.0;
  std::int32_t count = 0;

  // Mean error per scenario in thousandths; 0 with no scenarios.
  double score() const { return count > 0 ? total_error / count * 1000.0 : 0.0; }
};

// Throws std::invalid_argument unless both dice are 1..6, ranked_errors
// has an entry for every ranked board (scoring indexes both by them), every
// error is finite (a NaN or infinity would turn the score into one) and the
// start board is a position a game can have (check_analysable).
void validate_scenario(const BenchmarkScenario& s);
// Throws std::invalid_argument naming `what` and the first value that is
// NaN or infinite: the sums of a score or rating would carry it.
void check_finite_values(const std::vector<double>& values, const std::string& what);
// Every scenario, the message naming the first refused one by its index.
void validate_scenarios(const std::vector<BenchmarkScenario>& scenarios);

// The error charged to strategy's play of one scenario. candidates is
// scratch, reused between calls.
double scenario_error(const Strategy& strategy, const BenchmarkScenario& s, std::vector<Board>& candidates);

// n_threads <= 0 means the hardware concurrency (at least 1). Every
// scenario is validated before any is scored.
BenchmarkResult score_benchmarks(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                 int n_threads);

// Writes the error of scenario i to errors[i] (one element per scenario).
void score_benchmarks_per_scenario(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                   double* errors, int n_threads);

// How scoring spreads work for a strategy: at least `chunk` problems per
// strand (4 for a rollout strategy, 8 for a search, 64 otherwise), and one
// strand only when the strategy allows one move choice at a time (a rollout
// strategy changes its own state while it chooses). Rating scoring reads
// single_strand too.
struct StrandPlan {
  int chunk;
  bool single_strand;
};
StrandPlan strand_plan(const Strategy& strategy);

// Strands for `count` problems: min(threads, max(1, count / chunk)), and 1
// for a single-strand strategy. threads <= 0 means the hardware concurrency.
int scoring_strands(const Strategy& strategy, std::size_t count, int n_threads);

// Range k (from 0) of `count` problems split over `strands`: count / strands
// problems each, one more for the first count % strands, in order.
struct ProblemRange {
  std::size_t begin, end;
};
ProblemRange problem_range(std::size_t count, int strands, int k);

// Threads a caller's n_threads stands for: itself when positive, else the
// hardware concurrency (at least 1).
int resolve_threads(int n_threads);

}  // namespace tamrel
