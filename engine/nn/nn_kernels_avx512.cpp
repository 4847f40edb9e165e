// AVX-512 kernel set: sixteen hidden units per register and 32 registers,
// so a pass over 256 hidden units keeps every sum in registers. Like the
// AVX2 set, every function carries its own target attribute and nothing here
// runs unless the dispatcher has found AVX-512 on the processor. The dot
// products keep eight partial sums, so the AVX2 set's dot products serve
// the training pass, and the logistic takes its reciprocal estimate from
// the 8-lane instruction: the 16-lane estimate has other bits.
//
// GCC 12 reports the AVX-512 intrinsics' deliberately undefined pass-through
// operands as uninitialized; nothing here reads one.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "engine/nn/sigmoid_lane.h"

#define TAMREL_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")))

// The input lists (and the lane masks they start from) are left out of the
// thread sanitizer's instrumentation, with which GCC 12 miscompiles them:
// the sanitizer's call before the compress store keeps the compare's mask
// alive across a call, the mask is spilled from its mask register with a
// 16-bit store, and the reload is folded into the popcount as a 32-bit
// memory operand, so the count takes in two stale bytes of the slot (here
// the upper half of the block's first input): the list comes out longer
// than what was written, and the sums read indexes off the stack.
// Uninstrumented they make no call, as in every other build, and the mask
// stays in a register. They read only the caller's inputs, which the sums
// read again (instrumented) at every listed index, and write the caller's
// index list. Other builds ignore the attribute.
#define TAMREL_AVX512_LISTS TAMREL_AVX512 __attribute__((no_sanitize("thread")))

namespace tamrel::nn_kernels {

namespace {

using namespace detail;

// The lanes below `count` (at most 16).
TAMREL_AVX512_LISTS inline __mmask16 first_lanes(int count) {
  return count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1u);
}

// The 8-lane logistic, sixteen lanes at a time, with the same result bits
// in fewer instructions:
// - the clamp of -z to [-EXP_HI, EXP_HI] is the negation of z clamped, and
//   the negation folds into the next products, which round symmetrically:
//   x * LOG2E is c * -LOG2E and fma(n, -LN2_HI, x) is -(n * LN2_HI) - c;
// - y times 2^n is scalef(y, n): n stays within [-127, 127] after the
//   clamp, where both give y * 2^n rounded once (at n = -127 the 8-lane
//   code multiplies by 0 and scalef by 2^-127; 1 plus either is 1);
// - the reciprocal estimate comes from the 8-lane instruction, half by
//   half, since the 16-lane one has other bits.
TAMREL_AVX512 inline __m512 sigmoid16_vec(__m512 z) {
  // The variable goes second so that a NaN lane passes through the clamp.
  __m512 c = _mm512_max_ps(_mm512_set1_ps(EXP_LO), z);
  c = _mm512_min_ps(_mm512_set1_ps(EXP_HI), c);
  __m512 n = _mm512_add_ps(_mm512_mul_ps(c, _mm512_set1_ps(-LOG2E)), _mm512_set1_ps(0.5f));
  n = _mm512_roundscale_ps(n, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmsub_ps(n, _mm512_set1_ps(LN2_HI), c);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(-LN2_LO), r);
  __m512 q = _mm512_set1_ps(P0);
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(P1));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(P2));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(P3));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(P4));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(P5));
  const __m512 r2 = _mm512_mul_ps(r, r);
  __m512 y = _mm512_fmadd_ps(q, r2, r);
  const __m512 one = _mm512_set1_ps(1.0f);
  y = _mm512_add_ps(y, one);
  const __m512 d = _mm512_add_ps(_mm512_scalef_ps(y, n), one);
  const __m256 lo = _mm256_rcp_ps(_mm512_castps512_ps256(d));
  const __m256 hi = _mm256_rcp_ps(_mm512_extractf32x8_ps(d, 1));
  const __m512 a = _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
  return _mm512_sub_ps(_mm512_add_ps(a, a), _mm512_mul_ps(a, _mm512_mul_ps(a, d)));
}

TAMREL_AVX512 void sigmoid8_avx512(const float* in, float* out) {
  const __mmask16 m = first_lanes(8);
  _mm512_mask_storeu_ps(out, m, sigmoid16_vec(_mm512_maskz_loadu_ps(m, in)));
}

// Sixteen inputs at a time, the last block masked: compare, then compress
// the indexes of the lanes that count to the front (the stores run past the
// count; the next block overwrites them).
template <bool kBase, bool kTail>
TAMREL_AVX512_LISTS inline int gather_block(const float* x, const float* base, int j, __mmask16 in, int* idx,
                                            int count) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512 a = kTail ? _mm512_maskz_loadu_ps(in, x + j) : _mm512_loadu_ps(x + j);
  const __m512 b = !kBase ? _mm512_setzero_ps() : kTail ? _mm512_maskz_loadu_ps(in, base + j) : _mm512_loadu_ps(base + j);
  const __mmask16 m = _mm512_mask_cmp_ps_mask(in, a, b, _CMP_NEQ_UQ);
  _mm512_storeu_si512(idx + count, _mm512_maskz_compress_epi32(m, _mm512_add_epi32(lane, _mm512_set1_epi32(j))));
  return count + __builtin_popcount(m);
}

template <bool kBase>
TAMREL_AVX512_LISTS inline int gather_impl(const float* x, const float* base, int n, int* idx) {
  int count = 0;
  int j = 0;
  for (; j + 16 <= n; j += 16) count = gather_block<kBase, false>(x, base, j, 0xFFFF, idx, count);
  if (j < n) count = gather_block<kBase, true>(x, base, j, first_lanes(n - j), idx, count);
  return count;
}

TAMREL_AVX512_LISTS int gather_avx512(const float* x, const float* base, int n, int* idx) {
  return base != nullptr ? gather_impl<true>(x, base, n, idx) : gather_impl<false>(x, nullptr, n, idx);
}

// K registers of hidden sums (16K units from `at`) carried through every
// listed input: each fused multiply-add reads only its weights.
template <int K, bool kBase>
TAMREL_AVX512 void sums_block(const float* init, float* out, int at, int H, int S, const float* W, const int* idx,
                              int n, const float* x, const float* base) {
  __m512 acc[K];
  // init may end at H: the last register takes only what is there.
  for (int k = 0; k < K; ++k) acc[k] = _mm512_maskz_loadu_ps(first_lanes(H - at - 16 * k), init + at + 16 * k);
  const float* Wb = W + at;
  for (int i = 0; i < n; ++i) {
    const int j = idx[i];
    const float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    const __m512 v = kBase ? _mm512_sub_ps(_mm512_set1_ps(x[j]), _mm512_set1_ps(base[j])) : _mm512_set1_ps(x[j]);
    for (int k = 0; k < K; ++k) acc[k] = _mm512_fmadd_ps(v, _mm512_load_ps(w + 16 * k), acc[k]);
  }
  for (int k = 0; k < K; ++k) _mm512_storeu_ps(out + at + 16 * k, acc[k]);
}

using BlockFn = void (*)(const float*, float*, int, int, int, const float*, const int*, int, const float*,
                         const float*);
constexpr int kMaxBlock = 16;
template <bool kBase>
constexpr BlockFn kBlocksOf[kMaxBlock + 1] = {
    nullptr,               sums_block<1, kBase>,  sums_block<2, kBase>,  sums_block<3, kBase>,
    sums_block<4, kBase>,  sums_block<5, kBase>,  sums_block<6, kBase>,  sums_block<7, kBase>,
    sums_block<8, kBase>,  sums_block<9, kBase>,  sums_block<10, kBase>, sums_block<11, kBase>,
    sums_block<12, kBase>, sums_block<13, kBase>, sums_block<14, kBase>, sums_block<15, kBase>,
    sums_block<16, kBase>};

// Splits V registers into the fewest blocks of at most `most`, as even as
// can be; calls visit(first register, registers) for each.
template <class Visit>
inline void split_blocks(int V, int most, Visit visit) {
  const int blocks = (V + most - 1) / most;
  const int size = (V + blocks - 1) / blocks;
  for (int at = 0; at < V; at += size) visit(at, V - at < size ? V - at : size);
}

TAMREL_AVX512 void sparse_sums_avx512(const float* init, float* out, int H, int S, const float* W, const int* idx,
                                      int n, const float* x, const float* base) {
  const BlockFn* blocks = base != nullptr ? kBlocksOf<true> : kBlocksOf<false>;
  split_blocks((H + 15) / 16, kMaxBlock,
               [&](int at, int k) { blocks[k](init, out, 16 * at, H, S, W, idx, n, x, base); });
}

// Most rows of a batch per shared list, and registers of sums per row.
constexpr int kRows = 4;
static_assert(kRows <= MAX_ROW_BLOCK, "batch scratch too small");
constexpr int kMaxRowBlock = 6;

template <bool kTail>
TAMREL_AVX512_LISTS inline int gather_rows_block(const float* x, int n, int rows, int j, __mmask16 in, int* idx,
                                                 int count, int& own) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __mmask16 any = 0;
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * n + j;
    const __m512 a = kTail ? _mm512_maskz_loadu_ps(in, xr) : _mm512_loadu_ps(xr);
    const __mmask16 m = _mm512_mask_cmp_ps_mask(in, a, _mm512_setzero_ps(), _CMP_NEQ_UQ);
    own += __builtin_popcount(m);
    any = static_cast<__mmask16>(any | m);
  }
  _mm512_storeu_si512(idx + count, _mm512_maskz_compress_epi32(any, _mm512_add_epi32(lane, _mm512_set1_epi32(j))));
  return count + __builtin_popcount(any);
}

TAMREL_AVX512_LISTS int gather_rows_avx512(const float* x, int n, int rows, int* idx, int* listed) {
  int count = 0;
  int own = 0;
  int j = 0;
  for (; j + 16 <= n; j += 16) count = gather_rows_block<false>(x, n, rows, j, 0xFFFF, idx, count, own);
  if (j < n) count = gather_rows_block<true>(x, n, rows, j, first_lanes(n - j), idx, count, own);
  *listed = own;
  return count;
}

// K registers of sums for each of R rows: the weights of an input are
// loaded once and multiplied into every row.
template <int K, int R>
TAMREL_AVX512 void sums_rows_block(const float* init, float* out, int at, int S, const float* W, const int* idx,
                                   int count, const float* x, int n_inputs) {
  __m512 acc[R][K];
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < K; ++k) acc[r][k] = _mm512_loadu_ps(init + at + 16 * k);
  const float* Wb = W + at;
  for (int i = 0; i < count; ++i) {
    const int j = idx[i];
    const float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    __m512 wv[K];
    for (int k = 0; k < K; ++k) wv[k] = _mm512_load_ps(w + 16 * k);
    for (int r = 0; r < R; ++r) {
      const __m512 v = _mm512_set1_ps(x[static_cast<std::size_t>(r) * n_inputs + j]);
      for (int k = 0; k < K; ++k) acc[r][k] = _mm512_fmadd_ps(v, wv[k], acc[r][k]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < K; ++k) _mm512_storeu_ps(out + static_cast<std::size_t>(r) * S + at + 16 * k, acc[r][k]);
}

using RowsBlockFn = void (*)(const float*, float*, int, int, const float*, const int*, int, const float*, int);
template <int R>
constexpr RowsBlockFn kRowBlocksOf[kMaxRowBlock + 1] = {nullptr,
                                                        sums_rows_block<1, R>,
                                                        sums_rows_block<2, R>,
                                                        sums_rows_block<3, R>,
                                                        sums_rows_block<4, R>,
                                                        sums_rows_block<5, R>,
                                                        sums_rows_block<6, R>};
constexpr const RowsBlockFn* kRowsBlocks[kRows + 1] = {nullptr, nullptr, kRowBlocksOf<2>, kRowBlocksOf<3>,
                                                       kRowBlocksOf<4>};

TAMREL_AVX512 void sparse_sums_rows_avx512(const float* init, float* out, int H, int S, const float* W,
                                           const int* idx, int count, const float* x, int n_inputs, int rows) {
  split_blocks((H + 15) / 16, kMaxRowBlock,
               [&](int at, int k) { kRowsBlocks[rows][k](init, out, 16 * at, S, W, idx, count, x, n_inputs); });
}

// Folds eight partial sums as the other sets do: (l, l+4), then (0+2, 1+3),
// then the last pair.
TAMREL_AVX512 inline float fold8(__m256 s) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// Activation and output layer of R rows in one sweep over the hidden
// units: sixteen units are activated in a register, and their two halves
// go in turn into the rows' five 8-lane partial sums (the dot products'
// order), the output weights loaded once for all rows.
template <int R>
TAMREL_AVX512 void finish_impl(const float* hidden, int S, const float* V, int H, float* out) {
  const std::size_t stride = static_cast<std::size_t>(H) + 1;
  __m256 acc[R][5];
  for (int r = 0; r < R; ++r)
    for (int o = 0; o < 5; ++o) acc[r][o] = _mm256_setzero_ps();
  const int vec_end = H / 8 * 8;
  int h = 0;
  for (; h + 16 <= vec_end; h += 16) {
    __m256 lo[R], hi[R];
    for (int r = 0; r < R; ++r) {
      const __m512 a = sigmoid16_vec(_mm512_loadu_ps(hidden + static_cast<std::size_t>(r) * S + h));
      lo[r] = _mm512_castps512_ps256(a);
      hi[r] = _mm512_extractf32x8_ps(a, 1);
    }
    for (int o = 0; o < 5; ++o) {
      const __m256 w0 = _mm256_loadu_ps(V + o * stride + h);
      const __m256 w1 = _mm256_loadu_ps(V + o * stride + h + 8);
      for (int r = 0; r < R; ++r) acc[r][o] = _mm256_fmadd_ps(hi[r], w1, _mm256_fmadd_ps(lo[r], w0, acc[r][o]));
    }
  }
  if (h < vec_end) {
    __m256 lo[R];
    for (int r = 0; r < R; ++r)
      lo[r] = _mm512_castps512_ps256(
          sigmoid16_vec(_mm512_zextps256_ps512(_mm256_loadu_ps(hidden + static_cast<std::size_t>(r) * S + h))));
    for (int o = 0; o < 5; ++o) {
      const __m256 w0 = _mm256_loadu_ps(V + o * stride + h);
      for (int r = 0; r < R; ++r) acc[r][o] = _mm256_fmadd_ps(lo[r], w0, acc[r][o]);
    }
    h += 8;
  }
  for (int r = 0; r < R; ++r) {
    float sums[5];
    for (int o = 0; o < 5; ++o) sums[o] = fold8(acc[r][o]);
    // Units past the last complete block of eight: the table, then one
    // fused multiply-add each, after the fold.
    for (int u = h; u < H; ++u) {
      const float a = sigmoid_lookup(hidden[static_cast<std::size_t>(r) * S + u]);
      for (int o = 0; o < 5; ++o) sums[o] = std::fma(a, V[o * stride + u], sums[o]);
    }
    for (int o = 0; o < 5; ++o) out[5 * r + o] = sigmoid_lookup(sums[o] + V[o * stride + H]);
  }
}

TAMREL_AVX512 void finish_avx512(const float* hidden, const float* V, int H, float* out) {
  finish_impl<1>(hidden, 0, V, H, out);
}

using FinishFn = void (*)(const float*, int, const float*, int, float*);
constexpr FinishFn kFinishRows[kRows + 1] = {nullptr, finish_impl<1>, finish_impl<2>, finish_impl<3>,
                                             finish_impl<4>};

TAMREL_AVX512 void finish_rows_avx512(const float* hidden, int S, const float* V, int H, int rows, float* out) {
  kFinishRows[rows](hidden, S, V, H, out);
}

TAMREL_AVX512 void add_row_avx512(float* acc, const float* row, float v, int n) {
  const __m512 vv = _mm512_set1_ps(v);
  int h = 0;
  for (; h + 64 <= n; h += 64) {
    const __m512 a0 = _mm512_fmadd_ps(vv, _mm512_loadu_ps(row + h), _mm512_loadu_ps(acc + h));
    const __m512 a1 = _mm512_fmadd_ps(vv, _mm512_loadu_ps(row + h + 16), _mm512_loadu_ps(acc + h + 16));
    const __m512 a2 = _mm512_fmadd_ps(vv, _mm512_loadu_ps(row + h + 32), _mm512_loadu_ps(acc + h + 32));
    const __m512 a3 = _mm512_fmadd_ps(vv, _mm512_loadu_ps(row + h + 48), _mm512_loadu_ps(acc + h + 48));
    _mm512_storeu_ps(acc + h, a0);
    _mm512_storeu_ps(acc + h + 16, a1);
    _mm512_storeu_ps(acc + h + 32, a2);
    _mm512_storeu_ps(acc + h + 48, a3);
  }
  for (; h + 16 <= n; h += 16)
    _mm512_storeu_ps(acc + h, _mm512_fmadd_ps(vv, _mm512_loadu_ps(row + h), _mm512_loadu_ps(acc + h)));
  // No masked store for the rest: one that spans the next row's first
  // floats keeps the next row's loads waiting until it has been written.
  if (h + 8 <= n) {
    _mm256_storeu_ps(acc + h, _mm256_fmadd_ps(_mm512_castps512_ps256(vv), _mm256_loadu_ps(row + h),
                                              _mm256_loadu_ps(acc + h)));
    h += 8;
  }
  for (; h < n; ++h) acc[h] = std::fma(v, row[h], acc[h]);
}

// One partial sum's chain over K registers of units.
template <int K>
TAMREL_AVX512 inline void lane_chain(const float* Wb, std::size_t row, const int* idx, int from, int to,
                                     const float* x, __m512 (&acc)[K]) {
  for (int k = 0; k < K; ++k) acc[k] = _mm512_setzero_ps();
  for (int i = from; i < to; ++i) {
    const __m512 v = _mm512_set1_ps(x[idx[i]]);
    const float* w = Wb + static_cast<std::size_t>(idx[i]) * row;
    for (int k = 0; k < K; ++k) acc[k] = _mm512_fmadd_ps(v, _mm512_load_ps(w + 16 * k), acc[k]);
  }
}

// The training pass's sums of K registers of units (16K from `at`): the
// partial sums run in the order the fold takes them, two at a time, and
// are folded as they come, so that only four sets of K registers live.
template <int K>
TAMREL_AVX512 void lane_block(float* out, int at, std::size_t row, const float* W, const int* idx, const int* end,
                              int n, const float* x) {
  const float* Wb = W + at;
  __m512 a[K], b[K], t[K], u0[K];
  lane_chain<K>(Wb, row, idx, 0, end[0], x, a);
  lane_chain<K>(Wb, row, idx, end[3], end[4], x, b);
  for (int k = 0; k < K; ++k) t[k] = _mm512_add_ps(a[k], b[k]);
  lane_chain<K>(Wb, row, idx, end[1], end[2], x, a);
  lane_chain<K>(Wb, row, idx, end[5], end[6], x, b);
  for (int k = 0; k < K; ++k) u0[k] = _mm512_add_ps(t[k], _mm512_add_ps(a[k], b[k]));
  lane_chain<K>(Wb, row, idx, end[0], end[1], x, a);
  lane_chain<K>(Wb, row, idx, end[4], end[5], x, b);
  for (int k = 0; k < K; ++k) t[k] = _mm512_add_ps(a[k], b[k]);
  lane_chain<K>(Wb, row, idx, end[2], end[3], x, a);
  lane_chain<K>(Wb, row, idx, end[6], end[7], x, b);
  for (int k = 0; k < K; ++k) {
    __m512 s = _mm512_add_ps(u0[k], _mm512_add_ps(t[k], _mm512_add_ps(a[k], b[k])));
    for (int i = end[7]; i < n; ++i)
      s = _mm512_fmadd_ps(_mm512_set1_ps(x[idx[i]]),
                          _mm512_load_ps(Wb + static_cast<std::size_t>(idx[i]) * row + 16 * k), s);
    _mm512_storeu_ps(out + at + 16 * k, s);
  }
}

using LaneBlockFn = void (*)(float*, int, std::size_t, const float*, const int*, const int*, int, const float*);
constexpr int kMaxLaneBlock = 7;  // four sets of registers and the broadcast value fit 32
constexpr LaneBlockFn kLaneBlocks[kMaxLaneBlock + 1] = {nullptr,       lane_block<1>, lane_block<2>, lane_block<3>,
                                                        lane_block<4>, lane_block<5>, lane_block<6>, lane_block<7>};

TAMREL_AVX512 void lane_sums_avx512(float* out, int H, int S, const float* W, const int* idx, const int* end, int n,
                                    const float* x) {
  (void)H;
  const std::size_t row = static_cast<std::size_t>(S);
  split_blocks(S / 16, kMaxLaneBlock,
               [&](int at, int k) { kLaneBlocks[k](out, 16 * at, row, W, idx, end, n, x); });
}

// The training step on K registers of hidden units (16K from `at`)
// through every listed row, as the AVX2 set does it: the masked fused
// multiply-add leaves the units without a step as they were.
template <int K>
TAMREL_AVX512 void step_block(float* W, int at, int S, const float* s, const int* idx, int n, const float* x,
                              __m512i& most, __m512i& least) {
  __m512 step[K];
  __mmask16 on[K];
  for (int k = 0; k < K; ++k) {
    step[k] = _mm512_loadu_ps(s + at + 16 * k);
    on[k] = _mm512_cmp_ps_mask(step[k], _mm512_setzero_ps(), _CMP_NEQ_OQ);  // neither zero nor NaN
  }
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  __m512i hi = most;
  __m512i lo = least;
  float* Wb = W + at;
  for (int i = 0; i < n; ++i) {
    const int j = idx[i];
    float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    const __m512 v = _mm512_set1_ps(x[j]);
    for (int k = 0; k < K; ++k) {
      const __m512 r = _mm512_mask3_fmadd_ps(step[k], v, _mm512_load_ps(w + 16 * k), on[k]);
      _mm512_store_ps(w + 16 * k, r);
      hi = _mm512_max_epi32(hi, _mm512_and_si512(_mm512_castps_si512(r), magnitude));
      lo = _mm512_min_epi32(lo, _mm512_castps_si512(r));
    }
  }
  most = hi;
  least = lo;
}

using StepFn = void (*)(float*, int, int, const float*, const int*, int, const float*, __m512i&, __m512i&);
constexpr int kMaxStepBlock = 6;  // one mask register each; seven are free
constexpr StepFn kStepBlocks[kMaxStepBlock + 1] = {nullptr,       step_block<1>, step_block<2>, step_block<3>,
                                                   step_block<4>, step_block<5>, step_block<6>};

TAMREL_AVX512 int step_rows_avx512(float* W, int S, const float* s, const int* idx, int n, const float* x) {
  __m512i most = _mm512_setzero_si512();
  __m512i least = _mm512_setzero_si512();
  split_blocks(S / 16, kMaxStepBlock,
               [&](int at, int k) { kStepBlocks[k](W, 16 * at, S, s, idx, n, x, most, least); });
  const bool non_finite = _mm512_cmpgt_epi32_mask(most, _mm512_set1_epi32(0x7f7fffff)) != 0;
  const bool negative_zero = _mm512_cmpeq_epi32_mask(least, _mm512_set1_epi32(static_cast<int>(0x80000000u))) != 0;
  return (non_finite ? STEP_NON_FINITE : 0) | (negative_zero ? STEP_NEGATIVE_ZERO : 0);
}

}  // namespace

bool avx512_supported() {
  __builtin_cpu_init();
  return avx2_supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}

const Kernels* avx512_kernels() {
  // Built on first use: the borrowed AVX2 entries come from that set's table.
  static const Kernels* const set = []() -> const Kernels* {
    if (!avx512_supported()) return nullptr;
    static Kernels k = *avx2_kernels();
    k.name = "avx512";
    k.lanes = 16;
    k.rows_per_block = kRows;
    k.gather = gather_avx512;
    k.sparse_sums = sparse_sums_avx512;
    k.gather_rows = gather_rows_avx512;
    k.sparse_sums_rows = sparse_sums_rows_avx512;
    k.finish = finish_avx512;
    k.finish_rows = finish_rows_avx512;
    k.add_row = add_row_avx512;
    k.sigmoid8 = sigmoid8_avx512;
    k.lane_sums = lane_sums_avx512;
    k.step_rows = step_rows_avx512;
    return &k;
  }();
  return set;
}

}  // namespace tamrel::nn_kernels
