// Move filters: how many candidates a search keeps after a cheap scoring
// step, and how far below the best they may score. Plain values; the search
// clamps them when it is built.
#pragma once

#include <cstdint>

namespace tamrel {

struct MoveFilter {
  std::int32_t max_moves = 8;
  float threshold = 0.16f;
};

// One step of a search's iterative deepening: survivors are scored at `ply`
// and at most `max_moves` within `threshold` of the best go on.
struct MoveFilterStep {
  std::int32_t ply = 1;
  std::int32_t max_moves = 8;
  float threshold = 0.16f;
};

// The deepest search the engine runs. Every ply multiplies the work by
// several hundred, so nobody can wait for 16; far deeper requests would
// exhaust the stack or, with the cube states doubling at every level, the
// memory, instead of merely taking long.
inline constexpr int MAX_SEARCH_PLIES = 16;

// Refuses depths beyond MAX_SEARCH_PLIES with std::invalid_argument.
void check_search_depth(int plies);

// Pre-screens: a roll with more legal moves than `above` is cut to the best
// `keep` by a cheap evaluator before the search values any of them. Only
// crowded rolls (mostly doubles in open positions) get there, and their
// best move is nearly always among the screen's best.
struct PrescreenRule {
  int above;
  int keep;
};

// The cubeful recursions value each candidate with a full evaluation; above
// 16 moves, keeping 15 saves at least two of them.
inline constexpr PrescreenRule CUBEFUL_PRESCREEN{16, 15};
// Their tuned screen below the root (the environment may change both): one
// move fewer, as deep nodes are many and each weighs little in the root's
// value.
inline constexpr PrescreenRule DEEP_PRESCREEN_DEFAULT{16, 14};
// The cubeless recursion picks its replies with one batch pass, cheap per
// candidate, so it screens only above 20 (a search's defaults, which its
// callers may change).
inline constexpr PrescreenRule NPLY_PRESCREEN_DEFAULT{20, 15};

// Iterative deepening from depth 4 adds a step at one ply less than the full
// depth after the one-ply step. It costs most of a full search per
// survivor, so only the close contenders of the one-ply step go on.
struct DeepeningRule {
  int keep_fifths;        // fifths of the one-ply step's moves kept (integer division)
  int min_keep;           // at least two, so that the last pass still compares
  float threshold_scale;  // within this share of the one-ply step's threshold
  float scaled_above;     // thresholds up to this would fall below what the shallower search tells apart
  float min_threshold;    // ... and become this instead
};
inline constexpr DeepeningRule DEEPENING{2, 2, 0.25f, 0.04f, 0.01f};

// The deepening step at `ply` from the one-ply step's clamped filter.
inline MoveFilterStep deepening_step(int ply, const MoveFilter& first) {
  const long long keep = (static_cast<long long>(DEEPENING.keep_fifths) * first.max_moves) / 5;
  const float t = first.threshold;
  return {ply, static_cast<int>(keep < DEEPENING.min_keep ? DEEPENING.min_keep : keep),
          t > DEEPENING.scaled_above ? t * DEEPENING.threshold_scale : DEEPENING.min_threshold};
}

inline constexpr MoveFilter MOVE_FILTER_TINY{5, 0.08f};
inline constexpr MoveFilter MOVE_FILTER_NARROW{8, 0.12f};
inline constexpr MoveFilter MOVE_FILTER_NORMAL{8, 0.16f};
inline constexpr MoveFilter MOVE_FILTER_LARGE{16, 0.32f};
inline constexpr MoveFilter MOVE_FILTER_HUGE{20, 0.44f};

}  // namespace tamrel
