// Orderings of scored candidates shared by the searches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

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

// The pre-screen of a long candidate list: finished games first, then the
// highest screen scores (race: the vector the screen uses), ties by index.
// Only the first `keep` (at most the list's size) entries of `ranked` are
// put in order.
inline void rank_for_prescreen(const std::vector<Board>& candidates, const Strategy& screen, bool race,
                               std::size_t keep, std::vector<std::pair<double, int>>& ranked) {
  const std::size_t n = candidates.size();
  ranked.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double score = check_game_over(candidates[i]) != 0 ? -1e30 : -screen.evaluate(candidates[i], race);
    ranked[i] = {score, static_cast<int>(i)};
  }
  // A lambda rather than the function's address, so that the comparisons
  // are inlined.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(std::min(keep, n)), ranked.end(),
                    [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return ranked_before(a, b); });
}

}  // namespace tamrel
