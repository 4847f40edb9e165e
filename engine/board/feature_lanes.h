// The two contact-feature blocks of the 244-input encoding for up to
// sixteen boards at once: the boards sit side by side in the lanes of vector
// registers and every feature is computed for all of them with the same
// instructions, without a branch on any board. Each lane gives exactly the
// floats of the one-board encoder (integer counts are exact, and every float
// is the same conversion and the same single multiplication).
//
// Internal to the encoders. Three builds of the same code, chosen at run
// time by the encoders' SIMD level (encoding_simd.h): eight boards with
// AVX2, sixteen or eight with AVX-512. The scalar level, and a processor
// without AVX2, encode one board at a time (the lanes would only be
// emulated).
#pragma once

#include "engine/board/board.h"

namespace tamrel::detail {

// Most boards per call of any build of the lane kernels.
inline constexpr int FEATURE_LANES = 16;

// Writes the side's 22 feature inputs of boards[l] to rows[l] + side_offset
// and those of its flip to rows[l] + flip_offset, for l < count
// (1 <= count <= the build's width). Every board must pass small_counts
// (features.h): the lanes form every sum in 32-bit integers. Boards with
// larger counts go through the one-board encoder. The escape tables must be
// built.
using FeatureLanesFn = void (*)(const Board* const* boards, int count, float* const* rows, int side_offset,
                                int flip_offset);

// Only on processors with AVX2 (avx2_lanes_supported); eight boards.
void feature_lanes_avx2(const Board* const* boards, int count, float* const* rows, int side_offset,
                        int flip_offset);
// Only on processors with AVX-512 (avx512_lanes_supported): sixteen boards,
// or eight at the cost of eight.
void feature_lanes_avx512(const Board* const* boards, int count, float* const* rows, int side_offset,
                          int flip_offset);
void feature_lanes_avx512_narrow(const Board* const* boards, int count, float* const* rows, int side_offset,
                                 int flip_offset);
bool avx2_lanes_supported();
bool avx512_lanes_supported();

// The vector code of one SIMD level: whether the point units take the AVX2
// path, and the lane builds, wide for full groups and narrow (cheaper) for a
// last group of at most narrow_width boards. Null lanes (the scalar level)
// encode one board at a time.
struct EncoderSimd {
  bool avx2_point_units;
  FeatureLanesFn wide;
  int wide_width;
  FeatureLanesFn narrow;
  int narrow_width;
};

// The code of the level set_encoding_simd chose (the widest supported by
// default). An encoder reads it once per call.
const EncoderSimd& active_encoder_simd();

}  // namespace tamrel::detail
