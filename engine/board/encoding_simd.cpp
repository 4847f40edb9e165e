/*
 * Maps each EncodingSimd level to a static table of lane kernels, keeps the chosen level and table
 * in two process-wide atomics, and hands encoders that table; until a level is set, encoders get
 * the widest the processor supports, detected once.
 */
#include "engine/board/encoding_simd.h"

#include <atomic>
#include <stdexcept>

#include "engine/board/feature_lanes.h"

namespace tamrel {

namespace detail {

namespace {

// No AVX2 point units and null lanes, so encoders take boards one at a time.
constexpr EncoderSimd kScalar{false, nullptr, 0, nullptr, 0};
constexpr EncoderSimd kAvx2{true, feature_lanes_avx2, 8, feature_lanes_avx2, 8};
// A last group of up to eight boards takes the eight-lane build.
constexpr EncoderSimd kAvx512{true, feature_lanes_avx512, 16, feature_lanes_avx512_narrow, 8};

// Null for a forced level the processor lacks; Auto always resolves, falling back to scalar.
const EncoderSimd* simd_for(EncodingSimd level) {
  switch (level) {
    case EncodingSimd::Auto:
      return avx512_lanes_supported() ? &kAvx512 : avx2_lanes_supported() ? &kAvx2 : &kScalar;
    case EncodingSimd::Scalar: return &kScalar;
    case EncodingSimd::Avx2: return avx2_lanes_supported() ? &kAvx2 : nullptr;
    case EncodingSimd::Avx512: return avx512_lanes_supported() ? &kAvx512 : nullptr;
  }
  return nullptr;
}

std::atomic<EncodingSimd> g_level{EncodingSimd::Auto};
// The code of g_level; null until a level is set (Auto then).
std::atomic<const EncoderSimd*> g_chosen{nullptr};

}  // namespace

const EncoderSimd& active_encoder_simd() {
  const EncoderSimd* chosen = g_chosen.load(std::memory_order_relaxed);
  if (chosen != nullptr) return *chosen;
  // Resolved on the first call only, as a thread-safe static.
  static const EncoderSimd* const widest = simd_for(EncodingSimd::Auto);
  return *widest;
}

}  // namespace detail

bool encoding_simd_supported(EncodingSimd level) { return detail::simd_for(level) != nullptr; }

void set_encoding_simd(EncodingSimd level) {
  const detail::EncoderSimd* chosen = detail::simd_for(level);
  if (chosen == nullptr) throw std::invalid_argument("encoding SIMD level not supported by this processor");
  // After set(Auto), g_level reads Auto while g_chosen holds the widest table.
  detail::g_level.store(level, std::memory_order_relaxed);
  detail::g_chosen.store(chosen, std::memory_order_relaxed);
}

EncodingSimd encoding_simd() { return detail::g_level.load(std::memory_order_relaxed); }

}  // namespace tamrel
