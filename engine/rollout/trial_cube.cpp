// Cube actions inside a rollout trial. At the start of every ply after the
// first, the side on roll may double in each branch whose cube it can turn;
// the decision is taken at the rollout's cube level: 1-ply, N-ply (only
// where a 1-ply screen says double, all such branches in one search), or a
// nested cubeful rollout. The N-ply decisions of the second ply are shared
// by the trials that reach the same position with the same cube states.
// The game is played on, so every level takes PLAY_ON_RULE (cube_action.h):
// after the Crawford game a trailer too good to double plays on.
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/rollout/slot_claims.h"
#include "engine/rollout/trial_eval.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_cache.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

// At most two checkers of each side left (points and bar), and one side 24
// pips or less from home: the game is about to end and the normal screen,
// built on cube efficiency, undervalues doubling.
bool short_game(const Board& b) {
  int mine = b[25], theirs = b[0] < 0 ? -b[0] : b[0];
  for (int i = 1; i <= 24; ++i) {
    if (b[i] > 0) mine += b[i];
    if (b[i] < 0) theirs -= b[i];
  }
  if (mine > 2 || theirs > 2) return false;
  const auto [my_pips, their_pips] = pip_counts(b);
  return my_pips <= 24 || their_pips <= 24;
}

}  // namespace

void RolloutStrategy::trial_cube_decisions(const Board& board, int ply, bool roller_is_trial, bool match,
                                           CubefulBranch* branches, int n_branches, const Move1Cache::Entry* entry,
                                           Move1Cache* move1, int first_roll, float x) const {
  int examined[4];
  int n_examined = 0;
  for (int i = 0; i < n_branches; ++i) {
    const CubefulBranch& br = branches[i];
    if (!br.finished && may_double(br.cube)) examined[n_examined++] = i;
  }
  if (n_examined == 0) return;

  // Pre-roll probabilities of the side on roll, evaluated once.
  bool have_probs = false;
  PossibleProbs probs{};
  auto position_probs = [&]() -> const PossibleProbs& {
    if (have_probs) return probs;
    have_probs = true;
    if (entry) {
      probs = entry->probs;
    } else if (bearoff_db && bearoff_db->is_bearoff(board)) {
      probs = without_impossible_gammons(board, bearoff_db->lookup_probs(board, false));
    } else {
      const Board f = flip(board);
      probs = without_impossible_gammons(board, invert_probs(base->evaluate_probs(f, f)));
    }
    return probs;
  };

  CubeDecision decisions[4];
  bool decided[4] = {false, false, false, false};

  if (cube_level.rollout_trials > 0) {
    for (int k = 0; k < n_examined; ++k) {
      const int i = examined[k];
      const CubeInfo& c = branches[i].cube;
      const CubefulRolloutDecision d = cube_rollout->cubeful_cube_decision(board, c, {});
      const CubeAction a = cube_action(c, static_cast<float>(d.equity_nd), static_cast<float>(d.equity_dt),
                                       static_cast<float>(d.cubeless_equity), PLAY_ON_RULE);
      CubeDecision& out = decisions[i];
      out.should_take = a.takes;
      out.should_double = a.doubles;
      out.is_beaver = a.is_beaver;
      decided[i] = true;
    }
  } else if (cube_level.ply > 1) {
    // Only branches the 1-ply screen (or, near the end, the dead-cube
    // screen) sends on are searched. The screen is the reported decision,
    // so after the Crawford game every turn of the trailer is searched and
    // the search decides whether it plays on.
    int chosen[4];
    int n_chosen = 0;
    int short_rule = -1;  // worked out at its first use
    for (int k = 0; k < n_examined; ++k) {
      const int i = examined[k];
      const PossibleProbs& p = position_probs();
      bool go = cube_decision_1ply(p, branches[i].cube, x, DecisionUse::REPORTED).should_double;
      if (!go) {
        if (short_rule < 0) short_rule = short_game(board) ? 1 : 0;
        go = short_rule == 1 && cube_decision_1ply(p, branches[i].cube, 0.0f, DecisionUse::REPORTED).should_double;
      }
      if (go) chosen[n_chosen++] = i;
    }
    if (n_chosen == 0) return;

    CubeInfo states[4];
    for (int k = 0; k < n_chosen; ++k) states[k] = branches[chosen[k]].cube;
    CubeDecision found[4];
    const Strategy& leaf = leaf_eval();
    auto search = [&] {
      cube_decision_nply_multi(board, states, n_chosen, leaf, cube_level.ply, found, MoveFilter{2, 0.03f}, 1,
                               move_filter_strategy.get(), true, DecisionUse::PLAYED_ON);
    };

    // The second ply's position is the same for every trial that played
    // the cached first move of its roll: decisions for the same cube states
    // are shared through the roll's slot.
    const bool shared = ply == 1 && move1 && entry && first_roll >= 0 && n_branches <= 2;
    if (!shared) {
      search();
    } else {
      const int q = first_roll;
      std::uint64_t prints[4];
      for (int k = 0; k < n_chosen; ++k) prints[k] = cube_state_fingerprint(&states[k], 1);
      std::atomic<int>& state = move1->cube_state[q];
      if (!wait_or_claim(state)) {
        fill_claimed(state, [&] {
          search();
          std::uint8_t mask = 0;
          for (int k = 0; k < n_chosen; ++k) {
            const int i = chosen[k];
            move1->cube_decision[q][i] = found[k];
            move1->cube_fingerprint[q][i] = prints[k];
            mask = static_cast<std::uint8_t>(mask | (1u << i));
          }
          move1->cube_mask[q] = mask;
        });
      } else {
        bool usable = true;
        for (int k = 0; k < n_chosen && usable; ++k) {
          const int i = chosen[k];
          usable = (move1->cube_mask[q] & (1u << i)) != 0 && move1->cube_fingerprint[q][i] == prints[k];
        }
        if (usable) {
          for (int k = 0; k < n_chosen; ++k) found[k] = move1->cube_decision[q][chosen[k]];
        } else {
          // Another trial's cube states: decided here, the slot left as it is.
          search();
        }
      }
    }
    for (int k = 0; k < n_chosen; ++k) {
      decisions[chosen[k]] = found[k];
      decided[chosen[k]] = true;
    }
  } else {
    for (int k = 0; k < n_examined; ++k) {
      const int i = examined[k];
      decisions[i] = cube_decision_1ply(position_probs(), branches[i].cube, x, DecisionUse::PLAYED_ON);
      decided[i] = true;
    }
  }

  for (int i = 0; i < n_branches; ++i) {
    if (!decided[i] || !decisions[i].should_double) continue;
    CubefulBranch& br = branches[i];
    const CubeDecision& d = decisions[i];
    if (d.is_beaver) {
      br.cube = beavered_cube(br.cube);
    } else if (d.should_take) {
      br.cube = doubled_and_taken(br.cube);
    } else {
      // Passed: the doubler wins the current cube.
      double v;
      if (match) {
        const double m = double_pass_value(br.cube);
        v = roller_is_trial ? m : 1.0 - m;
      } else {
        const double e = static_cast<double>(br.cube.cube_value) / static_cast<double>(br.base_cube_value);
        v = roller_is_trial ? e : -e;
      }
      br.value = v - br.luck;
      br.finished = true;
    }
  }
}

}  // namespace tamrel
