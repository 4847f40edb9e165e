// The logistic table, filled once while the library loads.
#include "engine/nn/sigmoid.h"

#include <xmmintrin.h>

#include <cmath>

namespace tamrel {

alignas(32) float SIGMOID_TABLE[SIGMOID_TABLE_SIZE];

void init_sigmoid_table() {
  // Runs before anything can check the processor, so only SSE (baseline
  // x86-64) is used: the platform exponential per entry, then the
  // reciprocal estimate refined by one Newton step, four entries at a time.
  SIGMOID_TABLE[0] = 0.000335350138f;
  for (int k = 1; k <= 4096; k += 8) {
    for (int half = 0; half < 2; ++half) {
      alignas(16) float d[4];
      for (int l = 0; l < 4; ++l) {
        const int idx = k + 4 * half + l;
        const float t = std::fma(-static_cast<float>(idx), 1.0f / 256.0f, 8.0f);
        d[l] = 1.0f + std::exp(t);
      }
      const __m128 dv = _mm_load_ps(d);
      const __m128 a = _mm_rcp_ps(dv);
      const __m128 r = _mm_sub_ps(_mm_add_ps(a, a), _mm_mul_ps(a, _mm_mul_ps(a, dv)));
      _mm_storeu_ps(&SIGMOID_TABLE[k + 4 * half], r);
    }
  }
}

namespace {
// Static initialiser: the table is complete before any caller can exist.
const bool sigmoid_table_ready = (init_sigmoid_table(), true);
}  // namespace

}  // namespace tamrel
