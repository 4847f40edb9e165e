// Doubling-cube state and the conversion of cubeless outcome probabilities
// into cubeful equities (money and match play), plus the 1-ply cube decision.
// The conversions take probabilities that passed the impossible-outcome
// rule (PossibleProbs, board.h).
// The cube action itself (access, beaver, the trailer's double) is the one
// rule of cube_action.h. Everything here is a pure function in single
// precision; safe on any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/board/board.h"

namespace tamrel {

// Who holds the cube, seen from the side whose probabilities are converted.
enum class CubeOwner : std::int32_t {
  CENTERED = 0,  // either side may double
  PLAYER = 1,    // only the player may double
  OPPONENT = 2,  // only the opponent may double
};

// Cube and match state. Money play when both away values are 0.
struct CubeInfo {
  std::int32_t cube_value = 1;
  CubeOwner owner = CubeOwner::CENTERED;
  std::int32_t away1 = 0;  // points the player still needs
  std::int32_t away2 = 0;  // points the opponent still needs
  bool is_crawford = false;
  float cube_x_override = -1.0f;  // negative (or NaN): derive x from the position
  bool jacoby = false;            // money play only, and only while centred
  bool beaver = false;            // money play only
  std::int32_t max_cube_value = 0;  // 0: no cap

  CubeInfo() = default;
  CubeInfo(std::int32_t value, CubeOwner who) : cube_value(value), owner(who) {}

  bool is_money() const { return away1 == 0 && away2 == 0; }
  // A capped cube that has reached its cap can no longer be turned.
  bool is_dead() const { return max_cube_value > 0 && cube_value >= max_cube_value; }
};

// 4096 x an efficiency override, truncated, as a word of its cube state's
// identity (below); a value that does not fit (NaN, infinite, absurdly
// large) is mapped to a fixed word instead of converting out of range.
inline std::uint32_t cube_x_override_word(float x) {
  const float scaled = 4096.0f * x;
  std::int32_t t;
  if (std::isnan(scaled)) t = INT32_MIN;
  else if (scaled >= 2147483520.0f) t = INT32_MAX;
  else if (scaled <= -2147483520.0f) t = INT32_MIN + 1;
  else t = static_cast<std::int32_t>(scaled);
  return static_cast<std::uint32_t>(t) + 31u;
}

// The identity of a cube state, as the words its fingerprint mixes, in
// order: one word per field, the two aways in one. Caches that keep values
// per cube state (the cubeful evaluation cache, a rollout's second-move
// cache) tell states apart by these words alone, so every field must have
// its word here: the structured binding names each member of CubeInfo and
// stops compiling when a field is added without one.
template <class Mix>
void mix_cube_identity(const CubeInfo& c, Mix&& mix) {
  const auto& [cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver, max_cube_value] = c;
  mix(static_cast<std::uint32_t>(cube_value));
  mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<int>(owner)) + 3));
  // Scores go up to MAX_AWAY, so no two pairs share a word.
  mix(static_cast<std::uint32_t>(away1) * 131u + static_cast<std::uint32_t>(away2));
  mix(is_crawford ? 7u : 11u);
  mix(jacoby ? 13u : 17u);
  mix(beaver ? 19u : 23u);
  mix(static_cast<std::uint32_t>(max_cube_value) + 29u);
  mix(cube_x_override_word(cube_x_override));
}

// The Jacoby rule is in force: money play, the option set, the cube centred
// and still able to be turned. Gammons and backgammons then count as single
// games. A cube at its cap can never be turned, so the rule no longer
// holds: a gammon counts as the cubeless value counts it, on a finished
// board as on an unfinished one. Every road that values a money position
// (conversions, finished games, trial results) asks here.
inline bool jacoby_active(const CubeInfo& c) {
  return c.jacoby && c.is_money() && c.owner == CubeOwner::CENTERED && !c.is_dead();
}

// Cube states no game can have. Every entry point of the module that takes
// a cube state refuses them with these checks (std::invalid_argument)
// before any work, so that none is answered as if it meant something; the
// engine's functions assume a checked state:
// - a cube value below 1 (money results are divided by it, match
//   arithmetic scales by it);
// - a score that is neither money (both aways 0) nor a match (both from 1
//   to MAX_AWAY): the match equity table has nothing else;
// - an efficiency override above 1, infinity included (a negative one,
//   minus infinity included, or NaN, has the efficiency computed from the
//   position).
inline constexpr std::int32_t MAX_AWAY = 25;
void check_cube_value(std::int32_t cube_value);
void check_match_score(std::int32_t away1, std::int32_t away2);
void check_cube_x_override(float cube_x_override);
// The three checks above on one state (its owner, jacoby and beaver flags
// and cap are read as given).
void check_cube_state(const CubeInfo& cube);

// Twice a cube value, saturating: values near the ends of the int range
// (never a real cube) cannot be doubled without overflow.
inline std::int32_t doubled_cube_value(std::int32_t v) {
  if (v > INT32_MAX / 2) return INT32_MAX;
  if (v < INT32_MIN / 2) return INT32_MIN;
  return 2 * v;
}

// The state after the side on roll doubles and the opponent takes: twice
// the value, owned by the opponent; every other field (the cap included)
// as it was.
inline CubeInfo doubled_and_taken(const CubeInfo& c) {
  CubeInfo d = c;
  d.cube_value = doubled_cube_value(c.cube_value);
  d.owner = CubeOwner::OPPONENT;
  return d;
}

// The same cube state as the other side sees it: owner and away counts
// swapped.
inline CubeInfo seen_from_other_side(const CubeInfo& c) {
  CubeInfo o = c;
  if (c.owner == CubeOwner::PLAYER)
    o.owner = CubeOwner::OPPONENT;
  else if (c.owner == CubeOwner::OPPONENT)
    o.owner = CubeOwner::PLAYER;
  std::swap(o.away1, o.away2);
  return o;
}

// Result of a cube decision. Equities are for the player, on the scale of
// the current cube.
struct CubeDecision {
  float equity_nd = 0.0f;  // no double
  float equity_dt = 0.0f;  // double, take
  float equity_dp = 0.0f;  // double, pass
  bool should_double = false;
  bool should_take = false;
  float optimal_equity = 0.0f;
  bool is_beaver = false;
};

// Average value of a win (W) and of a loss (L); never divides by zero.
// Gammons the board rules out count in neither, so it takes probabilities
// that passed the rule, as the conversions that call it do.
void compute_WL(const PossibleProbs& probs, float& W, float& L);

// Janowski's live-cube money equity for a winning chance p.
float money_live(float W, float L, float p, CubeOwner owner, bool jacoby);

// Cubeful money equity per unit of cube: x * live + (1 - x) * dead.
float cl2cf_money(const PossibleProbs& probs, CubeOwner owner, float cube_x, bool jacoby_active);
float cl2cf_money(const PossibleProbs& probs, CubeOwner owner, float cube_x);

// Cube efficiency x of a position; probs is accepted for interface
// stability and not read.
float cube_efficiency(const Probs& probs, bool is_race, int player_pips, int opponent_pips);
// The same for a position, from its pip counts; is_race is the position's.
float cube_efficiency(const Probs& probs, const Board& board, bool is_race);

// The efficiency a cube state asks for at a position: its override when
// that is 0 or more, otherwise (negative or NaN) the position's own.
float cube_x_for(const CubeInfo& cube, const Probs& probs, const Board& board, bool is_race);

// Cubeful equity for money or match play (match: on the scale of the current
// cube), or the cubeless value when the cube is dead.
float cl2cf(const PossibleProbs& probs, const CubeInfo& cube, float cube_x);

// Live-cube cash points of both sides at the current cube, each in that
// side's own winning-probability space (the player's take point is
// 1 - opp_cp). rG*/rBG* are gammon and backgammon shares of each side's wins.
void get_match_points(int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0, float rG1,
                      float rBG1, float& player_cp, float& opp_cp);

// Cubeful match winning chance of the player.
float cl2cf_match(const PossibleProbs& probs, const CubeInfo& cube, float cube_x);

// 1-ply cube decision from pre-roll probabilities of the player on roll. The
// doubled cube keeps the cap: a double that reaches it is valued with a dead
// cube (money: twice the cubeless equity; match: the cubeless match winning
// chance at the doubled cube), and so is a beaver that reaches it (money:
// four times the cubeless equity; cube_action.h).
CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, float cube_x);
// Same, with x taken from the override or from the position.
CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, const Board& board, bool is_race);

}  // namespace tamrel
