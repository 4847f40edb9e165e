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

inline int gcd(int a, int b) {
  while (b) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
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

int hitting_shots(const Board& b) {
  std::uint64_t set = 0;  // unordered rolls, smaller die first
  auto add = [&set](int x, int y) { set |= x <= y ? roll_bit(x, y) : roll_bit(y, x); };
  for (int k = 1; k <= 23; ++k) {
    if (b[k] != -1) continue;
    for (int i = k + 1; i <= 24; ++i) {
      if (b[i] <= 0) continue;
      const int j = i - k;
      if (j <= 6)
        for (int x = 1; x <= 6; ++x) add(j, x);
      for (int e = 1; e <= 6 && 2 * e < j; ++e) {
        const int f = j - e;
        if (f > 6) continue;
        if (open_point(b, k + e) || open_point(b, k + f)) add(e, f);
      }
      for (int m = 2; m <= 4; ++m) {
        if (j % m != 0) continue;
        const int d = j / m;
        if (d > 6) continue;
        bool clear = true;
        for (int s = 1; s < m && clear; ++s) clear = open_point(b, k + s * d);
        if (clear) add(d, d);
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

  // Shooter distances of each blot, ascending; index 25 (the bar) included.
  int shooters[24][25];
  int n_shooters[24];
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    n_shooters[a] = 0;
    for (int w = 1; u + w <= 25; ++w)
      if (b[u + w] > 0) shooters[a][n_shooters[a]++] = w;
  }

  std::uint64_t set = 0;  // ordered rolls: a non-double sets both orders
  auto clear_path = [&b](int from, int step, int count) {
    for (int s = 1; s < count; ++s)
      if (!open_point(b, from + s * step)) return false;
    return true;
  };

  // Two shooters, two blots: one die each, or one double for both.
  for (int a = 0; a < n_blots; ++a) {
    const int A = blots[a];
    for (int c = a + 1; c < n_blots; ++c) {
      const int B = blots[c];
      for (int si = 0; si < n_shooters[a]; ++si) {
        const int x = shooters[a][si];
        for (int sj = 0; sj < n_shooters[c]; ++sj) {
          const int y = shooters[c][sj];
          if (x <= 6 && y <= 6 && (A + x != B + y || b[A + x] > 1)) set |= both_orders(x, y);
          const int g = gcd(x, y);
          if (g <= 6 && x / g + y / g <= 4 && clear_path(A, g, x / g) && clear_path(B, g, y / g))
            set |= roll_bit(g, g);
        }
      }
    }
  }

  // One checker hitting a blot with one die and another blot further on.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    for (int si = 0; si < n_shooters[a]; ++si) {
      const int x = shooters[a][si];
      if (x > 6) break;
      for (int d = 1; d <= 6; ++d)
        if (d != x && u - d >= 1 && b[u - d] == -1) set |= both_orders(x, d);
      for (int k = 1; k <= 3; ++k) {
        const int p = u - k * x;
        if (p < 1) break;
        if (b[p] == -1) {
          set |= roll_bit(x, x);
          break;
        }
        if (b[p] < -1) break;
      }
    }
  }

  // One checker passing a blot on its way to another with a double.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    for (int d = 1; d <= 6; ++d) {
      bool passed = false;
      for (int k = 1; k <= 4; ++k) {
        const int p = u + k * d;
        if (p > 24) break;
        if (b[p] > 0) {
          if (k >= 2 && passed) set |= roll_bit(d, d);
          break;
        }
        if (b[p] == -1)
          passed = true;
        else if (b[p] < -1)
          break;
      }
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
