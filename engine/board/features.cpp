#include "engine/board/features.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "engine/board/encoding_scales.h"
#include "engine/board/escapes.h"
#include "engine/board/side_masks.h"

namespace tamrel {

namespace {

// ---------------------------------------------------------------------------
// Pip-loss tables: every way one roll can carry a checker exactly d pips, and
// the ways of each of the 21 rolls.

struct HitWay {
  bool all_required;  // all intermediates must be open (else one of two)
  int n_inter;
  int inter[3];  // intermediate distances from the blot
  int dice;      // dice used, 1 to 4
  int dist;
};

struct RollWays {
  int n;
  int way[4];
  int weight;
};

struct PipLossTables {
  HitWay ways[39];
  int first[26];  // ways of distance d: first[d] .. first[d + 1] - 1
  RollWays rolls[21];
};

// Index of the way of `dist` pips using `dice` dice; a combination of two
// different dice is told apart from the others of its distance by its smaller
// die (its first intermediate).
constexpr int find_way(const PipLossTables& t, int dist, int dice, bool all_required, int smaller_die = 0) {
  for (int w = t.first[dist]; w < t.first[dist + 1]; ++w)
    if (t.ways[w].dice == dice && t.ways[w].all_required == all_required &&
        (all_required || t.ways[w].inter[0] == smaller_die))
      return w;
  return -1;
}

constexpr PipLossTables make_pip_loss_tables() {
  PipLossTables t{};
  int n = 0;
  t.first[0] = 0;
  for (int d = 1; d <= 24; ++d) {
    t.first[d] = n;
    if (d <= 6) t.ways[n++] = HitWay{true, 0, {0, 0, 0}, 1, d};
    for (int e = 1; 2 * e < d; ++e) {
      const int f = d - e;
      if (f <= 6) t.ways[n++] = HitWay{false, 2, {e, f, 0}, 2, d};
    }
    for (int m = 2; m <= 4; ++m) {
      if (d % m != 0 || d / m > 6) continue;
      const int f = d / m;
      HitWay w{true, m - 1, {f, 2 * f, 0}, m, d};
      if (m == 4) w.inter[2] = 3 * f;
      t.ways[n++] = w;
    }
  }
  t.first[25] = n;
  // Rolls by larger die, then smaller: 1-1, 1-2, 2-2, 1-3, ...
  int r = 0;
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo <= hi; ++lo) {
      RollWays& rw = t.rolls[r++];
      if (lo == hi) {
        rw.n = 4;
        rw.weight = 1;
        rw.way[0] = find_way(t, hi, 1, true);
        for (int m = 2; m <= 4; ++m) rw.way[m - 1] = find_way(t, m * hi, m, true);
      } else {
        rw.n = 3;
        rw.weight = 2;
        rw.way[0] = find_way(t, lo, 1, true);
        rw.way[1] = find_way(t, hi, 1, true);
        rw.way[2] = find_way(t, lo + hi, 2, false, lo);
        rw.way[3] = -1;
      }
    }
  }
  return t;
}

constexpr PipLossTables kPipLoss = make_pip_loss_tables();
static_assert(kPipLoss.first[25] == 39, "39 ways to hit");

// The counting below is written out per roll instead of walking the table:
// a non-double lo-hi has the ways direct lo, direct hi and the combination
// of lo + hi pips over point lo or hi; a double f has direct f and then 2f,
// 3f and 4f over every multiple of f before it. Checked here against the
// table.
constexpr bool is_way(int w, int dist, int dice, bool all_required, int n_inter, int i0, int i1, int i2) {
  if (w < 0) return false;
  const HitWay& way = kPipLoss.ways[w];
  return way.dist == dist && way.dice == dice && way.all_required == all_required &&
         way.n_inter == n_inter && (n_inter < 1 || way.inter[0] == i0) && (n_inter < 2 || way.inter[1] == i1) &&
         (n_inter < 3 || way.inter[2] == i2);
}

constexpr bool rolls_have_the_counted_ways() {
  int r = 0;
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo <= hi; ++lo, ++r) {
      const RollWays& rw = kPipLoss.rolls[r];
      if (lo != hi) {
        if (rw.n != 3 || rw.weight != 2 || !is_way(rw.way[0], lo, 1, true, 0, 0, 0, 0) ||
            !is_way(rw.way[1], hi, 1, true, 0, 0, 0, 0) || !is_way(rw.way[2], lo + hi, 2, false, 2, lo, hi, 0))
          return false;
      } else {
        const int f = hi;
        if (rw.n != 4 || rw.weight != 1 || !is_way(rw.way[0], f, 1, true, 0, 0, 0, 0) ||
            !is_way(rw.way[1], 2 * f, 2, true, 1, f, 0, 0) || !is_way(rw.way[2], 3 * f, 3, true, 2, f, 2 * f, 0) ||
            !is_way(rw.way[3], 4 * f, 4, true, 3, f, 2 * f, 3 * f))
          return false;
      }
    }
  }
  return true;
}
static_assert(rolls_have_the_counted_ways(), "the rolls' ways are the ones counted in pip loss");

using detail::highest_bit;
using detail::SideMasks;

// Points (and bar) where the side has two or more checkers.
inline std::uint32_t held_points(const SideMasks& m) { return m.own & ~m.single; }

// Pip loss works on blots P (bit P) throughout: a way of d pips hits P from
// H = P + d, and the loss is the point of the blot hit. Shifting the hitters
// right by d puts each hitter on the blot it would hit, so a set of blots
// answers for all of them at once. Bit 0 stands in for "no hit" (loss 0).

// Blots that a double f reaches in 2, 3 and 4 steps, every point it
// touches on the way open.
struct DoubleReach {
  std::uint32_t steps[5];  // 2..4
};

inline DoubleReach double_reach(std::uint32_t blots, std::uint32_t blocked, int f) {
  DoubleReach r;
  std::uint32_t clear = blots & ~(blocked >> f);
  r.steps[2] = clear;
  clear &= ~(blocked >> (2 * f));
  r.steps[3] = clear;
  clear &= ~(blocked >> (3 * f));
  r.steps[4] = clear;
  return r;
}

// Blots that a combination lo + hi can reach: not both points it may touch
// first are blocked.
inline std::uint32_t combination_reach(std::uint32_t blots, std::uint32_t blocked, int lo, int hi) {
  return blots & ~((blocked >> lo) & (blocked >> hi));
}

// The 15 non-doubles, smaller die first, as one flat list so that the loops
// over them have a fixed length.
struct DicePair {
  int lo, hi;
};

constexpr std::array<DicePair, 15> make_non_doubles() {
  std::array<DicePair, 15> r{};
  int i = 0;
  for (int hi = 2; hi <= 6; ++hi)
    for (int lo = 1; lo < hi; ++lo) r[i++] = DicePair{lo, hi};
  return r;
}

constexpr std::array<DicePair, 15> kNonDoubles = make_non_doubles();

// No checker on the bar: a roll loses the furthest blot (the highest point)
// any of its ways hits.
int piploss_off_bar(std::uint32_t blots, std::uint32_t hitters, std::uint32_t blocked) {
  std::uint32_t direct[7];
  for (int d = 1; d <= 6; ++d) direct[d] = blots & (hitters >> d);
  int total = 0;
  for (const DicePair& r : kNonDoubles) {
    const std::uint32_t combined = combination_reach(blots, blocked, r.lo, r.hi) & (hitters >> (r.lo + r.hi));
    total += 2 * highest_bit(direct[r.lo] | direct[r.hi] | combined | 1u);
  }
  for (int f = 1; f <= 6; ++f) {
    const DoubleReach r = double_reach(blots, blocked, f);
    const std::uint32_t hit = direct[f] | (r.steps[2] & (hitters >> (2 * f))) | (r.steps[3] & (hitters >> (3 * f))) |
                              (r.steps[4] & (hitters >> (4 * f)));
    total += highest_bit(hit | 1u);
  }
  return total;
}

// Checkers on the bar. The bar hits only the blot 25 - d of a way of d pips.
// With one checker there, a single die may hit from a point only when the
// roll's other way enters: the first single-die way that does so commits the
// entering die, after which no other way hits from a point. Ways of two or
// more dice hit only from the bar. With two or more on the bar only the
// single dice hit, and only from the bar.
int piploss_on_bar(std::uint32_t blots, std::uint32_t hitters, std::uint32_t blocked, bool one_on_bar) {
  auto from_bar = [blots](int d, std::uint32_t reach) { return ((blots & reach) >> (25 - d)) & 1u ? 25 - d : 0; };
  int bar[7];
  for (int d = 1; d <= 6; ++d) bar[d] = from_bar(d, ~0u);
  int total = 0;
  if (!one_on_bar) {
    for (int hi = 1; hi <= 6; ++hi) {
      for (int lo = 1; lo < hi; ++lo) total += 2 * std::max(bar[lo], bar[hi]);
      total += bar[hi];
    }
    return total;
  }
  const std::uint32_t points = hitters & ~detail::kBarBit;
  int near[7];  // furthest blot hit from a point with a single die d, or 0
  for (int d = 1; d <= 6; ++d) near[d] = highest_bit((blots & (points >> d)) | 1u);
  auto enters = [blocked](int e) { return ((blocked >> (25 - e)) & 1u) == 0; };
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo < hi; ++lo) {
      int loss = std::max(bar[lo], bar[hi]);
      if (near[lo] && enters(hi))
        loss = std::max(loss, near[lo]);
      else if (near[hi] && enters(lo))
        loss = std::max(loss, near[hi]);
      loss = std::max(loss, from_bar(lo + hi, combination_reach(blots, blocked, lo, hi)));
      total += 2 * loss;
    }
    const int f = hi;
    int loss = bar[f];
    if (near[f] && enters(2 * f)) loss = std::max(loss, near[f]);
    const DoubleReach r = double_reach(blots, blocked, f);
    for (int k = 2; k <= 4; ++k) loss = std::max(loss, from_bar(k * f, r.steps[k]));
    total += loss;
  }
  return total;
}

int piploss_impl(const SideMasks& m) {
  const std::uint32_t home = m.own & 0x7Eu;  // points 1..6
  const bool three_home = detail::two_or_more(home & (home - 1));
  const std::uint32_t blots = m.blots & (three_home ? detail::kPointBits : detail::kPointBits & ~0x6u);
  // Positions that may hit: the side's points 2..24 (not a home point holding
  // exactly two checkers) and its bar.
  const std::uint32_t hitters = m.own & ~(m.pair & 0x7Eu) & ~0x3u;
  if (!blots || !hitters) return 0;
  if (!(m.own & detail::kBarBit)) return piploss_off_bar(blots, hitters, m.blocked);
  return piploss_on_bar(blots, hitters, m.blocked, (m.single & detail::kBarBit) != 0);
}

// ---------------------------------------------------------------------------

int break_contact_impl(const Board& b, int n) {
  if (n == 0) return 0;
  int s = 0;
  for (int p = n + 1; p <= 24; ++p) s += b[p] > 0 ? (p - n) * b[p] : 0;
  if (b[25] > 0) s += (25 - n) * b[25];
  return s;
}

int free_pip_impl(const Board& b, int n) {
  if (n <= 1) return 0;
  int s = 0;
  for (int p = 1; p < n; ++p) s += b[p] > 0 ? p * b[p] : 0;
  return s;
}

int timing_impl(const Board& b, int n) {
  int t = 24 * b[25];
  int s = b[25];
  int p = 24;
  // Outfield points beyond the contact: a lone checker or the spares of a
  // made point are free to move.
  for (; p >= 13 && p > n; --p) {
    if (b[p] > 0 && b[p] != 2) {
      const int k = b[p] < 3 ? 1 : b[p] - 2;
      t += (p - 1) * k;
      s += k;
    }
  }
  for (; p >= 7; --p) {
    if (b[p] > 0) {
      t += (p - 1) * b[p];
      s += b[p];
    }
  }
  // Home points: spares add, unmade points take checkers to fill.
  for (p = 6; p >= 2; --p) {
    if (b[p] > 2) {
      t += (p - 1) * (b[p] - 2);
      s += b[p] - 2;
    } else if (b[p] < 2) {
      const int r = b[p] <= 0 ? 2 : 1;
      if (s >= r) {
        t -= (p - 1) * r;
        s -= r;
      }
    }
  }
  return std::max(t, 0);
}

// The pips a side with checkers on the bar loses to the opponent's points
// in its home board: with blocked[i] for a die i that cannot enter (the
// opponent holds point 25 - i) and two for more than one checker waiting.
constexpr int enter_loss_rule(const bool blocked[7], bool two) {
  int loss = 0;
  for (int i = 1; i <= 6; ++i) {
    if (blocked[i]) {
      loss += 4 * i;
      for (int j = i + 1; j <= 6; ++j) {
        if (blocked[j])
          loss += 2 * (i + j);
        else if (two)
          loss += 2 * i;
      }
    } else if (two) {
      for (int j = i + 1; j <= 6; ++j)
        if (blocked[j]) loss += 2 * j;
    }
  }
  return loss;
}

struct EnterLossTable {
  int loss[128];
};

constexpr EnterLossTable make_enter_loss_table() {
  EnterLossTable t{};
  for (int index = 0; index < 128; ++index) {
    bool blocked[7] = {};
    for (int i = 1; i <= 6; ++i) blocked[i] = ((index >> (6 - i)) & 1) != 0;
    t.loss[index] = enter_loss_rule(blocked, index >= 64);
  }
  return t;
}

constexpr EnterLossTable kEnterLoss = make_enter_loss_table();

int enter_loss_impl(const Board& b) {
  if (b[25] <= 0) return 0;
  int index = b[25] > 1 ? 64 : 0;
  for (int p = 19; p <= 24; ++p) index |= (b[p] <= -2 ? 1 : 0) << (p - 19);
  return kEnterLoss.loss[index];
}

// Escape counts of an opponent checker on points 1..9 against the side's
// points in front of it; the lowest decides how well it is contained.
void containment_impl(std::uint32_t held, int n, float& cont, float& acont) {
  int c[10];
  for (int P = 1; P <= 9; ++P) c[P] = detail::escape_lookup_held(held, 24 - P);
  int m = 36;
  int am = 36;
  for (int P = 9; P >= 1; --P) {
    m = std::min(m, c[P]);
    if (P >= n) am = std::min(am, c[P]);
  }
  cont = static_cast<float>(36 - m) * INV_36_F;
  acont = n >= 10 ? 0.0f : static_cast<float>(36 - am) * INV_36_F;
}

int mobility_impl(const Board& b, std::uint32_t held) {
  int s = 0;
  // escape_lookup_held(held, p - 1) with its window written out per range: a
  // checker on p looks at the opponent's entries from 25 - p up, at most 12
  // of them and none past entry 23.
  for (int p = 7; p <= 12; ++p)
    s += std::max(b[p], 0) * (p - 6) * detail::escape_table[(held >> (25 - p)) & ((1u << (p - 1)) - 1)];
  for (int p = 13; p <= 24; ++p) s += std::max(b[p], 0) * (p - 6) * detail::escape_table[(held >> (25 - p)) & 0xFFFu];
  if (b[25] > 0) s += b[25] * 19 * detail::escape_lookup_held(held, 24);
  return s;
}

// The ceiling of a / d for d != 0, in 64-bit or (where the sums fit) 32-bit
// integers.
template <class Int>
Int ceil_div(Int a, Int d) {
  Int q = a / d;
  if (a % d != 0 && ((a > 0) == (d > 0))) ++q;
  return q;
}

// One algorithm in 32-bit integers for boards of small counts (whose sums
// fit) and in 64-bit ones for any other board. The checkers beyond j are
// picked by a mask, so the loops have a fixed length.
template <class Int>
int moment2_of(const Board& b) {
  Int c[25];
  for (int i = 0; i < 24; ++i) c[i] = b[i + 1] > 0 ? b[i + 1] : 0;
  c[24] = b[25];
  Int N = 0;
  Int S = 0;
  for (int i = 0; i < 25; ++i) {
    N += c[i];
    S += i * c[i];
  }
  // The mean position lies in 0..24 for any real board; the clamp only keeps
  // out-of-range counts from overflowing below.
  const Int j = N == 0 ? 0 : std::clamp<Int>(ceil_div(S, N), 0, 24);
  Int K = 0;
  Int M = 0;
  for (int i = 0; i < 25; ++i) {
    const Int beyond = i > j ? c[i] : 0;
    K += beyond * (i - j) * (i - j);
    M += beyond;
  }
  return M == 0 ? 0 : static_cast<int>(ceil_div(K, M));
}

int moment2_impl(const Board& b) {
  return detail::small_counts(b) ? moment2_of<int>(b) : moment2_of<std::int64_t>(b);
}

// `held`: bit p set where the side holds point p (two or more checkers).
float backbone_impl(const Board& b, std::uint32_t held) {
  std::uint32_t points = held & detail::kPointBits & ~std::uint32_t{3};  // 2..24
  if (!points) return 0.0f;
  int q = highest_bit(points);
  points &= ~(std::uint32_t{1} << q);
  int w = 0;
  int tot = 0;
  while (points) {
    const int p = highest_bit(points);
    points &= ~(std::uint32_t{1} << p);
    const int d = q - p;
    const int c = d <= 6 ? 11 : (d <= 11 ? 13 - d : 0);
    w += c * b[q];
    tot += b[q];
    q = p;
  }
  if (tot == 0) return 0.0f;
  return 1.0f - static_cast<float>(w) / (11.0f * static_cast<float>(tot));
}

// Points held on 19..24 and the checkers there plus those on the bar.
void back_game_counts(const Board& b, int& held, int& back) {
  held = 0;
  back = b[25];
  for (int p = 19; p <= 24; ++p) {
    held += b[p] >= 2;
    back += b[p] > 0 ? b[p] : 0;
  }
}

float backg_impl(const Board& b) {
  int held, back;
  back_game_counts(b, held, back);
  return held <= 1 ? 0.0f : static_cast<float>(back - 3) * detail::BACKG_SCALE;
}

float backg1_impl(const Board& b) {
  int held, back;
  back_game_counts(b, held, back);
  return held == 1 ? static_cast<float>(back) * detail::BACKG1_SCALE : 0.0f;
}

int back_rescue_impl(std::uint32_t held, int n) { return n == 0 ? 36 : detail::late_escape_lookup_held(held, 24 - n); }

}  // namespace

int contact_index(const Board& b) {
  for (int p = 24; p >= 1; --p)
    if (b[p] < 0) return p;
  return 0;
}

std::pair<int, int> forward_anchor_points(const Board& b) {
  int first = 0;
  for (int p = 13; p <= 24; ++p) {
    if (b[p] >= 2) {
      first = 25 - p;
      break;
    }
  }
  int second = 0;
  for (int p = 12; p >= 1; --p) {
    if (b[p] <= -2) {
      second = p;
      break;
    }
  }
  return {first, second};
}

int max_point(const Board& b) {
  for (int p = 24; p >= 1; --p)
    if (b[p] > 0) return p;
  return 0;
}

int max_anchor_point(const Board& b) {
  for (int p = 24; p >= 1; --p)
    if (b[p] > 1) return p;
  return 0;
}

int break_contact(const Board& b) { return break_contact_impl(b, contact_index(b)); }
int free_pip(const Board& b) { return free_pip_impl(b, contact_index(b)); }
int timing(const Board& b) { return timing_impl(b, contact_index(b)); }
int enter_loss(const Board& b) { return enter_loss_impl(b); }
int moment2(const Board& b) { return moment2_impl(b); }
int compute_piploss(const Board& b) { return piploss_impl(detail::side_masks(b)); }
float backbone(const Board& b) { return backbone_impl(b, held_points(detail::side_masks(b))); }
float backg(const Board& b) { return backg_impl(b); }
float backg1(const Board& b) { return backg1_impl(b); }

int mobility(const Board& b) {
  init_escape_tables();
  int opp[25];
  opponent_counts(b, opp);
  return mobility_impl(b, detail::held_entries(opp));
}

namespace {

// Both containment measures come out of one pass over the escape table.
std::pair<float, float> containment_both(const Board& b) {
  init_escape_tables();
  int own[25];
  player_counts(b, own);
  float cont, acont;
  containment_impl(detail::held_entries(own), contact_index(b), cont, acont);
  return {cont, acont};
}

}  // namespace

float containment(const Board& b) { return containment_both(b).first; }

float acontainment(const Board& b) { return containment_both(b).second; }

void compute_contact_features(const Board& b, int n, const int* own, const int* opp, ContactFeatures& out) {
  detail::compute_contact_features(b, n, own, opp, detail::side_masks(b), out);
}

namespace detail {

const int* const ENTER_LOSS_TABLE = kEnterLoss.loss;

void compute_contact_features(const Board& b, int n, const int* own, const int* opp, const SideMasks& masks,
                              ContactFeatures& out) {
  init_escape_tables();
  out.break_contact = break_contact_impl(b, n);
  out.free_pip = free_pip_impl(b, n);
  out.piploss = piploss_impl(masks);
  // Each counts array summarised once for all its escape counts.
  const std::uint32_t own_held = held_entries(own);
  const std::uint32_t opp_held = held_entries(opp);
  containment_impl(own_held, n, out.containment, out.acontainment);
  out.mobility = mobility_impl(b, opp_held);
  out.moment2 = moment2_impl(b);
  out.enter_loss = enter_loss_impl(b);
  out.timing = timing_impl(b, n);
  out.backbone = backbone_impl(b, held_points(masks));
  out.backg = backg_impl(b);
  out.backg1 = backg1_impl(b);
  out.back_rescue_escapes = back_rescue_impl(own_held, n);
}

}  // namespace detail

}  // namespace tamrel
