// Roll counting: escapes past a blockade, shots at blots, bar entry.
// Every count is out of 36: a double weighs 1, any other roll 2.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "engine/board/board.h"

namespace tamrel {

// Builds the escape and late-escape tables (4096 entries each, indexed by a
// 12-bit blockade mask) on the first call; later calls return at once. Safe
// to call from any thread; never run at load time.
void init_escape_tables();

// Checker-count arrays: 25 ints in the numbering of the side that forms the
// blockade, index k its point k + 1, index 24 its bar.
void player_counts(const Board& b, int out[25]);    // the side to move
void opponent_counts(const Board& b, int out[25]);  // the opponent, in its own numbering

// Escape count of a checker standing n points behind index 24 of `counts`
// against the points held (two or more checkers) in the 12 entries ahead of
// it. n <= 0 or n >= 36 gives the empty mask.
int escapes(const int* counts, int n);
// The same mask in the late-escape table: only rolls that carry the checker
// past the nearest block count (0 for an empty mask).
int escapes1(const int* counts, int n);

// Chance that a checker on the bar stays there: first for the side to move,
// second for the opponent.
std::pair<float, float> prob_no_enter_from_bar(const Board& b);

// Rolls with which the side to move hits at least one opponent blot (bar
// checkers are not shooters here).
int hitting_shots(const Board& b);
// Rolls with which the side to move hits two opponent blots in one play
// (a checker on the bar counts as a shooter).
int double_hitting_shots(const Board& b);
// Rolls that bring the rearmost checker on points 19..24 to point 15 or
// lower; 36 when there is none.
int back_escapes(const Board& b);
// Late escape count of the opponent's rearmost checker against the side to
// move's points in front of it; 36 when the opponent has no checker on the
// points.
int back_rescue_escapes(const Board& b);

namespace detail {

struct SideMasks;

// hitting_shots, double_hitting_shots and back_escapes of the board that
// side_masks summarised.
int hitting_shots(const SideMasks& masks);
int double_hitting_shots(const SideMasks& masks);
int back_escapes(const SideMasks& masks);

// Direct table reads for callers that have already called
// init_escape_tables (the encoder does so once per board).
int escape_lookup(const int* counts, int n);
int late_escape_lookup(const int* counts, int n);

// The same reads from a counts array summarised once as a bit set (bit i:
// counts[i] >= 2), for callers that look up many n on one array.
std::uint32_t held_entries(const int* counts);

// The tables themselves, written once by init_escape_tables and read-only
// afterwards; exposed only so that the held-set reads below inline.
extern std::array<int, 4096> escape_table;
extern std::array<int, 4096> late_escape_table;

// The blockade mask over a held set: bit k is entry 24 + k - n, for
// k < min(n, 12) and entries 0..24.
inline unsigned blockade_mask_held(std::uint32_t held, int n) {
  if (n <= 0 || n >= 36) return 0;
  const unsigned window = n >= 12 ? 0xFFFu : (1u << n) - 1;
  const unsigned m = n <= 24 ? held >> (24 - n) : held << (n - 24);
  return m & window;
}

inline int escape_lookup_held(std::uint32_t held, int n) { return escape_table[blockade_mask_held(held, n)]; }
inline int late_escape_lookup_held(std::uint32_t held, int n) {
  return late_escape_table[blockade_mask_held(held, n)];
}

}  // namespace detail

}  // namespace tamrel
