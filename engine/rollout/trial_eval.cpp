#include "engine/rollout/trial_eval.h"

#include "engine/board/dice_rolls.h"
#include "engine/cube/cube.h"

namespace tamrel::rollout_detail {

namespace {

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

int roll_index(int die1, int die2) { return kRollIndex.index[die1][die2]; }

Probs evaluated_probs(const Strategy& s, const Board& board, const Board& pre_move) {
  const int code = check_game_over(board);
  if (code != 0) return terminal_probs(code);
  Probs p = s.evaluate_probs(board, pre_move);
  zero_impossible_gammons(board, p);
  return p;
}

float position_cube_x(const Board& board) {
  return cube_efficiency(Probs{}, board, is_race(board));
}

}  // namespace tamrel::rollout_detail
