/*
 * Shared evaluation helpers for rollout trials. A compile-time table maps either order of two dice
 * to one roll index. Probabilities are exact for finished games and pruned of impossible gammons
 * otherwise. For strategies that score in batches, the cubeful move choice scores every unfinished
 * candidate in one batch, in a frame leased from the thread state, before choosing for each cube
 * state.
 */
#include "engine/rollout/trial_eval.h"

#include "engine/board/dice_rolls.h"
#include "engine/cube/cube.h"
#include "engine/eval/batch_leaves.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/thread_state.h"

namespace tamrel::rollout_detail {

namespace {

// The table starts zero-filled, then both orders of a roll get the same index, so (3,5) and (5,3)
// map to one of the 21 rolls.
struct RollIndexTable {
  int index[7][7];
  constexpr RollIndexTable() : index() {
    for (int r = 0; r < 21; ++r) {
      const DiceRoll& roll = ALL_DICE_ROLLS[static_cast<std::size_t>(r)];
      index[roll.die1][roll.die2] = r;
      index[roll.die2][roll.die1] = r;
    }
  }
};
constexpr RollIndexTable kRollIndex;

}  // namespace

// Both dice index the 7 by 7 table directly, so each must be within 0..6.
int roll_index(int die1, int die2) { return kRollIndex.index[die1][die2]; }

PossibleProbs evaluated_probs(const Strategy& s, const Board& board, const Board& pre_move) {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  return without_impossible_gammons(board, s.evaluate_probs(board, pre_move));
}

float position_cube_x(const Board& board) {
  return cube_efficiency(Probs{}, board, is_race(board));
}

void candidate_probs(ThreadState& ts, const Strategy& strategy, const std::vector<Board>& candidates,
                     const Board& pre_move, MoveScreenFrame& f) {
  const std::size_t count = candidates.size();
  f.probs.resize(count);
  f.boards.clear();
  f.slots.clear();
  for (std::size_t i = 0; i < count; ++i) {
    // Finished games get exact probabilities at once. The rest record their position in slots so
    // the batch results can be scattered back: with 3 candidates and the second finished, slots is
    // {0, 2}.
    if (const int code = check_game_over(candidates[i])) {
      f.probs[i] = terminal_probs(code);
    } else {
      f.boards.push_back(&candidates[i]);
      f.slots.push_back(static_cast<int>(i));
    }
  }
  f.scored.resize(f.boards.size());
  LeafScorer(strategy).by_pre_move(ts, f.boards.data(), static_cast<int>(f.boards.size()), pre_move, f.scored.data());
  for (std::size_t j = 0; j < f.slots.size(); ++j) f.probs[static_cast<std::size_t>(f.slots[j])] = f.scored[j];
}

void cubeful_multi_choice(ThreadState& ts, const Strategy& strategy, const std::vector<Board>& candidates,
                          const Board& pre_move, const CubeInfo* states, int n, float x, int* out) {
  // The network strategies choose by the default from their evaluate_probs.
  if (!strategy.batch_leaves()) {
    strategy.best_move_index_cubeful_multi(candidates, pre_move, states, n, x, out);
    return;
  }
  FrameLease<MoveScreenFrame> f(ts.screen_frames);
  const std::size_t count = candidates.size();
  candidate_probs(ts, strategy, candidates, pre_move, *f);
  // candidate_probs sizes probs; possible and cubeful are sized here because cubeful_choices
  // writes into them.
  f->possible.resize(count);
  f->cubeful.resize(count);
  cubeful_choices(candidates, f->probs.data(), states, n, x, f->possible.data(), f->cubeful.data(), out);
}

}  // namespace tamrel::rollout_detail
