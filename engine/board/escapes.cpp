#include "engine/board/escapes.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace tamrel {

namespace {

std::array<int, 4096> escape_table;
std::array<int, 4096> late_escape_table;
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

// Weighted size of a set holding one bit per unordered roll (smaller die first).
inline int weigh_unordered(std::uint64_t s) {
  const std::uint64_t doubles = s & double_bits();
  return __builtin_popcountll(doubles) + 2 * __builtin_popcountll(s & ~doubles);
}

// Open for a checker of the side to move: not two or more opponent checkers.
inline bool open_point(const Board& b, int p) { return b[p] >= -1; }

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
  for (int i = 0; i <= 24; ++i) held |= static_cast<std::uint32_t>(counts[i] >= 2) << i;
  return held;
}

namespace {

// blockade_mask over a held-entries bit set: bit k is entry 24 + k - n, for
// k < min(n, 12) and entries 0..24.
inline unsigned blockade_mask_held(std::uint32_t held, int n) {
  if (n <= 0 || n >= 36) return 0;
  const unsigned window = n >= 12 ? 0xFFFu : (1u << n) - 1;
  const unsigned m = n <= 24 ? held >> (24 - n) : held << (n - 24);
  return m & window;
}

}  // namespace

int escape_lookup_held(std::uint32_t held, int n) { return escape_table[blockade_mask_held(held, n)]; }
int late_escape_lookup_held(std::uint32_t held, int n) { return late_escape_table[blockade_mask_held(held, n)]; }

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
  constexpr float kInv36 = 1.0f / 36.0f;
  return {static_cast<float>(mine * mine) * kInv36, static_cast<float>(theirs * theirs) * kInv36};
}

namespace {

// Bit p (1..25) set where the side to move has a checker; bit 25 is its bar.
inline std::uint32_t own_checker_mask(const Board& b) {
  std::uint32_t m = 0;
  for (int p = 1; p <= 25; ++p) m |= static_cast<std::uint32_t>(b[p] > 0) << p;
  return m;
}

inline bool has(std::uint32_t mask, int bit) { return (mask >> bit) & 1u; }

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

// Distances d, 2d, 3d and 4d as bits: the points a double of d touches.
constexpr std::uint32_t steps4(int d) { return (1u << d) | (1u << (2 * d)) | (1u << (3 * d)) | (1u << (4 * d)); }
constexpr std::uint32_t kSteps4[7] = {0, steps4(1), steps4(2), steps4(3), steps4(4), steps4(5), steps4(6)};

inline int highest_bit(std::uint32_t m) { return 31 - __builtin_clz(m); }

// Ordered rolls {x, y} (both orders) for die x and every die y in a 6-bit
// set (bit y - 1).
struct PairRollTable {
  std::uint64_t rolls[7][64];
};

constexpr PairRollTable make_pair_roll_table() {
  PairRollTable t{};
  for (int x = 1; x <= 6; ++x)
    for (int ys = 0; ys < 64; ++ys)
      for (int y = 1; y <= 6; ++y)
        if ((ys >> (y - 1)) & 1)
          t.rolls[x][ys] |= (std::uint64_t{1} << (x + 7 * y)) | (std::uint64_t{1} << (y + 7 * x));
  return t;
}

constexpr PairRollTable kPairRolls = make_pair_roll_table();

// The non-doubles {e, f} (e < f) that add up to each distance 3..11.
struct SumSplits {
  int n;
  int e[3];
};

constexpr SumSplits make_sum_split(int j) {
  SumSplits s{};
  for (int e = 1; 2 * e < j; ++e)
    if (j - e <= 6) s.e[s.n++] = e;
  return s;
}

constexpr SumSplits kSumSplits[12] = {make_sum_split(0), make_sum_split(1), make_sum_split(2),
                                      make_sum_split(3), make_sum_split(4), make_sum_split(5),
                                      make_sum_split(6), make_sum_split(7), make_sum_split(8),
                                      make_sum_split(9), make_sum_split(10), make_sum_split(11)};

}  // namespace

int hitting_shots(const Board& b) {
  // Shooters on the points only: the bar does not count here.
  const std::uint32_t own = own_checker_mask(b) & ~(std::uint32_t{1} << 25);
  std::uint64_t set = 0;  // unordered rolls, smaller die first
  for (int k = 1; k <= 23; ++k) {
    if (b[k] != -1) continue;
    const std::uint32_t dist = own >> k;  // bit j: a shooter j pips away
    if (!dist) continue;
    for (int j = 1; j <= 6; ++j)
      if (has(dist, j)) set |= kRollsWithDie[j];
    for (std::uint32_t js = dist & 0xFF8u; js; js &= js - 1) {  // distances 3..11
      const int j = __builtin_ctz(js);
      const SumSplits& splits = kSumSplits[j];
      for (int i = 0; i < splits.n; ++i) {
        const int e = splits.e[i];
        if (open_point(b, k + e) || open_point(b, k + j - e)) set |= roll_bit(e, j - e);
      }
    }
    for (int d = 1; d <= 6; ++d) {
      if (set & roll_bit(d, d)) continue;
      for (int m = 2; m <= 4 && k + (m - 1) * d <= 24; ++m) {
        if (!open_point(b, k + (m - 1) * d)) break;
        if (has(dist, m * d)) {
          set |= roll_bit(d, d);
          break;
        }
      }
    }
  }
  return weigh_unordered(set);
}

int double_hitting_shots(const Board& b) {
  int blots[24];
  int n_blots = 0;
  for (int u = 1; u <= 24; ++u)
    if (b[u] == -1) blots[n_blots++] = u;
  if (n_blots == 0) return 0;

  // Shooter distances of each blot as bits; the bar (index 25) counts here.
  const std::uint32_t own = own_checker_mask(b);
  const std::uint32_t own_points = own & ~(std::uint32_t{1} << 25);
  std::uint32_t blot_mask = 0;
  std::uint32_t blocked_mask = 0;
  for (int p = 1; p <= 24; ++p) {
    blot_mask |= static_cast<std::uint32_t>(b[p] == -1) << p;
    blocked_mask |= static_cast<std::uint32_t>(b[p] < -1) << p;
  }
  std::uint32_t shooters[24];
  for (int a = 0; a < n_blots; ++a) shooters[a] = own >> blots[a];

  constexpr std::uint32_t kOneDie = 0x7Eu;  // distances 1..6
  std::uint64_t set = 0;  // ordered rolls: a non-double sets both orders

  // Two shooters, two blots, one die each.
  for (int a = 0; a < n_blots; ++a) {
    const int A = blots[a];
    for (int c = a + 1; c < n_blots; ++c) {
      const int B = blots[c];
      const std::uint32_t ys_all = (shooters[c] & kOneDie) >> 1;  // bit y - 1
      for (std::uint32_t xs = shooters[a] & kOneDie; xs; xs &= xs - 1) {
        const int x = __builtin_ctz(xs);
        std::uint32_t ys = ys_all;
        // A single checker cannot hit both with different dice.
        const int same = x - (B - A);
        if (same >= 1 && b[A + x] <= 1) ys &= ~(1u << (same - 1));
        set |= kPairRolls.rolls[x][ys];
      }
    }
  }

  // Two checkers with one double g: one reaches its blot in one step, the
  // other in one to three steps over open points (at most four steps in all).
  for (int g = 1; g <= 6; ++g) {
    int one_step = 0;
    int reachable = 0;
    for (int a = 0; a < n_blots; ++a) {
      const int A = blots[a];
      const std::uint32_t sh = shooters[a];
      const bool r1 = has(sh, g);
      const bool r2 = has(sh, 2 * g) && open_point(b, A + g);
      const bool r3 = has(sh, 3 * g) && open_point(b, A + g) && open_point(b, A + 2 * g);
      one_step += r1;
      reachable += r1 || r2 || r3;
    }
    if (one_step >= 1 && reachable >= 2) set |= roll_bit(g, g);
  }

  // One checker hitting a blot with one die and another blot further on.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    const std::uint32_t shooters_1to6 = shooters[a] & kOneDie;
    if (!shooters_1to6) continue;
    // Bit d - 1: a blot d pips beyond u.
    std::uint32_t next_blots = 0;
    for (int d = 1; d <= 6 && u - d >= 1; ++d) next_blots |= static_cast<std::uint32_t>(b[u - d] == -1) << (d - 1);
    for (std::uint32_t xs = shooters_1to6; xs; xs &= xs - 1) {
      const int x = __builtin_ctz(xs);
      set |= kPairRolls.rolls[x][next_blots & ~(1u << (x - 1))];
      // The double walks on from u: the first blot or block it meets decides.
      std::uint32_t path = 0;
      for (int k = 1; k <= 3 && u - k * x >= 1; ++k) path |= 1u << (u - k * x);
      const std::uint32_t stop = path & (blot_mask | blocked_mask);
      if (stop && has(blot_mask, highest_bit(stop))) set |= roll_bit(x, x);
    }
  }

  // One checker passing a blot on its way to another with a double: on the
  // points u + d, u + 2d, ... the first own or blocked point must be an own
  // point at least two steps away with a blot before it.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    const std::uint32_t stops = (own_points | blocked_mask) >> u;
    const std::uint32_t mine = own_points >> u;
    const std::uint32_t passed = blot_mask >> u;
    for (int d = 1; d <= 6; ++d) {
      const std::uint32_t at = stops & kSteps4[d];
      if (!at) continue;
      const int f = __builtin_ctz(at);
      if (f >= 2 * d && has(mine, f) && (passed & kSteps4[d] & ((1u << f) - 1))) set |= roll_bit(d, d);
    }
  }

  return __builtin_popcountll(set);
}

int back_escapes(const Board& b) {
  int a = 0;
  for (int p = 24; p >= 19; --p) {
    if (b[p] > 0) {
      a = p;
      break;
    }
  }
  if (a == 0) return 36;
  int count = 0;
  for (int d1 = 1; d1 <= 6; ++d1) {
    for (int d2 = d1 + 1; d2 <= 6; ++d2) {
      const int land = a - d1 - d2;
      if (land <= 15 && open_point(b, land) && (open_point(b, a - d1) || open_point(b, a - d2))) count += 2;
    }
    const int d = d1;
    if (a - 4 * d > 15 || !open_point(b, a - d) || !open_point(b, a - 2 * d)) continue;
    if (a - 2 * d <= 15) {
      ++count;
    } else if (open_point(b, a - 3 * d)) {
      if (a - 3 * d <= 15 || open_point(b, a - 4 * d)) ++count;
    }
  }
  return count;
}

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
