// AVX2/FMA kernel set. Every function carries its own target attribute, so
// this file builds with baseline flags and nothing here runs unless the
// dispatcher has found AVX2 and FMA on the processor.
#include <immintrin.h>

#include <cmath>

#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "engine/nn/sigmoid_lane.h"

#define TAMREL_AVX2 __attribute__((target("avx2,fma")))

namespace tamrel::nn_kernels {

namespace {

using namespace detail;

TAMREL_AVX2 inline __m256 sigmoid8_vec(__m256 z) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 x = _mm256_xor_ps(z, sign);
  // The variable goes second so that a NaN lane passes through the clamp.
  x = _mm256_min_ps(_mm256_set1_ps(EXP_HI), x);
  x = _mm256_max_ps(_mm256_set1_ps(EXP_LO), x);
  __m256 n = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(LOG2E)), _mm256_set1_ps(0.5f));
  n = _mm256_floor_ps(n);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-LN2_HI), x);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(-LN2_LO), r);
  __m256 q = _mm256_set1_ps(P0);
  q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(P1));
  q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(P2));
  q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(P3));
  q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(P4));
  q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(P5));
  const __m256 r2 = _mm256_mul_ps(r, r);
  __m256 y = _mm256_fmadd_ps(q, r2, r);
  const __m256 one = _mm256_set1_ps(1.0f);
  y = _mm256_add_ps(y, one);
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 d = _mm256_add_ps(_mm256_mul_ps(y, _mm256_castsi256_ps(e)), one);
  const __m256 a = _mm256_rcp_ps(d);
  return _mm256_sub_ps(_mm256_add_ps(a, a), _mm256_mul_ps(a, _mm256_mul_ps(a, d)));
}

TAMREL_AVX2 void sigmoid8_avx2(const float* in, float* out) {
  _mm256_storeu_ps(out, sigmoid8_vec(_mm256_loadu_ps(in)));
}

TAMREL_AVX2 void add_row_avx2(float* acc, const float* row, float v, int n) {
  const __m256 vv = _mm256_set1_ps(v);
  int h = 0;
  for (; h + 32 <= n; h += 32) {
    const __m256 a0 = _mm256_fmadd_ps(vv, _mm256_loadu_ps(row + h), _mm256_loadu_ps(acc + h));
    const __m256 a1 = _mm256_fmadd_ps(vv, _mm256_loadu_ps(row + h + 8), _mm256_loadu_ps(acc + h + 8));
    const __m256 a2 = _mm256_fmadd_ps(vv, _mm256_loadu_ps(row + h + 16), _mm256_loadu_ps(acc + h + 16));
    const __m256 a3 = _mm256_fmadd_ps(vv, _mm256_loadu_ps(row + h + 24), _mm256_loadu_ps(acc + h + 24));
    _mm256_storeu_ps(acc + h, a0);
    _mm256_storeu_ps(acc + h + 8, a1);
    _mm256_storeu_ps(acc + h + 16, a2);
    _mm256_storeu_ps(acc + h + 24, a3);
  }
  for (; h + 8 <= n; h += 8)
    _mm256_storeu_ps(acc + h, _mm256_fmadd_ps(vv, _mm256_loadu_ps(row + h), _mm256_loadu_ps(acc + h)));
  for (; h < n; ++h) acc[h] = std::fma(v, row[h], acc[h]);
}

TAMREL_AVX2 void add_rows4_avx2(float* acc, const float* const* rows, const float* v, int n) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  const __m256 v0 = _mm256_set1_ps(v[0]);
  const __m256 v1 = _mm256_set1_ps(v[1]);
  const __m256 v2 = _mm256_set1_ps(v[2]);
  const __m256 v3 = _mm256_set1_ps(v[3]);
  int h = 0;
  for (; h + 16 <= n; h += 16) {
    __m256 s0 = _mm256_fmadd_ps(v0, _mm256_loadu_ps(r0 + h), _mm256_loadu_ps(acc + h));
    __m256 s1 = _mm256_fmadd_ps(v0, _mm256_loadu_ps(r0 + h + 8), _mm256_loadu_ps(acc + h + 8));
    s0 = _mm256_fmadd_ps(v1, _mm256_loadu_ps(r1 + h), s0);
    s1 = _mm256_fmadd_ps(v1, _mm256_loadu_ps(r1 + h + 8), s1);
    s0 = _mm256_fmadd_ps(v2, _mm256_loadu_ps(r2 + h), s0);
    s1 = _mm256_fmadd_ps(v2, _mm256_loadu_ps(r2 + h + 8), s1);
    s0 = _mm256_fmadd_ps(v3, _mm256_loadu_ps(r3 + h), s0);
    s1 = _mm256_fmadd_ps(v3, _mm256_loadu_ps(r3 + h + 8), s1);
    _mm256_storeu_ps(acc + h, s0);
    _mm256_storeu_ps(acc + h + 8, s1);
  }
  for (; h + 8 <= n; h += 8) {
    __m256 s = _mm256_fmadd_ps(v0, _mm256_loadu_ps(r0 + h), _mm256_loadu_ps(acc + h));
    s = _mm256_fmadd_ps(v1, _mm256_loadu_ps(r1 + h), s);
    s = _mm256_fmadd_ps(v2, _mm256_loadu_ps(r2 + h), s);
    _mm256_storeu_ps(acc + h, _mm256_fmadd_ps(v3, _mm256_loadu_ps(r3 + h), s));
  }
  for (; h < n; ++h) {
    float s = std::fma(v[0], r0[h], acc[h]);
    s = std::fma(v[1], r1[h], s);
    s = std::fma(v[2], r2[h], s);
    acc[h] = std::fma(v[3], r3[h], s);
  }
}

TAMREL_AVX2 void activate_avx2(float* x, int n) {
  int h = 0;
  for (; h + 8 <= n; h += 8) _mm256_storeu_ps(x + h, sigmoid8_vec(_mm256_loadu_ps(x + h)));
  for (; h < n; ++h) x[h] = sigmoid_lookup(x[h]);
}

// Folds the eight partial sums as the scalar set does: (l, l+4), then
// (0+2, 1+3), then the last pair.
TAMREL_AVX2 inline float fold8(__m256 s) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// K dot products of x with rows w, w + stride, ... interleaved so that their
// dependency chains overlap; each row's arithmetic equals a lone dot product.
template <int K>
TAMREL_AVX2 inline void dot_k(const float* x, const float* w, long stride, int n, float* out) {
  __m256 s[K];
  for (int k = 0; k < K; ++k) s[k] = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    for (int k = 0; k < K; ++k) s[k] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w + k * stride + i), s[k]);
  }
  for (int k = 0; k < K; ++k) {
    float r = fold8(s[k]);
    const float* row = w + k * stride;
    for (int j = i; j < n; ++j) r = std::fma(x[j], row[j], r);
    out[k] = r;
  }
}

TAMREL_AVX2 float dot_avx2(const float* a, const float* b, int n) {
  float r;
  dot_k<1>(a, b, 0, n, &r);
  return r;
}

TAMREL_AVX2 void dot_rows_avx2(const float* x, const float* w, long stride, int rows, int n, float* out) {
  int o = 0;
  for (; o + 5 <= rows; o += 5) dot_k<5>(x, w + o * stride, stride, n, out + o);
  switch (rows - o) {
    case 4: dot_k<4>(x, w + o * stride, stride, n, out + o); break;
    case 3: dot_k<3>(x, w + o * stride, stride, n, out + o); break;
    case 2: dot_k<2>(x, w + o * stride, stride, n, out + o); break;
    case 1: dot_k<1>(x, w + o * stride, stride, n, out + o); break;
    default: break;
  }
}

TAMREL_AVX2 void back_errors_avx2(const float* d, const float* v, long stride, int n, float* out) {
  const __m256 d0 = _mm256_set1_ps(d[0]);
  const __m256 d1 = _mm256_set1_ps(d[1]);
  const __m256 d2 = _mm256_set1_ps(d[2]);
  const __m256 d3 = _mm256_set1_ps(d[3]);
  const __m256 d4 = _mm256_set1_ps(d[4]);
  int h = 0;
  for (; h + 8 <= n; h += 8) {
    __m256 e = _mm256_fmadd_ps(d0, _mm256_loadu_ps(v + h), _mm256_setzero_ps());
    e = _mm256_fmadd_ps(d1, _mm256_loadu_ps(v + stride + h), e);
    e = _mm256_fmadd_ps(d2, _mm256_loadu_ps(v + 2 * stride + h), e);
    e = _mm256_fmadd_ps(d3, _mm256_loadu_ps(v + 3 * stride + h), e);
    e = _mm256_fmadd_ps(d4, _mm256_loadu_ps(v + 4 * stride + h), e);
    _mm256_storeu_ps(out + h, e);
  }
  for (; h < n; ++h) {
    float e = std::fma(d[0], v[h], 0.0f);
    for (int o = 1; o < 5; ++o) e = std::fma(d[o], v[o * stride + h], e);
    out[h] = e;
  }
}

const Kernels kAvx2 = {"avx2",   add_row_avx2,      add_rows4_avx2,   activate_avx2,
                       dot_avx2, dot_rows_avx2,     back_errors_avx2, sigmoid8_avx2};

}  // namespace

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const Kernels* avx2_kernels() { return avx2_supported() ? &kAvx2 : nullptr; }

}  // namespace tamrel::nn_kernels
