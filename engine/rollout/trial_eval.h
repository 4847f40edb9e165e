// Small evaluation steps that the rollout's trials and caches share.
#pragma once

#include <vector>

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

namespace tamrel {
class ThreadState;
struct MoveScreenFrame;
}

namespace tamrel::rollout_detail {

// Index of a roll in ALL_ROLLS, the same for (a, b) and (b, a).
int roll_index(int die1, int die2);

// The exact probabilities of a finished game, or the strategy's evaluation
// pruned of impossible gammons.
PossibleProbs evaluated_probs(const Strategy& s, const Board& board, const Board& pre_move);

// Cube efficiency of a position (its probabilities are not read).
float position_cube_x(const Board& board);

// Every candidate's probabilities into f.probs: a finished game's exact
// ones, the others the strategy's, scored in one batch and not pruned of
// impossible gammons. f.slots lists the candidates scored (f.boards and
// f.scored are the batch).
void candidate_probs(ThreadState& ts, const Strategy& strategy, const std::vector<Board>& candidates,
                     const Board& pre_move, MoveScreenFrame& f);

// strategy.best_move_index_cubeful_multi(candidates, pre_move, states, n,
// x, out), bit for bit; a strategy that scores in batches (which keeps the
// default choice, batch_leaves.h) has its candidates scored in one batch,
// in buffers of the thread's state.
void cubeful_multi_choice(ThreadState& ts, const Strategy& strategy, const std::vector<Board>& candidates,
                          const Board& pre_move, const CubeInfo* states, int n, float x, int* out);

}  // namespace tamrel::rollout_detail
