// Performance-rating scoring: over a list of rolled-out checker-play
// decisions, a strategy picks a play in each and is charged the rollout
// equity it gives up against the best candidate, summed per game plan of
// the position before the move. The rating itself (500 times the mean
// error) is left to the caller.
//
// Threads: like benchmark scoring, contiguous ranges of decisions on the
// worker pool (from 128 decisions on, at least 64 per strand), the caller
// scoring range 0; both strategies are shared through const operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/game_plan.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"

namespace tamrel {

struct PRDecision {
  Board board{};  // before the move, side to move
  std::int32_t die1 = 0;
  std::int32_t die2 = 0;
  std::vector<Board> candidates;        // post-move boards, not flipped
  std::vector<double> rollout_equities;  // one per candidate
};

struct PRResult {
  std::array<double, NUM_GAME_PLANS> plan_error_sum{};
  std::array<std::int32_t, NUM_GAME_PLANS> plan_n{};
  std::array<std::int32_t, NUM_GAME_PLANS> plan_n_with_error{};
  std::int32_t n_outside = 0;  // chosen play not among the candidates
  std::int32_t n_skipped = 0;  // fewer than two candidates

  // Adds o field by field.
  void add(const PRResult& o);
};

// Throws std::invalid_argument unless both dice are 1..6, there is a
// rollout equity for every candidate, every equity is finite and the board
// is a position a game can have (check_analysable).
void validate_decision(const PRDecision& d);

// Without filter_strategy the strategy's best_move_index chooses. With it,
// the filter strategy ranks every legal play and the strategy's cubeless
// equity picks among the kept ones; the filter must then keep at least one
// play (max_moves >= 1, threshold >= 0), else std::invalid_argument. Every
// decision is validated before any is scored. n_threads <= 0 means the
// hardware concurrency.
PRResult score_benchmark_pr(const Strategy& strategy, const Strategy* filter_strategy,
                            const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads);

// The same scoring by an N-ply search of `strategy` (its filter chain from
// `filter`, no filter strategy, no parallel evaluation), built for the call,
// with `strategy` itself ranking the plays for the filter step. The search
// starts with the calling thread's caches cleared (and the position-cache
// counters zeroed), as a search built for one call does; std::invalid_argument
// for a depth beyond MAX_SEARCH_PLIES.
PRResult score_benchmark_pr_nply(std::shared_ptr<Strategy> strategy, int n_plies,
                                 const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads);

}  // namespace tamrel
