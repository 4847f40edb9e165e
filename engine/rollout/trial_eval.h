// Small evaluation steps that the rollout's trials and caches share.
#pragma once

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

namespace tamrel::rollout_detail {

// Index of a roll in ALL_ROLLS, the same for (a, b) and (b, a).
int roll_index(int die1, int die2);

// The exact probabilities of a finished game, or the strategy's evaluation
// pruned of impossible gammons.
Probs evaluated_probs(const Strategy& s, const Board& board, const Board& pre_move);

// Cube efficiency of a position (its probabilities are not read).
float position_cube_x(const Board& board);

}  // namespace tamrel::rollout_detail
