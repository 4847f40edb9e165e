// The cube action of the side on roll: whether it may turn the cube, what a
// double is worth taken, passed or beavered, when the trailer doubles
// whatever the values (in decisions reported to the caller only), and how an
// error in match winning chances is carried to the equity scale. Every
// decision and search of the engine takes its cube action here: the 1-ply
// and N-ply decisions, the cubeful recursions at each node, the rollout
// trials and the decision rollouts.
//
// Values are on the scale of the cube state s as the side on roll sees it:
// money play, equities per unit of s's cube (a passed double is worth 1);
// match play, match winning chances. Pure, single precision, any thread.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"

namespace tamrel {

// A match winning chance of the side on roll on the equity scale of s's
// cube.
inline float mwc_to_equity(const CubeInfo& s, float mwc) {
  return mwc2eq(mwc, s.away1, s.away2, s.cube_value, s.is_crawford);
}

// Access: the cube is live, and in money play centred or the side's own; in
// match play can_double_match allows it (never in the Crawford game, nor
// once the cube covers the points the side needs).
inline bool may_double(const CubeInfo& s) {
  if (s.is_dead()) return false;
  if (s.is_money()) return s.owner == CubeOwner::CENTERED || s.owner == CubeOwner::PLAYER;
  return can_double_match(s.away1, s.away2, s.cube_value, s.owner, s.is_crawford);
}

// The trailer's automatic double: after the Crawford game a side that needs
// more than one point against an opponent who needs one loses nothing by
// doubling (the opponent's next win ends the match anyway). Only decisions
// reported to the caller take it: where the game is played on, a trailer
// too good to double (a gammon with the cube where it is wins more than the
// pass) plays on.
inline bool trailer_must_double(const CubeInfo& s) { return !s.is_crawford && s.away1 > 1 && s.away2 == 1; }

// A passed double: the current cube won.
inline float double_pass_value(const CubeInfo& s) {
  return s.is_money() ? 1.0f : dp_mwc(s.away1, s.away2, s.cube_value, s.is_crawford);
}

// A taken double from the value of the doubled-and-taken state on its own
// scale: money equities are per unit of each state's cube, so twice it;
// match winning chances as they are.
inline float taken_double_value(const CubeInfo& s, float doubled_state_value) {
  return s.is_money() ? 2.0f * doubled_state_value : doubled_state_value;
}

// What varies between the places that take a cube action, each on purpose
// (the answers of each are recorded bit for bit).
struct CubeActionRule {
  // Access is tested here. Where it is not, the caller has settled it (a
  // search expands a double only where one is allowed) or the decision is
  // judged for any owner (the 1-ply money decision).
  bool check_access;
  // The trailer's automatic double applies.
  bool trailer_doubles;
  // A double worth exactly as much as no double is made.
  bool ties_double;
};

// Decisions reported to callers: the 1-ply match decision, the N-ply
// decisions and the decision rollouts.
inline constexpr CubeActionRule DECISION_RULE{true, true, false};
// The 1-ply money decision judges the double whoever holds the cube.
inline constexpr CubeActionRule ONE_PLY_MONEY_RULE{false, true, false};
// Inside the cubeful searches (every node's value, the opponent's action in
// the per-roll details): the side doubles when its opponent's best answer is
// worth at least as much as not doubling; no automatic double. Access is
// settled when the states are expanded.
inline constexpr CubeActionRule SEARCH_RULE{false, false, true};
// Where a game is played on: the cube actions inside rollout trials (at
// every cube level) and a rolled-out position's value after the opponent's
// cube action. The decision rule without the automatic double: it differs
// from DECISION_RULE only for the trailer after the Crawford game.
inline constexpr CubeActionRule PLAY_ON_RULE{true, false, false};

// What a decision is for: reported to the caller, or acted on in a game
// that goes on (PLAY_ON_RULE).
enum class DecisionUse { REPORTED, PLAYED_ON };

// The rule of a decision that checks the side's access to the cube.
inline constexpr const CubeActionRule& decision_rule(DecisionUse use) {
  return use == DecisionUse::REPORTED ? DECISION_RULE : PLAY_ON_RULE;
}

struct CubeAction {
  float nd = 0.0f;  // no double
  float dt = 0.0f;  // double, take (after a beaver)
  float dp = 0.0f;  // double, pass
  bool may_double = false;
  bool is_beaver = false;  // money: the taker beavers where that leaves the doubler less
  bool doubles = false;
  bool takes = true;  // true whenever no double is possible

  // The value of the actions taken, for the side on roll.
  float value() const { return doubles ? std::min(dt, dp) : nd; }
};

// The cube after a beaver: the taker turns the doubled cube once more and
// keeps it.
inline CubeInfo beavered_cube(const CubeInfo& s) { return doubled_and_taken(doubled_and_taken(s)); }

// A beaver may bring the cube to its cap, never past it.
inline bool beaver_within_cap(const CubeInfo& s) {
  return s.max_cube_value <= 0 || beavered_cube(s).cube_value <= s.max_cube_value;
}

// nd: the value without a double; dt: the value of a taken double (see
// taken_double_value), before any beaver; cubeless: the position's
// cubeless value to the side on roll, per unit of the cube (money play
// reads it, for a beaver). A money beaver is worth twice the taken double
// while the beavered cube stays live, and four times the cubeless value
// once it stands at its cap (a dead cube); the taker beavers only where
// that leaves the doubler less than the take. Twice the taken double is
// the taken cube's tree turned once more: exact without a cap, an estimate
// where a later turn of the beavered cube would meet one (that tree meets
// the cap a turn late).
inline CubeAction cube_action(const CubeInfo& s, float nd, float dt, float cubeless, const CubeActionRule& rule) {
  CubeAction a;
  a.nd = nd;
  a.dt = dt;
  if (s.is_money() && s.beaver && beaver_within_cap(s)) {
    const float beavered = beavered_cube(s).is_dead() ? 2.0f * taken_double_value(s, cubeless) : 2.0f * dt;
    if (beavered < dt) {
      a.is_beaver = true;
      a.dt = beavered;
    }
  }
  a.dp = double_pass_value(s);
  a.may_double = !rule.check_access || may_double(s);
  if (!a.may_double) return a;
  const float m = std::min(a.dt, a.dp);
  a.doubles = (rule.trailer_doubles && trailer_must_double(s)) || (rule.ties_double ? nd <= m : m > nd);
  a.takes = a.dt <= a.dp;
  return a;
}

// The decision reported from the branch values (as cube_action takes
// them), with the equities on the scale of the current cube: match winning
// chances converted with mwc2eq at the current cube.
CubeDecision cube_decision_from_values(const CubeInfo& s, float nd, float dt, float cubeless,
                                       const CubeActionRule& rule);

// The 1-ply decision (cube.h) for a use: a match decision takes
// decision_rule(use); a money decision judges the double whoever holds the
// cube (ONE_PLY_MONEY_RULE), whatever the use. The form without a use is
// the reported one.
CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, float cube_x, DecisionUse use);

// A standard error of a match winning chance carried to the equity scale of
// the current cube: the error times the slope of mwc2eq, measured over h on
// either side of the value, h the error but at least 0.001. Two rounding
// orders are in use, each kept because its results are recorded:
//
// the value of a rolled-out position after the opponent's cube action
// (slope first);
inline float match_se_to_equity_slope_first(const CubeInfo& s, float mwc, float se) {
  const float h = std::max(se, 0.001f);
  const float up = mwc_to_equity(s, mwc + h);
  const float down = mwc_to_equity(s, mwc - h);
  return std::fabs((up - down) * 0.5f / h) * se;
}

// the no-double and double/take errors reported by a decision rollout
// (error first).
inline float match_se_to_equity_error_first(const CubeInfo& s, float mwc, float se) {
  const float h = std::max(0.001f, se);
  const float up = mwc_to_equity(s, mwc + h);
  const float down = mwc_to_equity(s, mwc - h);
  return se * std::fabs(up - down) / (2.0f * h);
}

}  // namespace tamrel
