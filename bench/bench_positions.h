// The seeded position set shared by the benchmarks: positions reached by
// random play from the start (MT19937, fixed seed), each seen from the side
// to move, finished games skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/board/board.h"
#include "tests/support/random_play.h"

namespace tamrel::bench {

inline std::vector<Board> seeded_positions(int n = 4000, std::uint32_t seed = 20261214u) {
  return testing::random_positions(n, seed);
}

// Random rolls paired with the positions, for benchmarks that need one.
inline std::vector<std::pair<int, int>> seeded_rolls(std::size_t n, std::uint32_t seed = 4242u) {
  std::mt19937 rng(seed);
  std::vector<std::pair<int, int>> r(n);
  for (auto& x : r) x = {static_cast<int>(rng() % 6) + 1, static_cast<int>(rng() % 6) + 1};
  return r;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tamrel::bench
