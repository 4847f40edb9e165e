// Scalar kernel set: runs on any x86-64 and mirrors the AVX2 set lane for
// lane (same fused multiply-adds, same partial sums, same reciprocal
// estimate), so the two sets give the same bits.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "engine/nn/sigmoid_lane.h"

namespace tamrel::nn_kernels {

namespace {

using namespace detail;

float sigmoid_lane(float z) {
  if (std::isnan(z)) return z;
  float x = std::max(std::min(-z, EXP_HI), EXP_LO);
  const float n = std::floor(x * LOG2E + 0.5f);
  float r = std::fma(n, -LN2_HI, x);
  r = std::fma(n, -LN2_LO, r);
  float q = P0;
  q = std::fma(q, r, P1);
  q = std::fma(q, r, P2);
  q = std::fma(q, r, P3);
  q = std::fma(q, r, P4);
  q = std::fma(q, r, P5);
  const float r2 = r * r;
  float y = std::fma(q, r2, r);
  y = y + 1.0f;
  const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(n) + 127) << 23;
  float pow2;
  std::memcpy(&pow2, &bits, sizeof pow2);
  const float d = y * pow2 + 1.0f;
  // The same reciprocal estimate the vector kernel uses, then one Newton step.
  const float a = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
  return (a + a) - a * (a * d);
}

void sigmoid8_scalar(const float* in, float* out) {
  for (int l = 0; l < 8; ++l) out[l] = sigmoid_lane(in[l]);
}

void add_row_scalar(float* acc, const float* row, float v, int n) {
  for (int h = 0; h < n; ++h) acc[h] = std::fma(v, row[h], acc[h]);
}

void add_rows4_scalar(float* acc, const float* const* rows, const float* v, int n) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  for (int h = 0; h < n; ++h) {
    float s = std::fma(v[0], r0[h], acc[h]);
    s = std::fma(v[1], r1[h], s);
    s = std::fma(v[2], r2[h], s);
    acc[h] = std::fma(v[3], r3[h], s);
  }
}

void activate_scalar(float* x, int n) {
  int h = 0;
  for (; h + 8 <= n; h += 8) sigmoid8_scalar(x + h, x + h);
  for (; h < n; ++h) x[h] = sigmoid_lookup(x[h]);
}

float dot_scalar(const float* a, const float* b, int n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lane[l] = std::fma(a[i + l], b[i + l], lane[l]);
  const float u0 = (lane[0] + lane[4]) + (lane[2] + lane[6]);
  const float u1 = (lane[1] + lane[5]) + (lane[3] + lane[7]);
  float s = u0 + u1;
  for (; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

void dot_rows_scalar(const float* x, const float* w, long stride, int rows, int n, float* out) {
  for (int o = 0; o < rows; ++o) out[o] = dot_scalar(x, w + o * stride, n);
}

void back_errors_scalar(const float* d, const float* v, long stride, int n, float* out) {
  for (int h = 0; h < n; ++h) {
    float e = std::fma(d[0], v[h], 0.0f);
    for (int o = 1; o < 5; ++o) e = std::fma(d[o], v[o * stride + h], e);
    out[h] = e;
  }
}

const Kernels kScalar = {"scalar",          add_row_scalar, add_rows4_scalar,   activate_scalar,
                         dot_scalar,        dot_rows_scalar, back_errors_scalar, sigmoid8_scalar};

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

}  // namespace tamrel::nn_kernels
