// The factors that turn raw counts into contact features and network inputs,
// named once for the one-board code and the lane kernels: each input is one
// conversion and one multiplication by the same float, which is what makes
// every path give the same bits. Internal to the board layer.
#pragma once

#include "engine/board/dice_rolls.h"

namespace tamrel::detail {

// Counts out of the 36 rolls (shots, escapes, containment, staying on the
// bar) take INV_36_F, the same float as the literal 0.027777778f.
static_assert(INV_36_F == 0.027777778f, "one roll in 36 has one float");

inline constexpr float FORWARD_ANCHOR_SCALE = 0.16666667f;  // 1/6
inline constexpr float POINT_SCALE = 0.041666668f;          // 1/24: highest point, highest anchor
inline constexpr float BREAK_CONTACT_SCALE = 0.005988024f;  // 1/167
inline constexpr float PIP_SCALE = 0.01f;                   // free pips, timing
inline constexpr float PIPLOSS_SCALE = 0.0023148148f;       // 1/432
inline constexpr float MOBILITY_SCALE = 0.00027777778f;     // 1/3600
inline constexpr float MOMENT2_SCALE = 0.0025f;             // 1/400
inline constexpr float ENTER_LOSS_SCALE = 0.0034013605f;    // 1/294
inline constexpr float BORNE_OFF_SCALE = 0.06666667f;       // 1/15, the 196 inputs' borne-off count

// The back-game features' own factors (raw values, not rescaled by the
// encoding): per checker beyond three with two or more points held, per
// checker with one.
inline constexpr float BACKG_SCALE = 0.25f;
inline constexpr float BACKG1_SCALE = 0.125f;

}  // namespace tamrel::detail
