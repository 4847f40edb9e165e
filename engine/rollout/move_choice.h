// The rollout strategy as a checker-play chooser: the base strategy screens
// every candidate, the configured filter keeps the few best, and only those
// are rolled out. These are the steps shared by the cubeless choice
// (RolloutStrategy::best_move_index with a pre-move board) and the
// choice for several cube states at once.
//
// A filter that would keep nothing (max_moves below 1, a negative
// threshold) still keeps the best screened candidate, so a choice always
// has a survivor. Screening values that are NaN rank below every number.
#pragma once

#include <functional>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"

namespace tamrel {

class RolloutStrategy;

namespace rollout_detail {

// Candidate indices ordered by screening equity, highest first (equal
// equities in candidate order), cut before the first one that would make
// more than max_moves survivors or lies more than threshold below the best.
void screen_survivors(const std::vector<double>& equities, const MoveFilter& filter, std::vector<int>& survivors);

// The union of every cube state's short list, in order of first appearance.
// A state's list walks its candidates by cubeful equity (cl2cf of the
// candidate's probabilities, highest first) and stops after max_moves of
// them or at the first more than threshold below that state's best.
void cubeful_survivors(const std::vector<PossibleProbs>& probs, const CubeInfo* states, int n_states, float x,
                       const MoveFilter& filter, std::vector<int>& survivors);

// The rollout value of a candidate in one cube state.
using CubefulRolloutValue = std::function<double(const Board& candidate, const CubeInfo& state)>;

// The choice for n cube states at once: out[j] is the survivor with the
// greatest value in state j (the earlier survivor on equal values). No
// candidate or no state: out is not written. One candidate, or a single
// survivor: it is written to every entry without a rollout. out is written
// only once every rollout has returned. The caller holds the strategy for
// the call; its internal caches are emptied before the screening.
void choose_cubeful_multi(const RolloutStrategy& strategy, const std::vector<Board>& candidates,
                          const Board& pre_move, const CubeInfo* states, int n, float x, int* out,
                          const CubefulRolloutValue& value);

}  // namespace rollout_detail
}  // namespace tamrel
