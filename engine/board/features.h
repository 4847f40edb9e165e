// Hand-made contact features, always measured for the side to move (the
// positive checkers); the opponent's value is the same function of
// flip(board). Values are raw: the network encoding scales them.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/board/board.h"

namespace tamrel {

// Highest point holding an opponent checker, 0 if none: points above it are
// free of the opponent.
int contact_index(const Board& b);

// (25 - lowest point 13..24 held by the side, highest point 12..1 held by
// the opponent); 0 where there is none.
std::pair<int, int> forward_anchor_points(const Board& b);
int max_point(const Board& b);
int max_anchor_point(const Board& b);

int break_contact(const Board& b);
int free_pip(const Board& b);
int timing(const Board& b);
int enter_loss(const Board& b);
int mobility(const Board& b);
int moment2(const Board& b);
int compute_piploss(const Board& b);

float backbone(const Board& b);
float backg(const Board& b);
float backg1(const Board& b);
float containment(const Board& b);
float acontainment(const Board& b);

// The thirteen features the extended encoding needs beyond the shot counts,
// computed in one pass that shares the contact index and the counts arrays.
struct ContactFeatures {
  int break_contact;
  int free_pip;
  int piploss;
  float acontainment;
  float containment;
  int mobility;
  int moment2;
  int enter_loss;
  int timing;
  float backbone;
  float backg;
  float backg1;
  int back_rescue_escapes;
};

// `n` is contact_index(b); `own` and `opp` are player_counts(b) and
// opponent_counts(b). Each field equals the standalone function's value.
void compute_contact_features(const Board& b, int n, const int* own, const int* opp, ContactFeatures& out);

namespace detail {

// Counts up to this size in absolute value, bars included (all the module
// takes from Python), keep every sum the contact features form within
// 32-bit integers: boards within it take the 32-bit paths (moment2's
// fixed-length loops, the encoders' vector lanes), any other the 64-bit or
// one-board ones.
inline constexpr int SMALL_COUNT_LIMIT = 100000;

// True when every entry of b lies within SMALL_COUNT_LIMIT. Counts offset by
// the limit fall in 0..2 * limit exactly when inside: one unsigned maximum
// over the board tells, without a branch per entry.
inline bool small_counts(const Board& b) {
  std::uint32_t widest = 0;
  for (int v : b) {
    const std::uint32_t offset = static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(SMALL_COUNT_LIMIT);
    widest = offset > widest ? offset : widest;
  }
  return widest <= 2u * static_cast<std::uint32_t>(SMALL_COUNT_LIMIT);
}

struct SideMasks;

// The same with the board's bit sets (side_masks(b)) already built.
void compute_contact_features(const Board& b, int n, const int* own, const int* opp, const SideMasks& masks,
                              ContactFeatures& out);

// enter_loss of a side with checkers on its bar, by the opponent's points
// 19..24 held (bit p - 19 for point p, the point that stops die 25 - p)
// plus 64 when more than one checker waits there. 128 entries.
extern const int* const ENTER_LOSS_TABLE;

}  // namespace detail

}  // namespace tamrel
