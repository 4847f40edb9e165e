/*
 * Scores the positions at the bottom of a search for a strategy. The constructor peels off the
 * bearoff wrappers into a chain of databases and keeps the evaluator they defer to. Each public
 * method hands score a batch call and a one-board call. score answers bear-offs from the databases
 * first, then sends the other boards through the thread's leaf scratch to the evaluator's batch
 * pass, or one at a time when it has none.
 */
#include "engine/search/leaf_scoring.h"

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/eval/strategy.h"
#include "engine/search/thread_state.h"

namespace tamrel {

LeafScorer::LeafScorer(const Strategy& strategy) {
  const Strategy* s = &strategy;
  // The loop stops at the first strategy that is not a BearoffStrategy; that one becomes inner_,
  // and databases_ stays outermost first.
  while (const auto* b = strategy_as<BearoffStrategy>(s)) {
    databases_.push_back(b->db.get());
    s = b->base.get();
  }
  inner_ = s;
  leaves_ = s->batch_leaves();
}

bool LeafScorer::from_databases(const Board& board, Probs& out) const {
  // An outer wrapper's database wins when several hold the board.
  for (const BearoffDB* db : databases_)
    if (db->is_bearoff(board)) {
      out = db->lookup_probs(board, true);
      return true;
    }
  return false;
}

template <class Batch, class Single>
void LeafScorer::score(ThreadState& ts, const Board* const* boards, int n, Probs* out, Batch&& batch,
                       Single&& single) const {
  if (!leaves_) {
    // The evaluator may search (on frames of its own): one at a time, and
    // nothing of the leaf scratch held meanwhile.
    for (int i = 0; i < n; ++i)
      if (!from_databases(*boards[i], out[i])) out[i] = single(*boards[i]);
    return;
  }
  LeafScratch& s = ts.leaf;
  s.boards.clear();
  s.slots.clear();
  // slots keeps each gathered board's index in out, so for boards 0 and 2 slots is {0, 2} and
  // probs[1] lands in out[2].
  for (int i = 0; i < n; ++i) {
    if (from_databases(*boards[i], out[i])) continue;
    s.boards.push_back(boards[i]);
    s.slots.push_back(i);
  }
  const int m = static_cast<int>(s.boards.size());
  // When every board was a bear-off, no batch pass runs.
  if (m == 0) return;
  s.probs.resize(static_cast<std::size_t>(m));
  batch(s.boards.data(), m, s.probs.data(), s.rows);
  for (int r = 0; r < m; ++r) out[s.slots[static_cast<std::size_t>(r)]] = s.probs[static_cast<std::size_t>(r)];
}

void LeafScorer::own_class(ThreadState& ts, const Board* const* boards, int n, Probs* out) const {
  score(
      ts, boards, n, out,
      [this](const Board* const* b, int m, Probs* o, NetworkRows& rows) { leaves_->own_class(b, m, o, rows); },
      [this](const Board& b) { return inner_->evaluate_probs(b, is_race(b)); });
}

void LeafScorer::by_pre_move(ThreadState& ts, const Board* const* boards, int n, const Board& pre_move,
                             Probs* out) const {
  score(
      ts, boards, n, out,
      [&](const Board* const* b, int m, Probs* o, NetworkRows& rows) { leaves_->by_pre_move(b, m, pre_move, o, rows); },
      [&](const Board& b) { return inner_->evaluate_probs(b, pre_move); });
}

void LeafScorer::roll_moves(ThreadState& ts, const Board* const* boards, int n, Probs* out) const {
  score(
      ts, boards, n, out,
      [this](const Board* const* b, int m, Probs* o, NetworkRows& rows) { leaves_->roll_pass(b, m, o, rows); },
      [this](const Board& b) { return inner_->evaluate_probs(b, is_race(b)); });
}

}  // namespace tamrel
