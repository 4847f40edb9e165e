// Bit-for-bit comparisons for results that two paths must give exactly:
// values compared by their bytes, so that 0.0 and -0.0 differ and a NaN
// equals only the same NaN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/board/board.h"

namespace tamrel::testing {

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline bool same_bits(double a, double b) { return bits(a) == bits(b); }
inline bool same_bits(float a, float b) { return bits(a) == bits(b); }

// Probabilities and other fixed arrays of numbers.
template <class T, std::size_t N>
bool same_bits(const std::array<T, N>& a, const std::array<T, N>& b) {
  return std::memcmp(a.data(), b.data(), sizeof(T) * N) == 0;
}

// Probabilities that passed the impossible-outcome rule, against their kind
// or plain ones.
inline bool same_bits(const PossibleProbs& a, const PossibleProbs& b) { return same_bits(a.probs(), b.probs()); }
inline bool same_bits(const PossibleProbs& a, const Probs& b) { return same_bits(a.probs(), b); }
inline bool same_bits(const Probs& a, const PossibleProbs& b) { return same_bits(a, b.probs()); }

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0);
}

}  // namespace tamrel::testing
