// The multi-state cubeful recursion and its node table. The moves inside
// the tree are chosen once per roll for all cube states together: by the
// cubeful value in the node's first state when it is present, otherwise
// cubelessly (through a strategy's own batch pass when one is given).
#include "engine/search/cubeful_multi.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"
#include "engine/cube/match_equity.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_recursion.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/ranking.h"
#include "engine/search/thread_state.h"

namespace tamrel {

std::atomic<std::uint64_t> node_cache_generation{1};

std::uint64_t next_node_cache_generation() { return node_cache_generation.fetch_add(1) + 1; }

// ---------------------------------------------------------------------------
// Node table

CubefulNodeCache::CubefulNodeCache() : entries_(SLOTS) {}

CubefulNodeCache& CubefulNodeCache::local() { return ThreadState::local().node_cache(); }

std::size_t CubefulNodeCache::home_slot(const Board& board, int plies, int n) {
  std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 0x517CC1B727220A95ULL ^
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(plies)) * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 26; ++i) {
    const std::uint64_t u = static_cast<std::uint32_t>(board[i]);
    const std::uint64_t x = h ^ (u * (0x9E3779B97F4A7C15ULL + 7ULL * static_cast<std::uint64_t>(i)));
    h = (x << 7) | (x >> 57);
  }
  return static_cast<std::size_t>(h & (SLOTS - 1));
}

bool CubefulNodeCache::matches(const Entry& e, const Board& board, int plies, int n,
                               std::uint64_t generation) const {
  return e.valid && e.generation == generation && e.n_plies == plies && e.n_states == n && e.board == board;
}

bool CubefulNodeCache::probe(const Board& board, int plies, int n, std::uint64_t generation, float* out,
                             PossibleProbs* probs_out) const {
  if (n < 1 || n > stride_) return false;  // nothing that large was stored
  const std::size_t home = home_slot(board, plies, n);
  for (int k = 0; k < PROBES; ++k) {
    const std::size_t slot = (home + static_cast<std::size_t>(k)) & (SLOTS - 1);
    const Entry& e = entries_[slot];
    if (!matches(e, board, plies, n, generation)) continue;
    if (probs_out && !e.has_probs) return false;
    std::memcpy(out, &equities_[slot * static_cast<std::size_t>(stride_)], sizeof(float) * static_cast<std::size_t>(n));
    if (probs_out) *probs_out = e.probs;
    return true;
  }
  return false;
}

void CubefulNodeCache::grow(int n) {
  int stride = 1;
  while (stride < n) stride *= 2;
  std::vector<float> wider(SLOTS * static_cast<std::size_t>(stride), 0.0f);
  for (std::size_t slot = 0; slot < SLOTS; ++slot)
    if (entries_[slot].valid)
      std::memcpy(&wider[slot * static_cast<std::size_t>(stride)], &equities_[slot * static_cast<std::size_t>(stride_)],
                  sizeof(float) * static_cast<std::size_t>(entries_[slot].n_states));
  equities_.swap(wider);
  stride_ = stride;
}

void CubefulNodeCache::store(const Board& board, int plies, int n, std::uint64_t generation, const float* values,
                             const PossibleProbs* probs) {
  if (n < 1 || n > MAX_STATES) return;
  if (n > stride_) grow(n);
  const std::size_t home = home_slot(board, plies, n);
  std::size_t slot = home;
  bool same_key = false;
  for (int k = 0; k < PROBES; ++k) {
    const std::size_t s = (home + static_cast<std::size_t>(k)) & (SLOTS - 1);
    const Entry& e = entries_[s];
    if (!e.valid || e.generation != generation) {
      slot = s;
      break;
    }
    if (matches(e, board, plies, n, generation)) {
      slot = s;
      same_key = true;
      break;
    }
  }
  Entry& e = entries_[slot];
  const bool kept_probs = same_key && e.has_probs;
  e.board = board;
  e.n_plies = plies;
  e.n_states = n;
  e.valid = true;
  e.generation = generation;
  std::memcpy(&equities_[slot * static_cast<std::size_t>(stride_)], values,
              sizeof(float) * static_cast<std::size_t>(n));
  if (probs) {
    e.probs = *probs;
    e.has_probs = true;
  } else {
    e.has_probs = kept_probs;
  }
}

// ---------------------------------------------------------------------------
// Move choice

namespace {

using cubeful_detail::apply_cube_actions;
using cubeful_detail::cubeful_leaf_values;
using cubeful_detail::expand_cube_states;
using cubeful_detail::outcome_value;
using cubeful_detail::turned_roll_average;

// The probabilities of every move of a list from the mover's side into
// f.probs: finished games by their result, the others as the strategy's
// evaluate_probs(move, is_race(move)) gives them, in batches when the
// strategy is a network strategy (behind bearoff wrappers or not).
void list_probs(ThreadState& ts, const LeafScorer& scorer, const std::vector<Board>& list, RollMovesFrame& f) {
  const std::size_t n = list.size();
  f.probs.resize(n);
  f.boards.clear();
  f.slots.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const int code = check_game_over(list[i]);
    if (code != 0) {
      f.probs[i] = terminal_probs(code);
      continue;
    }
    f.boards.push_back(&list[i]);
    f.slots.push_back(static_cast<int>(i));
  }
  f.scored.resize(f.boards.size());
  scorer.own_class(ts, f.boards.data(), static_cast<int>(f.boards.size()), f.scored.data());
  for (std::size_t j = 0; j < f.slots.size(); ++j) f.probs[static_cast<std::size_t>(f.slots[j])] = f.scored[j];
}

// The cubeless choice: the batch chooser's own batch pass, or the best of a
// finished move's result code and the others' cubeless equities (their
// probabilities left in f.probs, in list order, when `batched`).
int cubeless_pick(ThreadState& ts, RollMovesFrame& f, const std::vector<Board>& list, const Board& board,
                  const Strategy& strategy, const LeafScorer& scorer, const Strategy* batch_chooser,
                  bool& batched) {
  batched = false;
  if (batch_chooser) {
    const int i = batch_chooser->batch_evaluate_candidates_best_prob(list, board, nullptr, nullptr);
    return i >= 0 && static_cast<std::size_t>(i) < list.size() ? i : 0;
  }
  batched = scorer.batched();
  if (batched) list_probs(ts, scorer, list, f);
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Board& m = list[i];
    const int code = check_game_over(m);
    // A cubeless choice is the strategy's own play: its raw values.
    const double e =
        code != 0 ? static_cast<double>(code)
                  : probs_equity(keep_raw_values(batched ? f.probs[i] : strategy.evaluate_probs(m, is_race(m))));
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

// The cubeful choice in state `cube` (present), from the mover's side, on
// the moves' probabilities without the outcomes each move rules out; the
// state's efficiency override is not consulted. The moves' probabilities
// (as evaluated) are left in f.probs when `batched`.
int cubeful_pick(ThreadState& ts, RollMovesFrame& f, const std::vector<Board>& list, const Strategy& strategy,
                 const LeafScorer& scorer, const CubeInfo& cube, bool& batched) {
  batched = scorer.batched();
  if (batched) list_probs(ts, scorer, list, f);
  float best = -std::numeric_limits<float>::infinity();
  int index = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Board& m = list[i];
    const int code = check_game_over(m);
    const bool race = is_race(m);
    const PossibleProbs p = without_impossible_gammons(
        m, batched ? f.probs[i] : code != 0 ? terminal_probs(code) : strategy.evaluate_probs(m, race));
    const float v = cl2cf(p, cube, cube_efficiency(p, m, race));
    if (v > best) {
      best = v;
      index = static_cast<int>(i);
    }
  }
  return index;
}

// The chosen index in `moves` (at least two of them); cubeful when `cube`
// is given. The pre-screen's lists are f's. When the choice scored the
// moves with the strategy's own evaluate_probs in batches, *chosen_probs
// gets the chosen move's probabilities (left alone otherwise) and the
// result is true.
bool choose_move(ThreadState& ts, RollMovesFrame& f, const std::vector<Board>& moves, const Board& board,
                 const Strategy& strategy, const LeafScorer& scorer, const Strategy* batch_chooser,
                 const Strategy* filter_strategy, const CubeInfo* cube, int& index, Probs& chosen_probs) {
  const std::vector<Board>* list = &moves;
  const std::size_t count = moves.size();
  bool screened = false;
  if (filter_strategy && count > static_cast<std::size_t>(CUBEFUL_PRESCREEN.above)) {
    const std::size_t keep = static_cast<std::size_t>(CUBEFUL_PRESCREEN.keep);
    rank_for_prescreen(moves, *filter_strategy, is_race(board), keep, f.ranked);
    f.kept.clear();
    f.kept_index.clear();
    for (std::size_t i = 0; i < keep; ++i) {
      f.kept_index.push_back(f.ranked[i].second);
      f.kept.push_back(moves[static_cast<std::size_t>(f.ranked[i].second)]);
    }
    list = &f.kept;
    screened = true;
  }
  bool batched = false;
  const int pick = cube ? cubeful_pick(ts, f, *list, strategy, scorer, *cube, batched)
                        : cubeless_pick(ts, f, *list, board, strategy, scorer, batch_chooser, batched);
  index = screened ? f.kept_index[static_cast<std::size_t>(pick)] : pick;
  if (batched) chosen_probs = f.probs[static_cast<std::size_t>(pick)];
  return batched;
}

// Generates the roll's moves into `moves`; the chosen index, -1 when there
// is no move. `known` tells whether *chosen_probs got the chosen move's
// probabilities (see choose_move).
int choose_for_roll(ThreadState& ts, RollMovesFrame& f, std::vector<Board>& moves, const Board& board, int die1,
                    int die2, const Strategy& strategy, const LeafScorer& scorer,
                    const Strategy* batch_chooser, const Strategy* filter_strategy, const CubeInfo* cube,
                    bool count, bool& known, Probs& chosen_probs) {
  known = false;
  moves.reserve(32);
  possible_boards(board, die1, die2, moves);
  if (count) {
    detail::cubeful_move_gen_count.fetch_add(1, std::memory_order_relaxed);
    detail::cubeful_total_candidates.fetch_add(static_cast<std::int64_t>(moves.size()), std::memory_order_relaxed);
  }
  if (moves.empty()) return -1;
  if (moves.size() == 1) return 0;
  int index = 0;
  known = choose_move(ts, f, moves, board, strategy, scorer, batch_chooser, filter_strategy, cube, index, chosen_probs);
  return index;
}

// A leaf: the n values from q, the probabilities of the position for the
// side that moved into it, stored in the node table at depth `plies`.
void leaf_node(ThreadState& ts, CubefulNodeCache* cache, const Board& board, const CubeInfo* cubes, int n,
               int plies, const Probs& q, float* out, PossibleProbs* probs_out, std::uint64_t generation) {
  PossibleProbs p;
  cubeful_leaf_values(ts, board, cubes, n, false, q, out, &p);
  if (probs_out) *probs_out = p;
  if (cache) cache->store(board, plies, n, generation, out, probs_out);
}

// What a node does before it looks at its depth: the node table, then a
// finished game's values. True when that answered; otherwise the node
// counts as a leaf (and maybe as an internal node too).
bool settled_node(ThreadState& ts, CubefulNodeCache*& cache, const Board& board, const CubeInfo* cubes, int n,
                  int plies, float* out, PossibleProbs* probs_out, std::uint64_t generation) {
  cache = n >= 1 && n <= CubefulNodeCache::MAX_STATES ? &ts.node_cache() : nullptr;
  if (cache && cache->probe(board, plies, n, generation, out, probs_out)) {
    detail::cubeful_cache_hit_count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const int result = check_game_over(board);
  if (result != 0) {
    // No cube action once the game is over.
    const PossibleProbs p = terminal_probs(result);
    for (int j = 0; j < n; ++j) out[j] = outcome_value(p, cubes[j]);
    if (probs_out) *probs_out = p;
    if (cache) cache->store(board, plies, n, generation, out, probs_out);
    return true;
  }
  detail::cubeful_leaf_count.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// ---------------------------------------------------------------------------
// The recursion

// What the roll steps of one node share (read by pool strands; each strand
// brings its own thread's state).
struct MultiNode {
  const Board* board;
  int plies;
  const CubeInfo* cubes;     // n, the node's own states
  const CubeInfo* expanded;  // 2n, as the opponent sees them
  int n;
  const Strategy* strategy;
  const LeafScorer* scorer;  // the strategy's leaves in batches
  const Strategy* batch_chooser;
  const Strategy* filter_strategy;
  int n_threads;
  bool child_parallel;
  std::uint64_t generation;
};

// Roll k's contribution: row = its weight times the opponent's 2n values,
// probs_row = the weight times the opponent's probabilities.
void multi_roll_step(ThreadState& ts, const MultiNode& node, int k, float* row, Probs* probs_row) {
  const DiceRoll& roll = ALL_DICE_ROLLS[static_cast<std::size_t>(k)];
  const float w = static_cast<float>(roll.weight);
  const int m = 2 * node.n;
  PossibleProbs q{};

  Board child;
  bool finished = false;
  // The chosen move's probabilities when the choice asked the strategy's
  // own evaluation of it: the same question the child leaf asks.
  bool known = false;
  Probs chosen_probs{};
  {
    FrameLease<RollMovesFrame> f(ts.move_frames);
    const CubeInfo* cube = node.n >= 1 && node.cubes[0].cube_value >= 1 ? &node.cubes[0] : nullptr;
    const int i = choose_for_roll(ts, *f, f->moves, *node.board, roll.die1, roll.die2, *node.strategy, *node.scorer,
                                  node.batch_chooser, node.filter_strategy, cube, true, known, chosen_probs);
    if (i < 0) {
      child = flip(*node.board);  // no legal move: the opponent rolls in the same position
    } else {
      const Board& chosen = f->moves[static_cast<std::size_t>(i)];
      const int code = check_game_over(chosen);
      if (code != 0) {
        finished = true;
        q = invert_probs(terminal_probs(code));
        for (int j = 0; j < m; ++j) row[j] = outcome_value(q, node.expanded[j]);
      } else {
        child = flip(chosen);
      }
    }
  }
  if (!finished && known && node.plies - 1 < 2)
    cubeful_leaf_multi(ts, child, node.expanded, m, chosen_probs, row, &q, node.generation);
  else if (!finished)
    cubeful_recursive_multi(ts, child, node.expanded, m, *node.strategy, node.batch_chooser, node.plies - 1,
                            node.n_threads, node.child_parallel, row, node.filter_strategy, &q, node.generation);
  for (int j = 0; j < m; ++j) row[j] = w * row[j];
  for (std::size_t j = 0; j < 5; ++j) (*probs_row)[j] = w * q[j];
}

}  // namespace

void cubeful_recursive_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                             const Strategy* batch_chooser, int plies, int n_threads, bool parallel,
                             float* out, const Strategy* filter_strategy, PossibleProbs* probs_out,
                             std::uint64_t generation) {
  cubeful_recursive_multi(ThreadState::local(), board, cubes, n, strategy, batch_chooser, plies, n_threads, parallel,
                          out, filter_strategy, probs_out, generation);
}

void cubeful_recursive_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n,
                             const Strategy& strategy, const Strategy* batch_chooser, int plies,
                             int n_threads, bool parallel, float* out, const Strategy* filter_strategy,
                             PossibleProbs* probs_out, std::uint64_t generation) {
  CubefulNodeCache* cache = nullptr;
  if (settled_node(ts, cache, board, cubes, n, plies, out, probs_out, generation)) return;
  if (plies < 2) {
    const Probs q = strategy.evaluate_probs(flip(board), is_race(board));
    leaf_node(ts, cache, board, cubes, n, plies, q, out, probs_out, generation);
    return;
  }
  detail::cubeful_internal_count.fetch_add(1, std::memory_order_relaxed);
  // An internal node about to expand its rolls is where the search stops
  // for an exit or a signal (work_stop.h); a node from the table costs
  // nothing.
  stop_point();

  // Each level doubles the state count; this many states cannot be reached
  // by a search anyone could wait for.
  if (n > INT_MAX / 4) throw std::length_error("cubeful search: too many cube states at this depth");
  const int m = 2 * n;
  const std::size_t sm = static_cast<std::size_t>(m);
  FrameLease<CubeNodeFrame> f(ts.node_frames);
  f->states.resize(sm);
  f->rows.resize(21 * sm);
  f->values.resize(sm);
  expand_cube_states(cubes, n, false, f->states.data(), true);

  MultiNode node;
  node.board = &board;
  node.plies = plies;
  node.cubes = cubes;
  node.expanded = f->states.data();
  node.n = n;
  node.strategy = &strategy;
  const LeafScorer scorer(strategy);
  node.scorer = &scorer;
  node.batch_chooser = batch_chooser;
  node.filter_strategy = filter_strategy;
  node.n_threads = n_threads;
  node.child_parallel = parallel && plies > 3;
  node.generation = generation;
  float* rows = f->rows.data();
  Probs* prob_rows = f->prob_rows.data();
  for_each_index(ts, 21, parallel && n_threads > 1 ? n_threads : 1, [&](ThreadState& strand, int k) {
    multi_roll_step(strand, node, k, rows + static_cast<std::size_t>(k) * sm, prob_rows + k);
  });

  // Sums in roll order, turned to this side.
  const bool money = n < 1 || cubes[0].cube_value < 1 || cubes[0].is_money();
  float* v = f->values.data();
  for (std::size_t j = 0; j < sm; ++j) {
    float s = 0.0f;
    for (std::size_t k = 0; k < 21; ++k) s += rows[k * sm + j];
    v[j] = turned_roll_average(s, money);
  }
  Probs s{0.f, 0.f, 0.f, 0.f, 0.f};
  for (const Probs& r : f->prob_rows)
    for (std::size_t j = 0; j < 5; ++j) s[j] += r[j];
  // Divided by 36, not multiplied by its reciprocal: the details report
  // these bits.
  for (std::size_t j = 0; j < 5; ++j) s[j] = s[j] / 36.0f;
  // The rule finds nothing more to remove from the rolls' average (each
  // roll's probabilities passed it, and what a board rules out stays ruled
  // out), but the average is valued, so it passes through it.
  const PossibleProbs p = without_impossible_gammons(board, invert_probs(s));
  if (probs_out) *probs_out = p;

  // The same states from this side (what turning each entry back gives).
  expand_cube_states(cubes, n, false, f->states.data(), false);
  apply_cube_actions(out, n, v, f->states.data(), p);
  if (cache) cache->store(board, plies, n, generation, out, probs_out);
}

void cubeful_leaf_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, const Probs& q, float* out,
                        PossibleProbs* probs_out, std::uint64_t generation) {
  CubefulNodeCache* cache = nullptr;
  if (settled_node(ts, cache, board, cubes, n, 1, out, probs_out, generation)) return;
  leaf_node(ts, cache, board, cubes, n, 1, q, out, probs_out, generation);
}

int best_move_for_roll(const Board& board, int die1, int die2, const Strategy& strategy,
                       const Strategy* batch_chooser, std::vector<Board>& moves,
                       const Strategy* filter_strategy) {
  ThreadState& ts = ThreadState::local();
  FrameLease<RollMovesFrame> f(ts.move_frames);
  const LeafScorer scorer(strategy);
  bool known = false;
  Probs chosen{};
  return choose_for_roll(ts, *f, moves, board, die1, die2, strategy, scorer, batch_chooser, filter_strategy, nullptr,
                         false, known, chosen);
}

int best_move_for_roll(ThreadState& ts, RollMovesFrame& f, const Board& board, int die1, int die2,
                       const Strategy& strategy, const LeafScorer& scorer, const Strategy* batch_chooser,
                       const Strategy* filter_strategy, bool& known, Probs& chosen_probs) {
  return choose_for_roll(ts, f, f.moves, board, die1, die2, strategy, scorer, batch_chooser, filter_strategy, nullptr,
                         false, known, chosen_probs);
}

}  // namespace tamrel
