// Logistic function for the networks: a 4097-entry table over [-8, 8] with
// linear interpolation (filled once at library load), and an 8-lane
// vectorised logistic used for hidden units in complete blocks of eight.
#pragma once

#include <cmath>

namespace tamrel {

// Entry k holds 1 / (1 + exp(-x)) at x = -8 + k / 256.
constexpr int SIGMOID_TABLE_SIZE = 4097;
extern float SIGMOID_TABLE[SIGMOID_TABLE_SIZE];

// Fills SIGMOID_TABLE. Runs from a static initialiser when the library is
// loaded, so it uses nothing beyond baseline x86-64; calling it again
// rewrites the same values.
void init_sigmoid_table();

// Logistic of z from the table: exactly 0 at or below -8, exactly 1 at or
// above 8, linear interpolation in between. A NaN never indexes the table:
// it comes back as NaN, so a corrupt weight or input shows in the outputs.
inline float sigmoid_lookup(float z) {
  if (z >= 8.0f) return 1.0f;
  if (z <= -8.0f) return 0.0f;
  if (std::isnan(z)) return z;
  const float p = (z + 8.0f) * 256.0f;
  int i = static_cast<int>(p);
  if (i > 4095) i = 4095;
  const float f = p - static_cast<float>(i);
  const float lo = SIGMOID_TABLE[i];
  return std::fma(f, SIGMOID_TABLE[i + 1] - lo, lo);
}

// Logistic of eight floats (a few units in the last place from the exact
// value); NaN lanes stay NaN. Runs the AVX2 kernel when the processor has
// one and the scalar path otherwise (see nn_kernels.h).
void sigmoid8(const float* in, float* out);

}  // namespace tamrel
