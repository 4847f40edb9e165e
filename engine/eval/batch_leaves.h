// Many positions scored at once, each exactly as the strategy's
// single-position evaluation scores it: what a strategy that scores in
// batches (the five-network and the two plan-pair strategies) offers the
// searches and the rollouts through Strategy::batch_leaves(). The positions
// are grouped by the network they meet, encoded and run through one batch
// pass per network (a batch pass gives every row the bits it gets alone,
// nn_kernels.h). The searches see only this interface: a new evaluator or
// encoding is added beside the strategies, and nothing above them changes.
// A strategy that offers it keeps Strategy's cubeful move choices (the
// default best_move_index_cubeful_multi): the rollouts make them in its
// place from batches of its evaluations.
//
// Threads: a strategy's BatchLeaves is const and may be shared; a
// NetworkRows belongs to one thread and one call at a time (the calls do
// not nest: a network strategy never calls back into a search).
#pragma once

#include <vector>

#include "engine/board/board.h"
#include "engine/nn/network.h"

namespace tamrel {

// Working rows of one batched scoring; they only grow, so a warm thread
// allocates nothing.
struct NetworkRows {
  NeuralNetwork::AlignedFloats inputs;  // one encoded position per row
  std::vector<Probs> outputs;           // per row
  std::vector<Probs> partner;           // per row: a blend's second network
  std::vector<const Board*> boards;     // per row
  std::vector<int> slots;               // per row: the position's place in the call
  std::vector<int> nets;                // per position: the network it meets
  std::vector<char> done;               // per position
  // An incremental pass over one network's rows: the first row's hidden
  // sums and inputs.
  std::vector<float> base_sums, base_inputs;
};

class BatchLeaves {
 public:
  // The network the strategy's evaluation scores a board with:
  // evaluate_probs(board, flag) by network_of(board), evaluate_probs(board,
  // pre_move) by network_of(pre_move).
  virtual int network_of(const Board& board) const = 0;
  // out[i] = the strategy's score of the unfinished *boards[i] by the
  // network nets[i], bit for bit (errors included) what its single
  // evaluation by that network gives, with one batch pass per network;
  // rows is working storage.
  virtual void score_rows(const Board* const* boards, const int* nets, int n, Probs* out,
                          NetworkRows& rows) const = 0;
  // Whether the cube recursion scores the moves of one roll with roll_pass
  // rather than as rows of their own class: the plan-pair strategies keep
  // incremental passes for them (each network's first move through a full
  // pass, the others from its base), whose bits differ from score_rows' in
  // the order of summation.
  virtual bool has_roll_pass() const { return false; }
  // The unfinished moves of one roll scored by that pass (by default as
  // own_class scores them).
  virtual void roll_pass(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;
  // Whether the decision with details makes its cubeless move choices by
  // the strategy's own batch pass over the moves
  // (batch_evaluate_candidates_best_prob with the pre-move board) rather
  // than by the moves' evaluations: the five-network strategy does.
  virtual bool details_choose_by_batch_pass() const { return false; }

  // out[i] = evaluate_probs(*boards[i], is_race(*boards[i])) for each of n
  // unfinished boards: every board by the network of its own class.
  void own_class(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;
  // out[i] = evaluate_probs(*boards[i], pre_move) for each of n unfinished
  // boards: all by the pre-move board's network.
  void by_pre_move(const Board* const* boards, int n, const Board& pre_move, Probs* out, NetworkRows& rows) const;

 protected:
  BatchLeaves() = default;
  BatchLeaves(const BatchLeaves&) = default;
  BatchLeaves& operator=(const BatchLeaves&) = default;
  ~BatchLeaves() = default;
};

// The batched scoring of a plan-pair strategy, from its own operations:
// the network by select_nn_idx, rows by probs_with_nn_rows, a roll's moves
// by probs_incremental_rows. Pair derives from it (and names it a friend
// when it derives privately).
template <class Pair>
class PairLeaves : public BatchLeaves {
 private:
  const Pair& pair() const { return static_cast<const Pair&>(*this); }
  int network_of(const Board& board) const override { return pair().select_nn_idx(board); }
  void score_rows(const Board* const* boards, const int* nets, int n, Probs* out, NetworkRows& rows) const override {
    pair().probs_with_nn_rows(boards, nets, n, out, rows);
  }
  bool has_roll_pass() const override { return true; }
  void roll_pass(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const override {
    pair().probs_incremental_rows(boards, n, out, rows);
  }
};

}  // namespace tamrel
