#include "engine/board/escapes.h"

#include <array>
#include <cstdint>
#include <mutex>

#include "engine/board/dice_rolls.h"
#include "engine/board/side_masks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamrel {

namespace detail {

std::array<int, 4096> escape_table;
std::array<int, 4096> late_escape_table;

}  // namespace detail

namespace {

using detail::escape_table;
using detail::late_escape_table;

std::once_flag escape_tables_once;

// A mask bit k marks the point at distance k + 1 as blocked.
inline bool open_at(unsigned mask, int dist) { return ((mask >> (dist - 1)) & 1u) == 0; }

void build_escape_tables() {
  for (unsigned m = 0; m < 4096; ++m) {
    const int nearest = m ? __builtin_ctz(m) + 1 : 0;
    int all = 0;
    int late = 0;
    for (int d1 = 1; d1 <= 6; ++d1) {
      for (int d2 = d1; d2 <= 6; ++d2) {
        const int w = d1 == d2 ? 1 : 2;
        if (!open_at(m, d1 + d2) || !(open_at(m, d1) || open_at(m, d2))) continue;
        all += w;
        if (d1 + d2 > nearest) late += w;
      }
    }
    escape_table[m] = all;
    late_escape_table[m] = m ? late : 0;
  }
}

inline unsigned blockade_mask(const int* c, int n) {
  unsigned m = 0;
  for (int k = 0; k < 12 && k < n; ++k) {
    const int i = 24 + k - n;
    if (i >= 0 && i <= 24 && c[i] >= 2) m |= 1u << k;
  }
  return m;
}

// Roll sets as 64-bit masks, one bit per ordered roll: first die + 7 * second.
inline std::uint64_t roll_bit(int d1, int d2) { return std::uint64_t{1} << (d1 + 7 * d2); }
inline std::uint64_t both_orders(int d1, int d2) { return roll_bit(d1, d2) | roll_bit(d2, d1); }

constexpr std::uint64_t double_bits() {
  std::uint64_t m = 0;
  for (int d = 1; d <= 6; ++d) m |= std::uint64_t{1} << (8 * d);
  return m;
}

// Number of rolls in a set. Written out because baseline x86-64 has no
// population-count instruction and the builtin becomes a library call.
inline int count_rolls(std::uint64_t s) {
  s = s - ((s >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((s * 0x0101010101010101ULL) >> 56);
}

// Weighted size of a set holding one bit per unordered roll (smaller die first).
inline int weigh_unordered(std::uint64_t s) {
  const std::uint64_t doubles = s & double_bits();
  return count_rolls(doubles) + 2 * count_rolls(s & ~doubles);
}

}  // namespace

void init_escape_tables() { std::call_once(escape_tables_once, build_escape_tables); }

void player_counts(const Board& b, int out[25]) {
  for (int k = 0; k < 24; ++k) out[k] = b[k + 1] > 0 ? b[k + 1] : 0;
  out[24] = b[25];
}

void opponent_counts(const Board& b, int out[25]) {
  for (int k = 0; k < 24; ++k) out[k] = b[24 - k] < 0 ? -b[24 - k] : 0;
  out[24] = b[0];
}

namespace detail {

int escape_lookup(const int* counts, int n) { return escape_table[blockade_mask(counts, n)]; }
int late_escape_lookup(const int* counts, int n) { return late_escape_table[blockade_mask(counts, n)]; }

std::uint32_t held_entries(const int* counts) {
  std::uint32_t held = 0;
#if defined(__SSE2__)
  // Four entries per compare; the lanes' sign bits are four bits of the set.
  const __m128i one = _mm_set1_epi32(1);
  for (int i = 0; i < 24; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + i));
    held |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, one)))) << i;
  }
#else
  for (int i = 0; i < 24; ++i) held |= static_cast<std::uint32_t>(counts[i] >= 2) << i;
#endif
  held |= static_cast<std::uint32_t>(counts[24] >= 2) << 24;
  return held;
}

}  // namespace detail

int escapes(const int* counts, int n) {
  init_escape_tables();
  return detail::escape_lookup(counts, n);
}

int escapes1(const int* counts, int n) {
  init_escape_tables();
  return detail::late_escape_lookup(counts, n);
}

std::pair<float, float> prob_no_enter_from_bar(const Board& b) {
  int mine = 0;
  int theirs = 0;
  for (int p = 19; p <= 24; ++p) mine += b[p] < -1;
  for (int p = 1; p <= 6; ++p) theirs += b[p] > 1;
  return {static_cast<float>(mine * mine) * INV_36_F, static_cast<float>(theirs * theirs) * INV_36_F};
}

namespace {

// Unordered rolls containing die j (smaller die first).
constexpr std::uint64_t rolls_with_die(int j) {
  std::uint64_t m = 0;
  for (int x = 1; x <= 6; ++x) m |= x <= j ? std::uint64_t{1} << (x + 7 * j) : std::uint64_t{1} << (j + 7 * x);
  return m;
}

constexpr std::uint64_t kRollsWithDie[7] = {0,
                                            rolls_with_die(1),
                                            rolls_with_die(2),
                                            rolls_with_die(3),
                                            rolls_with_die(4),
                                            rolls_with_die(5),
                                            rolls_with_die(6)};

}  // namespace

namespace detail {

// Every test below runs on all blots at once: shifting a point set right by
// j moves the bit of point p + j onto p, so `blots & (own >> j)` is the set
// of blots with a checker j pips behind them. The roll sets are filled
// without branching on the board (`if_hit`): which rolls hit varies from
// board to board and would defeat branch prediction.

inline std::uint64_t if_hit(std::uint32_t hits, std::uint64_t rolls) {
  return -static_cast<std::uint64_t>(hits != 0) & rolls;
}

// All ones when the set is not empty, else zero.
inline std::uint32_t all_if_any(std::uint32_t m) { return -static_cast<std::uint32_t>(m != 0); }

int hitting_shots(const SideMasks& m) {
  // Shooters on the points only: the bar does not count here.
  const std::uint32_t own = m.own & kPointBits;
  const std::uint32_t blots = m.blots & ~(std::uint32_t{1} << 24);  // 1..23
  if (!own || !blots) return 0;
  const std::uint32_t open = ~m.blocked;
  std::uint64_t set = 0;  // unordered rolls, smaller die first
  for (int j = 1; j <= 6; ++j) set |= if_hit(blots & (own >> j), kRollsWithDie[j]);
  for (int e = 1; e <= 5; ++e)
    for (int f = e + 1; f <= 6; ++f)
      set |= if_hit(blots & (own >> (e + f)) & ((open >> e) | (open >> f)), roll_bit(e, f));
  // A double d reaches 2d, 3d and 4d while the points it touches are open.
  for (int d = 1; d <= 6; ++d) {
    std::uint32_t clear = blots & (open >> d);
    std::uint32_t hit = clear & (own >> (2 * d));
    clear &= open >> (2 * d);
    hit |= clear & (own >> (3 * d));
    clear &= open >> (3 * d);
    hit |= clear & (own >> (4 * d));
    set |= if_hit(hit, roll_bit(d, d));
  }
  return weigh_unordered(set);
}

int double_hitting_shots(const SideMasks& m) {
  const std::uint32_t blots = m.blots;
  // Every way of hitting twice needs two different blots.
  if (!two_or_more(blots)) return 0;
  const std::uint32_t own = m.own;  // the bar counts as a shooter here
  const std::uint32_t own_points = own & kPointBits;
  const std::uint32_t open = ~m.blocked;
  // Points a walking checker passes over: neither a blot nor blocked.
  const std::uint32_t empty_or_own = ~(blots | m.blocked) & kPointBits;
  // Points a checker can pass on its way to a blot: empty or a blot.
  const std::uint32_t passable = ~(own | m.blocked) & kPointBits;

  // by_die[x]: blots with a shooter exactly x pips behind them.
  // below[d]: blots with another blot d pips further on (at u - d).
  // With two_plus / three_plus (all ones or zero): by_die[x] holds at least
  // two / three blots.
  std::uint32_t by_die[7], below[7], two_plus[7], three_plus[7];
  for (int x = 1; x <= 6; ++x) {
    by_die[x] = blots & (own >> x);
    below[x] = blots & (blots << x);
    const std::uint32_t rest1 = by_die[x] & (by_die[x] - 1);  // without the lowest blot
    const std::uint32_t rest2 = rest1 & (rest1 - 1);          // and without the next
    two_plus[x] = all_if_any(rest1);
    three_plus[x] = all_if_any(rest2);
  }

  std::uint64_t set = 0;  // ordered rolls: a non-double sets both orders

  // Non-doubles x-y.
  for (int x = 1; x <= 5; ++x) {
    const std::uint32_t X = by_die[x];
    const std::uint32_t lone_x = m.single >> x;
    for (int y = x + 1; y <= 6; ++y) {
      const std::uint32_t Y = by_die[y];
      // Two shooters, two blots, one die each: a pair of different blots u
      // (hit with x) and v (with y) double-hits unless one lone checker would
      // have to hit both, v = u + x - y. For each u that leaves Y without u
      // and without that v: with one blot in Y both may go, with two only
      // when u is one of them and has such a v, with three or more at least
      // one is left.
      const std::uint32_t lone = X & (Y << (y - x)) & lone_x;
      const std::uint32_t excluded = ~three_plus[y] & ((two_plus[y] & Y & lone) | (~two_plus[y] & (Y | lone)));
      const std::uint32_t two_shooters = all_if_any(Y) & X & ~excluded;
      // One checker hitting a blot with one die and another blot further on
      // with the other.
      const std::uint32_t one_checker = (X & below[y]) | (Y & below[x]);
      set |= if_hit(two_shooters | one_checker, both_orders(x, y));
    }
  }

  // Doubles g.
  for (int g = 1; g <= 6; ++g) {
    const std::uint32_t G = by_die[g];
    // Two shooters, one step each.
    const std::uint32_t two_shooters = two_plus[g];
    // Two checkers: one reaches its blot in one step, the other in one to
    // three steps over open points (at most four steps in all).
    const std::uint32_t open1 = open >> g;
    const std::uint32_t reach = G | (blots & (own >> (2 * g)) & open1) |
                                (blots & (own >> (3 * g)) & open1 & (open >> (2 * g)));
    const std::uint32_t two_checkers = all_if_any(G) & reach & (reach - 1);
    // One checker hitting blot u in one step and walking on from u until the
    // first blot (a hit) or block.
    const std::uint32_t on = empty_or_own << g;
    const std::uint32_t walk =
        (blots << g) | (on & (blots << (2 * g))) | (on & (empty_or_own << (2 * g)) & (blots << (3 * g)));
    const std::uint32_t hit_and_walk = G & walk;
    // One checker passing blot v on its way to blot u: it starts k = 2..4
    // steps above u on one of its points, over passable points of which at
    // least one is a blot.
    const std::uint32_t p1 = passable >> g, p2 = passable >> (2 * g), p3 = passable >> (3 * g);
    const std::uint32_t b1 = blots >> g, b2 = blots >> (2 * g), b3 = blots >> (3 * g);
    const std::uint32_t from2 = b1 & (own_points >> (2 * g));
    const std::uint32_t from3 = p1 & p2 & (b1 | b2) & (own_points >> (3 * g));
    const std::uint32_t from4 = p1 & p2 & p3 & (b1 | b2 | b3) & (own_points >> (4 * g));
    const std::uint32_t pass_and_hit = blots & (from2 | from3 | from4);
    set |= if_hit(two_shooters | two_checkers | hit_and_walk | pass_and_hit, roll_bit(g, g));
  }

  return count_rolls(set);
}

int back_escapes(const SideMasks& m) {
  const std::uint32_t back = m.own & 0x1F80000u;  // points 19..24
  if (!back) return 36;
  const int a = highest_bit(back);
  const int need = a - 15;  // pips to bring the checker to 15 or lower
  // Open points by distance from a: bit 24 - k is point a - k (k = 1..24).
  // A test may read a point below 1 only where its outcome is already
  // decided by the others.
  const std::uint64_t open = (static_cast<std::uint64_t>(~m.blocked) << 8) >> (a - 16);
  auto open_at = [open](int k) { return static_cast<int>((open >> (24 - k)) & 1u); };
  // Every roll is tested without branching on the board.
  int count = 0;
  // A non-double: land far enough on an open point, over a - d1 or a - d2.
  for (int d1 = 1; d1 <= 5; ++d1)
    for (int d2 = d1 + 1; d2 <= 6; ++d2)
      count += 2 * ((d1 + d2 >= need) & open_at(d1 + d2) & (open_at(d1) | open_at(d2)));
  // A double d: every step open until the checker is far enough, which it
  // must be within four steps.
  for (int d = 1; d <= 6; ++d) {
    const int third_and_fourth = open_at(3 * d) & ((3 * d >= need) | open_at(4 * d));
    count += (4 * d >= need) & open_at(d) & open_at(2 * d) & ((2 * d >= need) | third_and_fourth);
  }
  return count;
}

}  // namespace detail

int hitting_shots(const Board& b) { return detail::hitting_shots(detail::side_masks(b)); }
int double_hitting_shots(const Board& b) { return detail::double_hitting_shots(detail::side_masks(b)); }
int back_escapes(const Board& b) { return detail::back_escapes(detail::side_masks(b)); }

int back_rescue_escapes(const Board& b) {
  int q = 0;
  for (int p = 24; p >= 1; --p) {
    if (b[p] < 0) {
      q = p;
      break;
    }
  }
  if (q == 0) return 36;
  int own[25];
  player_counts(b, own);
  return escapes1(own, 24 - q);
}

}  // namespace tamrel
