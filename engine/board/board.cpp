#include "engine/board/board.h"

#include <stdexcept>

namespace tamrel {

Board starting_board() {
  Board b{};
  b[24] = 2;
  b[13] = 5;
  b[8] = 3;
  b[6] = 5;
  b[1] = -2;
  b[12] = -5;
  b[17] = -3;
  b[19] = -5;
  return b;
}

Board flip(const Board& b) {
  Board r;
  r[0] = b[25];
  r[25] = b[0];
  for (int i = 1; i <= 24; ++i) r[i] = -b[25 - i];
  return r;
}

namespace {

// Branch-free sums of one sign over a point range; the compiler vectorises
// these fixed-length loops.
inline int sum_pos(const Board& b, int lo, int hi) {
  int s = 0;
  for (int i = lo; i <= hi; ++i) s += b[i] > 0 ? b[i] : 0;
  return s;
}

inline int sum_neg(const Board& b, int lo, int hi) {
  int s = 0;
  for (int i = lo; i <= hi; ++i) s += b[i] < 0 ? -b[i] : 0;
  return s;
}

}  // namespace

int check_game_over(const Board& b) {
  const int P = sum_pos(b, 1, 24) + b[25];
  const int O = sum_neg(b, 1, 24) + b[0];
  if (P == 0 && O > 0) {
    if (O >= 15) return (b[0] + sum_neg(b, 1, 6)) > 0 ? 3 : 2;
    return 1;
  }
  if (O == 0 && P > 0) {
    if (P >= 15) return (b[25] + sum_pos(b, 19, 24)) > 0 ? -3 : -2;
    return -1;
  }
  return 0;
}

bool is_race(const Board& b) {
  if (b[0] > 0 || b[25] > 0) return false;
  int H = 0;
  for (int i = 24; i >= 1; --i) {
    if (b[i] > 0) {
      H = i;
      break;
    }
  }
  int L = 25;
  for (int i = 1; i <= 24; ++i) {
    if (b[i] < 0) {
      L = i;
      break;
    }
  }
  return H < L;
}

bool is_crashed(const Board& b) {
  const bool player = (sum_pos(b, 19, 24) + b[25]) > 0 && sum_pos(b, 7, 18) == 0 && b[6] <= 0;
  if (player) return true;
  const bool opponent = (sum_neg(b, 1, 6) + b[0]) > 0 && sum_neg(b, 7, 18) == 0 && b[19] >= 0;
  return opponent;
}

int player_checkers_on_board(const Board& b) { return sum_pos(b, 1, 24) + b[25]; }

int player_borne_off(const Board& b) { return 15 - player_checkers_on_board(b); }

int opponent_borne_off(const Board& b) { return 15 - sum_neg(b, 1, 24) - b[0]; }

std::pair<int, int> pip_counts(const Board& b) {
  int p = 25 * b[25];
  int o = 25 * b[0];
  for (int i = 1; i <= 24; ++i) {
    p += b[i] > 0 ? i * b[i] : 0;
    o += b[i] < 0 ? (25 - i) * -b[i] : 0;
  }
  return {p, o};
}

std::pair<long long, long long> checkers_per_side(const Board& b) {
  long long own = b[25] > 0 ? b[25] : 0;
  long long other = b[0] > 0 ? b[0] : 0;
  for (int i = 1; i <= 24; ++i) {
    if (b[i] > 0) own += b[i];
    if (b[i] < 0) other -= b[i];
  }
  return {own, other};
}

void check_analysable(const Board& board, const std::string& what) {
  // A bar holds checkers; a negative count is no position at all.
  constexpr int kBars[] = {0, 25};  // the opponent's bar, the mover's bar
  for (const int bar : kBars)
    if (board[bar] < 0)
      throw std::invalid_argument(what + " has a negative bar count: index " + std::to_string(bar) + " holds " +
                                  std::to_string(board[bar]));
  const auto [own, other] = checkers_per_side(board);
  if (own > 15 || other > 15) throw std::invalid_argument(what + " has more than 15 checkers on a side");
  if (own == 0 && other == 0) throw std::invalid_argument(what + " has no checkers on either side");
}

}  // namespace tamrel
