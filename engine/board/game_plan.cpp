/*
 * Sorts a position into one of five plans for the side to move by a fixed cascade of tests on the
 * board and the pip counts P (own) and Q (opponent's), where the lower count is ahead.
 * classify_game_plan settles the pure race and the case with no opponent checker in the side's
 * home or on the bar itself. It hands leading positions to plan_when_leading and the rest to
 * plan_when_trailing. The batch functions run it over rows of 26 ints, and the pair variant also
 * runs it on the flipped board.
 */
#include "engine/board/game_plan.h"

#include <algorithm>
#include <cstring>

namespace tamrel {

namespace {

constexpr const char* kPlanNames[NUM_GAME_PLANS] = {"purerace", "racing", "attacking", "priming", "anchoring"};

// Index 0 is the pure race, and a contact pair sits at 1 + game_plan_pair_index; e.g. attacking
// against priming gives 1 + 8 + 3 - 5 = 7, "att_prim".
constexpr const char* kPairNames[NUM_GAME_PLAN_PAIRS] = {
    "purerace",  "race_race", "race_att",  "race_prim", "race_anch", "att_race",
    "att_att",   "att_prim",  "att_anch",  "prim_race", "prim_att",  "prim_prim",
    "prim_anch", "anch_race", "anch_att",  "anch_prim", "anch_anch",
};

// Only positive entries count, so opponent checkers on lo..hi add nothing.
inline int own_checkers(const Board& b, int lo, int hi) {
  int s = 0;
  for (int p = lo; p <= hi; ++p) s += b[p] > 0 ? b[p] : 0;
  return s;
}

inline bool opponent_on(const Board& b, int lo, int hi) {
  for (int p = lo; p <= hi; ++p)
    if (b[p] < 0) return true;
  return false;
}

// A point counts as held by the opponent at two or more of its checkers.
inline int opponent_points_held(const Board& b, int lo, int hi) {
  int s = 0;
  for (int p = lo; p <= hi; ++p) s += b[p] <= -2;
  return s;
}

// Longest run of consecutive points held by the side (two or more checkers).
inline int longest_held_run(const Board& b, int lo, int hi) {
  int best = 0;
  int run = 0;
  for (int p = lo; p <= hi; ++p) {
    run = b[p] >= 2 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Race-lead-driven plans when the side is ahead in the pip count.
GamePlan plan_when_leading(const Board& b, int back) {
  // Racing when under four checkers sit on 7..12 and none remain on 13..24 or the bar.
  if (own_checkers(b, 7, 12) < 4 && own_checkers(b, 13, 24) + b[25] == 0) return PLAN_RACING;
  if (own_checkers(b, 1, 12) < 8) return PLAN_RACING;
  if (opponent_points_held(b, 1, 6) >= 2) return PLAN_RACING;
  // b[0] is where move generation puts the opponent checkers the side hits, so any there means
  // attacking.
  if (b[0] > 0) return PLAN_ATTACKING;
  // Only the lowest home blot decides: attacking if an own checker sits on k+1..6, racing
  // otherwise.
  for (int k = 1; k <= 6; ++k) {
    if (b[k] != -1) continue;
    for (int p = k + 1; p <= 6; ++p)
      if (b[p] > 0) return PLAN_ATTACKING;
    return PLAN_RACING;
  }
  if (back >= 2) return PLAN_ATTACKING;
  // a is the opponent's point 5 if occupied, else its highest occupied point 4..1; point 6 is
  // never looked at.
  int a = 0;
  if (b[5] < 0) {
    a = 5;
  } else {
    for (int p = 4; p >= 1; --p) {
      if (b[p] < 0) {
        a = p;
        break;
      }
    }
  }
  if (a == 0) return PLAN_RACING;
  return longest_held_run(b, a + 1, 11) >= 3 ? PLAN_PRIMING : PLAN_RACING;
}

GamePlan plan_when_trailing(const Board& b, int P, int Q, int back, int targets, bool near) {
  // Racing when nothing is left behind and the side has borne off more than the opponent.
  if (own_checkers(b, 13, 24) + b[25] == 0 && opponent_borne_off(b) < player_borne_off(b)) return PLAN_RACING;

  const bool holds_deep = b[1] >= 2 || b[2] >= 2 || b[3] >= 2;
  int home_held = 0;
  for (int p = 1; p <= 6; ++p) home_held += b[p] >= 2;
  const bool on_456 = b[4] > 0 && b[5] > 0 && b[6] > 0;
  if (holds_deep && home_held < 4 && !on_456) {
    // This test keeps the ratio below from dividing by zero.
    if (P + Q < 1) return PLAN_ATTACKING;
    // The deficit relative to the mean pip count: P=120, Q=100 gives 40/220 ≈ 0.18, over 0.1.
    if (2.0 * (P - Q) / (P + Q) > 0.1) return back >= 2 ? PLAN_ANCHORING : PLAN_RACING;
    return PLAN_ATTACKING;
  }

  if (b[4] <= -2 || b[5] <= -2 || b[6] <= -2) {
    if (back >= 2) return PLAN_ANCHORING;
    if (targets > 0 && near) return PLAN_ATTACKING;
    return PLAN_RACING;
  }

  int c1 = 0;
  for (int p = 4; p <= 12; ++p) c1 += b[p] > 0;
  int c2 = 0;
  for (int p = 5; p <= 8; ++p) c2 += b[p] > 0;
  // When neither test inside fires, the position still falls through to priming.
  if (c1 < 4 && c2 < 3) {
    if (targets > 0 && near) return PLAN_ATTACKING;
    if (back >= 2) return PLAN_ANCHORING;
  }
  return PLAN_PRIMING;
}

}  // namespace

GamePlan classify_game_plan(const Board& b) {
  if (is_race(b)) return PLAN_PURERACE;

  const auto [P, Q] = pip_counts(b);
  const int back = own_checkers(b, 19, 24) + b[25];

  if (!opponent_on(b, 1, 6) && b[0] <= 0) {
    if (P < Q) return PLAN_RACING;
    if (back >= 2) return PLAN_ANCHORING;
    // The opponent has nothing on 1..13 and has borne off more than the side.
    if (!opponent_on(b, 1, 13) && player_borne_off(b) < opponent_borne_off(b)) return PLAN_ATTACKING;
    return PLAN_RACING;
  }

  if (P < Q) return plan_when_leading(b, back);

  // The opponent's bar counts as one target whatever its count, plus each opponent blot on 1..12.
  int targets = b[0] > 0 ? 1 : 0;
  for (int p = 1; p <= 12; ++p) targets += b[p] == -1;
  // Within 10%: P=110, Q=100 gives 20/210 ≈ 0.095, so near; a total of zero or less is also near.
  const bool near = P + Q <= 0 || 2.0 * (P - Q) / (P + Q) <= 0.1;
  return plan_when_trailing(b, P, Q, back, targets, near);
}

const char* game_plan_name(GamePlan plan) {
  const int i = static_cast<int>(plan);
  return i >= 0 && i < NUM_GAME_PLANS ? kPlanNames[i] : "unknown";
}

const char* game_plan_pair_name(int pair_class) {
  return pair_class >= 0 && pair_class < NUM_GAME_PLAN_PAIRS ? kPairNames[pair_class] : "unknown";
}

const char* const* game_plan_pair_names() { return kPairNames; }

void classify_game_plans_batch(const int* boards, std::size_t n, std::int32_t* plans) {
  Board b;
  for (std::size_t i = 0; i < n; ++i) {
    // Each row of 26 ints is copied whole into b before classifying.
    std::memcpy(b.data(), boards + 26 * i, sizeof b);
    plans[i] = classify_game_plan(b);
  }
}

void classify_game_plan_pairs_batch(const int* boards, std::size_t n, std::int32_t* player_plans,
                                    std::int32_t* opponent_plans) {
  Board b;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(b.data(), boards + 26 * i, sizeof b);
    player_plans[i] = classify_game_plan(b);
    opponent_plans[i] = classify_game_plan(flip(b));
  }
}

}  // namespace tamrel
