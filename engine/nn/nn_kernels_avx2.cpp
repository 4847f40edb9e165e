// AVX2/FMA kernel set. Every function carries its own target attribute, so
// this file builds with baseline flags and nothing here runs unless the
// dispatcher has found AVX2 and FMA on the processor. The AVX-512 set
// borrows the functions it has no wider version of.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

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

// sigmoid_lookup eight lanes at a time: the same index, fraction and fused
// multiply-add, the two table entries gathered; lanes at or beyond the
// table's ends (and NaN lanes) gather entry 0 and take their fixed result.
TAMREL_AVX2 inline __m256 table_logistic8(__m256 z) {
  const __m256 high = _mm256_cmp_ps(z, _mm256_set1_ps(8.0f), _CMP_GE_OQ);
  const __m256 low = _mm256_cmp_ps(z, _mm256_set1_ps(-8.0f), _CMP_LE_OQ);
  const __m256 nan = _mm256_cmp_ps(z, z, _CMP_UNORD_Q);
  const __m256 outside = _mm256_or_ps(_mm256_or_ps(high, low), nan);
  const __m256 p = _mm256_mul_ps(_mm256_add_ps(z, _mm256_set1_ps(8.0f)), _mm256_set1_ps(256.0f));
  __m256i i = _mm256_min_epi32(_mm256_cvttps_epi32(p), _mm256_set1_epi32(4095));
  i = _mm256_andnot_si256(_mm256_castps_si256(outside), i);
  const __m256 f = _mm256_sub_ps(p, _mm256_cvtepi32_ps(i));
  const __m256 lo = _mm256_i32gather_ps(SIGMOID_TABLE, i, 4);
  const __m256 hi = _mm256_i32gather_ps(SIGMOID_TABLE + 1, i, 4);
  __m256 r = _mm256_fmadd_ps(f, _mm256_sub_ps(hi, lo), lo);
  r = _mm256_blendv_ps(r, z, nan);
  r = _mm256_blendv_ps(r, _mm256_setzero_ps(), low);
  return _mm256_blendv_ps(r, _mm256_set1_ps(1.0f), high);
}

TAMREL_AVX2 void table_logistic_avx2(float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, table_logistic8(_mm256_loadu_ps(x + i)));
  // The rest compiled with the fused multiply-add instruction at hand
  // (elsewhere std::fma is a library call).
  for (; i < n; ++i) x[i] = sigmoid_lookup(x[i]);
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

// Eight rows at a time: eight chains of multiply-adds hide their latency.
TAMREL_AVX2 void dot_rows_avx2(const float* x, const float* w, long stride, int rows, int n, float* out) {
  int o = 0;
  for (; o + 8 <= rows; o += 8) dot_k<8>(x, w + o * stride, stride, n, out + o);
  switch (rows - o) {
    case 7: dot_k<7>(x, w + o * stride, stride, n, out + o); break;
    case 6: dot_k<6>(x, w + o * stride, stride, n, out + o); break;
    case 5: dot_k<5>(x, w + o * stride, stride, n, out + o); break;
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

// Left-packing of the set lanes of an 8-bit mask: entry m holds, four bits
// each from the low end, the lane numbers of the bits set in m.
struct PackTable {
  std::uint32_t lanes[256];
};

constexpr PackTable make_pack_table() {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    std::uint32_t packed = 0;
    int k = 0;
    for (int b = 0; b < 8; ++b)
      if ((m >> b) & 1) packed |= static_cast<std::uint32_t>(b) << (4 * k++);
    t.lanes[m] = packed;
  }
  return t;
}

constexpr PackTable kPack = make_pack_table();

// The lanes of mask m, packed to the front of a vector of lane numbers.
TAMREL_AVX2 inline __m256i packed_lanes(unsigned m) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kPack.lanes[m])), shifts),
                          _mm256_set1_epi32(7));
}

// Eight inputs at a time: compare, then store the indexes of the lanes that
// count packed to the front (the stores run past the count; the next block
// overwrites them). No branch depends on the inputs.
template <bool kBase>
TAMREL_AVX2 inline int gather_impl(const float* x, const float* base, int n, int* idx) {
  int count = 0;
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 a = _mm256_loadu_ps(x + j);
    const __m256 b = kBase ? _mm256_loadu_ps(base + j) : _mm256_setzero_ps();
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_NEQ_UQ)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + count),
                        _mm256_add_epi32(packed_lanes(m), _mm256_set1_epi32(j)));
    count += __builtin_popcount(m);
  }
  for (; j < n; ++j)
    if (x[j] != (kBase ? base[j] : 0.0f)) idx[count++] = j;
  return count;
}

TAMREL_AVX2 int gather_avx2(const float* x, const float* base, int n, int* idx) {
  return base != nullptr ? gather_impl<true>(x, base, n, idx) : gather_impl<false>(x, nullptr, n, idx);
}

// K registers of hidden sums (8K units from `at`) carried through every
// listed input: each fused multiply-add reads only its weights.
template <int K, bool kBase>
TAMREL_AVX2 void sums_block(const float* init, float* out, int at, int H, int S, const float* W, const int* idx, int n,
                            const float* x, const float* base) {
  __m256 acc[K];
  // init may end at H: the last register takes only what is there.
  for (int k = 0; k < K; ++k) {
    const int left = H - at - 8 * k;
    acc[k] = left >= 8 ? _mm256_loadu_ps(init + at + 8 * k)
                       : _mm256_maskload_ps(init + at + 8 * k,
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(left),
                                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  }
  const float* Wb = W + at;
  for (int i = 0; i < n; ++i) {
    const int j = idx[i];
    const float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    const __m256 v = kBase ? _mm256_sub_ps(_mm256_broadcast_ss(x + j), _mm256_broadcast_ss(base + j))
                           : _mm256_broadcast_ss(x + j);
    for (int k = 0; k < K; ++k) acc[k] = _mm256_fmadd_ps(v, _mm256_load_ps(w + 8 * k), acc[k]);
  }
  for (int k = 0; k < K; ++k) _mm256_storeu_ps(out + at + 8 * k, acc[k]);
}

using BlockFn = void (*)(const float*, float*, int, int, int, const float*, const int*, int, const float*,
                         const float*);
constexpr int kMaxBlock = 12;  // registers of sums; the rest hold the broadcast value
template <bool kBase>
constexpr BlockFn kBlocksOf[kMaxBlock + 1] = {
    nullptr,                   sums_block<1, kBase>,  sums_block<2, kBase>,  sums_block<3, kBase>,
    sums_block<4, kBase>,      sums_block<5, kBase>,  sums_block<6, kBase>,  sums_block<7, kBase>,
    sums_block<8, kBase>,      sums_block<9, kBase>,  sums_block<10, kBase>, sums_block<11, kBase>,
    sums_block<12, kBase>};

// Splits V registers into the fewest blocks of at most `most`, as even as
// can be; calls visit(first register, registers) for each.
template <class Visit>
inline void split_blocks(int V, int most, Visit visit) {
  const int blocks = (V + most - 1) / most;
  const int size = (V + blocks - 1) / blocks;
  for (int at = 0; at < V; at += size) visit(at, V - at < size ? V - at : size);
}

TAMREL_AVX2 void sparse_sums_avx2(const float* init, float* out, int H, int S, const float* W, const int* idx, int n,
                                  const float* x, const float* base) {
  const BlockFn* blocks = base != nullptr ? kBlocksOf<true> : kBlocksOf<false>;
  split_blocks((H + 7) / 8, kMaxBlock,
               [&](int at, int k) { blocks[k](init, out, 8 * at, H, S, W, idx, n, x, base); });
}

// Most rows of a batch per shared list, and registers of sums per row.
constexpr int kRows = 4;
static_assert(kRows <= MAX_ROW_BLOCK, "batch scratch too small");
constexpr int kMaxRowBlock = 3;

TAMREL_AVX2 int gather_rows_avx2(const float* x, int n, int rows, int* idx, int* listed) {
  int count = 0;
  int own = 0;
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    unsigned any = 0;
    for (int r = 0; r < rows; ++r) {
      const __m256 a = _mm256_loadu_ps(x + static_cast<std::size_t>(r) * n + j);
      const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ)));
      own += __builtin_popcount(m);
      any |= m;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + count),
                        _mm256_add_epi32(packed_lanes(any), _mm256_set1_epi32(j)));
    count += __builtin_popcount(any);
  }
  for (; j < n; ++j) {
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

// K registers of sums for each of R rows: the weights of an input are
// loaded once and multiplied into every row.
template <int K, int R>
TAMREL_AVX2 void sums_rows_block(const float* init, float* out, int at, int S, const float* W, const int* idx,
                                 int count, const float* x, int n_inputs) {
  __m256 acc[R][K];
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < K; ++k) acc[r][k] = _mm256_loadu_ps(init + at + 8 * k);
  const float* Wb = W + at;
  for (int i = 0; i < count; ++i) {
    const int j = idx[i];
    const float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    __m256 wv[K];
    for (int k = 0; k < K; ++k) wv[k] = _mm256_load_ps(w + 8 * k);
    for (int r = 0; r < R; ++r) {
      const __m256 v = _mm256_broadcast_ss(x + static_cast<std::size_t>(r) * n_inputs + j);
      for (int k = 0; k < K; ++k) acc[r][k] = _mm256_fmadd_ps(v, wv[k], acc[r][k]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < K; ++k) _mm256_storeu_ps(out + static_cast<std::size_t>(r) * S + at + 8 * k, acc[r][k]);
}

using RowsBlockFn = void (*)(const float*, float*, int, int, const float*, const int*, int, const float*, int);
constexpr RowsBlockFn kRowsBlocks[kRows + 1][kMaxRowBlock + 1] = {
    {},
    {},
    {nullptr, sums_rows_block<1, 2>, sums_rows_block<2, 2>, sums_rows_block<3, 2>},
    {nullptr, sums_rows_block<1, 3>, sums_rows_block<2, 3>, sums_rows_block<3, 3>},
    {nullptr, sums_rows_block<1, 4>, sums_rows_block<2, 4>, sums_rows_block<3, 4>}};

TAMREL_AVX2 void sparse_sums_rows_avx2(const float* init, float* out, int H, int S, const float* W, const int* idx,
                                       int count, const float* x, int n_inputs, int rows) {
  split_blocks((H + 7) / 8, kMaxRowBlock,
               [&](int at, int k) { kRowsBlocks[rows][k](init, out, 8 * at, S, W, idx, count, x, n_inputs); });
}

// Activation and output layer of R rows in one sweep over the hidden
// units: each block of eight is activated in registers and multiplied into
// the rows' five partial sums, the output weights loaded once for all rows.
template <int R>
TAMREL_AVX2 inline void finish_impl(const float* hidden, int S, const float* V, int H, float* out) {
  const std::size_t stride = static_cast<std::size_t>(H) + 1;
  __m256 acc[R][5];
  for (int r = 0; r < R; ++r)
    for (int o = 0; o < 5; ++o) acc[r][o] = _mm256_setzero_ps();
  int h = 0;
  for (; h + 8 <= H; h += 8) {
    __m256 a[R];
    for (int r = 0; r < R; ++r) a[r] = sigmoid8_vec(_mm256_loadu_ps(hidden + static_cast<std::size_t>(r) * S + h));
    for (int o = 0; o < 5; ++o) {
      const __m256 w = _mm256_loadu_ps(V + o * stride + h);
      for (int r = 0; r < R; ++r) acc[r][o] = _mm256_fmadd_ps(a[r], w, acc[r][o]);
    }
  }
  for (int r = 0; r < R; ++r) {
    float sums[5];
    for (int o = 0; o < 5; ++o) sums[o] = fold8(acc[r][o]);
    // Units past the last complete block: the table, then one fused
    // multiply-add each, after the fold.
    for (int u = h; u < H; ++u) {
      const float a = sigmoid_lookup(hidden[static_cast<std::size_t>(r) * S + u]);
      for (int o = 0; o < 5; ++o) sums[o] = std::fma(a, V[o * stride + u], sums[o]);
    }
    for (int o = 0; o < 5; ++o) out[5 * r + o] = sigmoid_lookup(sums[o] + V[o * stride + H]);
  }
}

TAMREL_AVX2 void finish_avx2(const float* hidden, const float* V, int H, float* out) {
  finish_impl<1>(hidden, 0, V, H, out);
}

// Two rows per sweep: their ten partial sums, two activations and a weight
// fit the sixteen registers.
TAMREL_AVX2 void finish_rows_avx2(const float* hidden, int S, const float* V, int H, int rows, float* out) {
  int r = 0;
  for (; r + 2 <= rows; r += 2) finish_impl<2>(hidden + static_cast<std::size_t>(r) * S, S, V, H, out + 5 * r);
  if (r < rows) finish_impl<1>(hidden + static_cast<std::size_t>(r) * S, S, V, H, out + 5 * r);
}

// One partial sum's chain over K registers of units.
template <int K>
TAMREL_AVX2 inline void lane_chain(const float* Wb, std::size_t row, const int* idx, int from, int to,
                                   const float* x, __m256 (&acc)[K]) {
  for (int k = 0; k < K; ++k) acc[k] = _mm256_setzero_ps();
  for (int i = from; i < to; ++i) {
    const __m256 v = _mm256_broadcast_ss(x + idx[i]);
    const float* w = Wb + static_cast<std::size_t>(idx[i]) * row;
    for (int k = 0; k < K; ++k) acc[k] = _mm256_fmadd_ps(v, _mm256_load_ps(w + 8 * k), acc[k]);
  }
}

// The training pass's sums of K registers of units (8K from `at`): the
// partial sums run in the order the fold takes them, two at a time, and
// are folded as they come, so that only four sets of K registers live.
template <int K>
TAMREL_AVX2 void lane_block(float* out, int at, std::size_t row, const float* W, const int* idx, const int* end,
                            int n, const float* x) {
  const float* Wb = W + at;
  __m256 a[K], b[K], t[K], u0[K];
  lane_chain<K>(Wb, row, idx, 0, end[0], x, a);
  lane_chain<K>(Wb, row, idx, end[3], end[4], x, b);
  for (int k = 0; k < K; ++k) t[k] = _mm256_add_ps(a[k], b[k]);
  lane_chain<K>(Wb, row, idx, end[1], end[2], x, a);
  lane_chain<K>(Wb, row, idx, end[5], end[6], x, b);
  for (int k = 0; k < K; ++k) u0[k] = _mm256_add_ps(t[k], _mm256_add_ps(a[k], b[k]));
  lane_chain<K>(Wb, row, idx, end[0], end[1], x, a);
  lane_chain<K>(Wb, row, idx, end[4], end[5], x, b);
  for (int k = 0; k < K; ++k) t[k] = _mm256_add_ps(a[k], b[k]);
  lane_chain<K>(Wb, row, idx, end[2], end[3], x, a);
  lane_chain<K>(Wb, row, idx, end[6], end[7], x, b);
  for (int k = 0; k < K; ++k) {
    __m256 s = _mm256_add_ps(u0[k], _mm256_add_ps(t[k], _mm256_add_ps(a[k], b[k])));
    for (int i = end[7]; i < n; ++i)
      s = _mm256_fmadd_ps(_mm256_broadcast_ss(x + idx[i]),
                          _mm256_load_ps(Wb + static_cast<std::size_t>(idx[i]) * row + 8 * k), s);
    _mm256_storeu_ps(out + at + 8 * k, s);
  }
}

using LaneBlockFn = void (*)(float*, int, std::size_t, const float*, const int*, const int*, int, const float*);
constexpr int kMaxLaneBlock = 3;  // four sets of registers and the broadcast value fit sixteen
constexpr LaneBlockFn kLaneBlocks[kMaxLaneBlock + 1] = {nullptr, lane_block<1>, lane_block<2>, lane_block<3>};

TAMREL_AVX2 void lane_sums_avx2(float* out, int H, int S, const float* W, const int* idx, const int* end, int n,
                                const float* x) {
  (void)H;
  const std::size_t row = static_cast<std::size_t>(S);
  split_blocks(S / 8, kMaxLaneBlock, [&](int at, int k) { kLaneBlocks[k](out, 8 * at, row, W, idx, end, n, x); });
}

// The training step on K registers of hidden units (8K from `at`) through
// every listed row: the steps and which of them apply stay in registers.
// The weights' bits as signed integers tell on the way whether one is
// infinite or NaN (magnitude bits at least the exponent's) or -0 (the
// smallest integer).
template <int K>
TAMREL_AVX2 void step_block(float* W, int at, int S, const float* s, const int* idx, int n, const float* x,
                            __m256i& most, __m256i& least) {
  __m256 step[K];
  __m256 on[K];
  for (int k = 0; k < K; ++k) {
    step[k] = _mm256_loadu_ps(s + at + 8 * k);
    on[k] = _mm256_cmp_ps(step[k], _mm256_setzero_ps(), _CMP_NEQ_OQ);  // neither zero nor NaN
  }
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  __m256i hi = most;
  __m256i lo = least;
  float* Wb = W + at;
  for (int i = 0; i < n; ++i) {
    const int j = idx[i];
    float* w = Wb + static_cast<std::size_t>(j) * static_cast<std::size_t>(S);
    const __m256 v = _mm256_broadcast_ss(x + j);
    for (int k = 0; k < K; ++k) {
      const __m256 old = _mm256_load_ps(w + 8 * k);
      const __m256 r = _mm256_blendv_ps(old, _mm256_fmadd_ps(step[k], v, old), on[k]);
      _mm256_store_ps(w + 8 * k, r);
      hi = _mm256_max_epi32(hi, _mm256_and_si256(_mm256_castps_si256(r), magnitude));
      lo = _mm256_min_epi32(lo, _mm256_castps_si256(r));
    }
  }
  most = hi;
  least = lo;
}

using StepFn = void (*)(float*, int, int, const float*, const int*, int, const float*, __m256i&, __m256i&);
constexpr int kMaxStepBlock = 4;  // registers of steps; their masks take as many again
constexpr StepFn kStepBlocks[kMaxStepBlock + 1] = {nullptr, step_block<1>, step_block<2>, step_block<3>,
                                                   step_block<4>};

TAMREL_AVX2 int step_rows_avx2(float* W, int S, const float* s, const int* idx, int n, const float* x) {
  __m256i most = _mm256_setzero_si256();
  __m256i least = _mm256_setzero_si256();
  split_blocks(S / 8, kMaxStepBlock, [&](int at, int k) { kStepBlocks[k](W, 8 * at, S, s, idx, n, x, most, least); });
  const bool non_finite = _mm256_movemask_epi8(_mm256_cmpgt_epi32(most, _mm256_set1_epi32(0x7f7fffff))) != 0;
  const bool negative_zero =
      _mm256_movemask_epi8(_mm256_cmpeq_epi32(least, _mm256_set1_epi32(static_cast<int>(0x80000000u)))) != 0;
  return (non_finite ? STEP_NON_FINITE : 0) | (negative_zero ? STEP_NEGATIVE_ZERO : 0);
}

const Kernels kAvx2 = {"avx2",
                       8,
                       kRows,
                       gather_avx2,
                       sparse_sums_avx2,
                       gather_rows_avx2,
                       sparse_sums_rows_avx2,
                       finish_avx2,
                       finish_rows_avx2,
                       table_logistic_avx2,
                       add_row_avx2,
                       dot_rows_avx2,
                       back_errors_avx2,
                       sigmoid8_avx2,
                       lane_sums_avx2,
                       step_rows_avx2};

}  // namespace

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const Kernels* avx2_kernels() { return avx2_supported() ? &kAvx2 : nullptr; }

}  // namespace tamrel::nn_kernels
