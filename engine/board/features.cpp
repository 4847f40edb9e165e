#include "engine/board/features.h"

#include <algorithm>
#include <cstdint>

#include "engine/board/escapes.h"

namespace tamrel {

namespace {

constexpr float kInv36 = 1.0f / 36.0f;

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

constexpr bool rolls_have_their_own_ways() {
  int r = 0;
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo <= hi; ++lo, ++r) {
      const RollWays& rw = kPipLoss.rolls[r];
      for (int i = 0; i < rw.n; ++i)
        if (rw.way[i] < 0) return false;
      if (lo != hi && (kPipLoss.ways[rw.way[2]].inter[0] != lo || kPipLoss.ways[rw.way[2]].inter[1] != hi)) return false;
    }
  }
  return true;
}
static_assert(rolls_have_their_own_ways(), "each roll's combination way is its own");

inline int highest_bit(std::uint32_t m) { return 31 - __builtin_clz(m); }

int piploss_impl(const Board& b) {
  int h = 0;
  for (int p = 1; p <= 6; ++p) h += b[p] > 0;
  const int lowest_blot = h > 2 ? 1 : 3;

  // Positions that may hit: the side's points (not a home point holding
  // exactly two checkers) and its bar (bit 25).
  std::uint32_t hitters = 0;
  for (int H = 2; H <= 25; ++H)
    hitters |= static_cast<std::uint32_t>(b[H] > 0 && !(H <= 6 && b[H] == 2)) << H;

  // Hitter positions (bit H) recorded for each available way.
  std::uint32_t rec[39] = {};
  bool any = false;
  for (int P = lowest_blot; P <= 24; ++P) {
    if (b[P] != -1) continue;
    for (std::uint32_t ds = hitters >> P; ds; ds &= ds - 1) {
      const int d = __builtin_ctz(ds);
      const int H = P + d;
      for (int w = kPipLoss.first[d]; w < kPipLoss.first[d + 1]; ++w) {
        const HitWay& way = kPipLoss.ways[w];
        bool blocked = false;
        if (way.all_required) {
          for (int i = 0; i < way.n_inter; ++i) blocked = blocked || b[P + way.inter[i]] <= -2;
        } else {
          blocked = b[P + way.inter[0]] <= -2 && b[P + way.inter[1]] <= -2;
        }
        if (!blocked) {
          rec[w] |= std::uint32_t{1} << H;
          any = true;
        }
      }
    }
  }
  if (!any) return 0;

  constexpr std::uint32_t kPoints2to24 = ((std::uint32_t{1} << 25) - 1) & ~std::uint32_t{3};
  constexpr std::uint32_t kPoints1to24 = ((std::uint32_t{1} << 25) - 1) & ~std::uint32_t{1};
  constexpr std::uint32_t kBar = std::uint32_t{1} << 25;

  int total = 0;
  for (const RollWays& roll : kPipLoss.rolls) {
    int loss = 0;
    if (b[25] <= 0) {
      for (int i = 0; i < roll.n; ++i) {
        const HitWay& way = kPipLoss.ways[roll.way[i]];
        const std::uint32_t m = rec[roll.way[i]] & (way.dice == 1 ? kPoints2to24 : kPoints1to24);
        // No hitter leaves bit 0 alone, which gives a negative loss.
        loss = std::max(loss, highest_bit(m | 1u) - way.dist);
      }
    } else if (b[25] == 1) {
      // Hitting with a checker off the bar's side needs the other die to enter.
      bool entering_committed = false;
      for (int i = 0; i < roll.n; ++i) {
        const std::uint32_t m = rec[roll.way[i]];
        if (!m) continue;
        const HitWay& way = kPipLoss.ways[roll.way[i]];
        if (way.dice == 1) {
          for (std::uint32_t hs = m; hs; hs &= ~(std::uint32_t{1} << highest_bit(hs))) {
            const int H = highest_bit(hs);
            if (entering_committed && H != 25) break;
            if (H != 25) {
              const int e = kPipLoss.ways[roll.way[i == 0 ? 1 : 0]].dist;
              if (b[25 - e] <= -2) break;
              entering_committed = true;
            }
            loss = std::max(loss, H - way.dist);
          }
        } else if (m & kBar) {
          loss = std::max(loss, 25 - way.dist);
        }
      }
    } else {
      for (int i = 0; i < 2; ++i) {
        const HitWay& way = kPipLoss.ways[roll.way[i]];
        if (way.dice == 1 && (rec[roll.way[i]] & kBar)) loss = std::max(loss, 25 - way.dist);
      }
    }
    total += loss * roll.weight;
  }
  return total;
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

int enter_loss_impl(const Board& b) {
  if (b[25] <= 0) return 0;
  const bool two = b[25] > 1;
  bool blocked[7] = {};
  for (int i = 1; i <= 6; ++i) blocked[i] = b[25 - i] <= -2;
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

// Escape counts of an opponent checker on points 1..9 against the side's
// points in front of it; the lowest decides how well it is contained.
void containment_impl(const int* own, int n, float& cont, float& acont) {
  const std::uint32_t held = detail::held_entries(own);
  int c[10];
  for (int P = 1; P <= 9; ++P) c[P] = detail::escape_lookup_held(held, 24 - P);
  int m = 36;
  int am = 36;
  for (int P = 9; P >= 1; --P) {
    m = std::min(m, c[P]);
    if (P >= n) am = std::min(am, c[P]);
  }
  cont = static_cast<float>(36 - m) * kInv36;
  acont = n >= 10 ? 0.0f : static_cast<float>(36 - am) * kInv36;
}

int mobility_impl(const Board& b, const int* opp) {
  const std::uint32_t held = detail::held_entries(opp);
  int s = 0;
  for (int p = 7; p <= 24; ++p)
    if (b[p] > 0) s += b[p] * (p - 6) * detail::escape_lookup_held(held, p - 1);
  if (b[25] > 0) s += b[25] * 19 * detail::escape_lookup_held(held, 24);
  return s;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t d) {
  std::int64_t q = a / d;
  if (a % d != 0 && ((a > 0) == (d > 0))) ++q;
  return q;
}

int moment2_impl(const Board& b) {
  std::int64_t c[25];
  for (int i = 0; i < 24; ++i) c[i] = b[i + 1] > 0 ? b[i + 1] : 0;
  c[24] = b[25];
  std::int64_t N = 0;
  std::int64_t S = 0;
  for (int i = 0; i < 25; ++i) {
    N += c[i];
    S += i * c[i];
  }
  // The mean position lies in 0..24 for any real board; the clamp only keeps
  // out-of-range counts from overflowing below.
  const std::int64_t j = N == 0 ? 0 : std::clamp<std::int64_t>(ceil_div(S, N), 0, 24);
  std::int64_t K = 0;
  std::int64_t M = 0;
  for (std::int64_t i = j + 1; i < 25; ++i) {
    K += c[i] * (i - j) * (i - j);
    M += c[i];
  }
  return M == 0 ? 0 : static_cast<int>(ceil_div(K, M));
}

float backbone_impl(const Board& b) {
  int q = 0;
  int w = 0;
  int tot = 0;
  for (int p = 24; p >= 2; --p) {
    if (b[p] < 2) continue;
    if (q != 0) {
      const int d = q - p;
      const int c = d <= 6 ? 11 : (d <= 11 ? 13 - d : 0);
      w += c * b[q];
      tot += b[q];
    }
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
  return held <= 1 ? 0.0f : static_cast<float>(back - 3) * 0.25f;
}

float backg1_impl(const Board& b) {
  int held, back;
  back_game_counts(b, held, back);
  return held == 1 ? static_cast<float>(back) * 0.125f : 0.0f;
}

int back_rescue_impl(const int* own, int n) { return n == 0 ? 36 : detail::late_escape_lookup(own, 24 - n); }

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
int compute_piploss(const Board& b) { return piploss_impl(b); }
float backbone(const Board& b) { return backbone_impl(b); }
float backg(const Board& b) { return backg_impl(b); }
float backg1(const Board& b) { return backg1_impl(b); }

int mobility(const Board& b) {
  init_escape_tables();
  int opp[25];
  opponent_counts(b, opp);
  return mobility_impl(b, opp);
}

float containment(const Board& b) {
  init_escape_tables();
  int own[25];
  player_counts(b, own);
  float cont, acont;
  containment_impl(own, contact_index(b), cont, acont);
  return cont;
}

float acontainment(const Board& b) {
  init_escape_tables();
  int own[25];
  player_counts(b, own);
  float cont, acont;
  containment_impl(own, contact_index(b), cont, acont);
  return acont;
}

void compute_contact_features(const Board& b, int n, const int* own, const int* opp, ContactFeatures& out) {
  init_escape_tables();
  out.break_contact = break_contact_impl(b, n);
  out.free_pip = free_pip_impl(b, n);
  out.piploss = piploss_impl(b);
  containment_impl(own, n, out.containment, out.acontainment);
  out.mobility = mobility_impl(b, opp);
  out.moment2 = moment2_impl(b);
  out.enter_loss = enter_loss_impl(b);
  out.timing = timing_impl(b, n);
  out.backbone = backbone_impl(b);
  out.backg = backg_impl(b);
  out.backg1 = backg1_impl(b);
  out.back_rescue_escapes = back_rescue_impl(own, n);
}

}  // namespace tamrel
