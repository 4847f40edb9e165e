// Move choice inside trials and the first-move caches. Every trial of a
// rollout starts from the same position, so the first move for each of the
// 21 rolls (Move0Cache) and, for each first roll, everything the second ply
// needs (Move1Cache) are computed once and shared. The rollout drivers leave
// the slots empty: the first trial that needs one claims it (0 -> 1 by
// compare-and-exchange), fills it and publishes it (2, release order) while
// the others wait for it. The prefill operations fill every slot at once,
// for callers that want them all.
#include <algorithm>

#include "engine/board/movegen.h"
#include "engine/rollout/rollout_session.h"
#include "engine/rollout/slot_claims.h"
#include "engine/rollout/trial_eval.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/thread_state.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

// Survivors of the base screen that a search or nested rollout evaluates.
constexpr double kScreenMargin = 0.12;
constexpr std::size_t kScreenKeep = 8;

inline int clamp_index(int i, std::size_t n) {
  return i >= 0 && static_cast<std::size_t>(i) < n ? i : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The best move of one roll and its probabilities

PossibleProbs RolloutStrategy::best_move_probs_for_candidates(const Board& pre, const std::vector<Board>& candidates,
                                                              const Strategy& strategy, int* out_index,
                                                              const CubeInfo* states, int n_states, float x) const {
  return best_move_probs_for_candidates(ThreadState::local(), pre, candidates, strategy, out_index, states, n_states,
                                        x);
}

PossibleProbs RolloutStrategy::best_move_probs_for_candidates(ThreadState& ts, const Board& pre,
                                                              const std::vector<Board>& candidates,
                                                              const Strategy& strategy, int* out_index,
                                                              const CubeInfo* states, int n_states, float x) const {
  const std::size_t n = candidates.size();
  auto chosen = [&](int i) {
    if (out_index) *out_index = i;
  };

  if (states && n_states > 0 && n >= 2) {
    int out[4] = {0, 0, 0, 0};
    cubeful_multi_choice(ts, strategy, candidates, pre, states, std::min(n_states, 4), x, out);
    const int i = clamp_index(out[0], n);
    chosen(i);
    return evaluated_probs(strategy, candidates[static_cast<std::size_t>(i)], pre);
  }
  if (n == 0) {
    chosen(-1);
    return without_impossible_gammons(pre, strategy.evaluate_probs(pre, pre));
  }
  if (n == 1) {
    chosen(0);
    return evaluated_probs(strategy, candidates[0], pre);
  }

  const Strategy& b = *base;
  const bool is_bearoff_base = bearoff_base && &strategy == bearoff_base.get();

  // The bearoff wrapper answers bear-offs exactly (database_choice).
  if (is_bearoff_base && bearoff_db) {
    std::size_t in_db = 0;
    for (const Board& c : candidates) in_db += bearoff_db->is_bearoff(c);
    if (in_db > 0) {
      const int bi = database_choice(ts, pre, candidates, in_db);
      chosen(bi);
      const Board& c = candidates[static_cast<std::size_t>(bi)];
      if (const int code = check_game_over(c)) return terminal_probs(code);
      return without_impossible_gammons(c, bearoff_db->is_bearoff(c) ? bearoff_db->lookup_probs(c, true)
                                                                     : b.evaluate_probs(c, pre));
    }
  }

  if (&strategy == &b || is_bearoff_base) {
    Probs p{0.f, 0.f, 0.f, 0.f, 0.f};
    const int found = b.batch_evaluate_candidates_best_prob(candidates, pre, nullptr, &p);
    // An index that names no candidate stands for the first, as a cubeful
    // choice's does above, valued as that candidate.
    const int i = clamp_index(found, n);
    chosen(i);
    const Board& c = candidates[static_cast<std::size_t>(i)];
    if (i != found) return evaluated_probs(strategy, c, pre);
    return without_impossible_gammons(c, p);
  }

  // A search or nested rollout: the base screens, the strategy values the
  // few best.
  FrameLease<MoveScreenFrame> buf(ts.screen_frames);
  std::vector<double>& scores = buf->scores;
  std::vector<int>& order = buf->order;
  scores.assign(n, 0.0);
  b.batch_evaluate_candidates_equity(candidates, pre, scores.data());
  double best = -1e30;
  for (double s : scores)
    if (s > best) best = s;
  order.clear();
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] >= best - kScreenMargin) order.push_back(static_cast<int>(i));
  if (order.size() > kScreenKeep) {
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
      return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(c)];
    });
    order.resize(kScreenKeep);
  }
  double top = -1e30;
  int bi = order.empty() ? 0 : order[0];
  PossibleProbs kept = terminal_probs(0);
  bool have = false;
  for (int i : order) {
    const Board& c = candidates[static_cast<std::size_t>(i)];
    PossibleProbs p;
    double e;
    if (const int code = check_game_over(c)) {
      p = terminal_probs(code);
      e = code;
    } else {
      p = without_impossible_gammons(c, strategy.evaluate_probs(c, pre));
      e = outcome_equity(p);
    }
    if (e > top || !have) {
      if (e > top) top = e;
      bi = i;
      kept = p;
      have = true;
    }
  }
  chosen(bi);
  if (!have) kept = evaluated_probs(strategy, candidates[static_cast<std::size_t>(bi)], pre);
  return kept;
}

PossibleProbs RolloutStrategy::best_move_probs(const Board& board, int die1, int die2, const Strategy& strategy) const {
  ThreadState& ts = ThreadState::local();
  FrameLease<MoveScreenFrame> buf(ts.screen_frames);
  possible_boards(board, die1, die2, buf->candidates);
  return best_move_probs_for_candidates(ts, board, buf->candidates, strategy, nullptr, nullptr, 0, 0.0f);
}

// The cubeless choice of a trial ply (at least two candidates).
int RolloutStrategy::cubeless_move_index(const Strategy& mover, const std::vector<Board>& candidates,
                                         const Board& board, int vr_index) const {
  if (&mover == base.get()) {
    if (vr_index >= 0 && static_cast<std::size_t>(vr_index) < candidates.size()) return vr_index;
    return base->best_move_index(candidates, board);
  }
  if (const auto* search = strategy_as<MultiPlyStrategy>(&mover)) {
    // A search chooses through its cubeful path with a cube that can never
    // be turned.
    CubeInfo dead;
    dead.max_cube_value = 1;
    int out = 0;
    search->best_move_index_cubeful_multi(candidates, board, &dead, 1, 0.0f, &out);
    return out;
  }
  return mover.best_move_index(candidates, board);
}

// With a database attached, a bear-off is played from it at every ply: were
// the mover (a network, a search) to choose where variance reduction did not
// run, that choice would count in the mean, and a bear-off would no longer
// roll out to its exact value. The choice is the one the variance-reduction
// step makes with the bearoff wrapper, so the luck it measures is the luck
// of the move played.
//
// A bear-in (some candidates still outside the database) is the mover's
// own choice, made the same way whether or not variance reduction ran at
// the ply: the base's, cubeless, is that step's choice (the exact values of
// the bear-offs against its own scores of the others, database_choice),
// which it plays where the step ran and so also where it did not; a search,
// or a choice by cube state, keeps its own there (where the step, too, takes
// the base's cubeful choice, as the bearoff wrapper defers a bear-in to it).
int RolloutStrategy::bearoff_move_index(ThreadState& ts, const Strategy& mover, const std::vector<Board>& candidates,
                                        const Board& board, const CubeInfo* states, int n_states, float x,
                                        int vr_index) const {
  if (!bearoff_base || !bearoff_db) return -1;
  std::size_t in_db = 0;
  for (const Board& c : candidates) in_db += bearoff_db->is_bearoff(c);
  if (in_db == 0) return -1;
  const bool cubeful = states && n_states > 0;
  if (in_db < candidates.size() && (cubeful || &mover != base.get())) return -1;
  if (vr_index >= 0 && static_cast<std::size_t>(vr_index) < candidates.size()) return vr_index;
  if (cubeful) {
    int out[4] = {0, 0, 0, 0};
    cubeful_multi_choice(ts, *bearoff_base, candidates, board, states, std::min(n_states, 4), x, out);
    return clamp_index(out[0], candidates.size());
  }
  return database_choice(ts, board, candidates, in_db);
}

int RolloutStrategy::database_choice(ThreadState& ts, const Board& pre, const std::vector<Board>& candidates,
                                     std::size_t in_db) const {
  // Exact values for the bear-offs; the base scores only the others, and
  // not at all when every candidate is a bear-off. The first strictly best.
  const std::size_t n = candidates.size();
  FrameLease<MoveScreenFrame> buf(ts.screen_frames);
  std::vector<double>& scores = buf->scores;
  scores.assign(n, 0.0);
  if (in_db < n) base->batch_evaluate_candidates_equity(candidates, pre, scores.data());
  double best = -1e30;
  int bi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Board& c = candidates[i];
    double e;
    if (const int code = check_game_over(c)) {
      e = code;
    } else if (bearoff_db->is_bearoff(c)) {
      e = outcome_equity(without_impossible_gammons(c, bearoff_db->lookup_probs(c, true)));
    } else {
      e = scores[i];
    }
    if (e > best) {
      best = e;
      bi = static_cast<int>(i);
    }
  }
  return bi;
}

int RolloutStrategy::trial_move_index(ThreadState& ts, const Strategy& mover, const std::vector<Board>& candidates,
                                      const Board& board, const CubeInfo* states, int n_states, float x,
                                      int vr_index) const {
  const int exact = bearoff_move_index(ts, mover, candidates, board, states, n_states, x, vr_index);
  if (exact >= 0) return exact;
  if (states && n_states > 0) {
    int out[4] = {0, 0, 0, 0};
    cubeful_multi_choice(ts, mover, candidates, board, states, std::min(n_states, 4), x, out);
    return clamp_index(out[0], candidates.size());
  }
  return clamp_index(cubeless_move_index(mover, candidates, board, vr_index), candidates.size());
}

// ---------------------------------------------------------------------------
// First-move cache

void RolloutStrategy::fill_move0_slot(ThreadState& ts, const Board& start, int roll, Move0Cache& cache,
                                      const CubeInfo* states, int n_states, float x) const {
  FrameLease<MoveScreenFrame> buf(ts.screen_frames);
  std::vector<Board>& c = buf->candidates;
  const DiceRoll& r = ALL_ROLLS[static_cast<std::size_t>(roll)];
  possible_boards_unsorted(start, r.die1, r.die2, c);
  Board chosen;
  if (c.empty())
    chosen = start;
  else if (c.size() == 1)
    chosen = c[0];
  else
    chosen = c[static_cast<std::size_t>(trial_move_index(ts, *checker_eval, c, start, states, n_states, x, -1))];
  cache.boards[roll] = chosen;
}

void RolloutStrategy::prefill_move0_cache(const Board& start, Move0Cache& cache, int threads, SharedPosCache* shared,
                                          const CubeInfo* states, int n_states) const {
  const float x = states && n_states > 0 ? position_cube_x(start) : 0.0f;
  const CacheFillPrep prep;
  for_each_index(ThreadState::local(), 21, threads < 2 ? 1 : std::min(threads, 21), [&](ThreadState& strand, int q) {
    prep(strand);
    // Without a table given, the thread keeps the one it uses.
    const ScopedValue<SharedPosCache*> use(strand.shared_cache, shared ? shared : strand.shared_cache);
    fill_move0_slot(strand, start, q, cache, states, n_states, x);
    cache.state[q].store(2, std::memory_order_release);
  });
}

// ---------------------------------------------------------------------------
// Second-ply cache

void RolloutStrategy::populate_move1_cache_entry(const Move0Cache& m0, int first_roll, Move1Cache::Entry& entry,
                                                 const CubeInfo* states, int n_states) const {
  populate_move1_cache_entry(ThreadState::local(), m0, first_roll, entry, states, n_states);
}

void RolloutStrategy::populate_move1_cache_entry(ThreadState& ts, const Move0Cache& m0, int first_roll,
                                                 Move1Cache::Entry& entry, const CubeInfo* states,
                                                 int n_states) const {
  const Board pos = flip(m0.boards[first_roll]);
  entry.race = is_race(pos);

  CubeInfo turned[4];
  const int nt = states ? std::min(std::max(n_states, 0), 4) : 0;
  for (int i = 0; i < nt; ++i) turned[i] = seen_from_other_side(states[i]);
  const CubeInfo* cube_states = nt > 0 ? turned : nullptr;

  const Strategy& e = leaf_eval();
  Probs probs;
  if (bearoff_db && bearoff_db->is_bearoff(pos)) {
    probs = bearoff_db->lookup_probs(pos, false);
  } else {
    const Board f = flip(pos);
    probs = invert_probs(e.evaluate_probs(f, f));
  }
  entry.probs = without_impossible_gammons(pos, probs);
  entry.cube_x = position_cube_x(pos);

  FrameLease<MoveScreenFrame> buf(ts.screen_frames);
  std::vector<Board>& c = buf->candidates;
  PossibleMeans means;
  for (int q = 0; q < 21; ++q) {
    const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(q)];
    possible_boards_unsorted(pos, roll.die1, roll.die2, c);
    int index = -1;
    const PossibleProbs best = best_move_probs_for_candidates(ts, pos, c, e, &index, cube_states, nt, entry.cube_x);
    entry.best_probs[q] = best;
    entry.best_index[q] = index;
    const bool valid = index >= 0 && static_cast<std::size_t>(index) < c.size();

    Board chosen;
    if (c.empty()) {
      chosen = pos;
    } else if (c.size() == 1) {
      chosen = c[0];
    } else if (nt > 0) {
      int out[4] = {0, 0, 0, 0};
      cubeful_multi_choice(ts, e, c, pos, cube_states, nt, entry.cube_x, out);
      chosen = c[static_cast<std::size_t>(clamp_index(out[0], c.size()))];
    } else if (valid) {
      chosen = c[static_cast<std::size_t>(index)];
    } else {
      chosen = c[static_cast<std::size_t>(clamp_index(e.best_move_index(c, pos), c.size()))];
    }
    entry.chosen_boards[q] = chosen;
    if (const int code = check_game_over(chosen))
      entry.chosen_probs[q] = terminal_probs(code);
    else if (valid && same_board(chosen, c[static_cast<std::size_t>(index)]))
      entry.chosen_probs[q] = best;
    else
      entry.chosen_probs[q] = evaluated_probs(e, chosen, pos);

    means.add(static_cast<float>(roll.weight), best);
  }
  means.scale(INV_36);
  entry.roll_means = means;
  entry.roll_mean_equity = outcome_equity(means);
}

void RolloutStrategy::prefill_move1_cache(const Move0Cache& m0, Move1Cache& m1, int threads, SharedPosCache* shared,
                                          const CubeInfo* states, int n_states) const {
  const CacheFillPrep prep;
  for_each_index(ThreadState::local(), 21, threads < 2 ? 1 : std::min(threads, 21), [&](ThreadState& strand, int q) {
    prep(strand);
    // Without a table given, the thread keeps the one it uses.
    const ScopedValue<SharedPosCache*> use(strand.shared_cache, shared ? shared : strand.shared_cache);
    populate_move1_cache_entry(strand, m0, q, m1.entries[q], states, n_states);
    m1.state[q].store(2, std::memory_order_release);
  });
}

// The first move of roll r from the first-move cache, computed and published
// by whoever finds the slot empty first. A slot holds the same move whoever
// fills it: the cache's rule with the cache's cube states.
Board RolloutStrategy::move0_board(ThreadState& ts, Move0Cache& m0, int roll, const Board& start,
                                   const CacheCubes& cubes) const {
  std::atomic<int>& state = m0.state[roll];
  if (!wait_or_claim(state)) {
    const float x = cubes.n > 0 ? position_cube_x(start) : 0.0f;
    fill_claimed(state, [&] { fill_move0_slot(ts, start, roll, m0, cubes.states, cubes.n, x); });
  }
  return m0.boards[roll];
}

// The second-ply entry of a trial's first roll. It stands for the trial only
// when the trial's first move is the one the entry is built from, so the
// first-move slot is awaited (or filled) before it is compared or read.
const RolloutStrategy::Move1Cache::Entry* RolloutStrategy::move1_entry(ThreadState& ts, Move0Cache& m0,
                                                                       Move1Cache& m1, int first_roll,
                                                                       const Board& first_move, const Board& start,
                                                                       const CacheCubes& cubes) const {
  if (!same_board(move0_board(ts, m0, first_roll, start, cubes), first_move)) return nullptr;
  std::atomic<int>& state = m1.state[first_roll];
  if (!wait_or_claim(state))
    fill_claimed(state, [&] {
      populate_move1_cache_entry(ts, m0, first_roll, m1.entries[first_roll], cubes.states, cubes.n);
    });
  return &m1.entries[first_roll];
}

}  // namespace tamrel
