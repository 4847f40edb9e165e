// Positions reached by seeded random play from the start, each seen from the
// side to move, finished games skipped. Shared by the C++ tests and the
// benchmarks so both read the same kind of positions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <random>
#include <utility>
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

// A pre-move position with every candidate of one roll.
struct Decision {
  Board pre;
  std::vector<Board> candidates;
};

// Positions of seeded random play, each with the candidates of a random roll.
inline std::vector<Decision> random_decisions(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Decision> out;
  for (const Board& pre : random_positions(count, seed)) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    out.push_back({pre, possible_boards(pre, d1, d2)});
  }
  return out;
}

// A board from (point, count) pairs of each side, opponent counts given
// positive, with the side to move's checkers on the bar.
inline Board board_of(std::initializer_list<std::pair<int, int>> own, std::initializer_list<std::pair<int, int>> opp,
                      int bar = 0) {
  Board b{};
  for (const auto& [point, count] : own) b[point] = count;
  for (const auto& [point, count] : opp) b[point] = -count;
  b[25] = bar;
  return b;
}

// Side to move on its points 1..6 (mine, from point 1 up), the opponent on
// its home points (theirs, from point 24 down).
inline Board home_board(std::initializer_list<int> mine, std::initializer_list<int> theirs) {
  Board b{};
  int k = 0;
  for (int c : mine) b[1 + k++] = c;
  k = 0;
  for (int c : theirs) b[24 - k++] = -c;
  return b;
}

// Finished boards, one per game-over code.
inline std::map<int, Board> finished_boards() {
  std::map<int, Board> f;
  f[1] = home_board({}, {3, 3});      // opponent has borne off
  f[2] = home_board({}, {5, 5, 5});   // opponent off none, nothing in mover's home
  Board bg = home_board({}, {5, 5, 4});
  bg[3] = -1;                         // one opponent checker in the mover's home
  f[3] = bg;
  f[-1] = home_board({2, 2}, {});     // mover has borne off some
  Board g{};
  g[10] = 15;                         // mover off none, nothing in the far home
  f[-2] = g;
  Board lbg{};
  lbg[10] = 14;
  lbg[21] = 1;                        // one mover checker in the opponent's home
  f[-3] = lbg;
  return f;
}

}  // namespace tamrel::testing
