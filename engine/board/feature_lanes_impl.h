// Body of the lane kernels of feature_lanes.h, included once per build by
// feature_lanes.cpp (no include guard). The includer opens the namespace of
// the build and defines:
//   TAMREL_LANES_TARGET the target attribute of the build
//   TAMREL_LANES_WIDTH  boards per vector: 8, or 16 with AVX-512's gathers
//                       and leading-zero counts
//   TAMREL_LANES_LZCNT  1 when 256-bit leading-zero counts are at hand
// This file defines the build's entry point `blocks` in that namespace and
// undefines the three parameters at its end.
//
// Each function transcribes the one-board feature of escapes.cpp or
// features.cpp with lane masks (all ones or zero per board) in place of
// branches; where the one-board code returns early, the lane code computes
// the general case and selects. Integer arithmetic is 32-bit: with counts
// within SMALL_COUNT_LIMIT (features.h) no sum leaves that range (the few
// formulas that pass through larger intermediate values are computed modulo
// 2^32, which gives the exact final value). The scales are those of
// encoding_scales.h and the bit sets those of side_masks.h, both of which
// the includer includes first. Nothing here may instantiate a template of
// another header: a copy compiled for AVX2 could be picked by the linker for
// baseline callers.

#define TAMREL_LANES_FN static inline __attribute__((always_inline, TAMREL_LANES_TARGET))

namespace {

constexpr int W = TAMREL_LANES_WIDTH;
typedef std::int32_t VI __attribute__((vector_size(4 * W)));
typedef std::uint32_t VU __attribute__((vector_size(4 * W)));
typedef float VF __attribute__((vector_size(4 * W)));

TAMREL_LANES_FN VU splat(std::uint32_t x) { return VU{} + x; }
TAMREL_LANES_FN VI splat_i(std::int32_t x) { return VI{} + x; }
// All ones in the lanes where the set is not empty.
TAMREL_LANES_FN VI any(VU m) { return m != 0; }
TAMREL_LANES_FN VI vmax(VI a, VI b) { return a > b ? a : b; }
TAMREL_LANES_FN VI vmin(VI a, VI b) { return a < b ? a : b; }
TAMREL_LANES_FN VF to_float(VI v) { return __builtin_convertvector(v, VF); }
// The value where the mask is set, else zero.
TAMREL_LANES_FN VI when(VI mask, VI v) { return mask & v; }

// Index of the highest set bit of m, for 1 <= m < 2^26: from the leading
// zero count where the processor has one, else the exponent of m as a
// float (clearing the two lowest bits first keeps the conversion exact, 24
// significant bits, so it never rounds up to the next power of two).
TAMREL_LANES_FN VI highest_bit(VU m) {
#if TAMREL_LANES_WIDTH == 16
  return 31 - (VI)_mm512_lzcnt_epi32((__m512i)m);
#elif TAMREL_LANES_LZCNT
  return 31 - (VI)_mm256_lzcnt_epi32((__m256i)m);
#else
  const VU high = m & ~3u;
  const VU exact = high != 0 ? high : m;
  const VF f = to_float((VI)exact);
  return ((VI)f >> 23) - 127;
#endif
}

// Index of the lowest set bit of m (m != 0, m < 2^26).
TAMREL_LANES_FN VI lowest_bit(VU m) {
  const VU isolated = m & (0u - m);
  const VF f = to_float((VI)isolated);
  return ((VI)f >> 23) - 127;
}

TAMREL_LANES_FN VI gather(const int* table, VI index) {
#if TAMREL_LANES_WIDTH == 16
  // The masked form: the plain one reads an uninitialised source in GCC 12.
  return (VI)_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, (__m512i)index, table, 4);
#else
  return (VI)_mm256_i32gather_epi32(table, (__m256i)index, 4);
#endif
}

// Number of set bits of x (any 32-bit value).
TAMREL_LANES_FN VI popcount(VU x) {
  VU m = x - ((x >> 1) & 0x55555555u);
  m = (m & 0x33333333u) + ((m >> 2) & 0x33333333u);
  m = (m + (m >> 4)) & 0x0F0F0F0Fu;
  return (VI)((m * 0x01010101u) >> 24);
}

// The ceiling of a / d (d != 0) as ceil_div in features.cpp computes it.
// The double quotient of two integers of magnitude below 2^31 lies closer
// to its ceiling than to any other integer it is not, so the ceiling of the
// rounded quotient is exact. Written with intrinsics per half: GCC 12 fails
// on the generic 16-double vector when not optimising.
#if TAMREL_LANES_WIDTH == 16
// (The zero-masking forms of the intrinsics: the plain ones read an
// uninitialised source in GCC 12.)
TAMREL_LANES_FN __m256i ceil_quotient8(__m256i a, __m256i d) {
  const __m512d q = _mm512_div_pd(_mm512_maskz_cvtepi32_pd(0xFF, a), _mm512_maskz_cvtepi32_pd(0xFF, d));
  return _mm512_maskz_cvttpd_epi32(0xFF, _mm512_maskz_roundscale_pd(0xFF, q, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}

TAMREL_LANES_FN VI ceil_quotient(VI a, VI d) {
  const __m512i a16 = (__m512i)a, d16 = (__m512i)d;
  const __m256i lo =
      ceil_quotient8(_mm512_maskz_extracti64x4_epi64(0xFF, a16, 0), _mm512_maskz_extracti64x4_epi64(0xFF, d16, 0));
  const __m256i hi =
      ceil_quotient8(_mm512_maskz_extracti64x4_epi64(0xFF, a16, 1), _mm512_maskz_extracti64x4_epi64(0xFF, d16, 1));
  return (VI)_mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(lo), hi, 1);
}
#else
TAMREL_LANES_FN __m128i ceil_quotient4(__m128i a, __m128i d) {
  const __m256d q = _mm256_div_pd(_mm256_cvtepi32_pd(a), _mm256_cvtepi32_pd(d));
  return _mm256_cvttpd_epi32(_mm256_ceil_pd(q));
}

TAMREL_LANES_FN VI ceil_quotient(VI a, VI d) {
  const __m256i a8 = (__m256i)a, d8 = (__m256i)d;
  const __m128i lo = ceil_quotient4(_mm256_castsi256_si128(a8), _mm256_castsi256_si128(d8));
  const __m128i hi = ceil_quotient4(_mm256_extracti128_si256(a8, 1), _mm256_extracti128_si256(d8, 1));
  return (VI)_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
#endif

// Bit sets of one side's view of the boards (the side to move positive):
// as detail::SideMasks, plus the held sets of both counts arrays.
struct LaneMasks {
  VU own, single, pair, blots, blocked;
  VU own_held;  // held_entries(player_counts): bit i for point i + 1, bit 24 the bar
  VU opp_held;  // held_entries(opponent_counts): bit k for point 24 - k, bit 24 its bar
};

TAMREL_LANES_FN LaneMasks lane_masks(const VI* b) {
  LaneMasks m{};
  VU bit = splat(2u);                // point p
  VU opp_bit = splat(1u << 23);      // entry 24 - p of the opponent's counts
  for (int p = 1; p <= 24; ++p) {
    const VI v = b[p];
    m.own |= (VU)(v > 0) & bit;
    m.single |= (VU)(v == 1) & bit;
    m.pair |= (VU)(v == 2) & bit;
    m.blots |= (VU)(v == -1) & bit;
    const VI blocked = v < -1;
    m.blocked |= (VU)blocked & bit;
    m.opp_held |= (VU)blocked & opp_bit;
    bit += bit;
    opp_bit >>= 1;
  }
  const VI bar = b[25];
  const VU bar_bit = splat(kBarBit);
  m.own |= (VU)(bar > 0) & bar_bit;
  m.single |= (VU)(bar == 1) & bar_bit;
  m.pair |= (VU)(bar == 2) & bar_bit;
  m.own_held = ((m.own & ~m.single & kPointBits) >> 1) | ((VU)(bar >= 2) & splat(1u << 24));
  m.opp_held |= (VU)(b[0] >= 2) & splat(1u << 24);
  return m;
}

// hitting_shots: rolls (weighted) with which a checker on the points hits a
// blot on 1..23.
TAMREL_LANES_FN VI lane_hitting_shots(const LaneMasks& m) {
  const VU own = m.own & kPointBits;
  const VU blots = m.blots & ~(1u << 24);
  const VU open = ~m.blocked;
  VI direct[7];
  for (int j = 1; j <= 6; ++j) direct[j] = any(blots & (own >> j));
  VI count = {};
  for (int e = 1; e <= 5; ++e)
    for (int f = e + 1; f <= 6; ++f) {
      const VI combined = any(blots & (own >> (e + f)) & ((open >> e) | (open >> f)));
      count += (direct[e] | direct[f] | combined) & 2;
    }
  for (int d = 1; d <= 6; ++d) {
    VU clear = blots & (open >> d);
    VU hit = clear & (own >> (2 * d));
    clear &= open >> (2 * d);
    hit |= clear & (own >> (3 * d));
    clear &= open >> (3 * d);
    hit |= clear & (own >> (4 * d));
    count += (direct[d] | any(hit)) & 1;
  }
  return count;
}

// double_hitting_shots: rolls with which two blots are hit in one play.
TAMREL_LANES_FN VI lane_double_hitting_shots(const LaneMasks& m) {
  const VU blots = m.blots;
  const VU own = m.own;
  const VU own_points = own & kPointBits;
  const VU open = ~m.blocked;
  const VU empty_or_own = ~(blots | m.blocked) & kPointBits;
  const VU passable = ~(own | m.blocked) & kPointBits;

  VU by_die[7], below[7], two_plus[7], three_plus[7];
  for (int x = 1; x <= 6; ++x) {
    by_die[x] = blots & (own >> x);
    below[x] = blots & (blots << x);
    const VU rest1 = by_die[x] & (by_die[x] - 1u);
    const VU rest2 = rest1 & (rest1 - 1u);
    two_plus[x] = (VU)any(rest1);
    three_plus[x] = (VU)any(rest2);
  }

  VI count = {};
  for (int x = 1; x <= 5; ++x) {
    const VU X = by_die[x];
    const VU lone_x = m.single >> x;
    for (int y = x + 1; y <= 6; ++y) {
      const VU Y = by_die[y];
      const VU lone = X & (Y << (y - x)) & lone_x;
      const VU excluded = ~three_plus[y] & ((two_plus[y] & Y & lone) | (~two_plus[y] & (Y | lone)));
      const VU two_shooters = (VU)any(Y) & X & ~excluded;
      const VU one_checker = (X & below[y]) | (Y & below[x]);
      count += any(two_shooters | one_checker) & 2;
    }
  }
  for (int g = 1; g <= 6; ++g) {
    const VU G = by_die[g];
    const VU open1 = open >> g;
    const VU reach =
        G | (blots & (own >> (2 * g)) & open1) | (blots & (own >> (3 * g)) & open1 & (open >> (2 * g)));
    const VU two_checkers = (VU)any(G) & reach & (reach - 1u);
    const VU on = empty_or_own << g;
    const VU walk =
        (blots << g) | (on & (blots << (2 * g))) | (on & (empty_or_own << (2 * g)) & (blots << (3 * g)));
    const VU hit_and_walk = G & walk;
    const VU p1 = passable >> g, p2 = passable >> (2 * g), p3 = passable >> (3 * g);
    const VU b1 = blots >> g, b2 = blots >> (2 * g), b3 = blots >> (3 * g);
    const VU from2 = b1 & (own_points >> (2 * g));
    const VU from3 = p1 & p2 & (b1 | b2) & (own_points >> (3 * g));
    const VU from4 = p1 & p2 & p3 & (b1 | b2 | b3) & (own_points >> (4 * g));
    const VU pass_and_hit = blots & (from2 | from3 | from4);
    count += any(two_plus[g] | two_checkers | hit_and_walk | pass_and_hit) & 1;
  }
  // Every way of hitting twice needs two different blots.
  return when(any(blots & (blots - 1u)), count);
}

// back_escapes: rolls that bring the rearmost checker on 19..24 to 15 or
// lower; 36 without one.
TAMREL_LANES_FN VI lane_back_escapes(const LaneMasks& m) {
  const VU back = m.own & 0x1F80000u;  // points 19..24
  const VI a = highest_bit(back | 1u);
  const VI need = a - 15;
  // Bit 24 - k: point a - k open (a point below 1 reads as the one-board
  // code reads it; lanes without a back checker are replaced below).
  const VU shift = (VU)vmin(vmax(24 - a, splat_i(0)), splat_i(24));
  const VU open = (~m.blocked) << shift;
  VI o[25];
  for (int k = 1; k <= 24; ++k) o[k] = any(open & (1u << (24 - k)));
  VI count = {};
  for (int d1 = 1; d1 <= 5; ++d1)
    for (int d2 = d1 + 1; d2 <= 6; ++d2) count += ((d1 + d2 >= need) & o[d1 + d2] & (o[d1] | o[d2])) & 2;
  for (int d = 1; d <= 6; ++d) {
    const VI third_and_fourth = o[3 * d] & ((3 * d >= need) | o[4 * d]);
    count += ((4 * d >= need) & o[d] & o[2 * d] & ((2 * d >= need) | third_and_fourth)) & 1;
  }
  return any(back) ? count : splat_i(36);
}

// Pip loss with no checker on the bar: each roll loses the furthest blot any
// of its ways hits.
TAMREL_LANES_FN VI lane_piploss_off_bar(VU blots, VU hitters, VU blocked) {
  VU direct[7];
  for (int d = 1; d <= 6; ++d) direct[d] = blots & (hitters >> d);
  VI total = {};
  for (int hi = 2; hi <= 6; ++hi)
    for (int lo = 1; lo < hi; ++lo) {
      const VU combined = blots & ~((blocked >> lo) & (blocked >> hi)) & (hitters >> (lo + hi));
      total += 2 * highest_bit(direct[lo] | direct[hi] | combined | 1u);
    }
  for (int f = 1; f <= 6; ++f) {
    const VU step2 = blots & ~(blocked >> f);
    const VU step3 = step2 & ~(blocked >> (2 * f));
    const VU step4 = step3 & ~(blocked >> (3 * f));
    const VU hit = direct[f] | (step2 & (hitters >> (2 * f))) | (step3 & (hitters >> (3 * f))) |
                   (step4 & (hitters >> (4 * f)));
    total += highest_bit(hit | 1u);
  }
  return total;
}

// The blot 25 - d when it is in `reach` (a blot the bar hits with d pips),
// else 0.
TAMREL_LANES_FN VI from_bar(VU blots, int d, VU reach) { return when(any(blots & reach & (1u << (25 - d))), splat_i(25 - d)); }

// All ones where a checker on the bar enters with e pips.
TAMREL_LANES_FN VI enters(VU open, int e) { return any(open & (1u << (25 - e))); }

// Pip loss with checkers on the bar (piploss_on_bar of features.cpp); the
// lanes with exactly one checker there take `one`, the others `two_plus`.
TAMREL_LANES_FN VI lane_piploss_on_bar(VU blots, VU hitters, VU blocked, VI one_on_bar) {
  const VU all = splat(~0u);
  VI bar[7];
  for (int d = 1; d <= 6; ++d) bar[d] = from_bar(blots, d, all);
  VI two_plus = {};
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo < hi; ++lo) two_plus += 2 * vmax(bar[lo], bar[hi]);
    two_plus += bar[hi];
  }
  const VU points = hitters & ~kBarBit;
  VI near[7];
  VI has_near[7];
  for (int d = 1; d <= 6; ++d) {
    near[d] = highest_bit((blots & (points >> d)) | 1u);
    has_near[d] = near[d] != 0;
  }
  const VU open = ~blocked;
  VI one = {};
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo < hi; ++lo) {
      VI loss = vmax(bar[lo], bar[hi]);
      const VI first = has_near[lo] & enters(open, hi);
      const VI second = ~first & has_near[hi] & enters(open, lo);
      loss = first ? vmax(loss, near[lo]) : (second ? vmax(loss, near[hi]) : loss);
      loss = vmax(loss, from_bar(blots, lo + hi, ~((blocked >> lo) & (blocked >> hi))));
      one += 2 * loss;
    }
    const int f = hi;
    VI loss = bar[f];
    const VI enters_near = has_near[f] & enters(open, 2 * f);
    loss = enters_near ? vmax(loss, near[f]) : loss;
    const VU step2 = ~(blocked >> f);
    const VU step3 = step2 & ~(blocked >> (2 * f));
    const VU step4 = step3 & ~(blocked >> (3 * f));
    loss = vmax(loss, from_bar(blots, 2 * f, step2));
    loss = vmax(loss, from_bar(blots, 3 * f, step3));
    loss = vmax(loss, from_bar(blots, 4 * f, step4));
    one += loss;
  }
  return one_on_bar ? one : two_plus;
}

// compute_piploss.
TAMREL_LANES_FN VI lane_piploss(const LaneMasks& m) {
  const VU home = m.own & 0x7Eu;
  const VU rest = home & (home - 1u);
  const VI three_home = any(rest & (rest - 1u));
  const VU blots = m.blots & (three_home ? splat(kPointBits) : splat(kPointBits & ~0x6u));
  const VU hitters = m.own & ~(m.pair & 0x7Eu) & ~0x3u;
  const VI on_bar = any(m.own & kBarBit);
  VI loss = lane_piploss_off_bar(blots, hitters, m.blocked);
  // Checkers on the bar are rare after a move: only boards that have them
  // pay for the bar rules.
  bool some_on_bar = false;
  for (int l = 0; l < W; ++l) some_on_bar |= on_bar[l] != 0;
  if (some_on_bar) {
    const VI one_on_bar = any(m.single & kBarBit);
    loss = on_bar ? lane_piploss_on_bar(blots, hitters, m.blocked, one_on_bar) : loss;
  }
  return loss;
}

// Everything that reads the counts point by point: break_contact, free_pip,
// timing, moment2, backbone, backg, backg1 and mobility.
struct PointSums {
  VI break_contact, free_pip, timing, moment2, mobility;
  VF backbone, backg, backg1;
};

TAMREL_LANES_FN PointSums lane_point_sums(const VI* b, VI n, const LaneMasks& m, const int* esc) {
  PointSums r;
  const VI bar = b[25];
  const VI zero = {};
  // Per point p: the side's checkers c and the pips p * c they stand on.
  VI c[25], pc[25];
  VI all = {}, all_pips = {}, above = {}, above_pips = {}, below_pips = {};
  for (int p = 1; p <= 24; ++p) {
    c[p] = vmax(b[p], zero);
    pc[p] = p * c[p];
    all += c[p];
    all_pips += pc[p];
    above += when(p > n, c[p]);
    above_pips += when(p > n, pc[p]);
    below_pips += when(p < n, pc[p]);
  }

  // break_contact: sum of (p - n) c over p above the contact index n, and
  // the bar's 25 - n. free_pip: the pips below n.
  r.break_contact = when(n != 0, above_pips - n * above + when(bar > 0, (25 - n) * bar));
  r.free_pip = when(n > 1, below_pips);

  // timing: outfield spares above the contact, everything 7..12 and below
  // the contact, then the home points 6..2 in order (each may take checkers
  // back from the running count). (p - 1) k is formed from p c without a
  // multiplication: k is c, c - 2, 1 or 0.
  VI t = 24 * bar;
  VI s = bar;
  for (int p = 24; p >= 13; --p) {
    const VI v = b[p];
    const VI lone = v == 1;
    const VI spares = v > 2;
    const VI free_k = lone ? splat_i(1) : when(spares, v - 2);
    const VI free_pips = lone ? splat_i(p - 1) : when(spares, pc[p] - c[p] - 2 * (p - 1));
    const VI outfield = p > n;
    t += outfield ? free_pips : pc[p] - c[p];
    s += outfield ? free_k : c[p];
  }
  for (int p = 12; p >= 7; --p) {
    t += pc[p] - c[p];
    s += c[p];
  }
  for (int p = 6; p >= 2; --p) {
    const VI v = b[p];
    const VI spares = v > 2;
    const VI empty = v <= 0;
    const VI need = empty ? splat_i(2) : splat_i(1);
    const VI take = (v < 2) & (s >= need);
    const VI delta = spares ? v - 2 : when(take, -need);
    const VI delta_pips = spares ? pc[p] - c[p] - 2 * (p - 1) : when(take, empty ? splat_i(-2 * (p - 1)) : splat_i(1 - p));
    t += delta_pips;
    s += delta;
  }
  r.timing = vmax(t, zero);

  // moment2 over positions i = p - 1 (the bar at 24): the mean position j
  // rounded up, then the spread of the checkers beyond it. With sums over
  // i > j, K = sum c (i - j)^2 = A2 - 2 j A1 + j^2 A0, in unsigned
  // arithmetic (the terms may exceed 2^31, K does not).
  const VI N = all + bar;
  const VI S = all_pips - all + 24 * bar;
  const VI n_zero = N == 0;
  const VI j = when(~n_zero, vmin(vmax(ceil_quotient(S, n_zero ? splat_i(1) : N), zero), splat_i(24)));
  const VI bar_beyond = when(j < 24, bar);
  VU A0 = (VU)bar_beyond, A1 = (VU)(24 * bar_beyond), A2 = (VU)(576 * bar_beyond);
  for (int p = 2; p <= 24; ++p) {
    const VI beyond = p - 1 > j;
    const VI ic = pc[p] - c[p];
    A0 += (VU)when(beyond, c[p]);
    A1 += (VU)when(beyond, ic);
    A2 += (VU)when(beyond, (p - 1) * ic);
  }
  const VU ju = (VU)j;
  const VI K = (VI)(A2 - 2u * ju * A1 + ju * ju * A0);
  const VI M = (VI)A0;
  const VI m_zero = M == 0;
  r.moment2 = when(~m_zero, ceil_quotient(K, m_zero ? splat_i(1) : M));

  // backbone: pairs of consecutive held points 24..2, each weighted by the
  // gap to the next and the checkers on the upper one.
  VI q = {}, bq = {}, w = {}, tot = {};
  for (int p = 24; p >= 2; --p) {
    const VI h = b[p] >= 2;
    const VI d = q - p;
    const VI weight = d <= 6 ? splat_i(11) : (d <= 11 ? 13 - d : zero);
    const VI step = h & (q != 0);
    w += when(step, weight * bq);
    tot += when(step, bq);
    q = h ? splat_i(p) : q;
    bq = h ? b[p] : bq;
  }
  const VF backbone = 1.0f - to_float(w) / (11.0f * to_float(tot));
  r.backbone = tot == 0 ? VF{} : backbone;

  // backg and backg1: points held and checkers on 19..24 and the bar.
  VI held_back = {}, back = bar;
  for (int p = 19; p <= 24; ++p) {
    held_back -= b[p] >= 2;
    back += c[p];
  }
  r.backg = held_back <= 1 ? VF{} : to_float(back - 3) * BACKG_SCALE;
  r.backg1 = held_back == 1 ? to_float(back) * BACKG1_SCALE : VF{};

  // mobility: the side's checkers on 7..24 and the bar, each weighted by its
  // distance past point 6 and its escape count against the opponent's
  // points in front of it.
  VI mob = {};
  for (int p = 7; p <= 24; ++p) {
    const std::uint32_t window = p <= 12 ? (1u << (p - 1)) - 1 : 0xFFFu;
    const VI e = gather(esc, (VI)((m.opp_held >> (25 - p)) & window));
    mob += c[p] * ((p - 6) * e);
  }
  mob += when(bar > 0, bar * (19 * gather(esc, (VI)(m.opp_held & 0xFFFu))));
  r.mobility = mob;
  return r;
}

// The side's 22 feature inputs, in the order of the encoding.
TAMREL_LANES_FN void lane_side_block(const VI* b, const int* esc, const int* late, const int* enter_loss, VF* out) {
  const LaneMasks m = lane_masks(b);
  const VU own_points = m.own & kPointBits;
  const VU held_points = own_points & ~m.single;
  const VI n = highest_bit((m.blots | m.blocked) | 1u);  // contact index
  const VI zero = {};

  // prob_no_enter_from_bar: opponent points held among 19..24, squared.
  const VI closed = popcount(m.blocked & 0x1F80000u);
  out[0] = to_float(closed * closed) * INV_36_F;
  // forward_anchor_points: 25 - the lowest held point of 13..24.
  const VU outfield = held_points & 0x1FFE000u;
  const VI anchor = when(any(outfield), 25 - lowest_bit(outfield | kBarBit));
  out[1] = anchor == 0 ? VF{} + 2.0f : to_float(anchor) * FORWARD_ANCHOR_SCALE;
  out[2] = to_float(lane_hitting_shots(m)) * INV_36_F;
  out[3] = to_float(lane_double_hitting_shots(m)) * INV_36_F;
  out[4] = to_float(lane_back_escapes(m)) * INV_36_F;
  out[5] = to_float(highest_bit(own_points | 1u)) * POINT_SCALE;
  out[6] = to_float(highest_bit(held_points | 1u)) * POINT_SCALE;

  const PointSums sums = lane_point_sums(b, n, m, esc);
  out[7] = to_float(sums.break_contact) * BREAK_CONTACT_SCALE;
  out[8] = to_float(sums.free_pip) * PIP_SCALE;
  out[9] = to_float(lane_piploss(m)) * PIPLOSS_SCALE;

  // containment and acontainment: the lowest escape count of an opponent
  // checker on 1..9 against the side's points in front of it (acontainment
  // only from the contact index up, and 0 with contact at 10 or above).
  VI lowest = splat_i(36), lowest_from_n = splat_i(36);
  for (int P = 9; P >= 1; --P) {
    const VI e = gather(esc, (VI)((m.own_held >> P) & 0xFFFu));
    lowest = vmin(lowest, e);
    lowest_from_n = P >= n ? vmin(lowest_from_n, e) : lowest_from_n;
  }
  const VF cont = to_float(36 - lowest) * INV_36_F;
  const VF acont = n >= 10 ? VF{} : to_float(36 - lowest_from_n) * INV_36_F;
  out[10] = acont;
  out[11] = acont * acont;
  out[12] = cont;
  out[13] = cont * cont;
  out[14] = to_float(sums.mobility) * MOBILITY_SCALE;
  out[15] = to_float(sums.moment2) * MOMENT2_SCALE;

  // enter_loss: a table over the opponent's points 19..24 and whether more
  // than one checker waits on the bar.
  const VI bar = b[25];
  const VI enter_index = (VI)((m.blocked >> 19) & 0x3Fu) + when(bar > 1, splat_i(64));
  out[16] = to_float(when(bar > 0, gather(enter_loss, enter_index))) * ENTER_LOSS_SCALE;
  out[17] = to_float(sums.timing) * PIP_SCALE;
  out[18] = sums.backbone;
  out[19] = sums.backg;
  out[20] = sums.backg1;

  // back_rescue_escapes: late escapes of the opponent's rearmost checker
  // (on point n) against the side's points n + 1 .. n + 12.
  const VI before = 24 - n;  // the checker's distance from the side's bar entry
  const VU window = before >= 12 ? splat(0xFFFu) : (splat(1u) << (VU)vmax(before, zero)) - 1u;
  const VU rescue_mask = (m.own_held >> (VU)n) & window;
  out[21] = to_float(n == 0 ? splat_i(36) : gather(late, (VI)rescue_mask)) * INV_36_F;
}

// Entry: boards in columns (soa[i * W + l] is entry i of board l), the 44
// outputs in columns likewise (side's block, then the flip's).
TAMREL_LANES_FN void lane_feature_blocks(const std::int32_t* soa, const int* esc, const int* late,
                                         const int* enter_loss, float* features) {
  VI b[26], f[26];
  for (int i = 0; i < 26; ++i) __builtin_memcpy(&b[i], soa + W * i, sizeof(VI));
  f[0] = b[25];
  f[25] = b[0];
  for (int p = 1; p <= 24; ++p) f[p] = -b[25 - p];
  VF out[44];
  lane_side_block(b, esc, late, enter_loss, out);
  lane_side_block(f, esc, late, enter_loss, out + 22);
  for (int k = 0; k < 44; ++k) __builtin_memcpy(features + W * k, &out[k], sizeof(VF));
}

}  // namespace

__attribute__((noinline, TAMREL_LANES_TARGET)) void blocks(const std::int32_t* soa, const int* esc, const int* late,
                                                          float* features) {
  lane_feature_blocks(soa, esc, late, ENTER_LOSS_TABLE, features);
}

#undef TAMREL_LANES_FN
#undef TAMREL_LANES_TARGET
#undef TAMREL_LANES_WIDTH
#undef TAMREL_LANES_LZCNT
