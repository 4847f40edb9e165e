// Game plans: a coarse class of a position from the side to move's point of
// view, and the seventeen classes that pair both sides' plans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/board/board.h"

namespace tamrel {

enum GamePlan : std::int32_t {
  PLAN_PURERACE = 0,
  PLAN_RACING = 1,
  PLAN_ATTACKING = 2,
  PLAN_PRIMING = 3,
  PLAN_ANCHORING = 4,
};

inline constexpr int NUM_GAME_PLANS = 5;
inline constexpr int NUM_GAME_PLAN_PAIRS = 17;

// PLAN_PURERACE exactly when is_race(board); otherwise a contact plan 1..4.
GamePlan classify_game_plan(const Board& board);

// "purerace", "racing", "attacking", "priming", "anchoring"; "unknown" for
// any other value.
const char* game_plan_name(GamePlan plan);

// Pair class 0 is the pure race; a contact position's class is
// 1 + game_plan_pair_index(plan of the board, plan of flip(board)).
// Checks nothing: two contact plans give 0..15.
inline constexpr int game_plan_pair_index(GamePlan own, GamePlan opp) {
  return 4 * static_cast<int>(own) + static_cast<int>(opp) - 5;
}

// Name of pair class 0..16 ("purerace", "race_race", ... "anch_anch");
// "unknown" outside that range.
const char* game_plan_pair_name(int pair_class);
// The 17-entry name table, by class.
const char* const* game_plan_pair_names();

// Plan codes of n boards stored as consecutive rows of 26 ints.
void classify_game_plans_batch(const int* boards, std::size_t n, std::int32_t* plans);
// The same for both sides: the opponent's code is the plan of the flipped board.
void classify_game_plan_pairs_batch(const int* boards, std::size_t n, std::int32_t* player_plans,
                                    std::int32_t* opponent_plans);

}  // namespace tamrel
