// The N-ply cube decision of the player on roll, with what happens after
// each of the player's 21 rolls: the move chosen, the player's cubeful
// equity and probabilities after it in the no-double branch and in the
// double/take branch, and the opponent's cube action or 21 replies. It runs
// a search of its own (cubeful_multi.h), separate from cube_decision_nply.
//
// Equities are the player's. Money: on the scale of the given cube (+1 wins
// it once). Match: match winning chances converted with mwc2eq at the cube
// value that each field states.
//
// Threads: safe for concurrent calls (each takes its own node-table
// generation); the 21 player rolls may run on the worker pool. A
// TwoPlyDetails must not be filled by two calls at once. Each player roll
// and each internal node of the recursion below asks stop_point
// (work_stop.h) first: an exit or a signal ends the call within one node's
// own work, leaving `details` partly filled (the caller's to discard).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"

namespace tamrel {

struct OpponentRollDetail {
  std::int32_t die1 = 0;
  std::int32_t die2 = 0;
  Board checkers{};  // after the opponent's reply, from the player's side
  float cubeful_equity = 0.0f;  // in the cube state the opponent's cube action leaves
  Probs probs{};                // the player's, before the player's next roll
};

struct PlayerRollDetail {
  std::int32_t die1 = 0;
  std::int32_t die2 = 0;
  Board checkers{};  // after the player's move; the board itself when there is none
  float cubeful_equity = 0.0f;
  Probs probs{};
  bool game_over = false;    // the move ended the game: no opponent rolls
  bool opponent_dp = false;  // the opponent doubles and the player passes: no opponent rolls
  // The opponent's 21 replies, filled when the depth is not 2 and neither
  // flag is set.
  std::vector<OpponentRollDetail> opponent_rolls;
};

// Entry a of each list belongs to roll a of ALL_DICE_ROLLS.
struct TwoPlyDetails {
  std::vector<PlayerRollDetail> nd;  // the cube as given
  std::vector<PlayerRollDetail> dt;  // doubled and taken: twice the value, owned by the opponent
};

// Refills `details` (21 entries per list) and returns the decision. `filter`
// is not read; filter_strategy (may be null) pre-screens rolls with more
// than 16 moves; n_threads caps the strands of the top-level rolls.
CubeDecision cube_decision_nply_with_details(const Board& board, const CubeInfo& cube, const Strategy& strategy,
                                             int plies, const MoveFilter& filter, int n_threads,
                                             TwoPlyDetails& details, const Strategy* filter_strategy);

// The value of a finished game in one cube state of the side that did not
// make the last move; `result` is the mover's check_game_over code.
float terminal_state_value(int result, const CubeInfo& state);

}  // namespace tamrel
