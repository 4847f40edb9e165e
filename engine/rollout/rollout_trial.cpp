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
#include <stdexcept>

#include "engine/board/movegen.h"
#include "engine/cube/match_equity.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/rollout/trial_eval.h"
#include "engine/search/cubeful.h"
#include "engine/search/move_filter.h"
#include "engine/search/thread_state.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

inline bool live(const RolloutStrategy::CubefulBranch& b) { return !b.cube.is_dead(); }

// Cubeful value of probabilities P for the side whose view the branch's cube
// has: a match winning chance in match play, money equity per unit of the
// root's cube otherwise (the cubeless value once the cube is at its cap).
// Single precision, as the luck accounts take it.
inline float branch_value(const PossibleProbs& p, const RolloutStrategy::CubefulBranch& b, bool match, float x) {
  if (match) return cl2cf_match(p, b.cube, x);
  return static_cast<float>(b.cube.cube_value) * cl2cf(p, b.cube, x) / static_cast<float>(b.base_cube_value);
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
  return run_trial(ThreadState::local(), settings_unchecked(), board, flip_start, branches, n_branches, dice, n_dice,
                   move0, move1);
}

// One trial as a small state with its steps: what the whole game keeps
// (the board, the luck accounts, the branches' cube states, how it ended)
// in members, what one ply works out in a Ply.
class RolloutStrategy::Trial {
 public:
  Trial(const RolloutStrategy& rs, ThreadState& ts, const TrialSettings& s, CubefulBranch* branches, int n_branches,
        const std::pair<int, int>* dice, Move0Cache* move0, Move1Cache* move1)
      : rs_(rs),
        ts_(ts),
        s_(s),
        branches_(branches),
        n_branches_(n_branches),
        dice_(dice),
        move0_(move0),
        move1_(move1),
        buf_(ts.trial_frames),
        vr_eval_(rs.leaf_eval()) {}

  TrialResult run(const Board& board, bool flip_start, int n_dice);

 private:
  enum class End { TRUNCATED, GAME_OVER, ALL_SETTLED };

  // What one ply works out before and after its move.
  struct Ply {
    int index = 0;
    bool trial_side_moves = false;
    const Move1Cache::Entry* entry = nullptr;  // the second ply's cache entry, when it stands for this trial
    float x = 0.0f;                            // cube efficiency of the position, when a cube is live
    int roll = 0;                              // index of the rolled dice in ALL_ROLLS
    bool cubeful = false;                      // the move is chosen by cubeful equity
    int n_states = 0;                          // cube states it is chosen for
    const CubeInfo* move_states = nullptr;
    bool vr = false;
    PossibleMeans expect;
    double expect_equity = 0.0;
    double expect_branch[4] = {0.0, 0.0, 0.0, 0.0};
    const Strategy* mover = nullptr;
    int vr_index = -1;  // the best move that variance reduction found for the rolled dice
    Board played{};
  };

  void start(const Board& board, bool flip_start);
  int unfinished_states();
  bool settle_cube_actions(const Ply& p);
  void expect_roll_values(Ply& p);
  void choose_move(Ply& p);
  void take_luck(const Ply& p);
  bool settle_finished_game(const Ply& p);
  void turn_board(const Ply& p);
  void value_all_settled();
  void value_truncated();
  TrialResult result();

  const RolloutStrategy& rs_;
  ThreadState& ts_;
  const TrialSettings& s_;
  CubefulBranch* branches_;
  int n_branches_;
  const std::pair<int, int>* dice_;
  Move0Cache* move0_;
  Move1Cache* move1_;
  FrameLease<TrialFrame> buf_;
  const Strategy& vr_eval_;

  // The mover at ply i is the trial side exactly when i % 2 == parity_.
  int parity_ = 0;
  bool cube_live_ = false;
  bool match_ = false;
  bool cubeful_moves_ = false;
  Board b_{};  // seen by the side on roll
  Board start_{};
  // The cube states with which this trial fills first-move cache slots it
  // claims: the branches as the first mover sees them, when moves are
  // chosen cubefully. Every trial of a rollout starts from the same branches,
  // so whichever trial claims a slot fills it alike.
  CubeInfo first_view_[4];
  CacheCubes cache_cubes_;

  double luck_[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double scalar_luck_ = 0.0;
  int first_roll_ = -1;
  Board first_move_{};
  PossibleProbs outcome_{};  // from the trial side's view once the game or trial ends
  End end_ = End::TRUNCATED;
  int played_plies_ = 0;
  bool roller_is_trial_ = false;

  // The cube states of the unfinished branches in branch order, for move
  // choice and the last evaluation.
  CubeInfo states_[4];
  int branch_of_state_[4];

  std::array<PossibleProbs, 21> roll_probs_;
  std::array<int, 21> roll_index_of_best_;
};

TrialResult RolloutStrategy::run_trial(ThreadState& ts, const TrialSettings& s, const Board& board, bool flip_start,
                                       CubefulBranch* branches, int n_branches, const std::pair<int, int>* dice,
                                       int n_dice, Move0Cache* move0, Move1Cache* move1) const {
  if (n_branches < 0 || (n_branches > 0 && !branches)) n_branches = 0;
  // Cube-state lists for move choice hold four entries, and the ply-1
  // decision slots two.
  if (n_branches > 4) throw std::invalid_argument("a rollout trial carries at most four cube branches");
  Trial trial(*this, ts, s, branches, n_branches, dice, move0, move1);
  return trial.run(board, flip_start, n_dice);
}

TrialResult RolloutStrategy::Trial::run(const Board& board, bool flip_start, int n_dice) {
  // Step 1. The start: the board and the branches as the first mover sees
  // them.
  start(board, flip_start);
  const int plies = n_dice < s_.ply_limit ? n_dice : s_.ply_limit;

  for (int ply = 0; ply < plies; ++ply) {
    Ply p;
    p.index = ply;
    p.trial_side_moves = (ply & 1) == parity_;
    roller_is_trial_ = p.trial_side_moves;
    if (ply == 1 && move0_ && move1_ && first_roll_ >= 0)
      p.entry = rs_.move1_entry(ts_, *move0_, *move1_, first_roll_, first_move_, start_, cache_cubes_);
    p.x = !cube_live_ ? 0.0f : p.entry ? p.entry->cube_x : position_cube_x(b_);

    // Step 2. Cube actions, from the second ply on, while a cube is live.
    if (ply > 0 && cube_live_ && settle_cube_actions(p)) {
      end_ = End::ALL_SETTLED;
      break;
    }

    // Step 3. The dice, and the expectation that variance reduction
    // measures the roll's luck against.
    p.roll = roll_index(dice_[ply].first, dice_[ply].second);
    p.cubeful = cubeful_moves_ && ply < s_.cubeful_move_limit;
    p.n_states = p.cubeful ? unfinished_states() : 0;
    p.move_states = p.n_states > 0 ? states_ : nullptr;
    expect_roll_values(p);

    // Step 4. The move.
    choose_move(p);
    if (ply == 0) {
      first_roll_ = p.roll;
      first_move_ = p.played;
    }

    // Step 5. The luck of the roll, against the expectation.
    if (p.vr) take_luck(p);

    // Step 6. A finished game settles every branch; otherwise the other
    // side is on roll.
    played_plies_ = ply + 1;
    if (settle_finished_game(p)) {
      end_ = End::GAME_OVER;
      break;
    }
    turn_board(p);
  }

  // Step 7. A trial that ended before the game did is valued where it
  // stopped.
  if (end_ == End::ALL_SETTLED)
    value_all_settled();
  else if (end_ == End::TRUNCATED)
    value_truncated();

  // Step 8. The outcome less the luck.
  return result();
}

void RolloutStrategy::Trial::start(const Board& board, bool flip_start) {
  parity_ = flip_start ? 1 : 0;
  for (int i = 0; i < n_branches_; ++i) cube_live_ = cube_live_ || live(branches_[i]);
  match_ = n_branches_ > 0 && !branches_[0].cube.is_money();
  cubeful_moves_ = cube_live_ && s_.cubeful_trial_moves;

  b_ = flip_start ? flip(board) : board;
  if (flip_start)
    for (int i = 0; i < n_branches_; ++i) branches_[i].cube = seen_from_other_side(branches_[i].cube);
  for (int i = 0; i < n_branches_; ++i) first_view_[i] = branches_[i].cube;
  cache_cubes_ = cubeful_moves_ ? CacheCubes{first_view_, n_branches_} : CacheCubes{};
  start_ = b_;
  roller_is_trial_ = parity_ == 0;
}

int RolloutStrategy::Trial::unfinished_states() {
  int n = 0;
  for (int i = 0; i < n_branches_; ++i)
    if (!branches_[i].finished) {
      states_[n] = branches_[i].cube;
      branch_of_state_[n++] = i;
    }
  return n;
}

// True when every branch has passed.
bool RolloutStrategy::Trial::settle_cube_actions(const Ply& p) {
  rs_.trial_cube_decisions(b_, p.index, p.trial_side_moves, match_, branches_, n_branches_, p.entry, move1_,
                           first_roll_, p.x);
  bool all = true;
  for (int i = 0; i < n_branches_; ++i) all = all && branches_[i].finished;
  return all;
}

void RolloutStrategy::Trial::expect_roll_values(Ply& p) {
  // Stratification already balances the first roll of every block of 36
  // trials; late odd plies of long rollouts are skipped for speed.
  const int ply = p.index;
  p.vr = rs_.vr_enabled && !(ply == 0 && s_.n_trials % 36 == 0) &&
         !(ply >= s_.ultra_late_threshold && (ply & 1) != 0 && s_.n_trials >= 288);
  if (!p.vr) return;
  const Move1Cache::Entry* entry = p.entry;
  const PossibleProbs* best = entry ? entry->best_probs : roll_probs_.data();
  if (entry) {
    p.expect = entry->roll_means;
    p.expect_equity = entry->roll_mean_equity;
  } else {
    for (int q = 0; q < 21; ++q) {
      const DiceRoll& dq = ALL_ROLLS[static_cast<std::size_t>(q)];
      std::vector<Board>& c = buf_->candidates[static_cast<std::size_t>(q)];
      possible_boards_unsorted(b_, dq.die1, dq.die2, c);
      int& index = roll_index_of_best_[static_cast<std::size_t>(q)];
      index = -1;
      const PossibleProbs pr =
          rs_.best_move_probs_for_candidates(ts_, b_, c, vr_eval_, &index, p.move_states, p.n_states, p.x);
      roll_probs_[static_cast<std::size_t>(q)] = pr;
      p.expect.add(static_cast<float>(dq.weight), pr);
    }
    p.expect.scale(INV_36);
    p.expect_equity = outcome_equity(p.expect);
  }
  if (cube_live_)
    for (int i = 0; i < n_branches_; ++i) {
      if (branches_[i].finished) continue;
      double sum = 0.0;
      for (int q = 0; q < 21; ++q)
        sum += static_cast<double>(ALL_ROLLS[static_cast<std::size_t>(q)].weight) *
               static_cast<double>(branch_value(best[q], branches_[i], match_, p.x));
      // Divided by 36, not multiplied by its reciprocal: the luck accounts
      // keep these bits.
      p.expect_branch[i] = sum / 36.0;
    }
}

// The candidates of the rolled dice, always in the generation order of the
// roll as ALL_ROLLS writes it, so that the index found by variance
// reduction points at the same board.
void RolloutStrategy::Trial::choose_move(Ply& p) {
  const int ply = p.index;
  const int r = p.roll;
  const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(r)];
  p.mover = ply >= s_.ultra_late_threshold ? rs_.base.get()
            : ply < s_.late_threshold      ? rs_.checker_eval.get()
                                           : rs_.checker_late_eval.get();
  const Strategy& mover = *p.mover;
  const std::vector<Board>& c = buf_->candidates[static_cast<std::size_t>(r)];
  p.vr_index = p.vr && !p.entry ? roll_index_of_best_[static_cast<std::size_t>(r)] : -1;
  if (p.entry) {
    p.played = p.entry->chosen_boards[r];
    return;
  }
  if (!p.vr) possible_boards_unsorted(b_, roll.die1, roll.die2, buf_->candidates[static_cast<std::size_t>(r)]);
  if (c.empty()) {
    p.played = b_;
  } else if (c.size() == 1) {
    p.played = c[0];
  } else if (ply == 0 && move0_ && (p.cubeful || &mover != rs_.base.get())) {
    p.played = rs_.move0_board(ts_, *move0_, r, start_, cache_cubes_);
  } else {
    const int i = rs_.trial_move_index(ts_, mover, c, b_, p.move_states, p.n_states, p.x, p.vr_index);
    p.played = c[static_cast<std::size_t>(i)];
  }
}

void RolloutStrategy::Trial::take_luck(const Ply& p) {
  const int r = p.roll;
  const std::vector<Board>& c = buf_->candidates[static_cast<std::size_t>(r)];
  PossibleProbs pr;
  if (p.entry)
    pr = p.entry->chosen_probs[r];
  else if (p.mover == rs_.base.get() && p.vr_index >= 0 && static_cast<std::size_t>(p.vr_index) < c.size() &&
           same_board(p.played, c[static_cast<std::size_t>(p.vr_index)]))
    pr = roll_probs_[static_cast<std::size_t>(r)];
  else
    pr = evaluated_probs(vr_eval_, p.played, b_);
  const double eq = outcome_equity(pr);
  if (p.trial_side_moves) {
    for (std::size_t k = 0; k < 5; ++k) luck_[k] += static_cast<double>(pr[k]) - p.expect[k];
    scalar_luck_ += eq - p.expect_equity;
  } else {
    // The opponent's wins are the trial side's losses: its win gammon is
    // the trial side's lose gammon, and so on.
    luck_[0] += p.expect[0] - pr[0];
    luck_[1] += pr[3] - p.expect[3];
    luck_[2] += pr[4] - p.expect[4];
    luck_[3] += pr[1] - p.expect[1];
    luck_[4] += pr[2] - p.expect[2];
    scalar_luck_ += p.expect_equity - eq;
  }
  if (cube_live_)
    for (int i = 0; i < n_branches_; ++i) {
      CubefulBranch& br = branches_[i];
      if (br.finished) continue;
      const double v = static_cast<double>(branch_value(pr, br, match_, p.x));
      br.luck += p.trial_side_moves ? v - p.expect_branch[i] : p.expect_branch[i] - v;
    }
}

// True when the move ended the game.
bool RolloutStrategy::Trial::settle_finished_game(const Ply& p) {
  const int code = check_game_over(p.played);
  if (code == 0) return false;
  const PossibleProbs exact = terminal_probs(code);
  outcome_ = p.trial_side_moves ? exact : invert_probs(exact);
  // The mover's outcome settles every branch at its own cube. With no
  // live cube, money branches take the cubeless result below instead.
  if (cube_live_ || match_)
    for (int i = 0; i < n_branches_; ++i) {
      CubefulBranch& br = branches_[i];
      if (br.finished) continue;
      double v;
      if (match_) {
        const double m = cubeless_mwc(exact, br.cube.away1, br.cube.away2, br.cube.cube_value, br.cube.is_crawford);
        v = p.trial_side_moves ? m : 1.0 - m;
      } else {
        const int points = jacoby_active(br.cube) ? (code > 0 ? 1 : -1) : code;
        v = static_cast<double>(br.cube.cube_value) * points / static_cast<double>(br.base_cube_value);
        if (!p.trial_side_moves) v = -v;
      }
      br.value = v - br.luck;
      br.finished = true;
    }
  return true;
}

void RolloutStrategy::Trial::turn_board(const Ply& p) {
  b_ = flip(p.played);
  for (int i = 0; i < n_branches_; ++i)
    if (!branches_[i].finished) branches_[i].cube = seen_from_other_side(branches_[i].cube);
}

// Every branch has passed: the cubeless result is the position as the side
// that made the last move sees it.
void RolloutStrategy::Trial::value_all_settled() {
  const Board last = flip(b_);
  const PossibleProbs p = evaluated_probs(rs_.leaf_eval(), last, last);
  outcome_ = roller_is_trial_ ? invert_probs(p) : p;
}

// Truncation: the position after the last move, valued for the side that
// made it (`b_` is seen by the side on roll).
void RolloutStrategy::Trial::value_truncated() {
  const Board last = flip(b_);
  const bool last_is_trial_side = ((played_plies_ + 1) & 1) == parity_;
  const Strategy& leaf = rs_.leaf_eval();
  const int eff_ply = rs_.effective_truncation_ply;
  PossibleProbs p;
  const int n = unfinished_states();
  if (cube_live_ && eff_ply >= 2) {
    // One search values every branch still open, each at its own cube.
    float equities[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    PossibleProbs q{};
    cubeful_equity_nply_multi(ts_, b_, states_, n, leaf, eff_ply, equities, MOVE_FILTER_TINY, 1,
                              rs_.move_filter_strategy.get(), false, &q, true);
    p = without_impossible_gammons(last, invert_probs(q));
    for (int j = 0; j < n; ++j) {
      CubefulBranch& br = branches_[branch_of_state_[j]];
      double v;
      if (match_) {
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
    Probs raw;
    if (rs_.bearoff_db && rs_.bearoff_db->is_bearoff(last)) {
      raw = rs_.bearoff_db->lookup_probs(last, true);
    } else if (eff_ply >= 2) {
      CubeInfo dead;
      dead.max_cube_value = 1;
      float equity = 0.0f;
      PossibleProbs q{};
      cubeful_equity_nply_multi(ts_, b_, &dead, 1, leaf, eff_ply, &equity, MOVE_FILTER_TINY, 1,
                                rs_.move_filter_strategy.get(), false, &q, true);
      raw = invert_probs(q);
    } else {
      raw = rs_.truncation_eval->evaluate_probs(last, last);
    }
    p = without_impossible_gammons(last, raw);
    if (cube_live_ || match_) {
      // Each branch's cube as the last mover sees it; a cube that can no
      // longer be turned is worth the cubeless value.
      const float x = position_cube_x(last);
      for (int j = 0; j < n; ++j) {
        CubefulBranch& br = branches_[branch_of_state_[j]];
        const CubeInfo cube = seen_from_other_side(br.cube);
        double v;
        if (match_) {
          const double m = cl2cf_match(p, cube, x);
          v = last_is_trial_side ? m : 1.0 - m;
        } else {
          const float per_unit = cl2cf(p, cube, x);
          const double e = static_cast<double>(cube.cube_value) * static_cast<double>(per_unit) /
                           static_cast<double>(br.base_cube_value);
          v = last_is_trial_side ? e : -e;
        }
        br.value = v - br.luck;
        br.finished = true;
      }
    }
  }
  outcome_ = last_is_trial_side ? p : invert_probs(p);
}

TrialResult RolloutStrategy::Trial::result() {
  TrialResult result;
  for (int k = 0; k < 5; ++k)
    result.probs[static_cast<std::size_t>(k)] =
        static_cast<float>(static_cast<double>(outcome_[static_cast<std::size_t>(k)]) - luck_[k]);
  result.equity = outcome_equity(outcome_) - scalar_luck_;
  result.scalar_vr_equity = result.equity;

  // Money branches while no cube is live: the cubeless result, scaled by the
  // branch's cube.
  for (int i = 0; i < n_branches_; ++i) {
    CubefulBranch& br = branches_[i];
    if (br.finished) continue;
    br.value = static_cast<double>(br.cube.cube_value) * result.equity / static_cast<double>(br.base_cube_value);
    br.finished = true;
  }
  return result;
}

}  // namespace tamrel
