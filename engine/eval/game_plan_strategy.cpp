/*
 * Evaluates positions with five networks, one per game plan, each reading the encoding its plan
 * needs. Construction either shares given networks after checking their input counts, or loads
 * five weight files in plan order. Single-position calls test for a finished game first, then
 * score with the network of a plan taken from the evaluated board or from the pre-move board. Move
 * choices and equity lists go through candidate_blocks with one network for all candidates. The
 * batch calls hand the pre-move plan's network to plan_scoring.
 */
#include "engine/eval/game_plan_strategy.h"

#include <array>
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

// The plan name is used only in the failure message, which is built before loading is tried.
std::shared_ptr<NeuralNetwork> load_plan_network(const char* plan, int n_hidden, int n_inputs,
                                                 const std::string& path) {
  return NeuralNetwork::from_file_or_throw(n_hidden, n_inputs, path,
                                           std::string("Failed to load ") + plan + " weights: " + path);
}

// The null test comes first, so n_inputs() is never called on a missing network.
void check_plan_network(const std::shared_ptr<NeuralNetwork>& nn, const char* plan, int n_inputs) {
  if (!nn) throw std::invalid_argument(std::string("GamePlanStrategy requires a ") + plan + " network");
  if (nn->n_inputs() != n_inputs)
    throw std::invalid_argument(std::string("GamePlanStrategy ") + plan + " network must have " +
                                std::to_string(n_inputs) + " inputs, got " + std::to_string(nn->n_inputs()));
}

}  // namespace

// The first five paths and hidden sizes gathered in one value, so the vector constructor can
// delegate to the string constructor.
struct GamePlanStrategy::FiveFiles {
  std::array<std::string, 5> paths;
  std::array<int, 5> sizes;
};

GamePlanStrategy::FiveFiles GamePlanStrategy::first_five(const std::vector<std::string>& weight_paths,
                                                         const std::vector<int>& hidden_sizes) {
  FiveFiles f;
  // Hidden sizes are read before paths, each from index 4 down. A list shorter than five therefore
  // throws std::out_of_range on the first at() call, before any file is opened. For example, a
  // three-entry size list fails at index 4.
  for (int i = 4; i >= 0; --i) f.sizes[static_cast<std::size_t>(i)] = hidden_sizes.at(static_cast<std::size_t>(i));
  for (int i = 4; i >= 0; --i) f.paths[static_cast<std::size_t>(i)] = weight_paths.at(static_cast<std::size_t>(i));
  return f;
}

// The checks run in plan order, so the first bad network names its plan in the error.
GamePlanStrategy::GamePlanStrategy(std::shared_ptr<NeuralNetwork> purerace, std::shared_ptr<NeuralNetwork> racing,
                                   std::shared_ptr<NeuralNetwork> attacking, std::shared_ptr<NeuralNetwork> priming,
                                   std::shared_ptr<NeuralNetwork> anchoring)
    : purerace_nn(std::move(purerace)),
      racing_nn(std::move(racing)),
      attacking_nn(std::move(attacking)),
      priming_nn(std::move(priming)),
      anchoring_nn(std::move(anchoring)) {
  check_plan_network(purerace_nn, "purerace", TESAURO_INPUTS);
  check_plan_network(racing_nn, "racing", EXTENDED_INPUTS);
  check_plan_network(attacking_nn, "attacking", EXTENDED_INPUTS);
  check_plan_network(priming_nn, "priming", EXTENDED_INPUTS);
  check_plan_network(anchoring_nn, "anchoring", EXTENDED_INPUTS);
}

// Members are built in declaration order, which matches the plan order. A failed load stops
// construction before the later files are opened, and the networks already made are released.
GamePlanStrategy::GamePlanStrategy(const std::string& purerace_weights, const std::string& racing_weights,
                                   const std::string& attacking_weights, const std::string& priming_weights,
                                   const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing,
                                   int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring)
    : purerace_nn(load_plan_network("purerace", n_hidden_purerace, TESAURO_INPUTS, purerace_weights)),
      racing_nn(load_plan_network("racing", n_hidden_racing, EXTENDED_INPUTS, racing_weights)),
      attacking_nn(load_plan_network("attacking", n_hidden_attacking, EXTENDED_INPUTS, attacking_weights)),
      priming_nn(load_plan_network("priming", n_hidden_priming, EXTENDED_INPUTS, priming_weights)),
      anchoring_nn(load_plan_network("anchoring", n_hidden_anchoring, EXTENDED_INPUTS, anchoring_weights)) {
  // Runs only once all five networks have loaded. The loop walks the shared pointers' addresses.
  for (const auto* nn : {&purerace_nn, &racing_nn, &attacking_nn, &priming_nn, &anchoring_nn})
    (*nn)->ensure_transposed();
}

GamePlanStrategy::GamePlanStrategy(const FiveFiles& f)
    : GamePlanStrategy(f.paths[0], f.paths[1], f.paths[2], f.paths[3], f.paths[4], f.sizes[0], f.sizes[1],
                       f.sizes[2], f.sizes[3], f.sizes[4]) {}

GamePlanStrategy::GamePlanStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes)
    : GamePlanStrategy(first_five(weight_paths, hidden_sizes)) {
  // The length test runs only after delegation has loaded five files. Six paths, for example, load
  // five networks and then throw std::invalid_argument.
  if (weight_paths.size() != 5 || hidden_sizes.size() != 5)
    throw std::invalid_argument("GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes");
}

GamePlanStrategy::~GamePlanStrategy() = default;

// The returned pointer is owned by a member and lives as long as the strategy. PLAN_ATTACKING is
// handled by the default case.
const NeuralNetwork* GamePlanStrategy::select_nn(GamePlan plan) const {
  switch (plan) {
    case PLAN_PURERACE: return purerace_nn.get();
    case PLAN_RACING: return racing_nn.get();
    case PLAN_PRIMING: return priming_nn.get();
    case PLAN_ANCHORING: return anchoring_nn.get();
    default: return attacking_nn.get();
  }
}

namespace {

// The encoding flag is true only for purerace, the one plan whose network reads 196 inputs.
inline NetChoice plan_choice(const GamePlanStrategy& s, GamePlan plan) {
  return {s.select_nn(plan), plan == PLAN_PURERACE};
}

}  // namespace

// Has no game-over test, so a finished board is scored by the network like any other.
Probs GamePlanStrategy::probs_with_nn(const Board& board, GamePlan plan) const {
  return plan_scoring::forward_board(plan_choice(*this, plan), board);
}

double GamePlanStrategy::evaluate_with_nn(const Board& board, GamePlan plan) const {
  return probs_equity(keep_raw_values(probs_with_nn(board, plan)));
}

// The callback receives a plan value and that plan's boards, and scores them with the plan's
// network in one pass.
void GamePlanStrategy::probs_with_nn_rows(const Board* const* boards, const int* plan, int n, Probs* out,
                                          NetworkRows& rows) const {
  plan_scoring::by_network(boards, plan, n, out, rows, [&](int p, const Board* const* b, int m, Probs* o) {
    plan_scoring::forward_rows(plan_choice(*this, static_cast<GamePlan>(p)), b, m, o, rows);
  });
}

// A finished game's code is its equity. Otherwise the board's own plan picks the network, and the
// race flag is not read.
double GamePlanStrategy::evaluate(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return static_cast<double>(code);
  return evaluate_with_nn(board, classify_game_plan(board));
}

Probs GamePlanStrategy::evaluate_probs(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, classify_game_plan(board));
}

// Only the network comes from the pre-move board; the encoded board is still the candidate. All
// candidates of a roll therefore meet the same network.
Probs GamePlanStrategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, classify_game_plan(pre_move));
}

namespace {

// Every candidate by the plan's network, first maximum in candidate order:
// the equities of evaluate_with_nn, scored a block at a time.
int first_best_of_plan(const GamePlanStrategy& s, const std::vector<Board>& candidates, GamePlan plan,
                       double* equities) {
  // Ties keep the lowest index. When equities is not null, each candidate's equity is written to
  // it.
  return candidate_blocks::first_best(candidates, *s.select_nn(plan), plan == PLAN_PURERACE, equities);
}

}  // namespace

int GamePlanStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  // An empty or single-candidate list returns 0 without scoring anything.
  if (candidates.size() < 2) return 0;
  // The flag alone picks the network, and no classification is done: true gives purerace, false
  // gives attacking.
  return first_best_of_plan(*this, candidates, race ? PLAN_PURERACE : PLAN_ATTACKING, nullptr);
}

int GamePlanStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  if (candidates.size() < 2) return 0;
  return first_best_of_plan(*this, candidates, classify_game_plan(pre_move), nullptr);
}

int GamePlanStrategy::evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                                 double* equities) const {
  // An empty list returns -1 and leaves equities untouched. A single candidate is still scored, so
  // equities[0] is written.
  if (candidates.empty()) return -1;
  return first_best_of_plan(*this, candidates, classify_game_plan(pre_move), equities);
}

namespace {

// The batch scheme: -1 for no candidate, a sequential evaluation of a single
// one, the incremental scan with the pre-move plan's network otherwise.
int plan_batch(const GamePlanStrategy& s, const std::vector<Board>& candidates, const Board& pre_move,
               const BatchOut& out) {
  if (candidates.empty()) return -1;
  // With one candidate, the network comes from the pre-move board's plan.
  if (candidates.size() == 1)
    return plan_scoring::sequential_batch(
        candidates, [&](const Board& c) { return s.probs_with_nn(c, classify_game_plan(pre_move)); }, out);
  return plan_scoring::incremental_batch(candidates, plan_choice(s, classify_game_plan(pre_move)), out);
}

}  // namespace

int GamePlanStrategy::batch_evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                                       double* equities) const {
  // Only equities is filled; the probability outputs stay null.
  return plan_batch(*this, candidates, pre_move, {BatchKind::EQUITY, equities, nullptr, nullptr});
}

int GamePlanStrategy::batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates,
                                                             const Board& pre_move, double* equities,
                                                             Probs* probs) const {
  // Equities and per-candidate probabilities are filled.
  return plan_batch(*this, candidates, pre_move, {BatchKind::EQUITY_PROBS, equities, probs, nullptr});
}

int GamePlanStrategy::batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board& pre_move,
                                                          double* equities, Probs* best_probs) const {
  // Equities and the best candidate's probabilities are filled.
  return plan_batch(*this, candidates, pre_move, {BatchKind::BEST_PROB, equities, nullptr, best_probs});
}

}  // namespace tamrel
