/*
 * Implements the seventeen-network strategy. The constructors either check the given networks'
 * input counts or load every network from files, then call ensure_transposed on each network they
 * hold. select_nn_idx turns a board into a network index from its own game plan and the plan of
 * its flipped board. Single-board calls answer finished games by their code and send the rest to
 * probs_with_nn. Candidate-list calls pick one network, from the pre-move board or the race flag,
 * and pass the scoring to the candidate_blocks or plan_scoring helpers. The three batch operations
 * share pair_batch and differ only in the BatchOut they fill.
 */
#include "engine/eval/pair_strategy.h"

#include <stdexcept>
#include <utility>

#include "engine/board/encoding.h"
#include "engine/eval/candidate_blocks.h"
#include "engine/eval/plan_scoring.h"

namespace tamrel {

using plan_scoring::BatchKind;
using plan_scoring::BatchOut;
using plan_scoring::NetChoice;

namespace {

// Index 0 is the purerace network and reads the 196-input encoding; every other index reads the
// 244-input contact encoding.
int pair_network_inputs(int index) { return index == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS; }

}  // namespace

GamePlanPairStrategy::GamePlanPairStrategy(std::array<std::shared_ptr<NeuralNetwork>, NUM_NETWORKS> nets)
    : networks(std::move(nets)) {
  for (int i = 0; i < NUM_NETWORKS; ++i) {
    const auto& nn = networks[static_cast<std::size_t>(i)];
    // Empty entries are skipped here. Every entry is checked before the loop below runs, so a
    // wrong input count throws before ensure_transposed is called on any network.
    if (nn && nn->n_inputs() != pair_network_inputs(i))
      throw std::invalid_argument(std::string("GamePlanPairStrategy network ") + game_plan_pair_name(i) +
                                  " must have " + std::to_string(pair_network_inputs(i)) + " inputs, got " +
                                  std::to_string(nn->n_inputs()));
  }
  for (const auto& nn : networks)
    if (nn) nn->ensure_transposed();
}

GamePlanPairStrategy::GamePlanPairStrategy(const std::vector<std::string>& weight_paths,
                                           const std::vector<int>& hidden_sizes) {
  // Both sizes are checked before any file is opened.
  if (weight_paths.size() != NUM_NETWORKS || hidden_sizes.size() != NUM_NETWORKS)
    throw std::runtime_error("GamePlanPairStrategy requires exactly " + std::to_string(NUM_NETWORKS) +
                             " weight paths and hidden sizes, got " + std::to_string(weight_paths.size()) + "/" +
                             std::to_string(hidden_sizes.size()));
  for (int i = 0; i < NUM_NETWORKS; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // Networks load in index order, so the first file that fails throws and no later file is read.
    networks[k] = NeuralNetwork::from_file_or_throw(
        hidden_sizes[k], pair_network_inputs(i), weight_paths[k],
        std::string("Failed to load weights for ") + game_plan_pair_name(i) + ": " + weight_paths[k]);
    networks[k]->ensure_transposed();
  }
}

GamePlanPairStrategy::~GamePlanPairStrategy() = default;

namespace {

// The network at a valid index with its encoding; it may be empty when the
// strategy was built from networks.
NetChoice pair_choice(const GamePlanPairStrategy& s, int index) {
  // There is no bounds check here, so callers must pass 0..16. Only index 0 selects the race
  // encoding.
  return {s.networks[static_cast<std::size_t>(index)].get(), index == 0};
}

}  // namespace

int GamePlanPairStrategy::select_nn_idx(const Board& board) const {
  const GamePlan own = classify_game_plan(board);
  // A pure race always takes network 0, whatever the opponent's plan.
  if (own == PLAN_PURERACE) return 0;
  // The opponent's plan is read from the flipped board. For example, a plan-pair index of 5 gives
  // network 6, which is ATT_ATT.
  return 1 + game_plan_pair_index(own, classify_game_plan(flip(board)));
}

Probs GamePlanPairStrategy::probs_with_nn(const Board& board, int index) const {
  // The range is checked first because pair_choice indexes the array unchecked.
  if (index < 0 || index >= NUM_NETWORKS)
    throw std::out_of_range("GamePlanPairStrategy network index must be 0..16, got " + std::to_string(index));
  const NetChoice net = pair_choice(*this, index);
  if (!net.nn)
    throw std::runtime_error(std::string("GamePlanPairStrategy has no network for ") + game_plan_pair_name(index));
  return plan_scoring::forward_board(net, board);
}

double GamePlanPairStrategy::evaluate_with_nn(const Board& board, int index) const {
  // keep_raw_values is applied before probs_equity, as incremental_batch does, so single and batch
  // equities are built the same way.
  return probs_equity(keep_raw_values(probs_with_nn(board, index)));
}

void GamePlanPairStrategy::probs_with_nn_rows(const Board* const* boards, const int* index, int n, Probs* out,
                                              NetworkRows& rows) const {
  plan_scoring::by_network(boards, index, n, out, rows, [&](int i, const Board* const* b, int m, Probs* o) {
    // An index out of range or an empty entry goes through probs_with_nn board by board, so the
    // caller sees the same exception as the single-board path.
    if (i < 0 || i >= NUM_NETWORKS || !networks[static_cast<std::size_t>(i)]) {
      // probs_with_nn reports the index or the missing network.
      for (int r = 0; r < m; ++r) o[r] = probs_with_nn(*b[r], i);
      return;
    }
    plan_scoring::forward_rows(pair_choice(*this, i), b, m, o, rows);
  });
}

void GamePlanPairStrategy::probs_incremental_rows(const Board* const* boards, int n, Probs* out,
                                                  NetworkRows& rows) const {
  plan_scoring::incremental_by_network(
      *this, boards, n, out, rows,
      [&](int i) { return i >= 0 && i < NUM_NETWORKS ? networks[static_cast<std::size_t>(i)].get() : nullptr; },
      [&](int i, const Board* const* b, int m, Probs* o) {
        // probs_with_nn reports the index or the missing network.
        for (int r = 0; r < m; ++r) o[r] = probs_with_nn(*b[r], i);
      });
}

// The race flag is ignored; the network comes from the evaluated board itself.
double GamePlanPairStrategy::evaluate(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return static_cast<double>(code);
  return evaluate_with_nn(board, select_nn_idx(board));
}

Probs GamePlanPairStrategy::evaluate_probs(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, select_nn_idx(board));
}

// The finished-game test looks at the post-move board, but the network is chosen from pre_move.
Probs GamePlanPairStrategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, select_nn_idx(pre_move));
}

namespace {

// Every candidate by the network at index, first maximum in candidate order,
// scored a block at a time. A strategy built with an empty entry there
// scores candidate by candidate, so that the first unfinished candidate
// raises the error probs_with_nn gives for the missing network.
int first_best_of_index(const GamePlanPairStrategy& s, const std::vector<Board>& candidates, int index,
                        double* equities) {
  const NetChoice net = pair_choice(s, index);
  if (!net.nn)
    return plan_scoring::sequential_scan(
        candidates, [&](const Board& c) { return s.evaluate_with_nn(c, index); }, equities);
  return candidate_blocks::first_best(candidates, *net.nn, net.race_encoding, equities);
}

}  // namespace

int GamePlanPairStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  // Fewer than two candidates, including none, returns 0 without scoring anything.
  if (candidates.size() < 2) return 0;
  // With the flag set, network 0 is used; without it, ATT_ATT is used for every candidate,
  // whatever the boards hold.
  return first_best_of_index(*this, candidates, race ? 0 : ATT_ATT, nullptr);
}

int GamePlanPairStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  if (candidates.size() < 2) return 0;
  return first_best_of_index(*this, candidates, select_nn_idx(pre_move), nullptr);
}

int GamePlanPairStrategy::evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                                     double* equities) const {
  // Unlike best_move_index, an empty list returns -1 and nothing is written to equities.
  if (candidates.empty()) return -1;
  return first_best_of_index(*this, candidates, select_nn_idx(pre_move), equities);
}

namespace {

int pair_batch(const GamePlanPairStrategy& s, const std::vector<Board>& candidates, const Board& pre_move,
               const BatchOut& out) {
  if (candidates.empty()) return -1;
  // A single candidate is scored directly, because incremental_batch is made for two or more
  // candidates.
  if (candidates.size() == 1)
    return plan_scoring::sequential_batch(
        candidates, [&](const Board& c) { return s.probs_with_nn(c, s.select_nn_idx(pre_move)); }, out);
  // pre_move picks the network once for all candidates. An empty entry throws only when some
  // candidate is unfinished.
  return plan_scoring::incremental_batch(candidates, pair_choice(s, s.select_nn_idx(pre_move)), out);
}

}  // namespace

int GamePlanPairStrategy::batch_evaluate_candidates_equity(const std::vector<Board>& candidates,
                                                           const Board& pre_move, double* equities) const {
  // BatchKind::EQUITY selects that operation's own per-thread scratch in incremental_batch.
  return pair_batch(*this, candidates, pre_move, {BatchKind::EQUITY, equities, nullptr, nullptr});
}

int GamePlanPairStrategy::batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates,
                                                                 const Board& pre_move, double* equities,
                                                                 Probs* probs) const {
  // Each candidate's probabilities are written along with its equity.
  return pair_batch(*this, candidates, pre_move, {BatchKind::EQUITY_PROBS, equities, probs, nullptr});
}

int GamePlanPairStrategy::batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates,
                                                              const Board& pre_move, double* equities,
                                                              Probs* best_probs) const {
  // Only the returned candidate's probabilities are written, into best_probs.
  return pair_batch(*this, candidates, pre_move, {BatchKind::BEST_PROB, equities, nullptr, best_probs});
}

}  // namespace tamrel
