// Running a cubeless rollout: the dice table, the first-move caches, the
// trials on one thread or on the pool in chunks of 8, progress,
// cancellation and the statistics.
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "engine/rollout/rollout_session.h"
#include "engine/rollout/rollout_stats.h"
#include "engine/rollout/trial_chunks.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

// Sums and sums of squares of the seven values of the trials, in double and
// in trial order.
class Moments {
 public:
  void add(const TrialResult& t) {
    sums_.push(0, t.equity);
    sums_.push(1, t.scalar_vr_equity);
    for (int k = 0; k < 5; ++k) sums_.push(2 + k, static_cast<double>(t.probs[static_cast<std::size_t>(k)]));
  }

  // The means are held to [0, 1] (variance reduction's luck can carry one
  // past a bound); the equities and the errors stay as estimated.
  RolloutResult result(int n) const {
    const double m = 1.0 / static_cast<double>(n);
    RolloutResult r;
    sums_.stats(0, m, r.equity, r.std_error);
    sums_.stats(1, m, r.scalar_vr_equity, r.scalar_vr_se);
    for (int k = 0; k < 5; ++k) {
      double mean, se;
      sums_.stats(2 + k, m, mean, se);
      r.mean_probs[static_cast<std::size_t>(k)] = static_cast<float>(mean);
      r.prob_std_errors[static_cast<std::size_t>(k)] = static_cast<float>(se);
    }
    r.mean_probs = unit_interval(r.mean_probs);
    return r;
  }

 private:
  ValueSums<7> sums_;
};

RolloutResult finished_game(int code) {
  RolloutResult r;
  r.equity = static_cast<double>(code);
  r.scalar_vr_equity = r.equity;
  r.mean_probs = terminal_probs(code);
  return r;
}

}  // namespace

RolloutStrategy::TrialSettings RolloutStrategy::settings_for_rollout(std::size_t slot_bytes) const {
  // Without a trial the statistics divide zero by zero, and a negative count
  // cannot size the dice table.
  if (config.n_trials < 1)
    throw std::invalid_argument("n_trials must be at least 1, got " + std::to_string(config.n_trials));
  const std::int64_t moves = moves_per_trial(config);
  if (moves > MAX_MOVES_PER_TRIAL)
    throw std::invalid_argument("truncation_depth must be at most " + std::to_string(MAX_MOVES_PER_TRIAL - 10) +
                                ", got " + std::to_string(config.truncation_depth));
  // Before the table and the results of the trials are allocated.
  check_rollout_fits(config.n_trials, static_cast<int>(moves), slot_bytes);
  return settings_unchecked();
}

void RolloutStrategy::release_table_after_memory_failure() const {
  if (!nested_) DiceTable().swap(dice_table);
}

// The table is rebuilt when the moves per trial changed, and also when it
// holds fewer rows than the rollout has trials (n_trials raised through the
// config): a trial never reads beyond it. Rows depend only on the seed,
// their index and their length, so an unchanged seed gives the same rows.
void RolloutStrategy::ensure_dice_table(const TrialSettings& s) const {
  if (!dice_table.empty() && dice_moves == s.moves && dice_table.size() >= static_cast<std::size_t>(s.n_trials))
    return;
  // Emptied first, so that a build that stops (an exit, a signal) leaves no
  // table that seems to fit: the next rollout builds it again.
  DiceTable().swap(dice_table);
  generate_stratified_dice(s.n_trials, s.moves, config.seed, dice_table);
  dice_moves = s.moves;
}

SharedPosCache& RolloutStrategy::ensure_shared_cache() const {
  if (!shared_cache)
    shared_cache = std::make_unique<SharedPosCache>();
  else
    shared_cache->wipe_if_full();
  return *shared_cache;
}

RolloutResult RolloutStrategy::rollout_position(const Board& board, ProgressFn progress) const {
  if (const int code = check_game_over(board)) return finished_game(code);
  Session session(*this);
  return run_trials_locked(board, progress);
}

RolloutResult RolloutStrategy::run_trials_parallel(const Board& board, ProgressFn progress) const {
  Session session(*this);
  return run_trials_locked(board, progress);
}

RolloutResult RolloutStrategy::run_trials_locked(const Board& board, const ProgressFn& progress) const try {
  const TrialSettings s = settings_for_rollout(sizeof(TrialResult));
  ThreadState& ts = ThreadState::local();
  ts.clear_caches();
  ensure_dice_table(s);
  const int n = s.n_trials;
  const int threads = rollout_thread_count(n);

  // Every trial starts from the flipped board: the opponent rolls first.
  // The first- and second-move caches start empty and fill on first use
  // (trial_moves.cpp).
  auto move0 = std::make_unique<Move0Cache>();
  auto move1 = std::make_unique<Move1Cache>();
  SharedPosCache* shared = threads > 1 ? &ensure_shared_cache() : nullptr;

  std::vector<TrialResult> slots = trial_slots<TrialResult>(n, s.moves);
  run_rollout_trials(*this, ts, threads, n, progress, shared, [&](ThreadState& strand, int t) {
    slots[static_cast<std::size_t>(t)] = run_trial(strand, s, board, true, nullptr, 0,
                                                   dice_table[static_cast<std::size_t>(t)].data(), s.moves,
                                                   move0.get(), move1.get());
  });

  Moments moments;
  for (const TrialResult& r : slots) moments.add(r);
  return moments.result(n);
} catch (const std::bad_alloc&) {
  release_table_after_memory_failure();
  throw;
}

}  // namespace tamrel
