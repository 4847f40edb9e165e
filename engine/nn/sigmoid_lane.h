// The per-lane steps of the vectorised logistic, shared by the scalar kernel
// set and the sigmoid table's constants. Internal to engine/eval.
#pragma once

namespace tamrel::nn_kernels::detail {

// Exponential of the Cephes single-precision kind: range reduction by
// ln 2 split in two parts, a degree-5 polynomial, and the power of two
// placed in the exponent bits.
constexpr float EXP_HI = 88.3762589f;
constexpr float EXP_LO = -88.3762589f;
constexpr float LOG2E = 1.44269502f;
constexpr float LN2_HI = 0.693359375f;
constexpr float LN2_LO = -0.000212194442f;
constexpr float P0 = 0.000198756912f;
constexpr float P1 = 0.00139819994f;
constexpr float P2 = 0.00833345205f;
constexpr float P3 = 0.0416657962f;
constexpr float P4 = 0.166666657f;
constexpr float P5 = 0.5f;

}  // namespace tamrel::nn_kernels::detail
