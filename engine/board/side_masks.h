// A board summarised as bit sets for the side to move, so that shot counting
// and pip loss can test every point at once with shifts instead of walking
// the board point by point. Bit p stands for point p (1..24), bit 25 for the
// side's bar; bit 0 and bits 26..31 are always clear.
#pragma once

#include <cstdint>

#include "engine/board/board.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamrel::detail {

struct SideMasks {
  std::uint32_t own;      // b[p] > 0, points and bar
  std::uint32_t single;   // b[p] == 1, points and bar
  std::uint32_t pair;     // b[p] == 2, points and bar
  std::uint32_t blots;    // b[p] == -1, points only
  std::uint32_t blocked;  // b[p] <= -2, points only
};

inline constexpr std::uint32_t kPointBits = ((std::uint32_t{1} << 25) - 1) & ~std::uint32_t{1};  // 1..24
inline constexpr std::uint32_t kBarBit = std::uint32_t{1} << 25;

inline SideMasks side_masks(const Board& b) {
  SideMasks m{0, 0, 0, 0, 0};
#if defined(__SSE2__)
  // Four points per compare; the sign bits of each lane give four mask bits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(1);
  const __m128i two = _mm_set1_epi32(2);
  const __m128i minus_one = _mm_set1_epi32(-1);
  auto bits = [](__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(v))); };
  for (int i = 0; i < 6; ++i) {
    const int p = 1 + 4 * i;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + p));
    m.own |= bits(_mm_cmpgt_epi32(v, zero)) << p;
    m.single |= bits(_mm_cmpeq_epi32(v, one)) << p;
    m.pair |= bits(_mm_cmpeq_epi32(v, two)) << p;
    m.blots |= bits(_mm_cmpeq_epi32(v, minus_one)) << p;
    m.blocked |= bits(_mm_cmplt_epi32(v, minus_one)) << p;
  }
#else
  for (int p = 1; p <= 24; ++p) {
    m.own |= static_cast<std::uint32_t>(b[p] > 0) << p;
    m.single |= static_cast<std::uint32_t>(b[p] == 1) << p;
    m.pair |= static_cast<std::uint32_t>(b[p] == 2) << p;
    m.blots |= static_cast<std::uint32_t>(b[p] == -1) << p;
    m.blocked |= static_cast<std::uint32_t>(b[p] < -1) << p;
  }
#endif
  m.own |= static_cast<std::uint32_t>(b[25] > 0) << 25;
  m.single |= static_cast<std::uint32_t>(b[25] == 1) << 25;
  m.pair |= static_cast<std::uint32_t>(b[25] == 2) << 25;
  return m;
}

inline int highest_bit(std::uint32_t m) { return 31 - __builtin_clz(m); }

// True when the set has at least two members.
inline bool two_or_more(std::uint32_t m) { return (m & (m - 1)) != 0; }

}  // namespace tamrel::detail
