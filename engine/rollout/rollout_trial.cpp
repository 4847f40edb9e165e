// One rollout trial: a game played from the rolled-out position with one row
// of stratified dice until it ends, every cube branch is settled, or the
// truncation ply is reached, with the luck of every roll taken out where
// variance reduction runs.
//
// Variance reduction: before a move, the side on roll's expectation is the
// weighted mean over the 21 rolls of the probabilities of its best move;
// after the move, the played move's probabilities minus that expectation is
// that roll's luck, added to accounts kept from the trial side's view (one
// per probability, one for the equity and one per cube branch). The result
// is the outcome minus the accumulated luck: the same mean, a smaller spread.
//
// Cube branches: the cube states a cubeful rollout compares (no double and
// double/take) travel through the same game side by side, each always seen
// from the side on roll. While at least one can still be turned, the side on
// roll may double in each of them from the second ply on, moves are chosen
// for them, and each has its own luck account. In match play every branch
// is valued as a match winning chance, whether its cube is live or dead.
#include <climits>
#include <stdexcept>

#include "engine/board/movegen.h"
#include "engine/cube/match_equity.h"
#include "engine/rollout/rollout_internal.h"
#include "engine/search/cubeful.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

inline bool live(const RolloutStrategy::CubefulBranch& b) { return !b.cube.is_dead(); }


// Cubeful value of probabilities P for the side whose view the branch's cube
// has: a match winning chance in match play, money equity per unit of the
// root's cube otherwise. Single precision, as the luck accounts take it.
inline float branch_value(const Probs& p, const RolloutStrategy::CubefulBranch& b, bool match, float x) {
  if (match) return cl2cf_match(p, b.cube, x);
  return static_cast<float>(b.cube.cube_value) * cl2cf_money(p, b.cube.owner, x, jacoby_active(b.cube)) /
         static_cast<float>(b.base_cube_value);
}

}  // namespace

RolloutStrategy::TrialSettings RolloutStrategy::settings_unchecked() const {
  TrialSettings s;
  s.n_trials = config.n_trials;
  s.truncation_depth = config.truncation_depth;
  const std::int64_t moves = moves_per_trial(config);
  s.moves = moves <= MAX_MOVES_PER_TRIAL ? static_cast<int>(moves) : 0;
  s.ply_limit = config.truncation_depth > 0 ? config.truncation_depth : 9999;
  s.late_threshold = config.late_threshold;
  s.ultra_late_threshold = config.ultra_late_threshold;
  s.cubeful_trial_moves = config.cubeful_trial_moves;
  s.cubeful_move_limit = config.cubeful_late_threshold > 0 ? config.cubeful_late_threshold : config.ultra_late_threshold;
  return s;
}

TrialResult RolloutStrategy::run_trial_unified(const Board& board, bool flip_start, CubefulBranch* branches,
                                               int n_branches, const std::pair<int, int>* dice, int n_dice,
                                               Move0Cache* move0, Move1Cache* move1) const {
  return run_trial(settings_unchecked(), board, flip_start, branches, n_branches, dice, n_dice, move0, move1);
}

TrialResult RolloutStrategy::run_trial(const TrialSettings& s, const Board& board, bool flip_start,
                                       CubefulBranch* branches, int n_branches, const std::pair<int, int>* dice,
                                       int n_dice, Move0Cache* move0, Move1Cache* move1) const {
  if (n_branches < 0 || (n_branches > 0 && !branches)) n_branches = 0;
  // Cube-state lists for move choice hold four entries, and the ply-1
  // decision slots two.
  if (n_branches > 4) throw std::invalid_argument("a rollout trial carries at most four cube branches");

  FrameLease<TrialBuffers> buf;
  // The mover at ply i is the trial side exactly when i % 2 == parity.
  const int parity = flip_start ? 1 : 0;
  bool cube_live = false;
  for (int i = 0; i < n_branches; ++i) cube_live = cube_live || live(branches[i]);
  const bool match = n_branches > 0 && !branches[0].cube.is_money();
  const bool cubeful_moves = cube_live && s.cubeful_trial_moves;

  Board b = flip_start ? flip(board) : board;
  if (flip_start)
    for (int i = 0; i < n_branches; ++i) branches[i].cube = seen_from_other_side(branches[i].cube);
  // The cube states with which this trial fills first-move cache slots it
  // claims: the branches as the first mover sees them, when moves are
  // chosen cubefully. The drivers fill the caches with the same states.
  CubeInfo first_view[4];
  for (int i = 0; i < n_branches; ++i) first_view[i] = branches[i].cube;
  const CacheCubes cache_cubes = cubeful_moves ? CacheCubes{first_view, n_branches} : CacheCubes{};
  const Board start = b;

  double luck[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double scalar_luck = 0.0;
  const Strategy& vr_eval = bearoff_base ? *bearoff_base : *base;
  const int plies = n_dice < s.ply_limit ? n_dice : s.ply_limit;

  int first_roll = -1;
  Board first_move{};
  Probs outcome{};  // from the trial side's view once the game or trial ends
  enum class End { TRUNCATED, GAME_OVER, ALL_SETTLED } end = End::TRUNCATED;
  int played_plies = 0;
  bool roller_is_trial = parity == 0;

  // The cube states of the unfinished branches in branch order, for move
  // choice and the last evaluation.
  CubeInfo states[4];
  int branch_of_state[4];
  auto unfinished_states = [&] {
    int n = 0;
    for (int i = 0; i < n_branches; ++i)
      if (!branches[i].finished) {
        states[n] = branches[i].cube;
        branch_of_state[n++] = i;
      }
    return n;
  };

  std::array<Probs, 21> roll_probs;
  std::array<int, 21> roll_index_of_best;
  for (int ply = 0; ply < plies; ++ply) {
    const bool trial_side_moves = (ply & 1) == parity;
    roller_is_trial = trial_side_moves;
    const Move1Cache::Entry* entry = nullptr;
    if (ply == 1 && move0 && move1 && first_roll >= 0)
      entry = move1_entry(*move0, *move1, first_roll, first_move, start, cache_cubes);
    const float x = !cube_live ? 0.0f : entry ? entry->cube_x : position_cube_x(b);

    if (ply > 0 && cube_live) {
      trial_cube_decisions(b, ply, trial_side_moves, match, branches, n_branches, entry, move1, first_roll, x);
      bool all = true;
      for (int i = 0; i < n_branches; ++i) all = all && branches[i].finished;
      if (all) {
        end = End::ALL_SETTLED;
        break;
      }
    }

    const int r = roll_index(dice[ply].first, dice[ply].second);
    const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(r)];
    const bool cubeful_ply = cubeful_moves && ply < s.cubeful_move_limit;
    const int n_states = cubeful_ply ? unfinished_states() : 0;
    const CubeInfo* move_states = n_states > 0 ? states : nullptr;

    // Stratification already balances the first roll of every block of 36
    // trials; late odd plies of long rollouts are skipped for speed.
    const bool vr = vr_enabled && !(ply == 0 && s.n_trials % 36 == 0) &&
                    !(ply >= s.ultra_late_threshold && (ply & 1) != 0 && s.n_trials >= 288);
    double expect[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double expect_equity = 0.0;
    double expect_branch[4] = {0.0, 0.0, 0.0, 0.0};
    if (vr) {
      const Probs* best = entry ? entry->best_probs : roll_probs.data();
      if (entry) {
        for (int k = 0; k < 5; ++k) expect[k] = entry->roll_means[k];
        expect_equity = entry->roll_mean_equity;
      } else {
        double sums[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        for (int q = 0; q < 21; ++q) {
          const DiceRoll& dq = ALL_ROLLS[static_cast<std::size_t>(q)];
          std::vector<Board>& c = buf->candidates[static_cast<std::size_t>(q)];
          possible_boards_unsorted(b, dq.die1, dq.die2, c);
          int& index = roll_index_of_best[static_cast<std::size_t>(q)];
          index = -1;
          const Probs p = best_move_probs_for_candidates(b, c, vr_eval, &index, move_states, n_states, x);
          roll_probs[static_cast<std::size_t>(q)] = p;
          const float w = static_cast<float>(dq.weight);
          for (int k = 0; k < 5; ++k) sums[k] += static_cast<double>(w * p[static_cast<std::size_t>(k)]);
        }
        for (int k = 0; k < 5; ++k) expect[k] = sums[k] * INV_36;
        expect_equity = outcome_equity(expect);
      }
      if (cube_live)
        for (int i = 0; i < n_branches; ++i) {
          if (branches[i].finished) continue;
          double sum = 0.0;
          for (int q = 0; q < 21; ++q)
            sum += static_cast<double>(ALL_ROLLS[static_cast<std::size_t>(q)].weight) *
                   static_cast<double>(branch_value(best[q], branches[i], match, x));
          expect_branch[i] = sum / 36.0;
        }
    }

    const Strategy& mover = ply >= s.ultra_late_threshold ? *base
                            : ply < s.late_threshold      ? *checker_eval
                                                          : *checker_late_eval;

    // The candidates of the rolled dice, always in the generation order of
    // the roll as ALL_ROLLS writes it, so that the index found by variance
    // reduction points at the same board.
    Board played;
    const std::vector<Board>& c = buf->candidates[static_cast<std::size_t>(r)];
    const int vr_index = vr && !entry ? roll_index_of_best[static_cast<std::size_t>(r)] : -1;
    if (entry) {
      played = entry->chosen_boards[r];
    } else {
      if (!vr) possible_boards_unsorted(b, roll.die1, roll.die2, buf->candidates[static_cast<std::size_t>(r)]);
      if (c.empty()) {
        played = b;
      } else if (c.size() == 1) {
        played = c[0];
      } else if (ply == 0 && move0 && (cubeful_ply || &mover != base.get())) {
        played = move0_board(*move0, r, start, cache_cubes);
      } else if (n_states > 0) {
        int out[4] = {0, 0, 0, 0};
        mover.best_move_index_cubeful_multi(c, b, move_states, n_states, x, out);
        played = c[static_cast<std::size_t>(out[0] >= 0 && static_cast<std::size_t>(out[0]) < c.size() ? out[0] : 0)];
      } else {
        const int i = cubeless_move_index(mover, c, b, vr_index);
        played = c[static_cast<std::size_t>(i >= 0 && static_cast<std::size_t>(i) < c.size() ? i : 0)];
      }
    }
    if (ply == 0) {
      first_roll = r;
      first_move = played;
    }

    if (vr) {
      Probs p;
      if (entry)
        p = entry->chosen_probs[r];
      else if (&mover == base.get() && vr_index >= 0 && static_cast<std::size_t>(vr_index) < c.size() &&
               same_board(played, c[static_cast<std::size_t>(vr_index)]))
        p = roll_probs[static_cast<std::size_t>(r)];
      else
        p = evaluated_probs(vr_eval, played, b);
      const double eq = outcome_equity(p);
      if (trial_side_moves) {
        for (int k = 0; k < 5; ++k) luck[k] += static_cast<double>(p[static_cast<std::size_t>(k)]) - expect[k];
        scalar_luck += eq - expect_equity;
      } else {
        // The opponent's wins are the trial side's losses: its win gammon is
        // the trial side's lose gammon, and so on.
        luck[0] += expect[0] - p[0];
        luck[1] += p[3] - expect[3];
        luck[2] += p[4] - expect[4];
        luck[3] += p[1] - expect[1];
        luck[4] += p[2] - expect[2];
        scalar_luck += expect_equity - eq;
      }
      if (cube_live)
        for (int i = 0; i < n_branches; ++i) {
          CubefulBranch& br = branches[i];
          if (br.finished) continue;
          const double v = static_cast<double>(branch_value(p, br, match, x));
          br.luck += trial_side_moves ? v - expect_branch[i] : expect_branch[i] - v;
        }
    }

    played_plies = ply + 1;
    if (const int code = check_game_over(played)) {
      const Probs exact = terminal_probs(code);
      outcome = trial_side_moves ? exact : invert_probs(exact);
      end = End::GAME_OVER;
      // The mover's outcome settles every branch at its own cube. With no
      // live cube, money branches take the cubeless result below instead.
      if (cube_live || match)
        for (int i = 0; i < n_branches; ++i) {
          CubefulBranch& br = branches[i];
          if (br.finished) continue;
          double v;
          if (match) {
            const double m = cubeless_mwc(exact, br.cube.away1, br.cube.away2, br.cube.cube_value, br.cube.is_crawford);
            v = trial_side_moves ? m : 1.0 - m;
          } else {
            const int points = jacoby_active(br.cube) ? (code > 0 ? 1 : -1) : code;
            v = static_cast<double>(br.cube.cube_value) * points / static_cast<double>(br.base_cube_value);
            if (!trial_side_moves) v = -v;
          }
          br.value = v - br.luck;
          br.finished = true;
        }
      break;
    }
    b = flip(played);
    for (int i = 0; i < n_branches; ++i)
      if (!branches[i].finished) branches[i].cube = seen_from_other_side(branches[i].cube);
  }

  if (end == End::ALL_SETTLED) {
    // Every branch has passed: the cubeless result is the position as the
    // side that made the last move sees it.
    const Board last = flip(b);
    const Probs p = evaluated_probs(bearoff_base ? *bearoff_base : *base, last, last);
    outcome = roller_is_trial ? invert_probs(p) : p;
  } else if (end == End::TRUNCATED) {
    // Truncation: the position after the last move, valued for the side
    // that made it (`b` is seen by the side on roll).
    const Board last = flip(b);
    const bool last_is_trial_side = ((played_plies + 1) & 1) == parity;
    const Strategy& leaf = bearoff_base ? *bearoff_base : *base;
    Probs p;
    const int n = unfinished_states();
    if (cube_live && effective_truncation_ply >= 2) {
      // One search values every branch still open, each at its own cube.
      float equities[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      Probs q{0.f, 0.f, 0.f, 0.f, 0.f};
      cubeful_equity_nply_multi(b, states, n, leaf, effective_truncation_ply, equities, MoveFilter{5, 0.08f}, 1,
                                move_filter_strategy.get(), false, &q, true);
      p = invert_probs(q);
      zero_impossible_gammons(last, p);
      for (int j = 0; j < n; ++j) {
        CubefulBranch& br = branches[branch_of_state[j]];
        double v;
        if (match) {
          const double m = eq2mwc(equities[j], br.cube.away1, br.cube.away2, br.cube.cube_value, br.cube.is_crawford);
          v = last_is_trial_side ? 1.0 - m : m;
        } else {
          const double e = static_cast<double>(br.cube.cube_value) * static_cast<double>(equities[j]) /
                           static_cast<double>(br.base_cube_value);
          v = last_is_trial_side ? -e : e;
        }
        br.value = v - br.luck;
        br.finished = true;
      }
    } else {
      if (bearoff_db && bearoff_db->is_bearoff(last)) {
        p = bearoff_db->lookup_probs(last, true);
      } else if (effective_truncation_ply >= 2) {
        CubeInfo dead;
        dead.max_cube_value = 1;
        float equity = 0.0f;
        Probs q{0.f, 0.f, 0.f, 0.f, 0.f};
        cubeful_equity_nply_multi(b, &dead, 1, leaf, effective_truncation_ply, &equity, MoveFilter{5, 0.08f}, 1,
                                  move_filter_strategy.get(), false, &q, true);
        p = invert_probs(q);
      } else {
        p = truncation_eval->evaluate_probs(last, last);
      }
      zero_impossible_gammons(last, p);
      if (cube_live || match) {
        // Each branch's cube as the last mover sees it; a cube that can no
        // longer be turned is worth the cubeless value.
        const float x = position_cube_x(last);
        for (int j = 0; j < n; ++j) {
          CubefulBranch& br = branches[branch_of_state[j]];
          const CubeInfo cube = seen_from_other_side(br.cube);
          double v;
          if (match) {
            const double m = cl2cf_match(p, cube, x);
            v = last_is_trial_side ? m : 1.0 - m;
          } else {
            const float per_unit = cube.is_dead() ? outcome_equity_f(p) : cl2cf_money(p, cube.owner, x, jacoby_active(cube));
            const double e = static_cast<double>(cube.cube_value) * static_cast<double>(per_unit) /
                             static_cast<double>(br.base_cube_value);
            v = last_is_trial_side ? e : -e;
          }
          br.value = v - br.luck;
          br.finished = true;
        }
      }
    }
    outcome = last_is_trial_side ? p : invert_probs(p);
  }

  TrialResult result;
  for (int k = 0; k < 5; ++k)
    result.probs[static_cast<std::size_t>(k)] =
        static_cast<float>(static_cast<double>(outcome[static_cast<std::size_t>(k)]) - luck[k]);
  result.equity = outcome_equity(outcome) - scalar_luck;
  result.scalar_vr_equity = result.equity;

  // Money branches while no cube is live: the cubeless result, scaled by the
  // branch's cube.
  for (int i = 0; i < n_branches; ++i) {
    CubefulBranch& br = branches[i];
    if (br.finished) continue;
    br.value = static_cast<double>(br.cube.cube_value) * result.equity / static_cast<double>(br.base_cube_value);
    br.finished = true;
  }
  return result;
}

}  // namespace tamrel
