/*
 * Supplies the default Strategy operations, each built on the subclass's evaluate or on the
 * virtual evaluate_probs. A score maps to a clamped win probability, and every choice keeps the
 * first candidate with the highest score. The list operations score each candidate through
 * score_candidate, which settles finished games by their code without evaluating them. Cubeful
 * choice runs in two stages: probabilities for every candidate, then cubeful_choices, which
 * removes impossible outcomes once and picks per cube state through cubeful_choice, with scratch
 * arrays held per call in CallBuffer.
 */
#include "engine/eval/strategy.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>

#include "engine/cube/cube.h"

namespace tamrel {

namespace {
// fetch_add returns the value before the increment, so the first identity handed out is 1; because
// it is atomic, strategies built on different threads never share one.
std::atomic<std::uint64_t> g_eval_id_counter{1};

// An array of n value-initialised elements on the stack when n is at most
// Inline (every roll's candidates but a few), on the heap otherwise. The
// cubeful defaults nest (a batch operation they call may run a search that
// calls them again), so the storage belongs to the call.
template <class T, std::size_t Inline>
class CallBuffer {
 public:
  // data_ is declared after heap_, so heap_ is already constructed when this initialiser assigns
  // it; with the order swapped, the assignment would reach a member not yet constructed.
  explicit CallBuffer(std::size_t n) : data_(n <= Inline ? local_ : (heap_ = std::make_unique<T[]>(n)).get()) {
    // Only the inline case is cleared here: make_unique<T[]>(n) already value-initialises its
    // elements, while the default-initialised local_ may hold indeterminate values.
    if (n <= Inline)
      for (std::size_t i = 0; i < n; ++i) local_[i] = T{};
  }
  // data_ may point into local_: a copy would point into the original.
  CallBuffer(const CallBuffer&) = delete;
  CallBuffer& operator=(const CallBuffer&) = delete;
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  T local_[Inline];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

// Candidates whose probabilities and cubeful equities the cubeful defaults
// keep on the stack.
constexpr std::size_t kStackCandidates = 64;
}

Strategy::Strategy() : eval_id(next_eval_id()) {}
Strategy::~Strategy() = default;

std::uint64_t Strategy::next_eval_id() { return g_eval_id_counter.fetch_add(1); }

std::uint64_t Strategy::eval_identity() const { return eval_id; }

Probs Strategy::evaluate_probs(const Board& board, bool race) const {
  const double e = evaluate(board, race);
  // Maps a score in [-1, 1] to [0, 1]: 0.4 gives 0.7, and 2 gives 1.5, which is clamped to 1. The
  // negated tests also send a NaN score to 0.
  double w = (e + 1.0) * 0.5;
  if (!(w > 0.0)) w = 0.0;
  if (!(w < 1.0)) w = 1.0;
  return {static_cast<float>(w), 0.f, 0.f, 0.f, 0.f};
}

Probs Strategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  return evaluate_probs(board, is_race(pre_move));
}

// Strict > keeps the first of equal scores; an empty list, or one whose scores never exceed -1e30
// or are NaN, yields 0.
int Strategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double e = evaluate(candidates[i], race);
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

int Strategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  return best_move_index(candidates, is_race(pre_move));
}


int cubeful_choice(const std::vector<PossibleProbs>& probs, const float* c) {
  return cubeful_choice(probs.data(), c, probs.size());
}

int cubeful_choice(const PossibleProbs* probs, const float* c, std::size_t n) {
  if (n == 0) return 0;
  // A NaN value neither sets the maximum nor enters the band.
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (c[i] > m) m = c[i];
  // The band takes every candidate within 1e-6 of the maximum: for c = {0.3, 0.3000005, 0.2}, m is
  // 0.3000005 and the first two then compete on cubeless equity.
  const float t = m - 1e-6f;
  float best = -1e30f;
  int index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(c[i] >= t)) continue;
    const float e = cubeless_equity_f(probs[i]);
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

int Strategy::best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move,
                                      const CubeInfo& cube, float x) const {
  // The batch operation is virtual, so an override of it supplies the probabilities here; equities
  // are not wanted. With no candidates, the single result is 0.
  const std::size_t n = candidates.size();
  CallBuffer<Probs, kStackCandidates> probs(n);
  batch_evaluate_candidates_equity_probs(candidates, pre_move, nullptr, probs.data());
  CallBuffer<PossibleProbs, kStackCandidates> possible(n);
  CallBuffer<float, kStackCandidates> c(n);
  int index = 0;
  cubeful_choices(candidates, probs.data(), &cube, 1, x, possible.data(), c.data(), &index);
  return index;
}

void Strategy::best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                             const CubeInfo* cubes, int n, float x, int* results) const {
  const std::size_t count = candidates.size();
  CallBuffer<Probs, kStackCandidates> probs(count);
  // Unlike the single-state version, this scores candidate by candidate through the pre-move
  // evaluate_probs, and does so before n is checked.
  for (std::size_t i = 0; i < count; ++i) {
    const int code = check_game_over(candidates[i]);
    probs[i] = code != 0 ? terminal_probs(code) : evaluate_probs(candidates[i], pre_move);
  }
  if (n < 1) return;  // no state to choose for
  CallBuffer<PossibleProbs, kStackCandidates> possible(count);
  CallBuffer<float, kStackCandidates> c(count);
  cubeful_choices(candidates, probs.data(), cubes, n, x, possible.data(), c.data(), results);
}

void cubeful_choices(const std::vector<Board>& candidates, const Probs* probs, const CubeInfo* cubes, int n, float x,
                     PossibleProbs* possible, float* cubeful, int* results) {
  if (n < 1) return;
  const std::size_t count = candidates.size();
  // The impossible-outcome pass runs once per candidate and is shared by every cube state; cubeful
  // is overwritten for each state, so afterwards it holds the last state's equities.
  for (std::size_t i = 0; i < count; ++i) possible[i] = without_impossible_gammons(candidates[i], probs[i]);
  for (int k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < count; ++i) cubeful[i] = cl2cf(possible[i], cubes[k], x);
    results[k] = count == 0 ? 0 : cubeful_choice(possible, cubeful, count);
  }
}

namespace {

// One candidate of the list defaults: finished games by their code without
// evaluation, others through the pre-move overload (virtual) in double.
struct ScoredCandidate {
  Probs probs;
  double equity;
};

inline ScoredCandidate score_candidate(const Strategy& s, const Board& candidate, const Board& pre_move) {
  const int code = check_game_over(candidate);
  // A finished game takes its terminal probabilities, and its equity is the code's own value.
  if (code != 0) return {terminal_probs(code), static_cast<double>(code)};
  const Probs p = s.evaluate_probs(candidate, pre_move);
  return {p, candidate_list_equity(keep_raw_values(p))};
}

}  // namespace

// Empty input returns 0 and writes nothing; equities is optional, and ties keep the first
// candidate.
int Strategy::evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                         double* equities) const {
  if (candidates.empty()) return 0;
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double e = score_candidate(*this, candidates[i], pre_move).equity;
    if (equities) equities[i] = e;
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

int Strategy::batch_evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                               double* equities) const {
  // Forwards to the virtual evaluate_candidates_equity, so an override of that one is used here as
  // well.
  return evaluate_candidates_equity(candidates, pre_move, equities);
}

int Strategy::batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates, const Board& pre_move,
                                                     double* equities, Probs* probs) const {
  if (candidates.empty()) return 0;
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Each candidate is scored once and both parts are kept, so probs[i] and equities[i] describe
    // the same evaluation.
    const auto [p, e] = score_candidate(*this, candidates[i], pre_move);
    if (probs) probs[i] = p;
    if (equities) equities[i] = e;
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

int Strategy::batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board& pre_move,
                                                  double* equities, Probs* best_probs) const {
  // An empty list still leaves best_probs defined, as all zeros.
  if (candidates.empty()) {
    if (best_probs) *best_probs = {0.f, 0.f, 0.f, 0.f, 0.f};
    return 0;
  }
  double best = -1e30;
  int index = 0;
  Probs kept{0.f, 0.f, 0.f, 0.f, 0.f};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto [p, e] = score_candidate(*this, candidates[i], pre_move);
    if (equities) equities[i] = e;
    if (i == 0) kept = p;  // index 0 stands when nothing beats the start value
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
      kept = p;
    }
  }
  if (best_probs) *best_probs = kept;
  return index;
}

}  // namespace tamrel
