// Construction of a rollout strategy and its trial evaluators, the setters,
// the thread count, cancellation and the Strategy operations.
#include "engine/rollout/rollout_strategy.h"

#include <stdexcept>
#include <utility>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/parallel/thread_pool.h"
#include "engine/rollout/rollout_session.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel {

// ---------------------------------------------------------------------------
// Construction

RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base_strategy, std::shared_ptr<Strategy> filter,
                                 RolloutConfig cfg)
    : base(std::move(base_strategy)), config(cfg) {
  // Every trial evaluator and the truncation evaluation are built from the base strategy, so
  // construction stops without one.
  if (!base) throw std::invalid_argument("RolloutStrategy requires a base strategy");
  // Moves per trial, e.g. truncation_depth 7 gives 17 and a depth of 0 or below gives 200; a count
  // above MAX_MOVES_PER_TRIAL leaves dice_moves at 0, so no table is built here and
  // settings_for_rollout refuses the rollout later.
  const std::int64_t moves = moves_per_trial(config);
  dice_moves = moves <= MAX_MOVES_PER_TRIAL ? static_cast<int>(moves) : 0;
  // A strategy never polls another strategy's flag, even when its config
  // was copied from one.
  config.cancel_flag_ptr = nullptr;
  // Needs config already final, because the evaluators read its plies and trial levels.
  build_trial_evaluators(filter);
  // Derived once from config, e.g. truncation_ply -1 with decision_ply 1 gives 1.
  effective_truncation_ply = tamrel::effective_truncation_ply(config);
  vr_enabled = config.enable_vr;
  // The table is built eagerly only when it can be sized; otherwise it stays empty and
  // ensure_dice_table builds it at the first rollout.
  if (config.n_trials > 0 && dice_moves > 0)
    generate_stratified_dice(config.n_trials, dice_moves, config.seed, dice_table);
}

RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base_strategy, RolloutConfig cfg)
    : RolloutStrategy(std::move(base_strategy), nullptr, cfg) {}

RolloutStrategy::~RolloutStrategy() = default;

// The nested config keeps the defaults except trials, depth and decision ply, and runs on one
// thread; nested_ makes Session skip the lock, since the owner's threads share this strategy. E.g.
// rollout_trials 10 with the default level gives 10 trials truncated at 5, decided at 1-ply.
std::shared_ptr<RolloutStrategy> RolloutStrategy::nested_rollout(const TrialEvalConfig& level,
                                                                 const std::shared_ptr<Strategy>& filter) const {
  RolloutConfig c;
  c.n_trials = level.rollout_trials;
  c.truncation_depth = level.rollout_depth;
  c.decision_ply = level.rollout_ply;
  c.n_threads = 1;
  auto nested = filter ? std::make_shared<RolloutStrategy>(base, filter, c) : std::make_shared<RolloutStrategy>(base, c);
  nested->nested_ = true;
  return nested;
}

// A rollout level wins over ply; a ply of 0 takes default_ply, e.g. default 3 gives a 3-ply
// search, while anything below 2 shares the base strategy itself.
std::shared_ptr<Strategy> RolloutStrategy::evaluator_for(const TrialEvalConfig& level, int default_ply,
                                                         const std::shared_ptr<Strategy>& filter) const {
  if (level.rollout_trials >= 1) return nested_rollout(level, filter);
  const int ply = level.ply >= 1 ? level.ply : default_ply;
  if (ply < 2) return base;
  // Inner searches keep 2 moves within 0.03 and never use the pool: the
  // trials already spread over it.
  const MoveFilter inner{2, 0.03f};
  if (filter) return std::make_shared<MultiPlyStrategy>(base, filter, ply, inner, false, false, 0);
  return std::make_shared<MultiPlyStrategy>(base, ply, inner, false, false, 0);
}

// With no checker level set, decision_ply 1 and late_ply 3, checker_eval is the base and
// checker_late_eval a 3-ply search; when no level is set and both plies agree, one evaluator
// object serves both.
void RolloutStrategy::build_trial_evaluators(const std::shared_ptr<Strategy>& filter) {
  const int d = config.decision_ply;
  const int l = effective_late_ply(config);
  checker_eval = evaluator_for(config.checker, d, filter);
  if (config.checker_late.is_set())
    checker_late_eval = evaluator_for(config.checker_late, l, filter);
  else if (config.checker.is_set() || l != d)
    checker_late_eval = evaluator_for(config.checker, l, filter);
  else
    checker_late_eval = checker_eval;

  // An unset cube level means N-ply at the decision ply; the late cube level falls back to the
  // cube level, then to the late ply.
  cube_level = config.cube.is_set() ? config.cube : TrialEvalConfig{d, 0, 5, 1};
  cube_late_level = config.cube_late.is_set() ? config.cube_late
                    : config.cube.is_set()    ? config.cube
                                              : TrialEvalConfig{l, 0, 5, 1};
  // Nested strategies exist only for levels that roll out.
  if (cube_level.rollout_trials > 0) cube_rollout = nested_rollout(cube_level, filter);
  if (cube_late_level.rollout_trials > 0) cube_late_rollout = nested_rollout(cube_late_level, filter);
  truncation_eval = base;
}

// ---------------------------------------------------------------------------
// Settings

int RolloutStrategy::rollout_thread_count(int n) const {
  // An explicit n_threads wins; the automatic count drops to 1 for truncated rollouts deciding at
  // 2-ply or more unless parallelize_trials. The result is capped at n and is at least 1, e.g. n 5
  // on 8 CPUs gives 5, n 0 gives 1.
  int t;
  if (config.n_threads > 0) {
    t = config.n_threads;
  } else {
    t = available_cpus();
    if (!config.parallelize_trials && config.truncation_depth > 0 && config.decision_ply >= 2) t = 1;
  }
  const int r = n < t ? n : t;
  return r > 0 ? r : 1;
}

void RolloutStrategy::set_move_filter(std::shared_ptr<Strategy> strategy) {
  Session session(*this);
  move_filter_strategy = std::move(strategy);
  // Only evaluators that are MultiPlyStrategy receive the prescreen.
  for (const auto* eval : {&checker_eval, &checker_late_eval, &truncation_eval})
    if (auto* search = strategy_as<MultiPlyStrategy>(eval->get())) search->prescreen_strategy = move_filter_strategy;
}

void RolloutStrategy::set_bearoff_db(const BearoffDB* db) { set_bearoff_db(unowned_db(db)); }

void RolloutStrategy::set_bearoff_db(std::shared_ptr<const BearoffDB> db) {
  Session session(*this);
  bearoff_db = db;
  // bearoff_base exists only while the database is usable; the database itself is still handed to
  // every search and nested rollout below.
  if (bearoff_db_usable(bearoff_db.get()))
    bearoff_base = std::make_shared<BearoffStrategy>(base, db);
  else
    bearoff_base.reset();
  for (const auto* eval : {&checker_eval, &checker_late_eval, &truncation_eval}) {
    if (auto* search = strategy_as<MultiPlyStrategy>(eval->get()))
      search->set_bearoff_db(db);
    else if (auto* rollout = strategy_as<RolloutStrategy>(eval->get()))
      rollout->set_bearoff_db(db);
  }
  if (cube_rollout) cube_rollout->set_bearoff_db(db);
  if (cube_late_rollout) cube_late_rollout->set_bearoff_db(db);
}

void RolloutStrategy::set_seed(std::uint32_t seed) {
  Session session(*this);
  config.seed = seed;
  // Emptying the table and zeroing dice_moves makes the next rollout regenerate its rows from the
  // new seed.
  DiceTable().swap(dice_table);
  dice_moves = 0;
}

void RolloutStrategy::clear_internal_caches() const {
  Session session(*this);
  // A search clears both of this thread's caches and the hit counters;
  // otherwise the cubeful cache alone is cleared.
  if (const auto* search = strategy_as<MultiPlyStrategy>(checker_eval.get()))
    search->clear_cache();
  else
    ThreadState::local().clear_cubeful_cache();
  // Costs what the table holds: only the slots used since its last wipe.
  if (shared_cache) shared_cache->wipe();
}

// No Session is taken, so this works while a rollout holds the strategy; the pointer is atomic, so
// another thread reading it sees either null or this flag.
void RolloutStrategy::cancel() {
  cancel_flag.store(true, std::memory_order_release);
  config.cancel_flag_ptr = &cancel_flag;
}

void RolloutStrategy::reset_cancel() {
  cancel_flag.store(false, std::memory_order_release);
  config.cancel_flag_ptr = &cancel_flag;
}

// Null until cancel or reset_cancel first ran, so a new strategy reads as not cancelled.
bool RolloutStrategy::is_cancelled() const {
  const std::atomic<bool>* flag = config.cancel_flag_ptr.get();
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Strategy operations

double RolloutStrategy::evaluate(const Board& board, bool) const { return rollout_position(board, {}).equity; }

Probs RolloutStrategy::evaluate_probs(const Board& board, bool) const {
  return rollout_position(board, {}).mean_probs;
}

// The pre-move board is not used.
Probs RolloutStrategy::evaluate_probs(const Board& board, const Board&) const {
  return rollout_position(board, {}).mean_probs;
}

// No rollout here: an empty list gives 0, otherwise the base strategy chooses.
int RolloutStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  if (candidates.empty()) return 0;
  return base->best_move_index(candidates, race);
}

int RolloutStrategy::best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move,
                                             const CubeInfo& cube, float x) const {
  // Starts at 0, the value returned when the call leaves it unwritten.
  int out = 0;
  best_move_index_cubeful_multi(candidates, pre_move, &cube, 1, x, &out);
  return out;
}

}  // namespace tamrel
