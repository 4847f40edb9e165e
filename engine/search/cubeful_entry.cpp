// Entry points of the cubeful N-ply evaluation: the 1-ply case without the
// recursion, the recursion's context, and the conversion of its values
// (match winning chances in match play) to equities on each state's cube.
// Also the process-wide profiling counters.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_recursion.h"
#include "engine/search/thread_state.h"

namespace tamrel {

namespace detail {
// Zero at load; this file only resets and reads them.
std::atomic<std::int64_t> cubeful_leaf_count{0};
std::atomic<std::int64_t> cubeful_internal_count{0};
std::atomic<std::int64_t> cubeful_cache_hit_count{0};
std::atomic<std::int64_t> cubeful_move_gen_count{0};
std::atomic<std::int64_t> cubeful_total_candidates{0};
}  // namespace detail

namespace {

using cubeful_detail::is_match_state;

// The side on roll's probabilities at 1 ply: the opponent evaluated as the
// side that has just moved, turned back and trimmed.
PossibleProbs one_ply_probs(const Board& board, const Strategy& strategy) {
  // The flipped board is evaluated as the opponent having just moved; invert_probs turns the
  // result back to the side on roll.
  return without_impossible_gammons(board, invert_probs(strategy.evaluate_probs(flip(board), is_race(board))));
}

}  // namespace

void cubeful_equity_nply_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                               int n_plies, float* out, const MoveFilter& filter, int n_threads,
                               const Strategy* filter_strategy, bool no_double, PossibleProbs* out_probs,
                               bool deep_prescreen) {
  // Runs on the calling thread's own state: its cache and frames.
  cubeful_equity_nply_multi(ThreadState::local(), board, cubes, n, strategy, n_plies, out, filter, n_threads,
                            filter_strategy, no_double, out_probs, deep_prescreen);
}

void cubeful_equity_nply_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n,
                               const Strategy& strategy, int n_plies, float* out, const MoveFilter& /*filter*/,
                               int n_threads, const Strategy* filter_strategy, bool no_double, PossibleProbs* out_probs,
                               bool deep_prescreen) {
  // The depth is checked before anything else, even when there are no states.
  check_search_depth(n_plies);
  // With no states, nothing is written, out_probs included.
  if (n < 1) return;
  // States past 64 are ignored and their out slots are left as they were.
  n = std::min(n, CUBEFUL_MULTI_MAX_STATES);

  if (n_plies <= 1) {
    // A finished game is tested from the side that has just moved; terminal_probs(-code) turns the
    // mover's code into the side on roll's probabilities.
    const int code = check_game_over(flip(board));
    PossibleProbs p;
    if (code != 0) {
      p = terminal_probs(-code);
      for (int i = 0; i < n; ++i) {
        const CubeInfo& s = cubes[i];
        // A finished game takes no cube action, so no Janowski conversion applies. Match states
        // get the cubeless match winning chance on their cube, converted back to an equity; money
        // states count gammons only when Jacoby is not active.
        if (is_match_state(s))
          out[i] = mwc_to_equity(s, cubeless_mwc(p, s.away1, s.away2, s.cube_value, s.is_crawford));
        else
          out[i] = jacoby_active(s) ? single_game_equity_f(p) : cubeless_equity_f(p);
      }
    } else {
      p = one_ply_probs(board, strategy);
      // Plain Janowski values: no explicit cube action at 1 ply. A cube at
      // its cap is dead, money or match: its value is the cubeless one,
      // as at every depth.
      for (int i = 0; i < n; ++i) {
        const CubeInfo& s = cubes[i];
        // The cube efficiency x depends on the state, the probabilities and whether the board is a
        // race, so it is computed once per state.
        const float x = cube_x_for(s, p, board, is_race(board));
        if (is_match_state(s))
          out[i] = mwc_to_equity(s, cl2cf_match(p, s, x));
        else
          out[i] = s.is_dead() ? cubeless_equity_f(p) : cl2cf_money(p, s.owner, x, jacoby_active(s));
      }
    }
    // The same probabilities are reported for every state.
    if (out_probs) *out_probs = p;
    return;
  }

  const cubeful_detail::EvalCtx ctx =
      cubeful_detail::make_ctx(strategy, filter_strategy, n_plies, n_threads, deep_prescreen);
  // The roots' rolls run on the worker pool only when the depth exceeds 2 and more than one thread
  // is allowed: 3 plies on 4 threads spreads them, while 2 plies on any count stays on this
  // thread.
  cubeful_detail::cubeful_eval_recursive(ts, board, cubes, n, ctx, n_plies, no_double, out, out_probs,
                                         n_plies != 2 && n_threads > 1);
  // Match values come back as match winning chances.
  for (int i = 0; i < n; ++i)
    if (is_match_state(cubes[i])) out[i] = mwc_to_equity(cubes[i], out[i]);
}

void cube_decision_nply_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                              int n_plies, CubeDecision* out, const MoveFilter& /*filter*/, int n_threads,
                              const Strategy* filter_strategy, bool deep_prescreen, DecisionUse use) {
  check_search_depth(n_plies);
  if (n < 1) return;
  // Capped at 32 because each decision becomes two root states, filling at most the 64 slots
  // below.
  const int m = std::min(n, CUBEFUL_DECISION_MAX_STATES);

  if (n_plies <= 1) {
    // No finished-game test here: the strategy evaluates the position.
    const PossibleProbs p = one_ply_probs(board, strategy);
    const bool race = is_race(board);
    for (int i = 0; i < m; ++i)
      out[i] = cube_decision_1ply(p, cubes[i], cube_x_for(cubes[i], p, board, race), use);
    return;
  }

  // Two root states per decision, no double and double/take; the root takes
  // no cube action of its own.
  std::array<CubeInfo, 2 * CUBEFUL_DECISION_MAX_STATES> states;
  // State 2i is decision i's cube as given and state 2i+1 is its doubled-and-taken cube; decision
  // 3 uses states 6 and 7.
  for (int i = 0; i < m; ++i) {
    states[2 * static_cast<std::size_t>(i)] = cubes[i];
    states[2 * static_cast<std::size_t>(i) + 1] = doubled_and_taken(cubes[i]);
  }
  std::array<float, 2 * CUBEFUL_DECISION_MAX_STATES> values{};
  PossibleProbs p{};  // for a beaver to the cap
  const cubeful_detail::EvalCtx ctx =
      cubeful_detail::make_ctx(strategy, filter_strategy, n_plies, n_threads, deep_prescreen);
  // no_double is true, so neither branch takes a cube action at the root; both are valued as the
  // cube stands. With nine or more decisions, the 18 or more states exceed the cache's limit of
  // 16, so the root itself is not cached.
  cubeful_detail::cubeful_eval_recursive(ThreadState::local(), board, states.data(), 2 * m, ctx, n_plies, true,
                                         values.data(), &p, n_plies != 2 && n_threads > 1);

  // One cubeless equity from the root probabilities serves every decision.
  const float cubeless = cubeless_equity_f(p);
  for (int i = 0; i < m; ++i)
    out[i] = cube_decision_from_values(cubes[i], values[2 * static_cast<std::size_t>(i)],
                                       taken_double_value(cubes[i], values[2 * static_cast<std::size_t>(i) + 1]),
                                       cubeless, decision_rule(use));
}

// ---------------------------------------------------------------------------
// Single-state wrappers

float cubeful_equity_nply(const Board& board, CubeOwner owner, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
  // A cube of value 1 with the given owner.
  const CubeInfo cube(1, owner);
  return cubeful_equity_nply(board, cube, strategy, n_plies, filter, n_threads, filter_strategy);
}

float cubeful_equity_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
  float e = 0.0f;
  // Cube actions are allowed at the root, probabilities are not requested and the deep pre-screen
  // is off.
  cubeful_equity_nply_multi(board, &cube, 1, strategy, n_plies, &e, filter, n_threads, filter_strategy, false,
                            nullptr, false);
  return e;
}

Probs cubeful_probs_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                         const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
  float e = 0.0f;
  PossibleProbs p{};
  // The equity goes into e and is dropped; only the probabilities are returned.
  cubeful_equity_nply_multi(board, &cube, 1, strategy, n_plies, &e, filter, n_threads, filter_strategy, false, &p,
                            false);
  return p;
}

std::pair<Probs, float> cubeful_probs_and_equity_nply(const Board& board, const CubeInfo& cube,
                                                      const Strategy& strategy, int n_plies,
                                                      const MoveFilter& filter, int n_threads,
                                                      const Strategy* filter_strategy) {
  float e = 0.0f;
  PossibleProbs p{};
  cubeful_equity_nply_multi(board, &cube, 1, strategy, n_plies, &e, filter, n_threads, filter_strategy, false, &p,
                            false);
  return {p, e};
}

CubeDecision cube_decision_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                                const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
  CubeDecision d;
  // The decision is computed under the reported rule, with the deep pre-screen off.
  cube_decision_nply_multi(board, &cube, 1, strategy, n_plies, &d, filter, n_threads, filter_strategy, false,
                           DecisionUse::REPORTED);
  return d;
}

// ---------------------------------------------------------------------------
// Counters

void reset_cubeful_counters() {
  // Each counter is zeroed separately; there is no single instant when all five are zero together.
  detail::cubeful_leaf_count.exchange(0);
  detail::cubeful_internal_count.exchange(0);
  detail::cubeful_cache_hit_count.exchange(0);
  detail::cubeful_move_gen_count.exchange(0);
  detail::cubeful_total_candidates.exchange(0);
}

CubefulCounters get_cubeful_counters() {
  CubefulCounters c;
  // Five separate loads: while a search runs, the counters can be read at slightly different
  // moments.
  c.leaf_count = detail::cubeful_leaf_count.load();
  c.internal_count = detail::cubeful_internal_count.load();
  c.cache_hit_count = detail::cubeful_cache_hit_count.load();
  c.move_gen_count = detail::cubeful_move_gen_count.load();
  c.total_candidates = detail::cubeful_total_candidates.load();
  return c;
}

void print_cubeful_counters() {
  std::printf("  Leaf evaluations: %lld\n", static_cast<long long>(detail::cubeful_leaf_count.load()));
  std::printf("  Internal nodes:   %lld\n", static_cast<long long>(detail::cubeful_internal_count.load()));
  std::printf("  Cache hits:       %lld\n", static_cast<long long>(detail::cubeful_cache_hit_count.load()));
  const long long gen = static_cast<long long>(detail::cubeful_move_gen_count.load());
  std::printf("  Move gen calls:   %lld\n", gen);
  const long long total = static_cast<long long>(detail::cubeful_total_candidates.load());
  // The average is candidates per move generation call, and 0.0 when there were none, to avoid
  // dividing by zero; 1200 candidates over 100 calls prints 12.0.
  std::printf("  Total candidates: %lld (avg %.1f)\n", total,
              gen > 0 ? static_cast<double>(total) / static_cast<double>(gen) : 0.0);
}

}  // namespace tamrel
