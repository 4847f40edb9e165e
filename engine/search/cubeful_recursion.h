// Internals of the cubeful N-ply recursion, shared by its entry points (and
// by later recursions that apply the same cube-state operations). Not part
// of the engine's public interface: include cubeful.h for that.
//
// A node's board is seen from the side on roll before its roll. Its value
// for one cube state is, in money play, the side on roll's cubeful equity
// per unit of that state's cube; in match play its match winning chance.
// Cube states with cube_value <= 0 are absent (a double that cannot
// happen): they are carried along and valued 0 at leaves and finished games.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/search/leaf_scoring.h"

namespace tamrel {
class ThreadState;
}

namespace tamrel::cubeful_detail {

// What every node of one evaluation shares; built once by the entry point.
// Pool strands read it from the caller, so it holds nothing of a thread.
struct EvalCtx {
  const Strategy* strategy = nullptr;         // leaves and candidates
  const Strategy* filter_strategy = nullptr;  // pre-screen of crowded rolls; may be null
  int root_plies = 1;
  int n_threads = 1;
  bool deep_prescreen = false;  // below the root, outside races: the tuned pre-screen

  // Cache identity: the strategy's identity and the databases behind it.
  std::uint64_t identity = 0;
  std::uint64_t database_word = 0;

  // The strategy seen behind its bearoff wrappers (their databases,
  // outermost first, and the evaluator they defer to), which scores a
  // roll's candidates (in the evaluator's own pass for a roll's moves when
  // it keeps one: BatchLeaves::roll_pass).
  LeafScorer scorer;
};

EvalCtx make_ctx(const Strategy& strategy, const Strategy* filter_strategy, int root_plies, int n_threads,
                 bool deep_prescreen);

// The pre-screen settings read from the environment, once per process.
struct DeepPrescreenSettings {
  int threshold;  // TAMREL_CUBEFUL_DEEP_THRESHOLD, default 16
  int keep;       // TAMREL_CUBEFUL_DEEP_KEEP, default 14, at least 1
};
const DeepPrescreenSettings& deep_prescreen_settings();

inline bool is_absent(const CubeInfo& c) { return c.cube_value <= 0; }

// A value of the opponent summed over the 36 rolls (weights included), as
// the average seen from this side: money equities change sign, match
// winning chances become their complement.
inline float turned_roll_average(float sum, bool money) {
  return money ? sum * -INV_36_F : std::fma(-INV_36_F, sum, 1.0f);
}

inline bool is_match_state(const CubeInfo& c) { return c.away1 != 0 || c.away2 != 0; }
inline bool is_live(const CubeInfo& c) { return !is_absent(c) && !c.is_dead(); }


// Value of a settled outcome p for cube state t (finished games, dead-cube
// mode): 0 absent; match: the cubeless match winning chance; money: the
// cubeless equity, or 2 p[0] - 1 under an active Jacoby rule.
float outcome_value(const PossibleProbs& p, const CubeInfo& t);

// out[2i] = the no-double state of cubes[i], out[2i + 1] its double/take
// state (absent when no double is possible or no_double is set); seen from
// the other side when other_side is set. out holds 2n states.
void expand_cube_states(const CubeInfo* cubes, int n, bool no_double, CubeInfo* out, bool other_side);

// out[i] from the 2n values of the expanded states (this side's view): the
// side on roll's cube action by the search rule (cube_action.h). p: the
// node's probabilities for the side on roll, whose cubeless equity values a
// beaver that brings a money cube to its cap.
void apply_cube_actions(float* out, int n, const float* values, const CubeInfo* child, const PossibleProbs& p);

// A 1-ply node: q is the opponent's probabilities as the side that has just
// moved (as evaluated: the node passes them through the impossible-outcome
// rule); the n values include the side on roll's own cube action. Its
// working lists are the thread's leaf scratch.
void cubeful_leaf_values(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, bool no_double,
                         const Probs& q, float* out_values, PossibleProbs* out_probs);

// The node's n values and (when out_probs is not null) its probabilities,
// on the state `ts` of the thread that runs it. plies >= 1 plies left;
// parallel lets this node spread its rolls over the worker pool.
void cubeful_eval_recursive(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, const EvalCtx& ctx,
                            int plies, bool no_double, float* out_values, PossibleProbs* out_probs, bool parallel);

}  // namespace tamrel::cubeful_detail
