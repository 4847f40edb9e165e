// Seventeen-network evaluator: a purerace network (196 inputs) and one
// network for each ordered pair of contact game plans (own plan, opponent's
// plan; 244 inputs). Network index 0 is the pure race, 1 + the plan-pair
// index (racing..anchoring x racing..anchoring) the contact pairs, in the
// order of game_plan_pair_name. Apart from how the network is chosen it
// behaves as GamePlanStrategy: the pre-move board chooses for candidate
// lists, the race flag alone for best_move_index(candidates, flag)
// (purerace or att_att).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/board/game_plan.h"
#include "engine/eval/batch_leaves.h"
#include "engine/nn/network.h"
#include "engine/eval/strategy.h"

namespace tamrel {

class GamePlanPairStrategy : public Strategy, private PairLeaves<GamePlanPairStrategy> {
 public:
  static constexpr int NUM_NETWORKS = NUM_GAME_PLAN_PAIRS;
  static constexpr int ATT_ATT = 6;

  // Takes the networks over as given (one network may stand at several
  // indexes, entries may be empty) and makes each one's transposed copy
  // valid. A non-empty entry with the wrong input count (196 at index 0, 244
  // elsewhere) throws std::invalid_argument; evaluating with an empty entry
  // throws std::runtime_error.
  explicit GamePlanPairStrategy(std::array<std::shared_ptr<NeuralNetwork>, NUM_NETWORKS> networks);
  // Exactly 17 paths and 17 hidden sizes, else std::runtime_error before any
  // file is read; loads in index order, the first failure throwing
  // "Failed to load weights for <pair name>: <path>" (ExplainedError, with
  // the file's fault as its reason).
  GamePlanPairStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);
  ~GamePlanPairStrategy() override;

  // By select_nn_idx, as evaluate_probs scores; a roll's moves in the cube
  // recursion by probs_incremental_rows.
  const BatchLeaves* batch_leaves() const override { return this; }

  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override;
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;
  int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const override;
  // Empty list: -1. The output arrays may be null.
  int evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                 double* equities) const override;
  int batch_evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                       double* equities) const override;
  int batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates, const Board& pre_move,
                                             double* equities, Probs* probs) const override;
  int batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board& pre_move,
                                          double* equities, Probs* best_probs) const override;

  // Network index 0..16 of a board: its positive side's plan and its
  // opponent's.
  int select_nn_idx(const Board& board) const;
  // The board scored by the network at index (0..16, else std::out_of_range),
  // finished or not.
  Probs probs_with_nn(const Board& board, int index) const;
  double evaluate_with_nn(const Board& board, int index) const;
  // out[i] = probs_with_nn(*boards[i], index[i]) for i < n, bit for bit
  // (errors included), with one batch pass per network; rows is working
  // storage.
  void probs_with_nn_rows(const Board* const* boards, const int* index, int n, Probs* out, NetworkRows& rows) const;
  // The n unfinished boards scored as the cube recursion scores a roll's
  // moves: grouped by the network select_nn_idx picks (in order of first
  // appearance), each group encoded together and run through incremental
  // passes, its first board through a full pass that keeps the base and
  // the others from that base. Each group gets the bits the batch
  // operations give the same boards in the same order with a pre-move
  // board of that network; they differ from probs_with_nn's in the order
  // of summation. A missing network raises probs_with_nn's error.
  void probs_incremental_rows(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;

  std::array<std::shared_ptr<NeuralNetwork>, NUM_NETWORKS> networks;

 private:
  friend class PairLeaves<GamePlanPairStrategy>;
};

}  // namespace tamrel
