#include "engine/board/encoding.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/board/escapes.h"
#include "engine/board/features.h"
#include "engine/board/side_masks.h"

namespace tamrel {

namespace {

// Units of a checker count 0..15; larger counts use the row of 15.
constexpr float kPointUnits[16][4] = {
    {0, 0, 0, 0},      {1, 0, 0, 0},      {1, 1, 0, 0},      {1, 1, 1, 0},    {1, 1, 1, 0.5f}, {1, 1, 1, 1},
    {1, 1, 1, 1.5f},   {1, 1, 1, 2},      {1, 1, 1, 2.5f},   {1, 1, 1, 3},    {1, 1, 1, 3.5f}, {1, 1, 1, 4},
    {1, 1, 1, 4.5f},   {1, 1, 1, 5},      {1, 1, 1, 5.5f},   {1, 1, 1, 6},
};

constexpr float kInv36 = 0.027777778f;
constexpr float kInv6 = 0.16666667f;
constexpr float kInv24 = 0.041666668f;
constexpr float kInv167 = 0.005988024f;
constexpr float kInv432 = 0.0023148148f;
constexpr float kInv3600 = 0.00027777778f;
constexpr float kInv294 = 0.0034013605f;
constexpr float kInv15 = 0.06666667f;

// Writes the units of a checker count. Counts are unsigned so that no value,
// however wild, indexes outside the table.
inline void put_units(unsigned c, float* out) { std::memcpy(out, kPointUnits[c > 15 ? 15 : c], 4 * sizeof(float)); }

// Side's units at side[4(p-1)], opponent's at opp[4(p-1)], both by board
// point. Both rows are written for every point (one of them from the zero
// row), so the sign of a count needs no branch.
inline void put_point_units(const Board& b, float* side, float* opp) {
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
  out[1] = forward_anchor == 0 ? 2.0f : scaled(forward_anchor, kInv6);
  out[2] = scaled(detail::hitting_shots(masks), kInv36);
  out[3] = scaled(detail::double_hitting_shots(masks), kInv36);
  out[4] = scaled(detail::back_escapes(masks), kInv36);
  out[5] = scaled(highest_point(own_points), kInv24);                  // max_point
  out[6] = scaled(highest_point(own_points & ~masks.single), kInv24);  // max_anchor_point
  out[7] = scaled(f.break_contact, kInv167);
  out[8] = scaled(f.free_pip, 0.01f);
  out[9] = scaled(f.piploss, kInv432);
  out[10] = f.acontainment;
  out[11] = f.acontainment * f.acontainment;
  out[12] = f.containment;
  out[13] = f.containment * f.containment;
  out[14] = scaled(f.mobility, kInv3600);
  out[15] = scaled(f.moment2, 0.0025f);
  out[16] = scaled(f.enter_loss, kInv294);
  out[17] = scaled(f.timing, 0.01f);
  out[18] = f.backbone;
  out[19] = f.backg;
  out[20] = f.backg1;
  out[21] = scaled(f.back_rescue_escapes, kInv36);
}

}  // namespace

void compute_tesauro_inputs(const Board& b, float* out) {
  put_point_units(b, out, out + 98);
  out[96] = static_cast<float>(b[25]) * 0.5f;
  out[97] = scaled(player_borne_off(b), kInv15);
  out[194] = static_cast<float>(b[0]) * 0.5f;
  out[195] = scaled(opponent_borne_off(b), kInv15);
}

void compute_extended_contact_inputs(const Board& b, float* out) {
  const Board f = flip(b);
  init_escape_tables();

  put_point_units(b, out, out + 122);
  out[96] = static_cast<float>(b[25]) * 0.5f;
  put_borne_off(player_borne_off(b), out + 97);
  out[218] = static_cast<float>(b[0]) * 0.5f;
  put_borne_off(opponent_borne_off(b), out + 219);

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

void encode_boards_batch(const int* boards, std::size_t n, int n_inputs, float* out) {
  if (n_inputs < 0 || n_inputs > EXTENDED_INPUTS)
    throw std::invalid_argument("n_inputs must be between 0 and 244, got " + std::to_string(n_inputs));
  const std::size_t width = static_cast<std::size_t>(n_inputs);
  Board b;
  float row[EXTENDED_INPUTS];
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(b.data(), boards + 26 * i, sizeof b);
    float* dst = out + width * i;
    if (n_inputs == TESAURO_INPUTS) {
      compute_tesauro_inputs(b, dst);
    } else if (n_inputs == EXTENDED_INPUTS) {
      compute_extended_contact_inputs(b, dst);
    } else if (n_inputs > 0) {
      compute_extended_contact_inputs(b, row);
      std::memcpy(dst, row, width * sizeof(float));
    }
  }
}

}  // namespace tamrel
