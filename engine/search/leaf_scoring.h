// The probabilities a strategy gives the positions at the bottom of a
// search, many at once and each bit for bit what the strategy's own
// evaluate_probs gives it: bear-offs from the databases behind the
// strategy's bearoff wrappers, the rest from the evaluator they defer to,
// network by network through batch passes when that evaluator scores in
// batches (Strategy::batch_leaves, batch_leaves.h), position by position
// otherwise.
//
// Building a LeafScorer walks the strategy's wrappers and allocates nothing
// for the usual chains, so searches build one where they need it (at an
// entry point, or per node); once built it is read-only and pool strands may
// share it. The working lists are the calling thread's (ThreadState::leaf).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"
#include "engine/eval/batch_leaves.h"

namespace tamrel {

class Strategy;
class ThreadState;

// The bearoff databases behind a chain of bearoff wrappers, outermost
// first. A chain is one or two wrappers long, so they are kept in place and
// building one allocates nothing; longer chains spill to the heap.
class DatabaseChain {
 public:
  void push_back(const BearoffDB* db) {
    if (more_.empty() && n_ < first_.size()) {
      first_[n_++] = db;
      return;
    }
    if (more_.empty()) more_.assign(first_.begin(), first_.end());
    more_.push_back(db);
    ++n_;
  }
  const BearoffDB* const* begin() const { return more_.empty() ? first_.data() : more_.data(); }
  const BearoffDB* const* end() const { return begin() + n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::array<const BearoffDB*, 4> first_{};
  std::vector<const BearoffDB*> more_;
  std::size_t n_ = 0;
};

class LeafScorer {
 public:
  LeafScorer() = default;
  explicit LeafScorer(const Strategy& strategy);

  // The strategy's bearoff databases, outermost first, and the evaluator
  // they defer to.
  const DatabaseChain& databases() const { return databases_; }
  const Strategy& inner() const { return *inner_; }
  // Whether the evaluator behind the wrappers is scored in batches.
  bool batched() const { return leaves_ != nullptr; }
  // Whether the cube recursion may score the moves of several rolls in one
  // batch: batched, with no pass of the evaluator's own for one roll's
  // moves (BatchLeaves::has_roll_pass).
  bool rolls_in_one_batch() const { return leaves_ && !leaves_->has_roll_pass(); }

  // out[i] = strategy.evaluate_probs(*boards[i], is_race(*boards[i])) for
  // each of n unfinished boards.
  void own_class(ThreadState& ts, const Board* const* boards, int n, Probs* out) const;
  // out[i] = strategy.evaluate_probs(*boards[i], pre_move) for each of n
  // unfinished boards.
  void by_pre_move(ThreadState& ts, const Board* const* boards, int n, const Board& pre_move, Probs* out) const;
  // The unfinished moves of one roll as the cube recursion scores them:
  // bear-offs from the databases, the rest by the evaluator's roll pass
  // (BatchLeaves::roll_pass; own_class's bits where it has none).
  void roll_moves(ThreadState& ts, const Board* const* boards, int n, Probs* out) const;
  // The database answer of the first wrapper whose database holds board:
  // true with it in `out`, false with `out` untouched.
  bool from_databases(const Board& board, Probs& out) const;

 private:
  template <class Batch, class Single>
  void score(ThreadState& ts, const Board* const* boards, int n, Probs* out, Batch&& batch, Single&& single) const;

  DatabaseChain databases_;
  const Strategy* inner_ = nullptr;
  const BatchLeaves* leaves_ = nullptr;
};

}  // namespace tamrel
