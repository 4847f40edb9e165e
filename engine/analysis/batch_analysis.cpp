#include "engine/analysis/batch_analysis.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "engine/analysis/batch_runner.h"
#include "engine/analysis/cube_reports.h"
#include "engine/board/movegen.h"
#include "engine/search/cubeful.h"

namespace tamrel {

namespace {

CubeInfo item_cube(std::int32_t cube_value, CubeOwner owner, std::int32_t away1, std::int32_t away2,
                   bool is_crawford, bool jacoby, bool beaver) {
  CubeInfo c(cube_value, owner);
  c.away1 = away1;
  c.away2 = away2;
  c.is_crawford = is_crawford;
  c.cube_x_override = -1.0f;
  c.jacoby = jacoby;
  c.beaver = beaver;
  c.max_cube_value = 0;
  return c;
}

// Cubeful equity of a board from the side that has just moved (or, for
// pre-roll boards, the side to move) with probabilities p.
float cubeful_of(const PossibleProbs& p, const Board& board, const CubeInfo& cube) {
  return cl2cf(p, cube, cube_efficiency(p, board, is_race(board)));
}

// Highest equity first. A NaN equity (a broken evaluator) sorts last
// instead of breaking the ordering that the sort relies on; otherwise this
// is `a.equity > b.equity`.
bool equity_above(const CandidateMove& a, const CandidateMove& b) {
  if (std::isnan(b.equity)) return !std::isnan(a.equity);
  return a.equity > b.equity;
}

void sort_by_equity(CandidateMoves& moves) { std::sort(moves.begin(), moves.end(), equity_above); }

// Every legal play valued at one ply with the item's cube state, in
// candidate order.
void one_ply_moves(const Strategy& strategy, const CheckerPlayItem& item, bool jacoby, bool beaver,
                   CandidateMoves& out) {
  const CubeInfo cube =
      item_cube(item.cube_value, item.cube_owner, item.away1, item.away2, item.is_crawford, jacoby, beaver);
  const std::vector<Board> candidates = possible_boards(item.board, item.die1, item.die2);
  out.clear();
  out.reserve(candidates.size());
  for (const Board& c : candidates) {
    CandidateMove m;
    m.board = c;
    m.probs = without_impossible_gammons(c, strategy.evaluate_probs(c, item.board));
    m.cubeless_equity = static_cast<float>(reported_equity(m.probs));
    m.equity = cubeful_of(m.probs, c, cube);
    out.push_back(m);
  }
}

// The cube state the opponent faces after the play, seen from its side. In
// a match it is the item's own cube: at a match score a 2-cube is another
// position than a 1-cube. Money equities are per unit of the cube and come
// out the same, bit for bit, at any value, so money keeps a cube of 1.
CubeInfo opponent_cube(const CheckerPlayItem& item, bool jacoby, bool beaver) {
  const bool money = item.away1 == 0 && item.away2 == 0;
  return seen_from_other_side(item_cube(money ? 1 : item.cube_value, item.cube_owner, item.away1, item.away2,
                                        !money && item.is_crawford, jacoby, beaver));
}

// Runs work(i, results[i]) for every item and returns the results.
template <class Result, class Work>
std::vector<Result> run_items(int n_items, int n_threads, Work work) {
  std::vector<Result> results(static_cast<std::size_t>(n_items));
  run_batch(n_items, n_threads, [&](int i) { work(i, results[static_cast<std::size_t>(i)]); });
  return results;
}

// The batch of a search strategy, then its caches cleared, also when the
// batch failed.
template <class Batch>
auto then_clear(const MultiPlyStrategy& strategy, Batch batch) {
  try {
    auto results = batch();
    strategy.clear_cache();
    return results;
  } catch (...) {
    strategy.clear_cache();
    throw;
  }
}

}  // namespace

// ------------------------------------------------------ pre-roll evaluation

PreRollBatchResult evaluate_pre_roll_item(const Strategy& strategy, const PreRollBatchItem& item, bool jacoby,
                                          bool beaver) {
  const bool race = is_race(item.board);
  PreRollBatchResult r;
  r.probs = pre_roll_probs_1ply(strategy, item.board, race);
  r.cubeless_equity = reported_equity_f(r.probs);
  const float x = cube_efficiency(r.probs, item.board, race);
  const CubeInfo cube = item_cube(item.cube_value, item.owner, item.away1, item.away2, item.is_crawford, jacoby, beaver);
  r.cubeful_equity = cl2cf(r.probs, cube, x);
  r.decision = cube_decision_1ply(r.probs, cube, x);
  return r;
}

std::vector<PreRollBatchResult> batch_evaluate_positions(const Strategy& strategy,
                                                         const std::vector<PreRollBatchItem>& items, int n_threads,
                                                         bool jacoby, bool beaver) {
  return run_items<PreRollBatchResult>(
      static_cast<int>(items.size()), n_threads, [&](int i, PreRollBatchResult& out) {
        out = evaluate_pre_roll_item(strategy, items[static_cast<std::size_t>(i)], jacoby, beaver);
      });
}

std::vector<PreRollBatchResult> batch_evaluate_positions(const MultiPlyStrategy& strategy,
                                                         const std::vector<PreRollBatchItem>& items, int n_threads,
                                                         bool jacoby, bool beaver) {
  return then_clear(strategy, [&] {
    return batch_evaluate_positions(static_cast<const Strategy&>(strategy), items, n_threads, jacoby, beaver);
  });
}

// ----------------------------------------------------- post-move evaluation

PostMoveBatchResult evaluate_post_move_item(const Strategy& strategy, const PostMoveBatchItem& item, bool jacoby) {
  PostMoveBatchResult r;
  r.probs = without_impossible_gammons(item.board, strategy.evaluate_probs(item.board, is_race(item.board)));
  r.cubeless_equity = static_cast<float>(reported_equity(r.probs));
  const CubeInfo cube =
      item_cube(item.cube_value, item.owner, item.away1, item.away2, item.is_crawford, jacoby, false);
  r.cubeful_equity = cubeful_of(r.probs, item.board, cube);
  return r;
}

std::vector<PostMoveBatchResult> batch_evaluate_post_move(const Strategy& strategy,
                                                          const std::vector<PostMoveBatchItem>& items, int n_threads,
                                                          bool jacoby) {
  return run_items<PostMoveBatchResult>(
      static_cast<int>(items.size()), n_threads, [&](int i, PostMoveBatchResult& out) {
        out = evaluate_post_move_item(strategy, items[static_cast<std::size_t>(i)], jacoby);
      });
}

std::vector<PostMoveBatchResult> batch_evaluate_post_move(const MultiPlyStrategy& strategy,
                                                          const std::vector<PostMoveBatchItem>& items, int n_threads,
                                                          bool jacoby) {
  return then_clear(strategy, [&] {
    return batch_evaluate_post_move(static_cast<const Strategy&>(strategy), items, n_threads, jacoby);
  });
}

// ------------------------------------------------------------ checker play

void play_checker_item_1ply(const Strategy& strategy, const CheckerPlayItem& item, bool jacoby, bool beaver,
                            CandidateMoves& out) {
  one_ply_moves(strategy, item, jacoby, beaver, out);
  sort_by_equity(out);
}

void play_checker_item_nply(const Strategy& strategy_1ply, const MultiPlyStrategy& strategy_nply, int n_plies,
                            const MoveFilter& filter, const CheckerPlayItem& item, bool jacoby, bool beaver,
                            CandidateMoves& out) {
  one_ply_moves(strategy_1ply, item, jacoby, beaver, out);
  sort_by_equity(out);

  // Survivors: the leading plays within the filter of the one-ply best,
  // never a play below one that fails, and always the best itself.
  const float best = out[0].equity;
  std::size_t survivors = 0;
  while (static_cast<long long>(survivors) < filter.max_moves && survivors < out.size() &&
         best - out[survivors].equity < filter.threshold)
    ++survivors;
  survivors = std::max<std::size_t>(survivors, 1);

  const CubeInfo opponent = opponent_cube(item, jacoby, beaver);
  auto deepen = [&](CandidateMove& m) {
    m.probs = without_impossible_gammons(m.board, strategy_nply.evaluate_probs(m.board, item.board));
    m.cubeless_equity = static_cast<float>(reported_equity(m.probs));
    m.is_nply = true;
  };
  for (std::size_t k = 0; k < out.size(); ++k) {
    CandidateMove& m = out[k];
    if (k < survivors) deepen(m);
    m.equity = -cubeful_equity_nply(flip(m.board), opponent, strategy_1ply, n_plies, filter, 1, nullptr);
  }
  sort_by_equity(out);

  // The runner-up is always compared at N-ply. Its cubeful equity depends
  // on its board alone and is already known.
  while (out.size() > 1 && !out[1].is_nply) {
    deepen(out[1]);
    sort_by_equity(out);
  }
}

std::vector<CandidateMoves> batch_checker_play(const Strategy& strategy_1ply, const std::vector<CheckerPlayItem>& items,
                                               int n_threads, bool jacoby, bool beaver) {
  return run_items<CandidateMoves>(static_cast<int>(items.size()), n_threads, [&](int i, CandidateMoves& out) {
    play_checker_item_1ply(strategy_1ply, items[static_cast<std::size_t>(i)], jacoby, beaver, out);
  });
}

std::vector<CandidateMoves> batch_checker_play(const Strategy& strategy_1ply, const MultiPlyStrategy& strategy_nply,
                                               const MoveFilter& filter, const std::vector<CheckerPlayItem>& items,
                                               int n_threads, bool jacoby, bool beaver) {
  const int n_plies = strategy_nply.n_plies();
  return then_clear(strategy_nply, [&] {
    return run_items<CandidateMoves>(static_cast<int>(items.size()), n_threads, [&](int i, CandidateMoves& out) {
      play_checker_item_nply(strategy_1ply, strategy_nply, n_plies, filter, items[static_cast<std::size_t>(i)],
                             jacoby, beaver, out);
    });
  });
}

}  // namespace tamrel
