// Cubeful N-ply evaluation: the value of a position before the roll for
// several cube states at once, both sides taking their cube actions at every
// turn down to the requested depth, with Janowski's conversion at the 1-ply
// leaves. Equities are normalised to a cube of 1 (match play: the match
// winning chance converted back to an equity on the state's cube).
//
// Threads: safe for concurrent calls (each runs on its thread's state:
// caches and frames, thread_state.h); a call may spread the 21 rolls of its
// root over the worker pool. Every internal node that is not found in the
// cache asks stop_point (work_stop.h) before it expands its rolls: an exit
// or a signal ends a call within one node's own work on each thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/cube/cube_action.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"

namespace tamrel {

class ThreadState;

// Most cube states one multi-state call values (the rest are not written).
inline constexpr int CUBEFUL_MULTI_MAX_STATES = 64;
// Most cube decisions one multi-state decision call takes.
inline constexpr int CUBEFUL_DECISION_MAX_STATES = 32;

// The move filter arguments are accepted for the callers' sake and never
// read: move choice inside the recursion follows its own rules.
void cubeful_equity_nply_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                               int n_plies, float* out, const MoveFilter& filter, int n_threads,
                               const Strategy* filter_strategy, bool no_double, PossibleProbs* out_probs,
                               bool deep_prescreen);
// The same on a given thread state (the calling thread's own): for the
// engine's searches and trials, which hold their state already.
void cubeful_equity_nply_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n,
                               const Strategy& strategy, int n_plies, float* out, const MoveFilter& filter,
                               int n_threads, const Strategy* filter_strategy, bool no_double, PossibleProbs* out_probs,
                               bool deep_prescreen);

// `use` chooses the rule of the decisions (cube_action.h): reported, or
// acted on in a game played on (rollout trials). The searched values are the
// same for both.
void cube_decision_nply_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                              int n_plies, CubeDecision* out, const MoveFilter& filter, int n_threads,
                              const Strategy* filter_strategy, bool deep_prescreen, DecisionUse use);

float cubeful_equity_nply(const Board& board, CubeOwner owner, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
float cubeful_equity_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
Probs cubeful_probs_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                         const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
std::pair<Probs, float> cubeful_probs_and_equity_nply(const Board& board, const CubeInfo& cube,
                                                      const Strategy& strategy, int n_plies,
                                                      const MoveFilter& filter, int n_threads,
                                                      const Strategy* filter_strategy);
CubeDecision cube_decision_nply(const Board& board, const CubeInfo& cube, const Strategy& strategy, int n_plies,
                                const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);

// Process-wide profiling counters of the cube decision with per-roll
// details.
struct CubefulCounters {
  std::int64_t leaf_count = 0;
  std::int64_t internal_count = 0;
  std::int64_t cache_hit_count = 0;
  std::int64_t move_gen_count = 0;
  std::int64_t total_candidates = 0;
};

void reset_cubeful_counters();
void print_cubeful_counters();
CubefulCounters get_cubeful_counters();

namespace detail {
// The counters themselves, zero at load; only the cube decision with
// per-roll details adds to them (atomic adds).
extern std::atomic<std::int64_t> cubeful_leaf_count;
extern std::atomic<std::int64_t> cubeful_internal_count;
extern std::atomic<std::int64_t> cubeful_cache_hit_count;
extern std::atomic<std::int64_t> cubeful_move_gen_count;
extern std::atomic<std::int64_t> cubeful_total_candidates;
}  // namespace detail

}  // namespace tamrel
