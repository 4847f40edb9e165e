// Scalar kernel set: runs on any x86-64 and mirrors the vector sets lane for
// lane (same fused multiply-adds in the same order, same partial sums, same
// reciprocal estimate), so every set gives the same bits. It is the
// reference the tests hold the others to.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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
  // The same reciprocal estimate the vector kernels use, then one Newton step.
  const float a = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
  return (a + a) - a * (a * d);
}

void sigmoid8_scalar(const float* in, float* out) {
  for (int l = 0; l < 8; ++l) out[l] = sigmoid_lane(in[l]);
}

// Compares four floats at a time with baseline SSE and walks the set bits,
// which keeps the scan of sparse, irregular inputs free of per-input
// branches.
template <bool kBase>
int gather_impl(const float* x, const float* base, int n, int* idx) {
  const auto load_b = [base](int at) { return kBase ? _mm_loadu_ps(base + at) : _mm_setzero_ps(); };
  int count = 0;
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    std::uint32_t m = 0;
    for (int q = 0; q < 8; ++q)
      m |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(x + j + 4 * q), load_b(j + 4 * q))))
           << (4 * q);
    while (m != 0) {
      idx[count++] = j + __builtin_ctz(m);
      m &= m - 1;
    }
  }
  for (; j < n; ++j)
    if (x[j] != (kBase ? base[j] : 0.0f)) idx[count++] = j;
  return count;
}

int gather_scalar(const float* x, const float* base, int n, int* idx) {
  return base != nullptr ? gather_impl<true>(x, base, n, idx) : gather_impl<false>(x, nullptr, n, idx);
}

// Four listed inputs per sweep over the hidden units (each unit still takes
// them one after another), so that a unit's sum is loaded and stored once
// per four multiply-adds.
void sparse_sums_scalar(const float* init, float* out, int H, int S, const float* W, const int* idx, int n,
                        const float* x, const float* base) {
  if (out != init) std::memcpy(out, init, sizeof(float) * static_cast<std::size_t>(H));
  const auto row = [&](int i) { return W + static_cast<std::size_t>(idx[i]) * static_cast<std::size_t>(S); };
  const auto value = [&](int i) { return base != nullptr ? x[idx[i]] - base[idx[i]] : x[idx[i]]; };
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* r0 = row(i);
    const float* r1 = row(i + 1);
    const float* r2 = row(i + 2);
    const float* r3 = row(i + 3);
    const float v0 = value(i), v1 = value(i + 1), v2 = value(i + 2), v3 = value(i + 3);
    for (int h = 0; h < H; ++h) {
      float s = std::fma(v0, r0[h], out[h]);
      s = std::fma(v1, r1[h], s);
      s = std::fma(v2, r2[h], s);
      out[h] = std::fma(v3, r3[h], s);
    }
  }
  for (; i < n; ++i) {
    const float* r = row(i);
    const float v = value(i);
    for (int h = 0; h < H; ++h) out[h] = std::fma(v, r[h], out[h]);
  }
}

// The scalar set scores a batch row by row (rows_per_block 1); these serve
// any number of rows all the same, as the reference for the vector sets.
int gather_rows_scalar(const float* x, int n, int rows, int* idx, int* listed) {
  int count = 0;
  int own = 0;
  for (int j = 0; j < n; ++j) {
    bool any = false;
    for (int r = 0; r < rows; ++r) {
      const bool set = x[static_cast<std::size_t>(r) * n + j] != 0.0f;
      own += set;
      any |= set;
    }
    if (any) idx[count++] = j;
  }
  *listed = own;
  return count;
}

void sparse_sums_rows_scalar(const float* init, float* out, int H, int S, const float* W, const int* idx, int count,
                             const float* x, int n_inputs, int rows) {
  for (int r = 0; r < rows; ++r) {
    float* o = out + static_cast<std::size_t>(r) * S;
    const float* xr = x + static_cast<std::size_t>(r) * n_inputs;
    if (o != init) std::memcpy(o, init, sizeof(float) * static_cast<std::size_t>(H));
    for (int i = 0; i < count; ++i) {
      const float* row = W + static_cast<std::size_t>(idx[i]) * static_cast<std::size_t>(S);
      const float v = xr[idx[i]];
      for (int h = 0; h < H; ++h) o[h] = std::fma(v, row[h], o[h]);
    }
  }
}

void table_logistic_scalar(float* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = sigmoid_lookup(x[i]);
}

void add_row_scalar(float* acc, const float* row, float v, int n) {
  for (int h = 0; h < n; ++h) acc[h] = std::fma(v, row[h], acc[h]);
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

void lane_sums_scalar(float* out, int H, int S, const float* W, const int* idx, const int* end, int n,
                      const float* x) {
  const auto weight = [&](int i, int h) { return W[static_cast<std::size_t>(idx[i]) * S + h]; };
  for (int h = 0; h < H; ++h) {
    float lane[8];
    for (int l = 0, i = 0; l < 8; ++l) {
      float s = 0.0f;
      for (; i < end[l]; ++i) s = std::fma(x[idx[i]], weight(i, h), s);
      lane[l] = s;
    }
    const float u0 = (lane[0] + lane[4]) + (lane[2] + lane[6]);
    const float u1 = (lane[1] + lane[5]) + (lane[3] + lane[7]);
    float s = u0 + u1;
    for (int i = end[7]; i < n; ++i) s = std::fma(x[idx[i]], weight(i, h), s);
    out[h] = s;
  }
}

// A weight's bits as a signed integer: -0 is the smallest of them, and a
// weight is infinite or NaN when its magnitude bits reach the exponent's.
inline std::int32_t weight_bits(float w) {
  std::int32_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  return bits;
}
constexpr std::int32_t kMagnitude = 0x7fffffff;
constexpr std::int32_t kExponent = 0x7f800000;
constexpr std::int32_t kNegativeZero = static_cast<std::int32_t>(0x80000000u);

int step_rows_scalar(float* W, int S, const float* s, const int* idx, int n, const float* x) {
  std::int32_t most = 0;
  std::int32_t least = 0;
  for (int i = 0; i < n; ++i) {
    const int j = idx[i];
    float* w = W + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    const float v = x[j];
    for (int h = 0; h < S; ++h) {
      // Neither zero nor NaN (an ordered comparison).
      if (s[h] < 0.0f || s[h] > 0.0f) w[h] = std::fma(s[h], v, w[h]);
      const std::int32_t bits = weight_bits(w[h]);
      most = std::max(most, bits & kMagnitude);
      least = std::min(least, bits);
    }
  }
  return (most >= kExponent ? STEP_NON_FINITE : 0) | (least == kNegativeZero ? STEP_NEGATIVE_ZERO : 0);
}

void finish_scalar(const float* hidden, const float* V, int H, float* out) {
  // Up to 512 units on the stack, as the passes keep their sums.
  float stack[512];
  std::vector<float> heap;
  float* a = stack;
  if (H > 512) {
    heap.resize(static_cast<std::size_t>(H));
    a = heap.data();
  }
  int h = 0;
  for (; h + 8 <= H; h += 8) sigmoid8_scalar(hidden + h, a + h);
  for (; h < H; ++h) a[h] = sigmoid_lookup(hidden[h]);
  float sums[5];
  dot_rows_scalar(a, V, H + 1, 5, H, sums);
  for (int o = 0; o < 5; ++o) out[o] = sigmoid_lookup(sums[o] + V[static_cast<std::size_t>(o) * (H + 1) + H]);
}

void finish_rows_scalar(const float* hidden, int S, const float* V, int H, int rows, float* out) {
  for (int r = 0; r < rows; ++r) finish_scalar(hidden + static_cast<std::size_t>(r) * S, V, H, out + 5 * r);
}

const Kernels kScalar = {"scalar",
                         1,
                         1,
                         gather_scalar,
                         sparse_sums_scalar,
                         gather_rows_scalar,
                         sparse_sums_rows_scalar,
                         finish_scalar,
                         finish_rows_scalar,
                         table_logistic_scalar,
                         add_row_scalar,
                         dot_rows_scalar,
                         back_errors_scalar,
                         sigmoid8_scalar,
                         lane_sums_scalar,
                         step_rows_scalar};

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

}  // namespace tamrel::nn_kernels
