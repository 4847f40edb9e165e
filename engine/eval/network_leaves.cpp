#include "engine/eval/network_leaves.h"

#include "engine/board/game_plan.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"

namespace tamrel {

NetworkLeaves NetworkLeaves::of(const Strategy* s) {
  NetworkLeaves v;
  if ((v.plan_ = strategy_as<GamePlanStrategy>(s)))
    v.kind_ = Kind::PLAN;
  else if ((v.backgame_ = strategy_as<BackgameAwarePairStrategy>(s)))
    v.kind_ = Kind::BACKGAME;
  else if ((v.pair_ = strategy_as<GamePlanPairStrategy>(s)))
    v.kind_ = Kind::PAIR;
  return v;
}

namespace {

// The network index of a board as each strategy's evaluate_probs picks it.
template <class Index>
void index_each(const Board* const* boards, int n, NetworkRows& rows, Index&& index) {
  rows.nets.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.nets[static_cast<std::size_t>(i)] = index(*boards[i]);
}

}  // namespace

void NetworkLeaves::own_class(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const {
  if (n <= 0) return;
  switch (kind_) {
    case Kind::PLAN:
      index_each(boards, n, rows, [](const Board& b) { return static_cast<int>(classify_game_plan(b)); });
      plan_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows);
      return;
    case Kind::PAIR:
      index_each(boards, n, rows, [this](const Board& b) { return pair_->select_nn_idx(b); });
      pair_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows);
      return;
    case Kind::BACKGAME:
      index_each(boards, n, rows, [this](const Board& b) { return backgame_->select_nn_idx(b); });
      backgame_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows);
      return;
    case Kind::NONE: return;
  }
}

void NetworkLeaves::by_pre_move(const Board* const* boards, int n, const Board& pre_move, Probs* out,
                                NetworkRows& rows) const {
  if (n <= 0) return;
  int index = 0;
  switch (kind_) {
    case Kind::PLAN: index = static_cast<int>(classify_game_plan(pre_move)); break;
    case Kind::PAIR: index = pair_->select_nn_idx(pre_move); break;
    case Kind::BACKGAME: index = backgame_->select_nn_idx(pre_move); break;
    case Kind::NONE: return;
  }
  rows.nets.assign(static_cast<std::size_t>(n), index);
  switch (kind_) {
    case Kind::PLAN: plan_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::PAIR: pair_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::BACKGAME: backgame_->probs_with_nn_rows(boards, rows.nets.data(), n, out, rows); return;
    case Kind::NONE: return;
  }
}

}  // namespace tamrel
