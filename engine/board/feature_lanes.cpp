#include "engine/board/feature_lanes.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/board/encoding_scales.h"
#include "engine/board/escapes.h"
#include "engine/board/features.h"
#include "engine/board/side_masks.h"

namespace tamrel::detail {

// Three builds of one body: eight boards with AVX2; sixteen with AVX-512;
// and eight with AVX-512's instructions, for a last group that would leave
// most of sixteen lanes idle. No build may fuse a multiplication and an
// addition: -ffp-contract=off (CMakeLists.txt) keeps the compiler from
// contracting them under any target, AVX-512's included.
#define TAMREL_AVX2_TARGET target("avx2,popcnt")
#define TAMREL_AVX512_TARGET target("avx512f,avx512cd,avx512vl,avx512bw,avx512dq,avx2,popcnt")

namespace lanes_avx2 {
#define TAMREL_LANES_TARGET TAMREL_AVX2_TARGET
#define TAMREL_LANES_WIDTH 8
#define TAMREL_LANES_LZCNT 0
#include "engine/board/feature_lanes_impl.h"
}  // namespace lanes_avx2

namespace lanes_avx512 {
#define TAMREL_LANES_TARGET TAMREL_AVX512_TARGET
#define TAMREL_LANES_WIDTH 16
#define TAMREL_LANES_LZCNT 0
#include "engine/board/feature_lanes_impl.h"
}  // namespace lanes_avx512

namespace lanes_avx512_narrow {
#define TAMREL_LANES_TARGET TAMREL_AVX512_TARGET
#define TAMREL_LANES_WIDTH 8
#define TAMREL_LANES_LZCNT 1
#include "engine/board/feature_lanes_impl.h"
}  // namespace lanes_avx512_narrow

namespace {

using BlocksFn = void (*)(const std::int32_t*, const int*, const int*, float*);

// Boards into columns, the kernel, and the columns of features out to the
// boards' rows.
template <int Width>
inline void run_blocks(BlocksFn fn, const Board* const* boards, int count, float* const* rows, int side_offset,
                       int flip_offset) {
  alignas(64) std::int32_t soa[26 * Width];
  alignas(64) float features[44 * Width];
  std::memset(soa, 0, sizeof soa);
  for (int l = 0; l < count; ++l) {
    const Board& b = *boards[l];
    for (int i = 0; i < 26; ++i) soa[i * Width + l] = b[i];
  }
  fn(soa, escape_table.data(), late_escape_table.data(), features);
  for (int l = 0; l < count; ++l) {
    float* row = rows[l];
    for (int k = 0; k < 22; ++k) {
      row[side_offset + k] = features[k * Width + l];
      row[flip_offset + k] = features[(22 + k) * Width + l];
    }
  }
}

}  // namespace

void feature_lanes_avx2(const Board* const* boards, int count, float* const* rows, int side_offset,
                        int flip_offset) {
  run_blocks<8>(lanes_avx2::blocks, boards, count, rows, side_offset, flip_offset);
}

void feature_lanes_avx512(const Board* const* boards, int count, float* const* rows, int side_offset,
                          int flip_offset) {
  run_blocks<16>(lanes_avx512::blocks, boards, count, rows, side_offset, flip_offset);
}

void feature_lanes_avx512_narrow(const Board* const* boards, int count, float* const* rows, int side_offset,
                                 int flip_offset) {
  run_blocks<8>(lanes_avx512_narrow::blocks, boards, count, rows, side_offset, flip_offset);
}

bool avx2_lanes_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return supported;
}

bool avx512_lanes_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return avx2_lanes_supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq");
  }();
  return supported;
}

}  // namespace tamrel::detail
