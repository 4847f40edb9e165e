#include "engine/eval/nn_strategy.h"

#include <stdexcept>
#include <utility>

#include "engine/board/encoding.h"
#include "engine/eval/candidate_blocks.h"

namespace tamrel {

namespace {

// Makes a network of the given shape and fills it from a weights file; the
// shape must match the file's header or the load fails.
std::shared_ptr<NeuralNetwork> load_network(const std::string& path, int n_hidden, int n_inputs,
                                            const char* failure) {
  return NeuralNetwork::from_file_or_throw(n_hidden, n_inputs, path, failure + path);
}

// The encoders write exactly 196 or 244 floats, so any other input count
// would read or write past the buffers sized for the network.
void require_single_network_inputs(int n_inputs) {
  if (n_inputs != TESAURO_INPUTS && n_inputs != EXTENDED_INPUTS)
    throw std::invalid_argument("NNStrategy requires a network of 196 or 244 inputs, got " +
                                std::to_string(n_inputs));
}

std::shared_ptr<NeuralNetwork> checked_single(std::shared_ptr<NeuralNetwork> nn) {
  if (!nn) throw std::invalid_argument("NNStrategy requires a network, got none");
  require_single_network_inputs(nn->n_inputs());
  return nn;
}

std::shared_ptr<NeuralNetwork> checked_member(std::shared_ptr<NeuralNetwork> nn, const char* role, int n_inputs,
                                              bool optional) {
  if (!nn) {
    if (optional) return nn;
    throw std::invalid_argument(std::string("MultiNNStrategy requires a ") + role + " network, got none");
  }
  if (nn->n_inputs() != n_inputs)
    throw std::invalid_argument(std::string("MultiNNStrategy requires a ") + role + " network of " +
                                std::to_string(n_inputs) + " inputs, got " + std::to_string(nn->n_inputs()));
  return nn;
}

inline void encode(const Board& board, int n_inputs, float* out) {
  if (n_inputs == EXTENDED_INPUTS)
    compute_extended_contact_inputs(board, out);
  else
    compute_tesauro_inputs(board, out);
}

}  // namespace

PosType position_type(const Board& board) {
  if (is_race(board)) return PosType::RACE;
  if (is_crashed(board)) return PosType::CRASHED;
  return PosType::CONTACT;
}

// ---------------------------------------------------------------------------
// NNStrategy

NNStrategy::NNStrategy(std::shared_ptr<NeuralNetwork> network) : Strategy(), nn(checked_single(std::move(network))) {}

NNStrategy::NNStrategy(const std::string& weights_path, int n_hidden, int n_inputs)
    : Strategy(),
      nn((require_single_network_inputs(n_inputs),
          load_network(weights_path, n_hidden, n_inputs, "Failed to load weights from: "))) {}

NNStrategy::~NNStrategy() = default;

Probs NNStrategy::evaluate_probs(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  float x[EXTENDED_INPUTS];
  encode(board, nn->n_inputs(), x);
  return nn->forward(x);
}

double NNStrategy::evaluate(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return static_cast<double>(code);
  float x[EXTENDED_INPUTS];
  encode(board, nn->n_inputs(), x);
  return probs_equity(keep_raw_values(nn->forward(x)));
}

int NNStrategy::best_move_index(const std::vector<Board>& candidates, bool /*race*/) const {
  if (candidates.size() < 2) return 0;
  // Finished games are compared before every network estimate: among equal
  // values a finished game wins, and otherwise the lowest index. One pass
  // keeps the first maximum of each kind; the network's best replaces the
  // finished games' best only when strictly greater, as it would in a
  // second scan starting from it.
  candidate_blocks::FirstBest finished, network;
  candidate_blocks::visit_scored(candidates, *nn, nn->n_inputs() != EXTENDED_INPUTS,
                                 [&](std::size_t i, int code, const Probs& p) {
                                   if (code != 0)
                                     finished(i, code, p);
                                   else
                                     network(i, code, p);
                                 });
  return network.best > finished.best ? network.index : finished.index;
}

// ---------------------------------------------------------------------------
// MultiNNStrategy

MultiNNStrategy::MultiNNStrategy(std::shared_ptr<NeuralNetwork> contact, std::shared_ptr<NeuralNetwork> crashed,
                                 std::shared_ptr<NeuralNetwork> race)
    : Strategy(),
      contact_nn(checked_member(std::move(contact), "contact", EXTENDED_INPUTS, false)),
      crashed_nn(checked_member(std::move(crashed), "crashed", EXTENDED_INPUTS, true)),
      race_nn(checked_member(std::move(race), "race", TESAURO_INPUTS, false)) {}

// Members are built in declaration order (contact, crashed, race), which is
// the loading order: the first file that fails ends construction before the
// later files are opened, and the networks already made are released.
MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& race_weights, int n_hidden)
    : Strategy(),
      contact_nn(load_network(contact_weights, n_hidden, EXTENDED_INPUTS, "Failed to load contact weights from: ")),
      crashed_nn(),
      race_nn(load_network(race_weights, n_hidden, TESAURO_INPUTS, "Failed to load race weights from: ")) {}

MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                                 const std::string& race_weights, int n_hidden)
    : MultiNNStrategy(contact_weights, crashed_weights, race_weights, n_hidden, n_hidden, n_hidden) {}

MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                                 const std::string& race_weights, int n_hidden_contact, int n_hidden_crashed,
                                 int n_hidden_race)
    : Strategy(),
      contact_nn(load_network(contact_weights, n_hidden_contact, EXTENDED_INPUTS,
                              "Failed to load contact weights from: ")),
      crashed_nn(load_network(crashed_weights, n_hidden_crashed, EXTENDED_INPUTS,
                              "Failed to load crashed weights from: ")),
      race_nn(load_network(race_weights, n_hidden_race, TESAURO_INPUTS, "Failed to load race weights from: ")) {}

MultiNNStrategy::~MultiNNStrategy() = default;

const NeuralNetwork* MultiNNStrategy::select_nn(PosType type) const {
  switch (type) {
    case PosType::CRASHED: return crashed_nn ? crashed_nn.get() : contact_nn.get();
    case PosType::RACE: return race_nn.get();
    default: return contact_nn.get();
  }
}

Probs MultiNNStrategy::probs_with_nn(const Board& board, PosType type) const {
  float x[EXTENDED_INPUTS];
  if (type == PosType::RACE)
    compute_tesauro_inputs(board, x);
  else
    compute_extended_contact_inputs(board, x);
  return select_nn(type)->forward(x);
}

double MultiNNStrategy::evaluate_with_nn(const Board& board, PosType type) const {
  return probs_equity(keep_raw_values(probs_with_nn(board, type)));
}

double MultiNNStrategy::evaluate(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return static_cast<double>(code);
  return evaluate_with_nn(board, position_type(board));
}

Probs MultiNNStrategy::evaluate_probs(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, position_type(board));
}

int MultiNNStrategy::best_move_index(const std::vector<Board>& candidates, bool /*race*/) const {
  if (candidates.size() < 2) return 0;
  // Each candidate by the network of its own type (the group is the type's
  // value), first maximum in candidate order.
  candidate_blocks::FirstBest best;
  candidate_blocks::visit_scored<3>(
      candidates, [](const Board& c) { return static_cast<int>(position_type(c)); },
      [&](int type, candidate_blocks::Rows& rows) {
        const PosType t = static_cast<PosType>(type);
        candidate_blocks::score_rows(*select_nn(t), t == PosType::RACE, rows);
      },
      best);
  return best.index;
}

}  // namespace tamrel
