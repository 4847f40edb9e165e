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

inline constexpr MoveFilter MOVE_FILTER_TINY{5, 0.08f};
inline constexpr MoveFilter MOVE_FILTER_NARROW{8, 0.12f};
inline constexpr MoveFilter MOVE_FILTER_NORMAL{8, 0.16f};
inline constexpr MoveFilter MOVE_FILTER_LARGE{16, 0.32f};
inline constexpr MoveFilter MOVE_FILTER_HUGE{20, 0.44f};

}  // namespace tamrel
