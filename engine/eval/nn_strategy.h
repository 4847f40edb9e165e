// Network strategies: one network for every position (NNStrategy), or a
// contact, an optional crashed and a race network picked by the type of the
// board being evaluated (MultiNNStrategy). Both answer finished games without
// a network and ignore the race flag the Strategy operations carry: the
// network follows the evaluated board, not the position before the move.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/nn/network.h"
#include "engine/eval/strategy.h"

namespace tamrel {

// Class of a position for the choice of network, always tested on the board
// evaluated (for a candidate, the post-move board).
enum class PosType : std::int32_t { CONTACT = 0, CRASHED = 1, RACE = 2 };

// RACE when is_race, else CRASHED when is_crashed, else CONTACT.
PosType position_type(const Board& board);

class NNStrategy : public Strategy {
 public:
  // Shares nn. Throws std::invalid_argument when nn is null or its input
  // count is neither 196 nor 244: the encodings fill exactly those sizes.
  explicit NNStrategy(std::shared_ptr<NeuralNetwork> nn);
  // Reads the network of the given sizes from weights_path
  // (NeuralNetwork::from_file); "Failed to load weights from: <path>" when the
  // file does not load (ExplainedError, a std::runtime_error whose reason is
  // the file's fault), std::invalid_argument for an input count other than
  // 196 or 244 (checked before anything is built).
  NNStrategy(const std::string& weights_path, int n_hidden, int n_inputs);
  ~NNStrategy() override;

  using Strategy::best_move_index;
  using Strategy::evaluate_probs;

  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  // One batch pass over every unfinished candidate. Finished candidates are
  // compared first, so on equal equities a finished game wins over a
  // network estimate; otherwise the lowest index wins.
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;

  // 196 or 244 inputs; 244 selects the extended contact encoding.
  const std::shared_ptr<NeuralNetwork> nn;
};

class MultiNNStrategy : public Strategy {
 public:
  // Shares the networks; crashed may be null (crashed positions then go to
  // the contact network). Throws std::invalid_argument when contact or race
  // is null or an input count differs from 244 (contact, crashed) or 196
  // (race).
  MultiNNStrategy(std::shared_ptr<NeuralNetwork> contact, std::shared_ptr<NeuralNetwork> crashed,
                  std::shared_ptr<NeuralNetwork> race);
  // Loads contact (244 inputs) and race (196 inputs) networks; no crashed
  // network.
  MultiNNStrategy(const std::string& contact_weights, const std::string& race_weights, int n_hidden);
  // Loads contact, crashed and race networks, all with n_hidden hidden units.
  MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                  const std::string& race_weights, int n_hidden);
  MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                  const std::string& race_weights, int n_hidden_contact, int n_hidden_crashed, int n_hidden_race);
  ~MultiNNStrategy() override;

  using Strategy::best_move_index;
  using Strategy::evaluate_probs;

  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  // Each candidate by the network of its own type; first maximum wins.
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;

  // CRASHED: crashed_nn when set, else contact_nn; RACE: race_nn; CONTACT
  // and any other value: contact_nn.
  const NeuralNetwork* select_nn(PosType type) const;
  // The network of type on board (196-input encoding for RACE, 244-input
  // otherwise), whether or not the game is over.
  Probs probs_with_nn(const Board& board, PosType type) const;
  double evaluate_with_nn(const Board& board, PosType type) const;

  // Declared in this order; destroyed race, crashed, contact.
  const std::shared_ptr<NeuralNetwork> contact_nn;
  const std::shared_ptr<NeuralNetwork> crashed_nn;
  const std::shared_ptr<NeuralNetwork> race_nn;
};

}  // namespace tamrel
