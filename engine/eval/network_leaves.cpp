/*
 * Batches the leaf scoring of the three network strategies. of picks a strategy's kind once. Each
 * batch call first fills rows.nets with one network index per position. score then hands the
 * positions to that strategy's probs_with_nn_rows.
 */
#include "engine/eval/network_leaves.h"

#include "engine/board/game_plan.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"

namespace tamrel {

NetworkLeaves NetworkLeaves::of(const Strategy* s) {
  NetworkLeaves v;
  // The tests run in order, and the first non-null match sets the kind. With no match the view
  // stays NONE and converts to false.
  if ((v.plan_ = strategy_as<GamePlanStrategy>(s)))
    v.kind_ = Kind::PLAN;
  else if ((v.backgame_ = strategy_as<BackgameAwarePairStrategy>(s)))
    v.kind_ = Kind::BACKGAME;
  else if ((v.pair_ = strategy_as<GamePlanPairStrategy>(s)))
    v.kind_ = Kind::PAIR;
  return v;
}

int NetworkLeaves::index_of(const Board& b) const {
  switch (kind_) {
    case Kind::PLAN: return static_cast<int>(classify_game_plan(b));
    case Kind::PAIR: return pair_->select_nn_idx(b);
    case Kind::BACKGAME: return backgame_->select_nn_idx(b);
    case Kind::NONE: break;
  }
  // A NONE view gives index 0.
  return 0;
}

void NetworkLeaves::score(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const {
  switch (kind_) {
    case Kind::PLAN: plan_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::PAIR: pair_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::BACKGAME: backgame_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::NONE: return;
  }
}

void NetworkLeaves::own_class(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const {
  // With no positions or no strategy kind, out is not written.
  if (n <= 0 || kind_ == Kind::NONE) return;
  rows.nets.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.nets[static_cast<std::size_t>(i)] = index_of(*boards[i]);
  score(boards, n, out, rows);
}

void NetworkLeaves::by_pre_move(const Board* const* boards, int n, const Board& pre_move, Probs* out,
                                NetworkRows& rows) const {
  if (n <= 0 || kind_ == Kind::NONE) return;
  // The pre-move index is computed once and given to every position.
  rows.nets.assign(static_cast<std::size_t>(n), index_of(pre_move));
  score(boards, n, out, rows);
}

}  // namespace tamrel
