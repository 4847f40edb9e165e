// Positions reached by seeded random play from the start, each seen from the
// side to move, finished games skipped. Shared by the C++ tests and the
// benchmarks so both read the same kind of positions.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"

namespace tamrel::testing {

inline std::vector<Board> random_positions(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Board> result;
  result.reserve(static_cast<std::size_t>(n));
  Board b = starting_board();
  std::vector<Board> moves;
  while (static_cast<int>(result.size()) < n) {
    const int d1 = static_cast<int>(rng() % 6) + 1;
    const int d2 = static_cast<int>(rng() % 6) + 1;
    possible_boards(b, d1, d2, moves);
    b = moves[rng() % moves.size()];
    if (check_game_over(b) != 0) {
      b = starting_board();
      continue;
    }
    b = flip(b);
    result.push_back(b);
  }
  return result;
}

}  // namespace tamrel::testing
