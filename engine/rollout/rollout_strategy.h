// Rollouts: a post-move position is valued by playing many trial games from
// it with stratified dice (the first moves of every block of 36 trials see
// each roll once), removing the luck of each roll (variance reduction) and
// averaging. Trials are truncated after a number of moves and evaluated, or
// played to the end.
//
// Threads: a rollout runs its trials on the calling thread or on the worker
// pool in chunks of 8, each trial with its own dice row and result slot, and
// sums the results in trial order, so the thread count never changes a
// result. A strategy runs one top-level rollout at a time: concurrent calls
// (and the setters) wait for the running one. `cancel` may be called from any
// thread while a rollout runs; rollouts on several threads then stop at the
// next chunk and throw RolloutCancelled, a rollout on one thread runs to its
// end. Nested strategies (trial evaluators built by a strategy) are used by
// many threads of their owner's rollout at once and are never locked.
//
// Progress callbacks get (done, total); on several threads they are called
// from whichever thread finished a chunk, possibly overlapping and out of
// order. An exception from a trial or from the callback stops the rollout
// (no further callback call, remaining chunks abandoned) and is rethrown on
// the caller once every thread has stopped; the strategy stays usable.
//
// Every thread that runs a rollout's trials starts it with empty position
// and cubeful caches, and uses the strategy's shared position table through
// its own ThreadState (thread_state.h) for the rollout's scope.
//
// Callers use the first part of the class; the part headed "Internals"
// below is the machinery of a rollout, named so that the rollout's sources
// and tests can reach it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/dice_rolls.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/parallel/call_lock.h"
#include "engine/rollout/rollout_cancelled.h"
#include "engine/rollout/rollout_config.h"
#include "engine/search/position_cache.h"

namespace tamrel {

class ThreadState;

class RolloutStrategy : public Strategy {
 public:
  using DiceRoll = tamrel::DiceRoll;
  // The engine's one table of the 21 distinct rolls; caches and trials index
  // rolls by their position in it.
  static constexpr const std::array<DiceRoll, 21>& ALL_ROLLS = ALL_DICE_ROLLS;

  using ProgressFn = std::function<void(int, int)>;

  // Trial evaluators are built here from the config's four levels, once; the
  // filter strategy only feeds the inner searches. Null base: invalid_argument.
  RolloutStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter, RolloutConfig config);
  RolloutStrategy(std::shared_ptr<Strategy> base, RolloutConfig config);
  ~RolloutStrategy() override;

  static constexpr StrategyKind KIND = StrategyKind::ROLLOUT;
  StrategyKind kind() const override { return KIND; }

  using Strategy::best_move_index;

  // Rollout equity / mean probabilities of a post-move board (no callback).
  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override;
  // The base strategy's choice; no rollout.
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;
  // The base screens every candidate, the config's filter keeps the best
  // (at least one), and the survivors are rolled out; the highest rollout
  // equity wins, the earlier survivor on ties (move_choice.cpp).
  int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const override;
  // One cube state through best_move_index_cubeful_multi.
  int best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move, const CubeInfo& cube,
                              float x) const override;
  // One choice per cube state: screened as the cubeless choice is, but per
  // state by cubeful equity, and the survivors ranked by their cubeful
  // rollout value in each state (move_choice.cpp).
  void best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                     const CubeInfo* cubes, int n, float x, int* out) const override;

  // Rollout of a post-move board, seen from the side that made the move. A
  // finished game is answered exactly (no trial, no progress, cancellation
  // not consulted). n_trials < 1 or an absurd truncation depth:
  // std::invalid_argument before any work.
  RolloutResult rollout_position(const Board& board, ProgressFn progress) const;

  // Cube decision of a pre-roll board (side on roll's view, `cube` its cube
  // state) rolled out twice in the same trials: no double and double/take.
  // n_trials < 1, an absurd truncation depth or a cube value below 1:
  // std::invalid_argument before any work. RolloutCancelled as for
  // rollout_position.
  CubefulRolloutDecision cubeful_cube_decision(const Board& board, const CubeInfo& cube, ProgressFn progress) const;
  // The same in batches of n_trials with fresh dice each, until the no-double
  // standard error reaches config.target_se or after config.max_batches
  // batches. Leaves the strategy's dice table alone.
  CubefulRolloutDecision cubeful_cube_decision_batched(const Board& board, const CubeInfo& cube,
                                                       ProgressFn progress) const;
  // Cubeful value of a post-move board for the side that moved (`cube` its
  // cube state), the opponent taking its optimal cube action first (the game
  // goes on: PLAY_ON_RULE, cube_action.h). A finished game is answered
  // exactly.
  CubefulRolloutResult cubeful_rollout_position(const Board& board, const CubeInfo& cube, ProgressFn progress) const;

  // Threads of a rollout of n trials.
  int rollout_thread_count(int n) const;

  void set_move_filter(std::shared_ptr<Strategy> strategy);
  // Not owned; null detaches.
  void set_bearoff_db(const BearoffDB* db);
  // The same, keeping a share of the database in the strategy and in what it
  // passes the database on to.
  void set_bearoff_db(std::shared_ptr<const BearoffDB> db);
  // Stores the seed and drops the dice table (the next rollout rebuilds it).
  void set_seed(std::uint32_t seed);
  // Empties the calling thread's search caches (through the checker
  // evaluator when it is a search, and the cubeful evaluation cache) and the
  // shared position table; each costs what it holds.
  void clear_internal_caches() const;

  void cancel();
  void reset_cancel();
  bool is_cancelled() const;

  // True for the trial evaluators a strategy builds for itself.
  bool is_nested() const { return nested_; }

  // ===========================================================================
  // Internals: the parts of a rollout, named so that the rollout's sources
  // and tests can reach them. Not for callers: they assume the strategy is
  // held for the call, the caches of the rollout are set up and the boards
  // are games in progress.
  // ===========================================================================

  using DiceRow = std::vector<std::pair<int, int>>;
  using DiceTable = std::vector<DiceRow>;

  // The permutation block of the stratified dice: for level k and move m >= k
  // a permutation of the 36 roll codes.
  struct PerArray {
    std::uint8_t perms[6][128][36];
    bool built = false;
    std::uint32_t built_seed = 0;
    void init(std::uint32_t seed);
  };

  // One cube state carried through a trial (cubeful rollouts).
  struct CubefulBranch {
    CubeInfo cube;
    int base_cube_value = 1;
    double luck = 0.0;
    bool finished = false;
    double value = 0.0;
  };

  // The first move of the trials for each of the 21 first rolls. States:
  // 0 empty, 1 being computed, 2 ready (published with release order).
  struct Move0Cache {
    std::atomic<int> state[21];
    Board boards[21];
  };

  // For each first roll, what the second ply of the trials needs.
  struct Move1Cache {
    struct Entry {
      bool race;
      float cube_x;
      PossibleProbs probs;  // pre-roll probabilities of the side on roll at ply 1
      PossibleProbs best_probs[21];
      int best_index[21];
      PossibleMeans roll_means;  // the weighted means of best_probs over the 21 rolls
      double roll_mean_equity;
      Board chosen_boards[21];
      PossibleProbs chosen_probs[21];
    };
    std::atomic<int> state[21];
    Entry entries[21];
    std::atomic<int> cube_state[21];
    std::uint8_t cube_mask[21];
    std::uint64_t cube_fingerprint[21][2];
    CubeDecision cube_decision[21][2];
  };

  // rollout_position without the finished-game answer. Nothing in the
  // engine calls it: rollout_position runs the trials under its own hold.
  RolloutResult run_trials_parallel(const Board& board, ProgressFn progress) const;

  // Stratified dice: exactly n rows of `moves` pairs. A table larger than
  // the machine's memory is refused (check_dice_table_fits); one the
  // allocator refuses is a std::bad_alloc that names the count and the size.
  static void generate_stratified_dice(int n_trials, int moves, std::uint32_t seed, DiceTable& table);
  // std::length_error naming the count, the moves and the bytes.
  static void check_dice_table_fits(int n_trials, int moves);
  // What a rollout allocates for its count: a dice table and one result
  // slot of `slot_bytes` per trial (trial_slots). Asked before
  // anything is allocated: std::length_error when the table, or the table
  // and the results together, exceed the machine's memory, naming what
  // exceeds it.
  static void check_rollout_fits(int n_trials, int moves, std::size_t slot_bytes);
  // Result slots the allocator refused: a std::bad_alloc that names the
  // count, the table and the results.
  [[noreturn]] static void refuse_trial_results(int n_trials, int moves, std::size_t slot_bytes);

  // One trial (see rollout_trial.cpp) on the calling thread's state. With
  // flip_start the board is a post-move board of the trial side and the
  // opponent rolls first.
  TrialResult run_trial_unified(const Board& board, bool flip_start, CubefulBranch* branches, int n_branches,
                                const std::pair<int, int>* dice, int n_dice, Move0Cache* move0,
                                Move1Cache* move1) const;

  // Move choice inside trials and the first-move caches (trial_moves.cpp).
  // Trials and cache fills use the overloads that take a ThreadState (the
  // caller's own). best_move_probs and the overloads without one run on the
  // calling thread's state; nothing in the engine calls them. The prefills
  // fill every slot of a cache in roll order on the calling thread.
  PossibleProbs best_move_probs_for_candidates(const Board& pre, const std::vector<Board>& candidates,
                                               const Strategy& strategy, int* out_index, const CubeInfo* states,
                                               int n_states, float x) const;
  PossibleProbs best_move_probs_for_candidates(ThreadState& ts, const Board& pre,
                                               const std::vector<Board>& candidates, const Strategy& strategy,
                                               int* out_index, const CubeInfo* states, int n_states, float x) const;
  PossibleProbs best_move_probs(const Board& board, int die1, int die2, const Strategy& strategy) const;
  void prefill_move0_cache(const Board& start, Move0Cache& cache, int threads, SharedPosCache* shared,
                           const CubeInfo* states, int n_states) const;
  void prefill_move1_cache(const Move0Cache& m0, Move1Cache& m1, int threads, SharedPosCache* shared,
                           const CubeInfo* states, int n_states) const;
  void populate_move1_cache_entry(const Move0Cache& m0, int first_roll, Move1Cache::Entry& entry,
                                  const CubeInfo* states, int n_states) const;
  void populate_move1_cache_entry(ThreadState& ts, const Move0Cache& m0, int first_roll, Move1Cache::Entry& entry,
                                  const CubeInfo* states, int n_states) const;

  // Members, in this order (destroyed in the reverse order). `config` is
  // also the callers' handle on the settings.
  std::atomic<bool> cancel_flag{false};
  mutable DiceTable dice_table;
  mutable int dice_moves = 0;
  std::shared_ptr<Strategy> base;
  std::shared_ptr<Strategy> bearoff_base;  // a BearoffStrategy over base while a loaded db is attached
  std::shared_ptr<const BearoffDB> bearoff_db;  // may own nothing (unowned_db)
  std::shared_ptr<Strategy> move_filter_strategy;
  RolloutConfig config;
  // Created by the first rollout that runs on several threads, never before:
  // its address space is large, so strategies that never roll out in
  // parallel do not reserve it.
  mutable std::unique_ptr<SharedPosCache> shared_cache;
  std::shared_ptr<Strategy> checker_eval;
  std::shared_ptr<Strategy> checker_late_eval;
  TrialEvalConfig cube_level;
  TrialEvalConfig cube_late_level;
  std::shared_ptr<RolloutStrategy> cube_rollout;
  std::shared_ptr<RolloutStrategy> cube_late_rollout;
  std::shared_ptr<Strategy> truncation_eval;
  int effective_truncation_ply = 1;
  bool vr_enabled = true;

 private:
  // The config as one rollout reads it, taken once at its start.
  struct TrialSettings {
    int n_trials;
    int truncation_depth;
    int moves;
    int ply_limit;
    int late_threshold;
    int ultra_late_threshold;
    bool cubeful_trial_moves;
    int cubeful_move_limit;
  };
  class Session;
  class Trial;

  void build_trial_evaluators(const std::shared_ptr<Strategy>& filter);
  std::shared_ptr<Strategy> evaluator_for(const TrialEvalConfig& level, int default_ply,
                                          const std::shared_ptr<Strategy>& filter) const;
  std::shared_ptr<RolloutStrategy> nested_rollout(const TrialEvalConfig& level,
                                                  const std::shared_ptr<Strategy>& filter) const;

  // The settings of a rollout whose trials each leave a result of
  // `slot_bytes`, checked (check_rollout_fits among the rest).
  TrialSettings settings_for_rollout(std::size_t slot_bytes) const;
  TrialSettings settings_unchecked() const;
  void ensure_dice_table(const TrialSettings& s) const;
  // After a rollout failed for memory: the dice table goes too (the next
  // rollout builds it again), so that a count raised beyond what fits does
  // not leave its table to later rollouts of a few trials. A nested
  // strategy keeps its table, which other threads of its owner's rollout
  // read.
  void release_table_after_memory_failure() const;
  SharedPosCache& ensure_shared_cache() const;
  RolloutResult run_trials_locked(const Board& board, const ProgressFn& progress) const;
  TrialResult run_trial(ThreadState& ts, const TrialSettings& s, const Board& board, bool flip_start,
                        CubefulBranch* branches, int n_branches, const std::pair<int, int>* dice, int n_dice,
                        Move0Cache* move0, Move1Cache* move1) const;
  // The evaluator of the trials' variance reduction, truncations, cube
  // decisions and second-ply cache entries: the bearoff wrapper while a
  // database is attached, else the base.
  const Strategy& leaf_eval() const { return bearoff_base ? *bearoff_base : *base; }
  // The cubeless move of a trial ply, or of a first-move cache slot.
  int cubeless_move_index(const Strategy& mover, const std::vector<Board>& candidates, const Board& board,
                          int vr_index) const;
  // The move of a trial ply or a first-move cache slot (at least two
  // candidates), for the cube states given (none: cubeless). With a database
  // attached, bear-offs are played from it whoever the mover is, and the
  // base's cubeless bear-ins as the variance-reduction step chooses them,
  // whether or not that step ran (bearoff_move_index).
  int trial_move_index(ThreadState& ts, const Strategy& mover, const std::vector<Board>& candidates,
                       const Board& board, const CubeInfo* states, int n_states, float x, int vr_index) const;
  // The database's choice among the candidates, as the variance-reduction
  // step makes it with the bearoff wrapper, or -1 where the database does
  // not choose: every bear-off, and the base's cubeless bear-ins (the
  // mover's own choice elsewhere). vr_index: that step's index for these
  // candidates, or -1.
  int bearoff_move_index(ThreadState& ts, const Strategy& mover, const std::vector<Board>& candidates,
                         const Board& board, const CubeInfo* states, int n_states, float x, int vr_index) const;
  // The database's cubeless choice among candidates of which `in_db` (at
  // least one) are bear-offs: their exact values against the base's scores
  // of the others.
  int database_choice(ThreadState& ts, const Board& pre, const std::vector<Board>& candidates,
                      std::size_t in_db) const;
  void fill_move0_slot(ThreadState& ts, const Board& start, int roll, Move0Cache& cache, const CubeInfo* states,
                       int n_states, float x) const;
  // Cube states (first mover's view) with which a trial fills the first-move
  // caches it claims; none for a cubeless trial.
  struct CacheCubes {
    const CubeInfo* states = nullptr;
    int n = 0;
  };
  const Move1Cache::Entry* move1_entry(ThreadState& ts, Move0Cache& m0, Move1Cache& m1, int first_roll,
                                       const Board& first_move, const Board& start, const CacheCubes& cubes) const;
  Board move0_board(ThreadState& ts, Move0Cache& m0, int roll, const Board& start, const CacheCubes& cubes) const;
  // Cube actions at the start of a trial ply (side on roll's view), by
  // PLAY_ON_RULE at every cube level.
  void trial_cube_decisions(const Board& board, int ply, bool roller_is_trial, bool match, CubefulBranch* branches,
                            int n_branches, const Move1Cache::Entry* entry, Move1Cache* move1, int first_roll,
                            float x) const;
  CubefulRolloutDecision cubeful_decision_rollout(const Board& board, const CubeInfo& cube,
                                                  const ProgressFn& progress, bool batched) const;

  bool nested_ = false;
  // Serialises the top-level operations of one strategy.
  mutable CallLock session_lock_{"A rollout strategy cannot be used from inside its own rollout"};
};

}  // namespace tamrel
