#include "engine/board/board.h"

#include <algorithm>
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

PossibleProbs terminal_probs(int code) {
  switch (code) {
    case 1: return PossibleProbs({1.f, 0.f, 0.f, 0.f, 0.f});
    case 2: return PossibleProbs({1.f, 1.f, 0.f, 0.f, 0.f});
    case 3: return PossibleProbs({1.f, 1.f, 1.f, 0.f, 0.f});
    case -2: return PossibleProbs({0.f, 0.f, 0.f, 1.f, 0.f});
    case -3: return PossibleProbs({0.f, 0.f, 0.f, 1.f, 1.f});
    default: return PossibleProbs({0.f, 0.f, 0.f, 0.f, 0.f});
  }
}

namespace outcome_rule_detail {

void remove_ruled_out(const Board& b, Probs& p) {
  // One pass over the points, without branches on the counts (every search
  // node and batch record asks, on boards of every shape): each side's
  // checkers still in play, the mover's highest and the opponent's lowest
  // point (is_race's test), and who is still back where a backgammon would
  // catch it.
  int mover = b[25], opponent = b[0];
  int mover_back = b[25], opponent_back = b[0];
  int highest = 0, lowest = 25;
  auto count = [&](int i, int& own_back, int& other_back) {
    const int v = b[i];
    const int own = v > 0 ? v : 0;
    const int other = v < 0 ? -v : 0;
    mover += own;
    opponent += other;
    own_back += own;
    other_back += other;
    highest = own > 0 ? i : highest;
    lowest = other > 0 && lowest == 25 ? i : lowest;
  };
  int unused = 0;
  for (int i = 1; i <= 6; ++i) count(i, unused, opponent_back);
  for (int i = 7; i <= 18; ++i) count(i, unused, unused);
  for (int i = 19; i <= 24; ++i) count(i, mover_back, unused);
  if (mover < 15) {  // the mover has borne off
    p[3] = 0.f;
    p[4] = 0.f;
  }
  if (opponent < 15) {  // the opponent has borne off
    p[1] = 0.f;
    p[2] = 0.f;
  }
  const bool race = b[0] <= 0 && b[25] <= 0 && highest < lowest;
  if ((p[4] != 0.f || p[2] != 0.f) && race) {
    if (mover_back == 0) p[4] = 0.f;
    if (opponent_back == 0) p[2] = 0.f;
  }
}

}  // namespace outcome_rule_detail

int pips_before_outcomes_ruled_out(const Board& b) {
  int mover = b[25], opponent = b[0];
  int lowest = 25;  // the opponent's checker nearest the mover's home
  for (int i = 1; i <= 24; ++i) {
    if (b[i] > 0) mover += b[i];
    if (b[i] < 0) {
      opponent -= b[i];
      if (lowest == 25) lowest = i;
    }
  }
  if (mover < 15 || opponent < 15 || is_race(b)) return 0;
  // To bear off: every checker home, then one pip more. To leave a race:
  // every checker of the mover past the opponent's lowest one (a hit
  // keeps the contact, so that checker stays where it is).
  int home = 19 * b[25], pass = (26 - lowest) * b[25];
  for (int i = 7; i <= 24; ++i)
    if (b[i] > 0) home += (i - 6) * b[i];
  for (int i = lowest; i <= 24; ++i)
    if (b[i] > 0) pass += (i - lowest + 1) * b[i];
  const int bear_off = home + 1;
  // With an opponent on the bar no move makes a race.
  return b[0] > 0 ? bear_off : std::min(bear_off, pass);
}

}  // namespace tamrel
