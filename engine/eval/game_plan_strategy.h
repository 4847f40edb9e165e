// Five-network evaluator: one network per game plan (purerace on the
// 196-input encoding, racing, attacking, priming and anchoring on the
// 244-input encoding).
//
// Which board picks the network:
//   evaluate, evaluate_probs(board, flag)        the evaluated board
//   evaluate_probs(board, pre_move), best_move_index(candidates, pre_move),
//   evaluate_candidates_equity, batch operations  the pre-move board, so all
//                                                 candidates of a roll share
//                                                 one network
//   best_move_index(candidates, flag)             the flag: purerace if true,
//                                                 attacking otherwise
// The batch operations score the candidates of one roll with one full pass
// and incremental passes over the inputs that differ.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/board/game_plan.h"
#include "engine/eval/batch_leaves.h"
#include "engine/nn/network.h"
#include "engine/eval/strategy.h"

namespace tamrel {

class GamePlanStrategy : public Strategy, private BatchLeaves {
 public:
  // Shares the five networks as given. Throws std::invalid_argument when one
  // is missing or reads the wrong number of inputs (196 for purerace, 244
  // for the others): the batch passes encode into buffers of that size.
  GamePlanStrategy(std::shared_ptr<NeuralNetwork> purerace, std::shared_ptr<NeuralNetwork> racing,
                   std::shared_ptr<NeuralNetwork> attacking, std::shared_ptr<NeuralNetwork> priming,
                   std::shared_ptr<NeuralNetwork> anchoring);
  // Builds and loads the networks in plan order; the first file that does not
  // load throws "Failed to load <plan> weights: <path>" (ExplainedError, a
  // std::runtime_error whose reason is the file's fault) and no later file
  // is opened.
  GamePlanStrategy(const std::string& purerace_weights, const std::string& racing_weights,
                   const std::string& attacking_weights, const std::string& priming_weights,
                   const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing,
                   int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring);
  // The factory's form: entries 0..4 of both lists (std::out_of_range before
  // anything is built when either has fewer than five, hidden sizes checked
  // first); after loading, any list of another length than five is refused
  // with std::invalid_argument.
  GamePlanStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);
  ~GamePlanStrategy() override;

  // By plan, as evaluate_probs scores; the decision with details chooses
  // its cubeless moves by this strategy's batch pass.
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

  // The network of a plan; any value outside 0..4 gives the attacking one.
  const NeuralNetwork* select_nn(GamePlan plan) const;
  // The board scored by the plan's network, finished or not.
  Probs probs_with_nn(const Board& board, GamePlan plan) const;
  double evaluate_with_nn(const Board& board, GamePlan plan) const;
  // out[i] = probs_with_nn(*boards[i], plan[i]) for i < n, bit for bit, with
  // one batch pass per network; rows is working storage.
  void probs_with_nn_rows(const Board* const* boards, const int* plan, int n, Probs* out, NetworkRows& rows) const;

  std::shared_ptr<NeuralNetwork> purerace_nn;
  std::shared_ptr<NeuralNetwork> racing_nn;
  std::shared_ptr<NeuralNetwork> attacking_nn;
  std::shared_ptr<NeuralNetwork> priming_nn;
  std::shared_ptr<NeuralNetwork> anchoring_nn;

 private:
  int network_of(const Board& board) const override { return static_cast<int>(classify_game_plan(board)); }
  void score_rows(const Board* const* boards, const int* nets, int n, Probs* out, NetworkRows& rows) const override {
    probs_with_nn_rows(boards, nets, n, out, rows);
  }
  bool details_choose_by_batch_pass() const override { return true; }

  struct FiveFiles;
  explicit GamePlanStrategy(const FiveFiles& files);
  static FiveFiles first_five(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);
};

}  // namespace tamrel
