#include "engine/board/encoding.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/board/encoding_scales.h"
#include "engine/board/escapes.h"
#include "engine/board/feature_lanes.h"
#include "engine/board/features.h"
#include "engine/board/side_masks.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamrel {

namespace {

// Units of a checker count 0..15; larger counts use the row of 15.
constexpr float kPointUnits[16][4] = {
    {0, 0, 0, 0},      {1, 0, 0, 0},      {1, 1, 0, 0},      {1, 1, 1, 0},    {1, 1, 1, 0.5f}, {1, 1, 1, 1},
    {1, 1, 1, 1.5f},   {1, 1, 1, 2},      {1, 1, 1, 2.5f},   {1, 1, 1, 3},    {1, 1, 1, 3.5f}, {1, 1, 1, 4},
    {1, 1, 1, 4.5f},   {1, 1, 1, 5},      {1, 1, 1, 5.5f},   {1, 1, 1, 6},
};

// Writes the units of a checker count. Counts are unsigned so that no value,
// however wild, indexes outside the table.
inline void put_units(unsigned c, float* out) { std::memcpy(out, kPointUnits[c > 15 ? 15 : c], 4 * sizeof(float)); }

#if defined(__x86_64__)
#define TAMREL_ENCODING_AVX2 __attribute__((target("avx2")))

// The units of two points: row 16 a + b holds those of counts a and b
// (0..15), the table's rows side by side.
struct PairUnits {
  float units[256][8];
};

constexpr PairUnits make_pair_units() {
  PairUnits t{};
  for (int a = 0; a < 16; ++a)
    for (int b = 0; b < 16; ++b)
      for (int k = 0; k < 4; ++k) {
        t.units[16 * a + b][k] = kPointUnits[a][k];
        t.units[16 * a + b][4 + k] = kPointUnits[b][k];
      }
  return t;
}

alignas(32) constexpr PairUnits kPairUnits = make_pair_units();

// The units of eight counts (each 0..15), point after point: one row of the
// pair table per two points.
TAMREL_ENCODING_AVX2 inline void put_units8(__m256i c, float* out) {
  // Each 64-bit lane holds two counts: 16 times the first plus the second.
  alignas(32) std::int32_t index[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                     _mm256_add_epi32(_mm256_slli_epi64(c, 4), _mm256_srli_epi64(c, 32)));
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, _mm256_load_ps(kPairUnits.units[index[2 * k]]));
}

// put_point_units of the counts of points 1..24: eight points per step; a
// count is clamped to 15 as an unsigned number, as the table lookup does.
TAMREL_ENCODING_AVX2 void put_point_units_avx2(const int* points, float* side, float* opp) {
  const __m256i fifteen = _mm256_set1_epi32(15);
  for (int g = 0; g < 3; ++g) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(points + 8 * g));
    const __m256i negative = _mm256_srai_epi32(v, 31);
    const __m256i own = _mm256_min_epu32(_mm256_andnot_si256(negative, v), fifteen);
    const __m256i theirs =
        _mm256_min_epu32(_mm256_and_si256(negative, _mm256_sub_epi32(_mm256_setzero_si256(), v)), fifteen);
    put_units8(own, side + 32 * g);
    put_units8(theirs, opp + 32 * g);
  }
}
#endif

// Side's units at side[4(p-1)], opponent's at opp[4(p-1)], both by board
// point. Both rows are written for every point (one of them from the zero
// row), so the sign of a count needs no branch. The SIMD level's choice is
// read once by the caller.
inline void put_point_units(const detail::EncoderSimd& simd, const Board& b, float* side, float* opp) {
#if defined(__x86_64__)
  if (simd.avx2_point_units) {
    put_point_units_avx2(b.data() + 1, side, opp);
    return;
  }
#else
  (void)simd;
#endif
  for (int p = 1; p <= 24; ++p) {
    const unsigned c = static_cast<unsigned>(b[p]);
    const unsigned negative = 0u - static_cast<unsigned>(b[p] < 0);  // all ones or zero
    put_units(c & ~negative, side + 4 * (p - 1));
    put_units((0u - c) & negative, opp + 4 * (p - 1));
  }
}

inline void put_borne_off(int w, float* out) {
  if (w <= 4) {
    out[0] = static_cast<float>(w) * 0.2f;
    out[1] = 0.0f;
    out[2] = 0.0f;
  } else if (w <= 9) {
    out[0] = 1.0f;
    out[1] = static_cast<float>(w - 5) * 0.2f;
    out[2] = 0.0f;
  } else {
    out[0] = 1.0f;
    out[1] = 1.0f;
    out[2] = static_cast<float>(w - 10) * 0.2f;
  }
}

inline float scaled(int v, float k) { return static_cast<float>(v) * k; }

// Highest point in a set of points, 0 for none.
inline int highest_point(std::uint32_t points) { return detail::highest_bit(points | 1u); }

// The 22 feature inputs of the side to move of `b`. `stay_on_bar` and
// `forward_anchor` are this side's values of prob_no_enter_from_bar and of
// forward_anchor_points (the caller has both sides' from one call each).
void put_feature_block(const Board& b, const int* own, const int* opp, float stay_on_bar, int forward_anchor,
                       float* out) {
  // One summary of the board for every feature that tests points as sets.
  const detail::SideMasks masks = detail::side_masks(b);
  const std::uint32_t own_points = masks.own & detail::kPointBits;
  const int n = highest_point(masks.blots | masks.blocked);  // contact_index
  ContactFeatures f;
  detail::compute_contact_features(b, n, own, opp, masks, f);
  out[0] = stay_on_bar;
  out[1] = forward_anchor == 0 ? 2.0f : scaled(forward_anchor, detail::FORWARD_ANCHOR_SCALE);
  out[2] = scaled(detail::hitting_shots(masks), INV_36_F);
  out[3] = scaled(detail::double_hitting_shots(masks), INV_36_F);
  out[4] = scaled(detail::back_escapes(masks), INV_36_F);
  out[5] = scaled(highest_point(own_points), detail::POINT_SCALE);                  // max_point
  out[6] = scaled(highest_point(own_points & ~masks.single), detail::POINT_SCALE);  // max_anchor_point
  out[7] = scaled(f.break_contact, detail::BREAK_CONTACT_SCALE);
  out[8] = scaled(f.free_pip, detail::PIP_SCALE);
  out[9] = scaled(f.piploss, detail::PIPLOSS_SCALE);
  out[10] = f.acontainment;
  out[11] = f.acontainment * f.acontainment;
  out[12] = f.containment;
  out[13] = f.containment * f.containment;
  out[14] = scaled(f.mobility, detail::MOBILITY_SCALE);
  out[15] = scaled(f.moment2, detail::MOMENT2_SCALE);
  out[16] = scaled(f.enter_loss, detail::ENTER_LOSS_SCALE);
  out[17] = scaled(f.timing, detail::PIP_SCALE);
  out[18] = f.backbone;
  out[19] = f.backg;
  out[20] = f.backg1;
  out[21] = scaled(f.back_rescue_escapes, INV_36_F);
}

// Checkers of the side and of the opponent on the points 1..24.
struct PointTotals {
  int own;
  int opp;
};

inline PointTotals point_totals(const Board& b) {
  PointTotals t{0, 0};
  for (int p = 1; p <= 24; ++p) {
    t.own += b[p] > 0 ? b[p] : 0;
    t.opp += b[p] < 0 ? -b[p] : 0;
  }
  return t;
}

// Bar and borne-off inputs of the 196 inputs.
inline void put_tesauro_bar_and_off(const Board& b, float* out) {
  const PointTotals t = point_totals(b);
  out[96] = static_cast<float>(b[25]) * 0.5f;
  out[97] = scaled(15 - t.own - b[25], detail::BORNE_OFF_SCALE);  // player_borne_off
  out[194] = static_cast<float>(b[0]) * 0.5f;
  out[195] = scaled(15 - t.opp - b[0], detail::BORNE_OFF_SCALE);  // opponent_borne_off
}

void put_tesauro_inputs(const detail::EncoderSimd& simd, const Board& b, float* out) {
  put_point_units(simd, b, out, out + 98);
  put_tesauro_bar_and_off(b, out);
}

}  // namespace

void compute_tesauro_inputs(const Board& b, float* out) { put_tesauro_inputs(detail::active_encoder_simd(), b, out); }

namespace {

// Bar and borne-off inputs of the 244 inputs.
void put_extended_bar_and_off(const Board& b, float* out) {
  const PointTotals t = point_totals(b);
  out[96] = static_cast<float>(b[25]) * 0.5f;
  put_borne_off(15 - t.own - b[25], out + 97);  // player_borne_off
  out[218] = static_cast<float>(b[0]) * 0.5f;
  put_borne_off(15 - t.opp - b[0], out + 219);  // opponent_borne_off
}

// Everything of the 244 inputs but the two feature blocks.
void put_extended_counts(const detail::EncoderSimd& simd, const Board& b, float* out) {
  put_point_units(simd, b, out, out + 122);
  put_extended_bar_and_off(b, out);
}

// The two feature blocks of one board (escape tables built).
void put_feature_blocks(const Board& b, float* out) {
  const Board f = flip(b);
  const auto stay = prob_no_enter_from_bar(b);
  const auto anchors = forward_anchor_points(b);

  // The flip's counts arrays are the board's, exchanged.
  int own[25];
  int opp[25];
  player_counts(b, own);
  opponent_counts(b, opp);
  put_feature_block(b, own, opp, stay.first, anchors.first, out + 100);
  put_feature_block(f, opp, own, stay.second, anchors.second, out + 222);
}

}  // namespace

void compute_extended_contact_inputs(const Board& b, float* out) {
  init_escape_tables();
  put_extended_counts(detail::active_encoder_simd(), b, out);
  put_feature_blocks(b, out);
}

void compute_tesauro_inputs_rows(const Board* const* boards, int count, float* out) {
  const detail::EncoderSimd& simd = detail::active_encoder_simd();
  for (int i = 0; i < count; ++i)
    put_tesauro_inputs(simd, *boards[i], out + static_cast<std::ptrdiff_t>(i) * TESAURO_INPUTS);
}

void compute_extended_contact_inputs_rows(const Board* const* boards, int count, float* out) {
  init_escape_tables();
  const detail::EncoderSimd& simd = detail::active_encoder_simd();
  // The boards whose feature blocks wait for a full group.
  const Board* group[detail::FEATURE_LANES];
  float* rows[detail::FEATURE_LANES];
  int grouped = 0;
  for (int i = 0; i < count; ++i) {
    const Board& b = *boards[i];
    float* row = out + static_cast<std::ptrdiff_t>(i) * EXTENDED_INPUTS;
    put_extended_counts(simd, b, row);
    // Without lanes, or with counts beyond what they take: one at a time.
    if (simd.wide == nullptr || !detail::small_counts(b)) {
      put_feature_blocks(b, row);
      continue;
    }
    group[grouped] = &b;
    rows[grouped] = row;
    if (++grouped == simd.wide_width) {
      simd.wide(group, grouped, rows, 100, 222);
      grouped = 0;
    }
  }
  // A last board alone costs less one at a time than a pass of the lanes.
  if (grouped == 1)
    put_feature_blocks(*group[0], rows[0]);
  else if (grouped > 0)
    (grouped <= simd.narrow_width ? simd.narrow : simd.wide)(group, grouped, rows, 100, 222);
}

void encode_boards_batch(const int* boards, std::size_t n, int n_inputs, float* out) {
  if (n_inputs < 0 || n_inputs > EXTENDED_INPUTS)
    throw std::invalid_argument("n_inputs must be between 0 and 244, got " + std::to_string(n_inputs));
  const std::size_t width = static_cast<std::size_t>(n_inputs);
  if (width == 0) return;
  // Groups of boards copied out of the flat array, encoded as rows.
  static_assert(sizeof(Board) == 26 * sizeof(int), "a Board is its 26 counts");
  constexpr std::size_t kGroup = 2 * detail::FEATURE_LANES;
  Board group[kGroup];
  const Board* pointers[kGroup];
  float rows[kGroup * EXTENDED_INPUTS];
  for (std::size_t i = 0; i < kGroup; ++i) pointers[i] = &group[i];
  for (std::size_t first = 0; first < n; first += kGroup) {
    const std::size_t count = std::min(kGroup, n - first);
    std::memcpy(group, boards + 26 * first, count * sizeof(Board));
    float* dst = out + width * first;
    // The two full widths straight into out; any other width the first
    // columns of 244-input rows.
    if (n_inputs == TESAURO_INPUTS || n_inputs == EXTENDED_INPUTS) {
      compute_inputs_rows(pointers, static_cast<int>(count), n_inputs, dst);
    } else {
      compute_extended_contact_inputs_rows(pointers, static_cast<int>(count), rows);
      for (std::size_t r = 0; r < count; ++r)
        std::memcpy(dst + width * r, rows + EXTENDED_INPUTS * r, width * sizeof(float));
    }
  }
}

}  // namespace tamrel
