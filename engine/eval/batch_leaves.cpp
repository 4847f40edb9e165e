/*
 * Default row routing for the batched strategies: each entry point fills rows.nets with one
 * network index per board, from each board's own network_of or from the pre-move board for all,
 * and hands every row to score_rows in one call; a count of zero or less returns without touching
 * rows or out.
 */
#include "engine/eval/batch_leaves.h"

namespace tamrel {

void BatchLeaves::roll_pass(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const {
  own_class(boards, n, out, rows);
}

void BatchLeaves::own_class(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const {
  if (n <= 0) return;
  rows.nets.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.nets[static_cast<std::size_t>(i)] = network_of(*boards[i]);
  score_rows(boards, rows.nets.data(), n, out, rows);
}

void BatchLeaves::by_pre_move(const Board* const* boards, int n, const Board& pre_move, Probs* out,
                              NetworkRows& rows) const {
  if (n <= 0) return;
  rows.nets.assign(static_cast<std::size_t>(n), network_of(pre_move));
  score_rows(boards, rows.nets.data(), n, out, rows);
}

}  // namespace tamrel
