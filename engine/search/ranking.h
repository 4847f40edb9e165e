// Orderings of scored candidates shared by the searches.
#pragma once

#include <cmath>
#include <utility>

namespace tamrel {

// Ascending by score, then index; a NaN score (a broken evaluator) sorts
// last instead of breaking the ordering the sorts rely on.
inline bool ranked_before(const std::pair<double, int>& a, const std::pair<double, int>& b) {
  const bool na = std::isnan(a.first), nb = std::isnan(b.first);
  if (na != nb) return nb;
  if (!na && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

// Descending by score with NaN last, for the unstable survivor sorts.
inline bool score_above(double a, double b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

}  // namespace tamrel
