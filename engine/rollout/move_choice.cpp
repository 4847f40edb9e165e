// The rollout strategy as a checker-play chooser: screening by the base
// strategy, the filter, rollouts of the survivors and the choice.
#include "engine/rollout/move_choice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/rollout/rollout_session.h"
#include "engine/rollout/trial_eval.h"
#include "engine/search/thread_state.h"

namespace tamrel {

namespace rollout_detail {

namespace {

// A NaN would break the ordering's strict weak order (and with it the
// sort); it ranks below every number instead.
template <class T>
T rank_value(T v) {
  return std::isnan(v) ? -std::numeric_limits<T>::infinity() : v;
}

// Candidate indices by value, highest first, equal values in candidate order.
template <class T>
void order_by_value(const std::vector<T>& values, std::vector<int>& order) {
  order.resize(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return rank_value(values[static_cast<std::size_t>(a)]) > rank_value(values[static_cast<std::size_t>(b)]);
  });
}

}  // namespace

void screen_survivors(const std::vector<double>& equities, const MoveFilter& filter, std::vector<int>& survivors) {
  survivors.clear();
  if (equities.empty()) return;
  std::vector<int> order;
  order_by_value(equities, order);
  const double best = std::max(-1e30, rank_value(equities[static_cast<std::size_t>(order[0])]));
  const double threshold = static_cast<double>(filter.threshold);
  for (int i : order) {
    const double e = rank_value(equities[static_cast<std::size_t>(i)]);
    const bool full = static_cast<std::int64_t>(survivors.size()) >= filter.max_moves;
    // The best screened candidate is kept whatever the filter says.
    if (!survivors.empty() && (full || best - e > threshold)) break;
    survivors.push_back(i);
  }
}

void cubeful_survivors(const std::vector<PossibleProbs>& probs, const CubeInfo* states, int n_states, float x,
                       const MoveFilter& filter, std::vector<int>& survivors) {
  survivors.clear();
  const std::size_t n = probs.size();
  if (n == 0) return;
  std::vector<char> member(n, 0);
  std::vector<float> scores(n);
  std::vector<int> order;
  for (int j = 0; j < n_states; ++j) {
    for (std::size_t i = 0; i < n; ++i) scores[i] = cl2cf(probs[i], states[j], x);
    order_by_value(scores, order);
    const float best = rank_value(scores[static_cast<std::size_t>(order[0])]);
    for (std::size_t k = 0; k < n; ++k) {
      const int i = order[k];
      const float s = rank_value(scores[static_cast<std::size_t>(i)]);
      // The state's best candidate is kept whatever the filter says.
      if (k > 0 && (static_cast<std::int64_t>(k) >= filter.max_moves || best - s > filter.threshold)) break;
      if (!member[static_cast<std::size_t>(i)]) {
        member[static_cast<std::size_t>(i)] = 1;
        survivors.push_back(i);
      }
    }
  }
}

void choose_cubeful_multi(const RolloutStrategy& strategy, const std::vector<Board>& candidates,
                          const Board& pre_move, const CubeInfo* states, int n, float x, int* out,
                          const CubefulRolloutValue& value) {
  const std::size_t count = candidates.size();
  if (count == 0 || n <= 0) return;
  if (count == 1) {
    std::fill(out, out + n, 0);
    return;
  }
  strategy.clear_internal_caches();

  // The base evaluates each candidate once (the unfinished ones in one
  // batch); only the cubeful conversion is repeated per cube state.
  std::vector<int> survivors;
  {
    ThreadState& ts = ThreadState::local();
    FrameLease<MoveScreenFrame> f(ts.screen_frames);
    candidate_probs(ts, *strategy.base, candidates, pre_move, *f);
    // Finished candidates keep their exact results, which the rule leaves
    // as they are.
    f->possible.resize(count);
    for (std::size_t c = 0; c < count; ++c) f->possible[c] = without_impossible_gammons(candidates[c], f->probs[c]);
    cubeful_survivors(f->possible, states, n, x, strategy.config.filter, survivors);
  }
  if (survivors.size() == 1) {
    std::fill(out, out + n, survivors[0]);
    return;
  }

  // Survivor by survivor, each in every state; row u holds survivor u.
  const std::size_t columns = static_cast<std::size_t>(n);
  std::vector<double> values(survivors.size() * columns);
  for (std::size_t u = 0; u < survivors.size(); ++u)
    for (std::size_t j = 0; j < columns; ++j)
      values[u * columns + j] = value(candidates[static_cast<std::size_t>(survivors[u])], states[j]);

  for (std::size_t j = 0; j < columns; ++j) {
    double best = -1e30;
    int pick = survivors[0];
    for (std::size_t u = 0; u < survivors.size(); ++u) {
      const double v = values[u * columns + j];
      if (v > best) {
        best = v;
        pick = survivors[u];
      }
    }
    out[j] = pick;
  }
}

}  // namespace rollout_detail

int RolloutStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  const std::size_t n = candidates.size();
  if (n <= 1) return 0;
  // One choice at a time: the screening and every rollout of the survivors
  // run under the same hold, so nothing else rolls out in between.
  Session session(*this);
  clear_internal_caches();

  std::vector<double> equities(n, 0.0);
  base->batch_evaluate_candidates_equity(candidates, pre_move, equities.data());
  std::vector<int> survivors;
  rollout_detail::screen_survivors(equities, config.filter, survivors);
  if (survivors.size() == 1) return survivors[0];

  // Every survivor meets the same dice; on equal rollout equities the one
  // screened higher (earlier) stays.
  double best = -1e30;
  int pick = survivors[0];
  for (int i : survivors) {
    const double e = rollout_position(candidates[static_cast<std::size_t>(i)], {}).equity;
    if (e > best) {
      best = e;
      pick = i;
    }
  }
  return pick;
}

void RolloutStrategy::best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                                    const CubeInfo* cubes, int n, float x, int* out) const {
  // Survivors are ranked in each cube state by their cubeful rollout value,
  // the opponent taking its optimal cube action first.
  Session session(*this);
  rollout_detail::choose_cubeful_multi(*this, candidates, pre_move, cubes, n, x, out,
                                       [this](const Board& candidate, const CubeInfo& state) {
                                         return cubeful_rollout_position(candidate, state, {}).cubeful_equity;
                                       });
}

}  // namespace tamrel
