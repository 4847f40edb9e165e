// One rollout trial: a game played from the rolled-out position with one row
// of stratified dice until it ends or the truncation ply is reached, with
// the luck of every roll taken out where variance reduction runs.
//
// Variance reduction: before a move, the side on roll's expectation is the
// weighted mean over the 21 rolls of the probabilities of its best move;
// after the move, the played move's probabilities minus that expectation is
// that roll's luck, added to accounts kept from the trial side's view (one
// per probability and one for the equity). The result is the outcome minus
// the accumulated luck: the same mean, a smaller spread.
#include <stdexcept>

#include "engine/board/movegen.h"
#include "engine/rollout/rollout_internal.h"
#include "engine/search/cubeful.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

constexpr double kInv36 = 1.0 / 36.0;

// Live: the cube can still be turned.
inline bool live(const RolloutStrategy::CubefulBranch& b) { return !b.cube.is_dead(); }

inline void swap_owner(CubeInfo& c) {
  if (c.owner == CubeOwner::PLAYER)
    c.owner = CubeOwner::OPPONENT;
  else if (c.owner == CubeOwner::OPPONENT)
    c.owner = CubeOwner::PLAYER;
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
  for (int i = 0; i < n_branches; ++i)
    if (live(branches[i]))
      throw std::logic_error("rollout trials with a live cube are not built yet");

  Frame<TrialBuffers> buf;
  // The mover at ply i is the trial side exactly when i % 2 == parity.
  const int parity = flip_start ? 1 : 0;
  Board b = flip_start ? flip(board) : board;
  if (flip_start)
    for (int i = 0; i < n_branches; ++i) swap_owner(branches[i].cube);

  double luck[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double scalar_luck = 0.0;
  const Strategy& vr_eval = bearoff_base ? *bearoff_base : *base;
  const int plies = n_dice < s.ply_limit ? n_dice : s.ply_limit;

  int first_roll = -1;
  Board first_move{};
  Probs outcome{};  // from the trial side's view once the game or trial ends
  bool game_over = false;
  int played_plies = 0;

  std::array<Probs, 21> roll_probs;
  std::array<int, 21> roll_index_of_best;
  for (int ply = 0; ply < plies; ++ply) {
    const bool trial_side_moves = (ply & 1) == parity;
    const Move1Cache::Entry* entry = nullptr;
    if (ply == 1 && move0 && move1 && first_roll >= 0) entry = move1_entry(*move0, *move1, first_roll, first_move);

    const int r = roll_index(dice[ply].first, dice[ply].second);
    const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(r)];

    // Stratification already balances the first roll of every block of 36
    // trials; late odd plies of long rollouts are skipped for speed.
    const bool vr = vr_enabled && !(ply == 0 && s.n_trials % 36 == 0) &&
                    !(ply >= s.ultra_late_threshold && (ply & 1) != 0 && s.n_trials >= 288);
    double expect[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double expect_equity = 0.0;
    if (vr) {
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
          const Probs p = best_move_probs_for_candidates(b, c, vr_eval, &index, nullptr, 0, 0.0f);
          roll_probs[static_cast<std::size_t>(q)] = p;
          const float w = static_cast<float>(dq.weight);
          for (int k = 0; k < 5; ++k) sums[k] += static_cast<double>(w * p[static_cast<std::size_t>(k)]);
        }
        for (int k = 0; k < 5; ++k) expect[k] = sums[k] * kInv36;
        expect_equity = 2.0 * expect[0] - 1.0 + expect[1] + expect[2] - expect[3] - expect[4];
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
      } else if (ply == 0 && move0 && &mover != base.get()) {
        played = move0_board(*move0, r, mover, c, b, vr_index);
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
    }

    played_plies = ply + 1;
    if (const int code = check_game_over(played)) {
      const Probs exact = terminal_probs(code);
      outcome = trial_side_moves ? exact : invert_probs(exact);
      game_over = true;
      break;
    }
    b = flip(played);
  }

  if (!game_over) {
    // Truncation: the position after the last move, valued for the side
    // that made it.
    const Board last = flip(b);
    const bool last_is_trial_side = ((played_plies + 1) & 1) == parity;
    Probs p;
    if (bearoff_db && bearoff_db->is_bearoff(last)) {
      p = bearoff_db->lookup_probs(last, true);
    } else if (effective_truncation_ply >= 2) {
      CubeInfo dead;
      dead.max_cube_value = 1;
      float equity = 0.0f;
      Probs q{0.f, 0.f, 0.f, 0.f, 0.f};
      cubeful_equity_nply_multi(b, &dead, 1, bearoff_base ? *bearoff_base : *base, effective_truncation_ply, &equity,
                                MoveFilter{5, 0.08f}, 1, move_filter_strategy.get(), false, &q, true);
      p = invert_probs(q);
    } else {
      p = truncation_eval->evaluate_probs(last, last);
    }
    zero_impossible_gammons(last, p);
    outcome = last_is_trial_side ? p : invert_probs(p);
  }

  TrialResult result;
  for (int k = 0; k < 5; ++k)
    result.probs[static_cast<std::size_t>(k)] =
        static_cast<float>(static_cast<double>(outcome[static_cast<std::size_t>(k)]) - luck[k]);
  result.equity = outcome_equity(outcome) - scalar_luck;
  result.scalar_vr_equity = result.equity;

  // Branches whose cube is dead are settled as scaled cubeless equities.
  for (int i = 0; i < n_branches; ++i) {
    CubefulBranch& br = branches[i];
    if (br.finished) continue;
    br.value = static_cast<double>(br.cube.cube_value) * result.equity / static_cast<double>(br.base_cube_value);
    br.finished = true;
  }
  return result;
}

}  // namespace tamrel
