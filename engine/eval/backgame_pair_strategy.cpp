/*
 * Picks, for each position, one of the plan-pair networks or a backgame specialist, and scores
 * positions with it singly, in rows grouped by network, or in candidate blocks for move choice.
 * select_nn_idx is the one routing rule: every scoring path calls it on the board or on the
 * pre-move board, then hands the index to probs_with_nn, the row helpers or the candidate visitor.
 * Blend indexes have no network of their own; they run the backgame network and its partner on the
 * same encodings and mix the two outputs by partner_weight. The constructor sets networks and
 * hybrid, and the scoring methods only read them.
 */
#include "engine/eval/backgame_pair_strategy.h"

#include <cmath>
#include <stdexcept>

#include "engine/board/encoding.h"
#include "engine/eval/candidate_blocks.h"
#include "engine/eval/plan_scoring.h"

namespace tamrel {

using plan_scoring::BatchKind;
using plan_scoring::BatchOut;
using plan_scoring::NetChoice;

namespace {

// Index for the anchoring-against-racing pair when the anchoring side to move is not in a
// backgame; RACE_ANCH is the same pair with the sides swapped.
constexpr int ANCH_RACE = 13;
constexpr int RACE_ANCH = 4;
// Contact network that best_move_index uses whenever its race flag is false.
constexpr int ATT_ATT = 6;

}  // namespace

BackgameAwarePairStrategy::BackgameAwarePairStrategy(const std::vector<std::string>& weight_paths,
                                                     const std::vector<int>& hidden_sizes)
    : hybrid(false) {
  const std::size_t n = weight_paths.size();
  if ((n != 19 && n != 21) || hidden_sizes.size() != n)
    throw std::runtime_error("BackgameAwarePairStrategy requires " + std::to_string(19) + " or " +
                             std::to_string(21) + " weight paths and matching hidden sizes, got " +
                             std::to_string(n) + "/" + std::to_string(hidden_sizes.size()));
  // Only 21 networks supply the partners at 19 and 20, so the blend indexes exist only then.
  hybrid = n == 21;
  networks.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Index 0 reads the shorter Tesauro encoding; probs_with_nn and the row paths pass index == 0
    // as the matching flag.
    networks[i] = NeuralNetwork::from_file_or_throw(
        hidden_sizes[i], i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, weight_paths[i],
        "Failed to load weights for index " + std::to_string(i) + ": " + weight_paths[i]);
    networks[i]->ensure_transposed();
  }
}

BackgameAwarePairStrategy::~BackgameAwarePairStrategy() = default;

int BackgameAwarePairStrategy::backgame_anchors(const Board& b, bool own_side) {
  int anchors = 0;
  if (own_side) {
    // Counts points 19..24 holding two or more positive checkers, or for the opponent points 1..6
    // holding two or more negative ones; e.g. b[20]=3, b[22]=2, b[24]=1 gives 2.
    for (int p = 19; p <= 24; ++p) anchors += b[p] >= 2;
  } else {
    for (int p = 1; p <= 6; ++p) anchors += b[p] <= -2;
  }
  return anchors;
}

int BackgameAwarePairStrategy::backgame_back_checkers(const Board& b, bool own_side) {
  int back = 0;
  if (own_side) {
    // b[25] is counted as stored, then the positive checkers on 19..24; for the opponent, b[0] as
    // stored plus the negated counts on 1..6.
    back = b[25];
    for (int p = 19; p <= 24; ++p) back += b[p] > 0 ? b[p] : 0;
  } else {
    back = b[0];
    for (int p = 1; p <= 6; ++p) back += b[p] < 0 ? -b[p] : 0;
  }
  return back;
}

float BackgameAwarePairStrategy::partner_weight(int anchors, int pips) {
  // Base partner weight rises with the anchors: 0.3 for two or fewer, 0.35 at three, 0.4 at four
  // or more.
  const float c0 = anchors >= 4 ? 0.4f : anchors == 3 ? 0.35f : 0.3f;
  if (pips <= 170) return c0;
  if (pips >= 230) return 2.0f * c0;
  // Linear between 170 and 230 pips with slope 1/60, reaching 2*c0 at 230 so the pieces meet; e.g.
  // three anchors at 200 pips give 0.35 * (1 + 30/60) = 0.525.
  return c0 * std::fma(static_cast<float>(pips - 170), 0.016666668f, 1.0f);
}

int BackgameAwarePairStrategy::select_nn_idx(const Board& board) const {
  const GamePlan own = classify_game_plan(board);
  if (own == PLAN_PURERACE) return 0;
  // The opponent's plan is classified on the flipped board, so each classification sees its side
  // as the side to move.
  const GamePlan opp = classify_game_plan(flip(board));
  bool own_side;
  // Only an anchoring-versus-racing pair can be a backgame; every other pair goes to 1 + its pair
  // index, past the race network at 0.
  if (own == PLAN_ANCHORING && opp == PLAN_RACING)
    own_side = true;
  else if (own == PLAN_RACING && opp == PLAN_ANCHORING)
    own_side = false;
  else
    return 1 + game_plan_pair_index(own, opp);

  // pips.first is the side to move's count and pips.second the opponent's, so side_pips is the
  // anchoring side's.
  const auto pips = pip_counts(board);
  const int side_pips = own_side ? pips.first : pips.second;
  const int other_pips = own_side ? pips.second : pips.first;
  const int anchors = backgame_anchors(board, own_side);
  // A backgame needs the anchoring side behind in the race (more pips) and holding at least two
  // anchors; otherwise the plain pair network scores it.
  if (!(side_pips > other_pips && anchors >= 2)) return own_side ? ANCH_RACE : RACE_ANCH;
  // E.g. own side with 2 anchors, 7 checkers back and 210 pips against 150: hybrid gives 21,
  // otherwise 17; the same with 199 pips stays at 17.
  if (hybrid && (anchors >= 3 || (anchors == 2 && backgame_back_checkers(board, own_side) > 6 && side_pips > 199)))
    return own_side ? OWN_BLEND : OPP_BLEND;
  return own_side ? OWN_BACKGAME : OPP_BACKGAME;
}

namespace {

// The blend of a backgame network's outputs a with its partner's b on board.
Probs blend_backgame(const Board& board, bool own_side, const Probs& a, const Probs& b) {
  const auto pips = pip_counts(board);
  // The weight uses the backgame side's anchors and pips; with c = 0.525 each of the five outputs
  // becomes 0.475*a + 0.525*b. The single, row and block paths all blend through this function.
  const float c = BackgameAwarePairStrategy::partner_weight(BackgameAwarePairStrategy::backgame_anchors(board, own_side),
                                                            own_side ? pips.first : pips.second);
  const float d = 1.0f - c;
  Probs r;
  for (int k = 0; k < 5; ++k) r[k] = std::fma(d, a[k], c * b[k]);
  return r;
}

}  // namespace

Probs BackgameAwarePairStrategy::blended_backgame_probs(const Board& board, bool own_side) const {
  if (!hybrid) throw std::out_of_range("BackgameAwarePairStrategy blends backgame networks only with 21 networks");
  // One 32-byte aligned encoding feeds both networks.
  alignas(32) float x[EXTENDED_INPUTS];
  compute_extended_contact_inputs(board, x);
  const Probs a = networks[own_side ? OWN_BACKGAME : OPP_BACKGAME]->forward(x);
  const Probs b = networks[own_side ? OWN_PARTNER : OPP_PARTNER]->forward(x);
  return blend_backgame(board, own_side, a, b);
}

Probs BackgameAwarePairStrategy::probs_with_nn(const Board& board, int index) const {
  const int n = static_cast<int>(networks.size());
  // Any stored index scores with its own network; a non-hybrid strategy therefore rejects 19..22,
  // and a hybrid one accepts 21 and 22 only as blends.
  if (index >= 0 && index < n) return plan_scoring::forward_board({networks[index].get(), index == 0}, board);
  if (hybrid && (index == OWN_BLEND || index == OPP_BLEND)) return blended_backgame_probs(board, index == OWN_BLEND);
  throw std::out_of_range("BackgameAwarePairStrategy network index " + std::to_string(index) +
                          " is out of range for " + std::to_string(n) + " networks");
}

double BackgameAwarePairStrategy::evaluate_with_nn(const Board& board, int index) const {
  // No game-over check here: the equity comes from the network outputs after keep_raw_values, even
  // for a finished board.
  return probs_equity(keep_raw_values(probs_with_nn(board, index)));
}

const NeuralNetwork* BackgameAwarePairStrategy::network_at(int index) const {
  const int count = static_cast<int>(networks.size());
  // Null for a blend or any out-of-range index; the row paths use that to send a group to
  // blend_rows.
  return index >= 0 && index < count ? networks[static_cast<std::size_t>(index)].get() : nullptr;
}

void BackgameAwarePairStrategy::blend_rows(int i, const Board* const* b, int m, Probs* o, NetworkRows& rows) const {
  const bool blend = hybrid && (i == OWN_BLEND || i == OPP_BLEND);
  const bool own_side = i == OWN_BLEND;
  const NeuralNetwork* backgame = blend ? networks[own_side ? OWN_BACKGAME : OPP_BACKGAME].get() : nullptr;
  const NeuralNetwork* partner = blend ? networks[own_side ? OWN_PARTNER : OPP_PARTNER].get() : nullptr;
  // Falls back row by row when the index is not a usable blend, so an invalid index raises exactly
  // probs_with_nn's error and the partner never reads encodings of another width.
  if (!backgame || !partner || backgame->n_inputs() != EXTENDED_INPUTS || partner->n_inputs() != EXTENDED_INPUTS) {
    // probs_with_nn reports what is missing.
    for (int r = 0; r < m; ++r) o[r] = probs_with_nn(*b[r], i);
    return;
  }
  // Both networks read the same encodings.
  plan_scoring::forward_rows({backgame, false}, b, m, o, rows);
  rows.partner.resize(static_cast<std::size_t>(m));
  partner->forward_batch(rows.inputs.data(), rows.partner.data(), m);
  // Each row's backgame output is replaced in place by its blend.
  for (int r = 0; r < m; ++r) o[r] = blend_backgame(*b[r], own_side, o[r], rows.partner[static_cast<std::size_t>(r)]);
}

void BackgameAwarePairStrategy::probs_with_nn_rows(const Board* const* boards, const int* index, int n, Probs* out,
                                                   NetworkRows& rows) const {
  // by_network groups the boards by index and calls this once per group; a group with its own
  // network goes straight through, any other index to blend_rows.
  plan_scoring::by_network(boards, index, n, out, rows, [&](int i, const Board* const* b, int m, Probs* o) {
    if (const NeuralNetwork* nn = network_at(i)) return plan_scoring::forward_rows({nn, i == 0}, b, m, o, rows);
    blend_rows(i, b, m, o, rows);
  });
}

void BackgameAwarePairStrategy::probs_incremental_rows(const Board* const* boards, int n, Probs* out,
                                                       NetworkRows& rows) const {
  // Same grouping, with incremental passes for single networks; blend groups have no shared base
  // and take blend_rows' full passes.
  plan_scoring::incremental_by_network(
      *this, boards, n, out, rows, [&](int i) { return network_at(i); },
      [&](int i, const Board* const* b, int m, Probs* o) { blend_rows(i, b, m, o, rows); });
}

double BackgameAwarePairStrategy::evaluate(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  // A finished game returns its code as the equity, without any network.
  if (code != 0) return static_cast<double>(code);
  // The race flag is ignored: the board's own plans pick the network.
  return evaluate_with_nn(board, select_nn_idx(board));
}

Probs BackgameAwarePairStrategy::evaluate_probs(const Board& board, bool /*race*/) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return probs_with_nn(board, select_nn_idx(board));
}

Probs BackgameAwarePairStrategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  // The finished check looks at the board, but the network is the one the pre-move board selects,
  // so all moves of one roll meet the same network.
  return probs_with_nn(board, select_nn_idx(pre_move));
}

namespace {

// Judges by index alone; select_nn_idx yields 21 or 22 only for a hybrid strategy, so the blend
// path below finds its partners.
bool is_blend(int index) {
  return index == BackgameAwarePairStrategy::OWN_BLEND || index == BackgameAwarePairStrategy::OPP_BLEND;
}

// Visits the candidates in order as probs_with_nn(candidate, index) scores
// them (finished games by their code), a block at a time: one batch pass
// of the network per block, or of both networks of a blend. The index is
// one select_nn_idx gives (or 0, att_att).
template <class Visit>
void visit_with_index(const BackgameAwarePairStrategy& s, const std::vector<Board>& candidates, int index,
                      Visit&& visit) {
  if (!is_blend(index)) {
    candidate_blocks::visit_scored(candidates, *s.networks[static_cast<std::size_t>(index)], index == 0, visit);
    return;
  }
  const bool own_side = index == BackgameAwarePairStrategy::OWN_BLEND;
  const NeuralNetwork& backgame = *s.networks[own_side ? BackgameAwarePairStrategy::OWN_BACKGAME
                                                       : BackgameAwarePairStrategy::OPP_BACKGAME];
  const NeuralNetwork& partner = *s.networks[own_side ? BackgameAwarePairStrategy::OWN_PARTNER
                                                      : BackgameAwarePairStrategy::OPP_PARTNER];
  // Every board goes to group 0; each block is encoded once, run through both networks and blended
  // row by row before the visitor sees it.
  candidate_blocks::visit_scored<1>(
      candidates, [](const Board&) { return 0; },
      [&](int, candidate_blocks::Rows& rows) {
        compute_extended_contact_inputs_rows(rows.boards, rows.count, rows.inputs);
        Probs partner_out[candidate_blocks::BLOCK_ROWS];
        backgame.forward_batch(rows.inputs, rows.outputs, rows.count);
        partner.forward_batch(rows.inputs, partner_out, rows.count);
        for (int r = 0; r < rows.count; ++r)
          rows.outputs[r] = blend_backgame(*rows.boards[r], own_side, rows.outputs[r], partner_out[r]);
      },
      visit);
}

int first_best_with_index(const BackgameAwarePairStrategy& s, const std::vector<Board>& candidates, int index,
                          double* equities) {
  // FirstBest fills equities when it is non-null as the visitor runs, and holds the chosen index.
  candidate_blocks::FirstBest best{equities};
  visit_with_index(s, candidates, index, best);
  return best.index;
}

}  // namespace

int BackgameAwarePairStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  // Zero or one candidate returns 0 without scoring anything.
  if (candidates.size() < 2) return 0;
  return first_best_with_index(*this, candidates, race ? 0 : ATT_ATT, nullptr);
}

int BackgameAwarePairStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  if (candidates.size() < 2) return 0;
  return first_best_with_index(*this, candidates, select_nn_idx(pre_move), nullptr);
}

int BackgameAwarePairStrategy::evaluate_candidates_equity(const std::vector<Board>& candidates,
                                                          const Board& pre_move, double* equities) const {
  // Unlike best_move_index, an empty list gives -1 and a single candidate is still scored so
  // equities gets its value.
  if (candidates.empty()) return -1;
  return first_best_with_index(*this, candidates, select_nn_idx(pre_move), equities);
}

namespace {

// The batch scheme of the pair strategies; a blended index scores a block of
// candidates at a time with both networks' batch passes and blends each row.
int backgame_batch(const BackgameAwarePairStrategy& s, const std::vector<Board>& candidates, const Board& pre_move,
                   const BatchOut& out) {
  if (candidates.empty()) return -1;
  // One candidate is scored singly by probs_with_nn, without block setup.
  if (candidates.size() == 1)
    return plan_scoring::sequential_batch(
        candidates, [&](const Board& c) { return s.probs_with_nn(c, s.select_nn_idx(pre_move)); }, out);
  // The index comes once from the pre-move board, so every candidate meets the same network.
  const int index = s.select_nn_idx(pre_move);
  if (is_blend(index)) {
    plan_scoring::BestTracker t;
    visit_with_index(s, candidates, index,
                     [&](std::size_t i, int code, const Probs& p) { plan_scoring::record(out, t, i, code, p); });
    // The best candidate's probabilities are copied out only after all blocks are visited.
    if (out.best) *out.best = t.kept;
    return t.index;
  }
  // A single network scores the candidates through incremental passes.
  return plan_scoring::incremental_batch(candidates, {s.networks[static_cast<std::size_t>(index)].get(), index == 0},
                                         out);
}

}  // namespace

int BackgameAwarePairStrategy::batch_evaluate_candidates_equity(const std::vector<Board>& candidates,
                                                                const Board& pre_move, double* equities) const {
  // Only the equities slot is filled; the per-candidate and best-probability outputs stay null.
  return backgame_batch(*this, candidates, pre_move, {BatchKind::EQUITY, equities, nullptr, nullptr});
}

int BackgameAwarePairStrategy::batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates,
                                                                      const Board& pre_move, double* equities,
                                                                      Probs* probs) const {
  return backgame_batch(*this, candidates, pre_move, {BatchKind::EQUITY_PROBS, equities, probs, nullptr});
}

int BackgameAwarePairStrategy::batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates,
                                                                   const Board& pre_move, double* equities,
                                                                   Probs* best_probs) const {
  return backgame_batch(*this, candidates, pre_move, {BatchKind::BEST_PROB, equities, nullptr, best_probs});
}

}  // namespace tamrel
