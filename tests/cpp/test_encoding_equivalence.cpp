// The shot counts, contact features and both encodings checked bit for bit
// against plain, slow transcriptions of their rules: point by point and roll
// by roll, no masks, no tables, no shared state. The engine's versions are
// restructured for speed; these references pin what they must compute on
// every kind of board: random play, blot-rich boards with checkers on both
// bars, and wild counts as Python may pass them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/encoding_simd.h"
#include "engine/board/escapes.h"
#include "engine/board/feature_lanes.h"
#include "engine/board/features.h"
#include "tests/support/bits.h"
#include "tests/support/kernel_sets.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::bits;
using tamrel::testing::board_of;
using tamrel::testing::random_decisions;
using tamrel::testing::random_positions;

namespace {

constexpr int kWeight(int d1, int d2) { return d1 == d2 ? 1 : 2; }
inline bool open_point(const Board& b, int p) { return b[p] >= -1; }
inline std::uint64_t roll_bit(int d1, int d2) { return std::uint64_t{1} << (d1 + 7 * d2); }
inline std::uint64_t both_orders(int d1, int d2) { return roll_bit(d1, d2) | roll_bit(d2, d1); }
inline int gcd(int a, int b) { return b ? gcd(b, a % b) : a; }

// ---------------------------------------------------------------------------
// Roll counting.

void ref_player_counts(const Board& b, int c[25]) {
  for (int k = 0; k < 24; ++k) c[k] = std::max(b[k + 1], 0);
  c[24] = b[25];
}

void ref_opponent_counts(const Board& b, int c[25]) {
  for (int k = 0; k < 24; ++k) c[k] = std::max(-b[24 - k], 0);
  c[24] = b[0];
}

// Escape count of a checker n points behind entry 24 of `c`, by trying every
// roll; `late` keeps only rolls that pass the nearest block.
int ref_escapes(const int* c, int n, bool late) {
  bool blocked[13] = {};  // by distance 1..12
  for (int k = 0; k < 12; ++k) {
    const int i = 24 + k - n;
    if (k < n && i >= 0 && i <= 24 && c[i] >= 2) blocked[k + 1] = true;
  }
  int nearest = 0;
  for (int d = 12; d >= 1; --d)
    if (blocked[d]) nearest = d;
  if (late && nearest == 0) return 0;
  int count = 0;
  for (int d1 = 1; d1 <= 6; ++d1)
    for (int d2 = d1; d2 <= 6; ++d2) {
      const bool passes = !blocked[d1 + d2] && (!blocked[d1] || !blocked[d2]);
      if (passes && (!late || d1 + d2 > nearest)) count += kWeight(d1, d2);
    }
  return count;
}

std::pair<float, float> ref_prob_no_enter(const Board& b) {
  int mine = 0, theirs = 0;
  for (int p = 19; p <= 24; ++p) mine += b[p] < -1 ? 1 : 0;
  for (int p = 1; p <= 6; ++p) theirs += b[p] > 1 ? 1 : 0;
  return {static_cast<float>(mine * mine) * 0.027777778f, static_cast<float>(theirs * theirs) * 0.027777778f};
}

// Roll by roll: does some checker on the points hit some blot on 1..23?
int ref_hitting_shots(const Board& b) {
  int count = 0;
  for (int d1 = 1; d1 <= 6; ++d1) {
    for (int d2 = d1; d2 <= 6; ++d2) {
      bool hit = false;
      for (int k = 1; k <= 23 && !hit; ++k) {
        if (b[k] != -1) continue;
        for (int i = k + 1; i <= 24 && !hit; ++i) {
          if (b[i] <= 0) continue;
          const int j = i - k;
          if (j == d1 || j == d2) hit = true;
          if (d1 != d2 && j == d1 + d2 && (open_point(b, k + d1) || open_point(b, k + d2))) hit = true;
          if (d1 == d2) {
            for (int m = 2; m <= 4; ++m) {
              if (j != m * d1) continue;
              bool clear = true;
              for (int s = 1; s < m; ++s) clear = clear && open_point(b, k + s * d1);
              if (clear) hit = true;
            }
          }
        }
      }
      if (hit) count += kWeight(d1, d2);
    }
  }
  return count;
}

int ref_double_hitting_shots(const Board& b) {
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

int ref_back_escapes(const Board& b) {
  int a = 0;
  for (int p = 19; p <= 24; ++p)
    if (b[p] > 0) a = p;
  if (a == 0) return 36;
  int count = 0;
  for (int d1 = 1; d1 <= 6; ++d1) {
    for (int d2 = d1 + 1; d2 <= 6; ++d2) {
      const int land = a - d1 - d2;
      if (land <= 15 && open_point(b, land) && (open_point(b, a - d1) || open_point(b, a - d2))) count += 2;
    }
    const int d = d1;
    if (a - 4 * d > 15 || !open_point(b, a - d) || !open_point(b, a - 2 * d)) continue;
    if (a - 2 * d <= 15)
      count += 1;
    else if (open_point(b, a - 3 * d) && (a - 3 * d <= 15 || open_point(b, a - 4 * d)))
      count += 1;
  }
  return count;
}

int ref_contact_index(const Board& b) {
  for (int p = 24; p >= 1; --p)
    if (b[p] < 0) return p;
  return 0;
}

int ref_back_rescue_escapes(const Board& b) {
  const int q = ref_contact_index(b);
  if (q == 0) return 36;
  int own[25];
  ref_player_counts(b, own);
  return ref_escapes(own, 24 - q, true);
}

// ---------------------------------------------------------------------------
// Contact features.

std::pair<int, int> ref_forward_anchor_points(const Board& b) {
  int first = 0, second = 0;
  for (int p = 24; p >= 13; --p)
    if (b[p] >= 2) first = 25 - p;
  for (int p = 1; p <= 12; ++p)
    if (b[p] <= -2) second = p;
  return {first, second};
}

int ref_max_point(const Board& b, int at_least) {
  for (int p = 24; p >= 1; --p)
    if (b[p] >= at_least) return p;
  return 0;
}

int ref_break_contact(const Board& b) {
  const int n = ref_contact_index(b);
  if (n == 0) return 0;
  int s = 0;
  for (int p = n + 1; p <= 24; ++p)
    if (b[p] > 0) s += (p - n) * b[p];
  if (b[25] > 0) s += (25 - n) * b[25];
  return s;
}

int ref_free_pip(const Board& b) {
  const int n = ref_contact_index(b);
  int s = 0;
  for (int p = 1; p < n; ++p)
    if (b[p] > 0) s += p * b[p];
  return s;
}

float ref_backbone(const Board& b) {
  int q = 0, w = 0, tot = 0;
  for (int p = 24; p >= 2; --p) {
    if (b[p] < 2) continue;
    if (q != 0) {
      const int d = q - p;
      const int c = d <= 6 ? 11 : d <= 11 ? 13 - d : 0;
      w += c * b[q];
      tot += b[q];
    }
    q = p;
  }
  return tot == 0 ? 0.0f : 1.0f - static_cast<float>(w) / (11.0f * static_cast<float>(tot));
}

float ref_backg(const Board& b, bool one_point) {
  int held = 0, back = b[25];
  for (int p = 19; p <= 24; ++p) {
    if (b[p] >= 2) ++held;
    if (b[p] > 0) back += b[p];
  }
  if (one_point) return held == 1 ? static_cast<float>(back) * 0.125f : 0.0f;
  return held <= 1 ? 0.0f : static_cast<float>(back - 3) * 0.25f;
}

int ref_enter_loss(const Board& b) {
  if (b[25] <= 0) return 0;
  const bool two = b[25] > 1;
  auto blocked = [&b](int i) { return b[25 - i] <= -2; };
  int loss = 0;
  for (int i = 1; i <= 6; ++i) {
    for (int j = i + 1; j <= 6; ++j) {
      if (blocked(i) && blocked(j)) loss += 2 * (i + j);
      else if (blocked(i) && two) loss += 2 * i;
      else if (!blocked(i) && two && blocked(j)) loss += 2 * j;
    }
    if (blocked(i)) loss += 4 * i;
  }
  return loss;
}

// Lowest escape count of an opponent checker on points `from`..9.
float ref_containment_from(const Board& b, int from) {
  int own[25];
  ref_player_counts(b, own);
  int m = 36;
  for (int P = from; P <= 9; ++P) m = std::min(m, ref_escapes(own, 24 - P, false));
  return static_cast<float>(36 - m) * (1.0f / 36.0f);
}

float ref_containment(const Board& b) { return ref_containment_from(b, 1); }

float ref_acontainment(const Board& b) {
  for (int p = 10; p <= 24; ++p)
    if (b[p] < 0) return 0.0f;
  return ref_containment_from(b, std::max(ref_contact_index(b), 1));
}

int ref_mobility(const Board& b) {
  int opp[25];
  ref_opponent_counts(b, opp);
  int s = 0;
  for (int p = 7; p <= 24; ++p)
    if (b[p] > 0) s += b[p] * (p - 6) * ref_escapes(opp, p - 1, false);
  if (b[25] > 0) s += b[25] * 19 * ref_escapes(opp, 24, false);
  return s;
}

// Mathematical ceiling of a / d for d != 0.
std::int64_t ceiling(std::int64_t a, std::int64_t d) {
  const std::int64_t q = a / d;
  return q * d != a && (a < 0) == (d < 0) ? q + 1 : q;
}

// With the mean position clamped to 0..24, as the engine does for counts
// that no real board has.
int ref_moment2(const Board& b) {
  std::int64_t c[25];
  for (int i = 0; i < 24; ++i) c[i] = std::max(b[i + 1], 0);
  c[24] = b[25];
  std::int64_t N = 0, S = 0;
  for (int i = 0; i < 25; ++i) {
    N += c[i];
    S += i * c[i];
  }
  const std::int64_t j = N == 0 ? 0 : std::clamp<std::int64_t>(ceiling(S, N), 0, 24);
  std::int64_t K = 0, M = 0;
  for (std::int64_t i = j + 1; i <= 24; ++i) {
    K += c[i] * (i - j) * (i - j);
    M += c[i];
  }
  return M == 0 ? 0 : static_cast<int>(ceiling(K, M));
}

struct RefWay {
  int dist;
  int dice;
  bool all_required;
  std::vector<int> inter;
};

std::vector<RefWay> ref_roll_ways(int lo, int hi) {
  if (lo != hi) return {{lo, 1, true, {}}, {hi, 1, true, {}}, {lo + hi, 2, false, {lo, hi}}};
  const int f = hi;
  return {{f, 1, true, {}}, {2 * f, 2, true, {f}}, {3 * f, 3, true, {f, 2 * f}}, {4 * f, 4, true, {f, 2 * f, 3 * f}}};
}

// Hitters recorded for one way, highest first.
std::vector<int> ref_hitters(const Board& b, const RefWay& w, int lowest_blot) {
  std::vector<int> r;
  for (int H = 25; H >= 2; --H) {
    const int P = H - w.dist;
    if (P < lowest_blot || P > 24 || b[P] != -1 || b[H] <= 0 || (H <= 6 && b[H] == 2)) continue;
    bool blocked;
    if (w.all_required) {
      blocked = false;
      for (int k : w.inter) blocked = blocked || b[P + k] <= -2;
    } else {
      blocked = b[P + w.inter[0]] <= -2 && b[P + w.inter[1]] <= -2;
    }
    if (!blocked) r.push_back(H);
  }
  return r;
}

int ref_piploss(const Board& b) {
  int h = 0;
  for (int p = 1; p <= 6; ++p) h += b[p] > 0;
  const int lowest_blot = h > 2 ? 1 : 3;
  int total = 0;
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo <= hi; ++lo) {
      const auto ways = ref_roll_ways(lo, hi);
      int loss = 0;
      bool committed = false;
      for (std::size_t i = 0; i < ways.size(); ++i) {
        const RefWay& w = ways[i];
        const auto hitters = ref_hitters(b, w, lowest_blot);
        const bool bar = !hitters.empty() && hitters.front() == 25;
        if (b[25] <= 0) {
          for (int H : hitters) {
            if (H <= 24 && (w.dice > 1 || H >= 2)) {
              loss = std::max(loss, H - w.dist);
              break;
            }
          }
        } else if (b[25] == 1) {
          if (w.dice == 1) {
            for (int H : hitters) {
              if (committed && H != 25) break;
              if (H != 25) {
                if (b[25 - ways[i == 0 ? 1 : 0].dist] <= -2) break;
                committed = true;
              }
              loss = std::max(loss, H - w.dist);
            }
          } else if (bar) {
            loss = std::max(loss, 25 - w.dist);
          }
        } else if (i < 2 && w.dice == 1 && bar) {
          loss = std::max(loss, 25 - w.dist);
        }
      }
      total += loss * kWeight(lo, hi);
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// Encodings.

void ref_units(int c, float* out) {
  const int k = std::min(std::max(c, 0), 15);
  out[0] = k >= 1 ? 1.0f : 0.0f;
  out[1] = k >= 2 ? 1.0f : 0.0f;
  out[2] = k >= 3 ? 1.0f : 0.0f;
  out[3] = k >= 4 ? static_cast<float>(k - 3) / 2.0f : 0.0f;
}

void ref_borne_off(int w, float* out) {
  out[0] = w <= 4 ? static_cast<float>(w) * 0.2f : 1.0f;
  out[1] = w <= 4 ? 0.0f : w <= 9 ? static_cast<float>(w - 5) * 0.2f : 1.0f;
  out[2] = w <= 9 ? 0.0f : static_cast<float>(w - 10) * 0.2f;
}

float scaled(int v, float k) { return static_cast<float>(v) * k; }

void ref_feature_block(const Board& b, float* out) {
  const int anchor = ref_forward_anchor_points(b).first;
  const float acont = ref_acontainment(b);
  const float cont = ref_containment(b);
  out[0] = ref_prob_no_enter(b).first;
  out[1] = anchor == 0 ? 2.0f : scaled(anchor, 0.16666667f);
  out[2] = scaled(ref_hitting_shots(b), 0.027777778f);
  out[3] = scaled(ref_double_hitting_shots(b), 0.027777778f);
  out[4] = scaled(ref_back_escapes(b), 0.027777778f);
  out[5] = scaled(ref_max_point(b, 1), 0.041666668f);
  out[6] = scaled(ref_max_point(b, 2), 0.041666668f);
  out[7] = scaled(ref_break_contact(b), 0.005988024f);
  out[8] = scaled(ref_free_pip(b), 0.01f);
  out[9] = scaled(ref_piploss(b), 0.0023148148f);
  out[10] = acont;
  out[11] = acont * acont;
  out[12] = cont;
  out[13] = cont * cont;
  out[14] = scaled(ref_mobility(b), 0.00027777778f);
  out[15] = scaled(ref_moment2(b), 0.0025f);
  out[16] = scaled(ref_enter_loss(b), 0.0034013605f);
  out[17] = scaled(timing(b), 0.01f);  // timing itself is pinned by hand-worked cases
  out[18] = ref_backbone(b);
  out[19] = ref_backg(b, false);
  out[20] = ref_backg(b, true);
  out[21] = scaled(ref_back_rescue_escapes(b), 0.027777778f);
}

void ref_tesauro(const Board& b, float* out) {
  for (int p = 1; p <= 24; ++p) {
    ref_units(b[p] >= 0 ? b[p] : 0, out + 4 * (p - 1));
    ref_units(b[p] < 0 ? -b[p] : 0, out + 98 + 4 * (p - 1));
  }
  out[96] = static_cast<float>(b[25]) * 0.5f;
  out[97] = scaled(player_borne_off(b), 0.06666667f);
  out[194] = static_cast<float>(b[0]) * 0.5f;
  out[195] = scaled(opponent_borne_off(b), 0.06666667f);
}

void ref_extended(const Board& b, float* out) {
  for (int p = 1; p <= 24; ++p) {
    ref_units(b[p] >= 0 ? b[p] : 0, out + 4 * (p - 1));
    ref_units(b[p] < 0 ? -b[p] : 0, out + 122 + 4 * (p - 1));
  }
  out[96] = static_cast<float>(b[25]) * 0.5f;
  ref_borne_off(player_borne_off(b), out + 97);
  ref_feature_block(b, out + 100);
  out[218] = static_cast<float>(b[0]) * 0.5f;
  ref_borne_off(opponent_borne_off(b), out + 219);
  ref_feature_block(flip(b), out + 222);
}

// ---------------------------------------------------------------------------
// Boards.

// Random play, and the same positions with a checker sent to the bar and an
// extra opponent blot.
std::vector<Board> played_positions(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Board> result = random_positions(n, seed);
  for (int i = 0; i < n; ++i) {
    Board b = result[static_cast<std::size_t>(i)];
    const int p = static_cast<int>(rng() % 24) + 1;
    if (b[p] > 0) {
      b[p] -= 1;
      b[25] += 1 + static_cast<int>(rng() % 2);
    }
    const int q = static_cast<int>(rng() % 24) + 1;
    if (b[q] == 0) b[q] = -1;
    result.push_back(b);
  }
  return result;
}

// Boards full of blots, single checkers and small points for both sides,
// with zero to three checkers on each bar.
std::vector<Board> blot_rich_positions(int n, unsigned seed) {
  static constexpr int kCounts[] = {-4, -3, -2, -2, -1, -1, -1, -1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 5};
  std::mt19937 rng(seed);
  std::vector<Board> result;
  for (int i = 0; i < n; ++i) {
    Board b{};
    for (int p = 1; p <= 24; ++p) b[p] = kCounts[rng() % std::size(kCounts)];
    b[0] = rng() % 3 == 0 ? static_cast<int>(rng() % 4) : 0;
    b[25] = rng() % 3 == 0 ? static_cast<int>(rng() % 4) : 0;
    result.push_back(b);
  }
  return result;
}

// Every entry, bars included, anywhere in -20..20.
std::vector<Board> wild_positions(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Board> result;
  for (int i = 0; i < n; ++i) {
    Board b;
    for (int& v : b) v = static_cast<int>(rng() % 41) - 20;
    result.push_back(b);
  }
  return result;
}

std::vector<Board> all_kinds() {
  std::vector<Board> boards = played_positions(5000, 31u);
  for (const Board& b : blot_rich_positions(12000, 32u)) boards.push_back(b);
  for (const Board& b : wild_positions(4000, 33u)) boards.push_back(b);
  Board empty{};
  boards.push_back(empty);
  boards.push_back(starting_board());
  return boards;
}

const std::vector<Board>& boards() {
  static const std::vector<Board> all = all_kinds();
  return all;
}

}  // namespace

TEST(EncodingEquivalence, ShotCountsMatchPlainRules) {
  for (const Board& b : boards()) {
    for (const Board& side : {b, flip(b)}) {
      ASSERT_EQ(hitting_shots(side), ref_hitting_shots(side)) << ::testing::PrintToString(side);
      ASSERT_EQ(double_hitting_shots(side), ref_double_hitting_shots(side)) << ::testing::PrintToString(side);
      ASSERT_EQ(back_escapes(side), ref_back_escapes(side)) << ::testing::PrintToString(side);
      ASSERT_EQ(back_rescue_escapes(side), ref_back_rescue_escapes(side)) << ::testing::PrintToString(side);
      const auto stay = prob_no_enter_from_bar(side);
      const auto ref_stay = ref_prob_no_enter(side);
      ASSERT_EQ(bits(stay.first), bits(ref_stay.first));
      ASSERT_EQ(bits(stay.second), bits(ref_stay.second));
    }
  }
}

TEST(EncodingEquivalence, EscapeCountsMatchRollByRoll) {
  std::mt19937 rng(34u);
  for (int trial = 0; trial < 3000; ++trial) {
    int c[25];
    for (int& v : c) v = static_cast<int>(rng() % 5) - 1;
    for (int n = -2; n <= 38; ++n) {
      ASSERT_EQ(escapes(c, n), ref_escapes(c, n, false)) << n;
      ASSERT_EQ(escapes1(c, n), ref_escapes(c, n, true)) << n;
    }
  }
}

TEST(EncodingEquivalence, ContactFeaturesMatchPlainRules) {
  for (const Board& b : boards()) {
    for (const Board& side : {b, flip(b)}) {
      const std::string s = ::testing::PrintToString(side);
      ASSERT_EQ(contact_index(side), ref_contact_index(side)) << s;
      ASSERT_EQ(forward_anchor_points(side), ref_forward_anchor_points(side)) << s;
      ASSERT_EQ(max_point(side), ref_max_point(side, 1)) << s;
      ASSERT_EQ(max_anchor_point(side), ref_max_point(side, 2)) << s;
      ASSERT_EQ(break_contact(side), ref_break_contact(side)) << s;
      ASSERT_EQ(free_pip(side), ref_free_pip(side)) << s;
      ASSERT_EQ(enter_loss(side), ref_enter_loss(side)) << s;
      ASSERT_EQ(mobility(side), ref_mobility(side)) << s;
      ASSERT_EQ(moment2(side), ref_moment2(side)) << s;
      ASSERT_EQ(compute_piploss(side), ref_piploss(side)) << s;
      ASSERT_EQ(bits(backbone(side)), bits(ref_backbone(side))) << s;
      ASSERT_EQ(bits(backg(side)), bits(ref_backg(side, false))) << s;
      ASSERT_EQ(bits(backg1(side)), bits(ref_backg(side, true))) << s;
      ASSERT_EQ(bits(containment(side)), bits(ref_containment(side))) << s;
      ASSERT_EQ(bits(acontainment(side)), bits(ref_acontainment(side))) << s;

      // The one-pass bundle the encoder uses.
      int own[25], opp[25];
      player_counts(side, own);
      opponent_counts(side, opp);
      ContactFeatures f;
      compute_contact_features(side, contact_index(side), own, opp, f);
      ASSERT_EQ(f.break_contact, ref_break_contact(side)) << s;
      ASSERT_EQ(f.free_pip, ref_free_pip(side)) << s;
      ASSERT_EQ(f.piploss, ref_piploss(side)) << s;
      ASSERT_EQ(bits(f.acontainment), bits(ref_acontainment(side))) << s;
      ASSERT_EQ(bits(f.containment), bits(ref_containment(side))) << s;
      ASSERT_EQ(f.mobility, ref_mobility(side)) << s;
      ASSERT_EQ(f.moment2, ref_moment2(side)) << s;
      ASSERT_EQ(f.enter_loss, ref_enter_loss(side)) << s;
      ASSERT_EQ(f.timing, timing(side)) << s;
      ASSERT_EQ(bits(f.backbone), bits(ref_backbone(side))) << s;
      ASSERT_EQ(bits(f.backg), bits(ref_backg(side, false))) << s;
      ASSERT_EQ(bits(f.backg1), bits(ref_backg(side, true))) << s;
      ASSERT_EQ(f.back_rescue_escapes, ref_back_rescue_escapes(side)) << s;
    }
  }
}

TEST(EncodingEquivalence, EncodingsMatchBitForBit) {
  const auto& all = boards();
  std::vector<int> flat;
  for (const Board& b : all) flat.insert(flat.end(), b.begin(), b.end());
  std::vector<float> batch244(all.size() * EXTENDED_INPUTS), batch196(all.size() * TESAURO_INPUTS);
  encode_boards_batch(flat.data(), all.size(), EXTENDED_INPUTS, batch244.data());
  encode_boards_batch(flat.data(), all.size(), TESAURO_INPUTS, batch196.data());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Board& b = all[i];
    float ref[EXTENDED_INPUTS], got[EXTENDED_INPUTS];
    ref_extended(b, ref);
    compute_extended_contact_inputs(b, got);
    ASSERT_EQ(0, std::memcmp(ref, got, sizeof ref)) << ::testing::PrintToString(b);
    ASSERT_EQ(0, std::memcmp(ref, batch244.data() + i * EXTENDED_INPUTS, sizeof ref));
    const auto value = compute_extended_contact_inputs(b);
    ASSERT_EQ(0, std::memcmp(ref, value.data(), sizeof ref));

    ref_tesauro(b, ref);
    compute_tesauro_inputs(b, got);
    ASSERT_EQ(0, std::memcmp(ref, got, TESAURO_INPUTS * sizeof(float))) << ::testing::PrintToString(b);
    ASSERT_EQ(0, std::memcmp(ref, batch196.data() + i * TESAURO_INPUTS, TESAURO_INPUTS * sizeof(float)));
  }
}

// ---------------------------------------------------------------------------
// Many boards at once: the rows encoders and each build of the lane code
// that computes eight or sixteen feature blocks side by side.

namespace {

// Bear-offs: both sides with all their checkers home (or some borne off).
std::vector<Board> bear_off_positions(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Board> result;
  for (int i = 0; i < n; ++i) {
    Board b{};
    for (int left = static_cast<int>(rng() % 16); left > 0; --left) b[1 + rng() % 6] += 1;
    for (int left = static_cast<int>(rng() % 16); left > 0; --left) b[19 + rng() % 6] -= 1;
    result.push_back(b);
  }
  return result;
}

// Many checkers on both bars, with blots and points to enter against.
std::vector<Board> bar_heavy_positions(int n, unsigned seed) {
  static constexpr int kCounts[] = {-3, -2, -2, -1, -1, 0, 0, 0, 1, 1, 2, 2, 3};
  std::mt19937 rng(seed);
  std::vector<Board> result;
  for (int i = 0; i < n; ++i) {
    Board b{};
    for (int p = 1; p <= 24; ++p) b[p] = kCounts[rng() % std::size(kCounts)];
    b[0] = static_cast<int>(rng() % 8);
    b[25] = static_cast<int>(rng() % 8);
    result.push_back(b);
  }
  return result;
}

// Counts up to the largest the module takes from Python (100000 either
// way), some a step beyond what the lane code takes, mixed with ordinary
// ones so that such boards share groups with others.
std::vector<Board> extreme_positions(int n, unsigned seed) {
  static constexpr int kCounts[] = {-100000, -99999, -65536, -4097, -16, -2, -1, 0, 0, 1, 2, 15, 16, 4097, 100000};
  std::mt19937 rng(seed);
  std::vector<Board> result;
  for (int i = 0; i < n; ++i) {
    Board b{};
    for (int& v : b) v = rng() % 3 == 0 ? kCounts[rng() % std::size(kCounts)] : static_cast<int>(rng() % 7) - 3;
    if (i % 10 == 0) b[rng() % 26] = rng() % 2 ? detail::SMALL_COUNT_LIMIT + 1 : -detail::SMALL_COUNT_LIMIT - 1;
    result.push_back(b);
  }
  return result;
}

// Every kind of board in one list, the kinds interleaved.
const std::vector<Board>& many_boards() {
  static const std::vector<Board> all = [] {
    const std::vector<std::vector<Board>> kinds = {played_positions(1500, 41u), blot_rich_positions(3000, 42u),
                                                   wild_positions(800, 43u), bear_off_positions(800, 44u),
                                                   bar_heavy_positions(1500, 45u), extreme_positions(1500, 46u)};
    std::vector<Board> out;
    for (std::size_t i = 0;; ++i) {
      bool any = false;
      for (const auto& kind : kinds)
        if (i < kind.size()) {
          out.push_back(kind[i]);
          any = true;
        }
      if (!any) break;
    }
    out.push_back(Board{});
    out.push_back(starting_board());
    return out;
  }();
  return all;
}

struct LaneBuild {
  const char* name;
  detail::FeatureLanesFn fn;
  int width;
};

std::vector<LaneBuild> lane_builds() {
  std::vector<LaneBuild> builds;
  if (detail::avx2_lanes_supported()) builds.push_back({"avx2", detail::feature_lanes_avx2, 8});
  if (detail::avx512_lanes_supported()) {
    builds.push_back({"avx512", detail::feature_lanes_avx512, 16});
    builds.push_back({"avx512 narrow", detail::feature_lanes_avx512_narrow, 8});
  }
  return builds;
}

std::string board_text(const Board& b) { return ::testing::PrintToString(b); }

}  // namespace

// Timing worked by hand from its rule on boards that take each branch: the
// one-board feature, every lane build and the one-board encoder (input 17
// of each block, timing times 0.01) must all give it. The rule: start from
// the side's bar (24 pips a checker); above the contact index, on 13..24, a
// lone checker or the spares of a point beyond two count; below it, and on
// 7..12, every checker counts; then the home points 6..2 in order add their
// spares beyond two or, while the count allows, take back the one checker
// (a lone checker's point) or two (an empty point, or one of the opponent's)
// that would make them; never below zero.
TEST(EncodingEquivalence, TimingOfHandWorkedBoards) {
  struct Case {
    const char* why;
    Board board;
    int timing;
  };
  Board negative_bar{};
  negative_bar[6] = 3;
  negative_bar[25] = -1;
  const Case cases[] = {
      // Contact 19: 24 holds two (none free); 13 (5 x 12) and 8 (3 x 7) count
      // whole: 81; the 6 point's three spares add 15; points 5..2 take back
      // 8 + 6 + 4 + 2.
      {"start", starting_board(), 76},
      // Bar 24; contact 12: the lone 20 (19) and the two spares of 15 (28),
      // not the two of 14: 71; 10 whole (18): 89; 6 neither adds nor takes;
      // the lone 5 takes 4, the empty 4 takes 6, 3 nothing, the empty 2
      // takes 2.
      {"bar, lone checker and spares above the contact",
       board_of({{20, 1}, {15, 4}, {14, 2}, {10, 2}, {6, 2}, {5, 1}, {3, 2}}, {{12, 2}, {1, 13}}, 1), 77},
      // Contact 22: the 24 point's spare (23); 21, 18 and 13 below the
      // contact whole (20 + 34 + 48): 125; the 6 point's spare 5: 130; the
      // opponent's blot on 5 counts as empty (8), the lone 4 takes 3, the
      // empty 3 takes 4, the lone 2 takes 1.
      {"points below a high contact count whole",
       board_of({{24, 3}, {21, 1}, {18, 2}, {13, 4}, {6, 3}, {4, 1}, {2, 1}}, {{22, 2}, {5, 1}, {1, 12}}),
       114},
      // No contact: only the three spares of 13 (36); 8 whole (28): 64;
      // four spares on 6 (20): 84; the four empty points take 20.
      {"no opponent checker", board_of({{13, 5}, {8, 4}, {6, 6}}, {}), 64},
      // The one spare of 6 (5) cannot make the empty 5, 4 (two needed) and
      // is kept for the lone checker of 3 (2).
      {"a spare kept for a later point", board_of({{24, 2}, {6, 3}, {3, 1}}, {{1, 2}}), 3},
      // A bar count no game has: -24 and the 6 point's spare 5 stay below
      // zero.
      {"never below zero", negative_bar, 0},
  };
  init_escape_tables();
  std::vector<const Board*> boards;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(timing(c.board), c.timing);
    float row[EXTENDED_INPUTS];
    compute_extended_contact_inputs(c.board, row);
    EXPECT_EQ(bits(row[100 + 17]), bits(static_cast<float>(c.timing) * 0.01f));
    EXPECT_EQ(bits(row[222 + 17]), bits(static_cast<float>(timing(flip(c.board))) * 0.01f));
    boards.push_back(&c.board);
  }
  const int count = static_cast<int>(boards.size());
  for (const LaneBuild& build : lane_builds()) {
    SCOPED_TRACE(build.name);
    ASSERT_LE(count, build.width);
    std::vector<float> rows(boards.size() * EXTENDED_INPUTS);
    float* row_pointers[detail::FEATURE_LANES];
    for (int l = 0; l < count; ++l) row_pointers[l] = rows.data() + static_cast<std::size_t>(l) * EXTENDED_INPUTS;
    build.fn(boards.data(), count, row_pointers, 100, 222);
    for (int l = 0; l < count; ++l) {
      EXPECT_EQ(bits(row_pointers[l][100 + 17]), bits(static_cast<float>(cases[l].timing) * 0.01f)) << cases[l].why;
      EXPECT_EQ(bits(row_pointers[l][222 + 17]), bits(static_cast<float>(timing(flip(cases[l].board))) * 0.01f))
          << cases[l].why;
    }
  }
}

// Each build of the lane code, in full groups and in every smaller group,
// against the plain rules; boards beyond the lanes' counts are left out
// (the encoders give those to the one-board code).
TEST(EncodingEquivalence, EveryLaneBuildGivesTheReferenceFeatureBlocks) {
  const auto builds = lane_builds();
  if (builds.empty()) GTEST_SKIP() << "no lane build runs on this processor";
  std::vector<const Board*> boards;
  for (const Board& b : many_boards())
    if (detail::small_counts(b)) boards.push_back(&b);
  init_escape_tables();
  for (const LaneBuild& build : builds) {
    SCOPED_TRACE(build.name);
    std::size_t next = 0;
    for (int group = 0; next < boards.size(); ++group) {
      // Full groups mostly, and every partial size in turn.
      const int size = group % 3 == 2 ? 1 + group / 3 % build.width : build.width;
      const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), boards.size() - next));
      std::vector<float> rows(static_cast<std::size_t>(count) * EXTENDED_INPUTS, -7.0f);
      float* row_pointers[detail::FEATURE_LANES];
      for (int l = 0; l < count; ++l) row_pointers[l] = rows.data() + static_cast<std::size_t>(l) * EXTENDED_INPUTS;
      build.fn(boards.data() + next, count, row_pointers, 100, 222);
      for (int l = 0; l < count; ++l) {
        const Board& b = *boards[next + static_cast<std::size_t>(l)];
        float ref[EXTENDED_INPUTS];
        ref_extended(b, ref);
        const float* got = row_pointers[l];
        ASSERT_EQ(0, std::memcmp(ref + 100, got + 100, 22 * sizeof(float))) << board_text(b);
        ASSERT_EQ(0, std::memcmp(ref + 222, got + 222, 22 * sizeof(float))) << board_text(b);
        // Nothing else in the row is touched.
        for (int k = 0; k < 100; ++k) ASSERT_EQ(got[k], -7.0f);
        for (int k = 122; k < 222; ++k) ASSERT_EQ(got[k], -7.0f);
      }
      next += static_cast<std::size_t>(count);
    }
  }
}

// The rows encoders on lists of every length, and the one-board encoders on
// the same boards: each row is the reference, bit for bit, whatever its
// neighbours.
TEST(EncodingEquivalence, RowsMatchTheOneBoardEncodingsBitForBit) {
  const auto& all = many_boards();
  std::vector<const Board*> pointers;
  for (const Board& b : all) pointers.push_back(&b);
  std::vector<float> rows244(all.size() * EXTENDED_INPUTS), rows196(all.size() * TESAURO_INPUTS);
  std::size_t next = 0;
  for (int length = 1; next < all.size(); length = length % 41 + 1) {
    const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(length), all.size() - next));
    compute_extended_contact_inputs_rows(pointers.data() + next, count, rows244.data() + next * EXTENDED_INPUTS);
    compute_inputs_rows(pointers.data() + next, count, TESAURO_INPUTS, rows196.data() + next * TESAURO_INPUTS);
    next += static_cast<std::size_t>(count);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    float ref[EXTENDED_INPUTS], one[EXTENDED_INPUTS];
    ref_extended(all[i], ref);
    ASSERT_EQ(0, std::memcmp(ref, rows244.data() + i * EXTENDED_INPUTS, sizeof ref)) << board_text(all[i]);
    compute_extended_contact_inputs(all[i], one);
    ASSERT_EQ(0, std::memcmp(ref, one, sizeof ref)) << board_text(all[i]);
    ref_tesauro(all[i], ref);
    ASSERT_EQ(0, std::memcmp(ref, rows196.data() + i * TESAURO_INPUTS, TESAURO_INPUTS * sizeof(float)))
        << board_text(all[i]);
    compute_tesauro_inputs(all[i], one);
    ASSERT_EQ(0, std::memcmp(ref, one, TESAURO_INPUTS * sizeof(float))) << board_text(all[i]);
  }
}

// The use they are made for: the candidates of one roll, in the order the
// move generator gives them.
TEST(EncodingEquivalence, CandidateRowsMatchTheReference) {
  for (const auto& decision : random_decisions(600, 47u)) {
    const auto& candidates = decision.candidates;
    std::vector<const Board*> pointers;
    for (const Board& c : candidates) pointers.push_back(&c);
    std::vector<float> rows(candidates.size() * EXTENDED_INPUTS);
    compute_inputs_rows(pointers.data(), static_cast<int>(pointers.size()), EXTENDED_INPUTS, rows.data());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      float ref[EXTENDED_INPUTS];
      ref_extended(candidates[i], ref);
      ASSERT_EQ(0, std::memcmp(ref, rows.data() + i * EXTENDED_INPUTS, sizeof ref)) << board_text(candidates[i]);
    }
  }
}

// Each SIMD level selects its own code (the scalar level no vector code at
// all, AVX2 never AVX-512's), a level the processor lacks is refused, and
// every level gives the rows of the scalar one bit for bit.
TEST(EncodingEquivalence, EachSimdLevelRunsItsOwnCodeAndGivesTheSameRows) {
  const EncodingSimd before = encoding_simd();
  const auto& all = many_boards();
  std::vector<const Board*> pointers;
  for (const Board& b : all) pointers.push_back(&b);
  const int count = static_cast<int>(pointers.size());
  std::vector<float> scalar244(all.size() * EXTENDED_INPUTS), scalar196(all.size() * TESAURO_INPUTS);
  {
    tamrel::testing::ForcedEncodingSimd forced(EncodingSimd::Scalar);
    const detail::EncoderSimd& simd = detail::active_encoder_simd();
    EXPECT_FALSE(simd.avx2_point_units);
    EXPECT_EQ(simd.wide, nullptr);
    EXPECT_EQ(simd.narrow, nullptr);
    compute_extended_contact_inputs_rows(pointers.data(), count, scalar244.data());
    compute_tesauro_inputs_rows(pointers.data(), count, scalar196.data());
  }
  for (EncodingSimd level : {EncodingSimd::Avx2, EncodingSimd::Avx512}) {
    SCOPED_TRACE(tamrel::testing::simd_name(level));
    if (!encoding_simd_supported(level)) {
      EXPECT_THROW(set_encoding_simd(level), std::invalid_argument);
      EXPECT_EQ(encoding_simd(), before);
      continue;
    }
    tamrel::testing::ForcedEncodingSimd forced(level);
    EXPECT_EQ(encoding_simd(), level);
    const detail::EncoderSimd& simd = detail::active_encoder_simd();
    EXPECT_TRUE(simd.avx2_point_units);
    if (level == EncodingSimd::Avx2) {
      EXPECT_EQ(simd.wide, detail::feature_lanes_avx2);
      EXPECT_EQ(simd.wide_width, 8);
      EXPECT_EQ(simd.narrow, detail::feature_lanes_avx2);
    } else {
      EXPECT_EQ(simd.wide, detail::feature_lanes_avx512);
      EXPECT_EQ(simd.wide_width, 16);
      EXPECT_EQ(simd.narrow, detail::feature_lanes_avx512_narrow);
      EXPECT_EQ(simd.narrow_width, 8);
    }
    std::vector<float> rows244(all.size() * EXTENDED_INPUTS), rows196(all.size() * TESAURO_INPUTS);
    compute_extended_contact_inputs_rows(pointers.data(), count, rows244.data());
    compute_tesauro_inputs_rows(pointers.data(), count, rows196.data());
    EXPECT_EQ(0, std::memcmp(rows244.data(), scalar244.data(), rows244.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(rows196.data(), scalar196.data(), rows196.size() * sizeof(float)));
  }
  EXPECT_EQ(encoding_simd(), before);
}
