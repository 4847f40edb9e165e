/*
 * Scores how far a strategy's checker plays fall short of rolled-out best plays. Every decision is
 * validated first. Then the legal plays are regenerated from board and dice, the strategy picks
 * one (optionally only among plays a filter strategy keeps), and the pick is looked up among the
 * rolled-out candidates. The decision is charged the best candidate's equity minus the pick's,
 * summed per game plan of the pre-move board. Large inputs are split into contiguous strands, each
 * with its own scratch buffers and result slot, and the slots are added at the end.
 */
#include "engine/play/pr_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/board/movegen.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"
#include "engine/play/benchmark.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel {

void PRResult::add(const PRResult& o) {
  for (int p = 0; p < NUM_GAME_PLANS; ++p) {
    plan_error_sum[p] += o.plan_error_sum[p];
    plan_n[p] += o.plan_n[p];
    plan_n_with_error[p] += o.plan_n_with_error[p];
  }
  n_outside += o.n_outside;
  n_skipped += o.n_skipped;
}

void validate_decision(const PRDecision& d) {
  if (d.die1 < 1 || d.die1 > 6 || d.die2 < 1 || d.die2 > 6)
    throw std::invalid_argument("Decision dice must be between 1 and 6, got " + std::to_string(d.die1) + " and " +
                                std::to_string(d.die2));
  // Extra equities beyond the candidates are allowed; only the first candidates.size() are read.
  if (d.rollout_equities.size() < d.candidates.size())
    throw std::invalid_argument("Decision needs a rollout equity for every candidate, got " +
                                std::to_string(d.rollout_equities.size()) + " equities for " +
                                std::to_string(d.candidates.size()) + " candidates");
  check_finite_values(d.rollout_equities, "Decision rollout_equities");
  check_analysable(d.board, "Decision board");
}

namespace {

// Working buffers of one strand, allocated once and reused per decision.
struct PRScratch {
  std::vector<Board> moves;
  // Pairs of (filter strategy value, index into moves).
  std::vector<std::pair<double, int>> ranked;
  PRScratch() {
    moves.reserve(32);
    ranked.reserve(32);
  }
};

// Each strand's result sits on its own cache line, so strands updating neighbouring slots do not
// contend.
struct alignas(64) PRSlot {
  PRResult result;
};

int filtered_choice(const Strategy& strategy, const Strategy& filter_strategy, const MoveFilter& filter,
                    const Board& board, PRScratch& scratch) {
  const bool race = is_race(board);
  auto& ranked = scratch.ranked;
  ranked.clear();
  for (std::size_t i = 0; i < scratch.moves.size(); ++i)
    ranked.emplace_back(filter_strategy.evaluate(scratch.moves[i], race), static_cast<int>(i));
  // A NaN ranks last: compared as it is, it would break the ordering the
  // sort relies on.
  auto key = [](double e) { return std::isnan(e) ? -std::numeric_limits<double>::infinity() : e; };
  std::sort(ranked.begin(), ranked.end(), [&key](const std::pair<double, int>& a, const std::pair<double, int>& b) {
    return key(a.first) > key(b.first);
  });

  const double top = ranked.front().first;
  const double threshold = static_cast<double>(filter.threshold);
  int chosen = ranked.front().second;
  double best = -1e30;
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    // Because the ranking is sorted, the first play outside max_moves or the threshold ends the
    // scan; for example, with top 0.30 and threshold 0.1, a play at 0.18 (gap 0.12) stops it.
    if (static_cast<int>(k) >= filter.max_moves || top - ranked[k].first > threshold) break;
    const int i = ranked[k].second;
    // The strategy's own cubeless choice is what is scored: its raw values.
    const double e =
        probs_equity(keep_raw_values(strategy.evaluate_probs(scratch.moves[static_cast<std::size_t>(i)], board)));
    // The k == 0 test makes the first kept play the default even if its equity is NaN; on equal
    // equities, the play ranked higher by the filter stays.
    if (k == 0 || e > best) {
      best = e;
      chosen = i;
    }
  }
  return chosen;
}

void score_decision(const Strategy& strategy, const Strategy* filter_strategy, const MoveFilter& filter,
                    const PRDecision& d, PRScratch& scratch, PRResult& out) {
  stop_point();
  // Decisions with no real choice are counted apart and add nothing to plan_n.
  if (d.candidates.size() < 2) {
    ++out.n_skipped;
    return;
  }
  const int plan = static_cast<int>(classify_game_plan(d.board));
  // pick indexes these regenerated boards, not d.candidates, so the match below is by board
  // equality.
  possible_boards(d.board, d.die1, d.die2, scratch.moves);
  const int pick = filter_strategy ? filtered_choice(strategy, *filter_strategy, filter, d.board, scratch)
                                   : strategy.best_move_index(scratch.moves, d.board);
  const Board& chosen = scratch.moves[static_cast<std::size_t>(pick)];

  const std::size_t n = d.candidates.size();
  double best = d.rollout_equities[0], worst = d.rollout_equities[0];
  for (std::size_t k = 1; k < n; ++k) {
    best = std::max(best, d.rollout_equities[k]);
    worst = std::min(worst, d.rollout_equities[k]);
  }
  // A pick missing from the candidates is charged as the worst candidate; for example, with
  // equities 0.2, 0.1 and -0.3, the error is 0.5.
  double equity = worst;
  const auto it = std::find(d.candidates.begin(), d.candidates.end(), chosen);
  if (it != d.candidates.end())
    equity = d.rollout_equities[static_cast<std::size_t>(it - d.candidates.begin())];
  else
    ++out.n_outside;

  const double error = best - equity;
  ++out.plan_n[plan];
  out.plan_error_sum[plan] += error;
  // A pick equal in equity to the best has error 0 and is not counted here.
  if (error > 0.0) ++out.plan_n_with_error[plan];
}

}  // namespace

PRResult score_benchmark_pr(const Strategy& strategy, const Strategy* filter_strategy,
                            const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads) {
  PRResult result;
  if (decisions.empty()) return result;
  // Written as !(threshold >= 0) so that a NaN threshold is also rejected.
  if (filter_strategy && (filter.max_moves < 1 || !(filter.threshold >= 0.0f)))
    throw std::invalid_argument("Move filter must keep a move: max_moves at least 1 and threshold at least 0");
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    try {
      validate_decision(decisions[i]);
    } catch (const std::invalid_argument& e) {
      // The decision's index is prefixed, so the first invalid decision is named.
      throw std::invalid_argument("Decision " + std::to_string(i) + ": " + e.what());
    }
  }

  const std::size_t n = decisions.size();
  int strands = 1;
  const bool single = strand_plan(strategy).single_strand ||
                      (filter_strategy && strand_plan(*filter_strategy).single_strand);
  // For example, 1000 decisions with 8 threads give min(8, 15) = 8 strands, and 200 decisions give
  // min(8, 3) = 3. A strategy that requires a single strand keeps everything on one.
  if (n > 127 && !single)
    strands = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(resolve_threads(n_threads)), n / 64));

  if (strands <= 1) {
    PRScratch scratch;
    for (const PRDecision& d : decisions) score_decision(strategy, filter_strategy, filter, d, scratch, result);
    return result;
  }

  std::vector<PRSlot> slots(static_cast<std::size_t>(strands));
  multipy_parallel_for(strands, strands, [&](int k) {
    // Strand k scores one contiguous range of decisions with its own scratch.
    const ProblemRange r = problem_range(n, strands, k);
    PRScratch scratch;
    PRResult& slot = slots[static_cast<std::size_t>(k)].result;
    for (std::size_t j = r.begin; j < r.end; ++j)
      score_decision(strategy, filter_strategy, filter, decisions[j], scratch, slot);
  });
  // Slots are added in strand order after every strand has finished.
  for (const PRSlot& slot : slots) result.add(slot.result);
  return result;
}

PRResult score_benchmark_pr_nply(std::shared_ptr<Strategy> strategy, int n_plies,
                                 const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads) {
  // Taken before strategy is handed to the search, so the same base strategy still ranks the plays
  // for the filter step.
  const Strategy* ranking = strategy.get();
  const MultiPlyStrategy search(std::move(strategy), n_plies, filter, false, false, 0);
  search.clear_cache();
  return score_benchmark_pr(search, ranking, decisions, filter, n_threads);
}

}  // namespace tamrel
