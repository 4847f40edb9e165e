#include "engine/analysis/cube_reports.h"

#include <utility>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/search/cubeful.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel {

namespace {

// The cubeless N-ply probabilities of the position for the side on roll,
// from a multi-ply search built for them and cleared after, without the
// outcomes the board rules out (the search removes them from two plies on;
// at one ply it gives its evaluator's own).
PossibleProbs searched_probs(const Board& board, const std::shared_ptr<Strategy>& evaluator, const BearoffDB* db,
                             const NplyCubeSearch& s) {
  const Board f = flip(board);
  MultiPlyStrategy search(evaluator, s.n_plies, s.filter, false, s.parallel_probs, s.probs_threads);
  if (bearoff_db_usable(db)) search.set_bearoff_db(db);
  const Probs q = search.evaluate_probs(f, f);
  search.clear_cache();
  return without_impossible_gammons(board, invert_probs(q));
}

}  // namespace

PossibleProbs pre_roll_probs_1ply(const Strategy& strategy, const Board& board, bool race) {
  return without_impossible_gammons(board, invert_probs(strategy.evaluate_probs(flip(board), race)));
}

OnePlyCubeReport cube_report_1ply(const Board& board, const CubeInfo& cube, std::shared_ptr<Strategy> strategy,
                                  const BearoffDB* bearoff_db) {
  const std::shared_ptr<Strategy> evaluator = with_bearoff_db(std::move(strategy), bearoff_db);
  OnePlyCubeReport r;
  r.is_race = is_race(board);
  r.probs = pre_roll_probs_1ply(*evaluator, board, r.is_race);
  r.cube_x = cube_x_for(cube, r.probs, board, r.is_race);
  r.decision = cube_decision_1ply(r.probs, cube, r.cube_x);
  r.cubeless_equity = reported_equity_f(r.probs);
  return r;
}

NplyCubeReport cube_report_nply(const Board& board, const CubeInfo& cube, std::shared_ptr<Strategy> strategy,
                                const BearoffDB* bearoff_db, const NplyCubeSearch& search) {
  const std::shared_ptr<Strategy> evaluator = with_bearoff_db(std::move(strategy), bearoff_db);
  NplyCubeReport r;
  // Step 1: the decision.
  if (search.with_details)
    r.decision = cube_decision_nply_with_details(board, cube, *evaluator, search.n_plies, search.filter,
                                                 search.n_threads, r.details, search.filter_strategy);
  else
    r.decision = cube_decision_nply(board, cube, *evaluator, search.n_plies, search.filter, search.n_threads,
                                    search.filter_strategy);
  // Steps 2 and 3: the probabilities, from the side on roll.
  r.probs = searched_probs(board, evaluator, bearoff_db, search);
  r.cubeless_equity = reported_equity_f(r.probs);
  return r;
}

}  // namespace tamrel
