// N-ply search over a base evaluator. A MultiPlyStrategy looks n_plies ahead:
// a post-move board is valued by letting the opponent roll each of the 21
// distinct rolls, choosing its reply and valuing that reply one ply less
// deep, down to the base evaluator at depth 1. Move choice runs an
// iterative-deepening chain of filter steps over the candidates.
//
// Threads: every search operation is const and reentrant; working state lives
// in the state of the thread that runs it (thread_state.h: caches, frames),
// so one object serves many threads at once, and searches may spread rolls
// or candidates over the worker pool. Each public operation takes its
// thread's state once and passes it down.
// The setters (set_bearoff_db, set_cache_enabled, prescreen_strategy) are not
// synchronised: make them before searching, never during a search.
//
// Stops: every node that expands the 21 rolls (not one found in a cache)
// asks stop_point (work_stop.h) first, so an exit or a signal ends a search
// within one node's own work on each of its threads; the thread states are
// left as thread_state.h says.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/dice_rolls.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"
#include "engine/search/position_cache.h"

namespace tamrel {

class LeafScorer;

class ThreadState;
struct ReplyFrame;
struct StateChoiceFrame;

class MultiPlyStrategy : public Strategy {
 public:
  using DiceRoll = tamrel::DiceRoll;
  using PosCache = tamrel::PosCache;
  // The engine's one table of the 21 distinct rolls.
  static constexpr const std::array<DiceRoll, 21>& ALL_ROLLS = ALL_DICE_ROLLS;

  // A null base strategy throws std::invalid_argument.
  MultiPlyStrategy(std::shared_ptr<Strategy> base_strategy, int n_plies, MoveFilter move_filter,
                   bool full_depth_opponent, bool parallel_evaluate, int parallel_threads);
  MultiPlyStrategy(std::shared_ptr<Strategy> base_strategy, std::shared_ptr<Strategy> filter_strategy, int n_plies,
                   MoveFilter move_filter, bool full_depth_opponent, bool parallel_evaluate, int parallel_threads);
  ~MultiPlyStrategy() override;

  static constexpr StrategyKind KIND = StrategyKind::MULTI_PLY;
  StrategyKind kind() const override { return KIND; }

  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override;
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;
  int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const override;
  int best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move, const CubeInfo& cube,
                              float x) const override;
  void best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                     const CubeInfo* cubes, int n, float x, int* results) const override;

  int n_plies() const { return n_plies_; }
  bool cache_enabled() const { return cache_enabled_; }
  void set_cache_enabled(bool enabled) { cache_enabled_ = enabled; }
  const std::vector<MoveFilterStep>& filter_chain() const { return filter_chain_; }
  const MoveFilter& move_filter() const { return move_filter_; }
  bool full_depth_opponent() const { return full_depth_opponent_; }
  bool parallel_evaluate() const { return parallel_evaluate_; }
  int parallel_threads() const { return parallel_threads_; }
  const std::shared_ptr<Strategy>& base_strategy() const { return base_strategy_; }
  const std::shared_ptr<Strategy>& filter_strategy() const { return filter_strategy_; }
  const BearoffDB* bearoff_db() const { return bearoff_db_.get(); }
  std::uint64_t cache_salt() const { return cache_salt_; }

  // Strands a search at this depth may use.
  int parallel_thread_count(int plies) const;

  // Attaches a bearoff database (null detaches the search's own shortcut).
  // Wraps base and filter strategies in BearoffStrategy unless they already
  // are one. Given a share, the search and its wrappers keep the database
  // alive; given a plain pointer, the caller does.
  void set_bearoff_db(const BearoffDB* db);
  void set_bearoff_db(std::shared_ptr<const BearoffDB> db);

  // Position caches (see position_cache.h), in the calling thread's state.
  // One-line doors kept for callers outside the search, which has the
  // thread state at hand and reaches the caches through it.
  static PosCache& get_cache();
  static void set_shared_cache(SharedPosCache* cache);
  static SharedPosCache* get_shared_cache();
  static std::uint64_t hash_board(const Board& board) { return tamrel::hash_board(board); }
  std::uint64_t cache_key_for(const Board& board, int plies) const;
  // Empties the calling thread's position and cubeful caches (a generation
  // step each: nothing to pay for an empty table) and zeroes the
  // process-wide hit and miss counters.
  void clear_cache() const;
  std::uint64_t cache_size() const;
  std::uint64_t cache_hits() const;
  std::uint64_t cache_misses() const;

  // Cubeless N-ply probabilities of a post-move board for the side that
  // just moved, without the outcomes the board rules out: the search's own
  // recursion, the cubeless tree, and the choice between them. Each runs on
  // the calling thread's state.
  PossibleProbs evaluate_probs_nply_impl(const Board& board, const Board& pre_move, int plies, bool parallel) const;
  PossibleProbs cubeless_tree_probs(const Board& board, const Board& pre_move, int plies, int n_threads,
                                    bool deep_prescreen) const;
  PossibleProbs evaluate_probs_nply(const Board& board, const Board& pre_move, int plies) const;

  int best_move_index_impl(const std::vector<Board>& candidates, const Board& pre_move) const;

  // Cheap evaluator that pre-screens crowded rolls; set by callers before
  // searching.
  std::shared_ptr<Strategy> prescreen_strategy;
  int prescreen_threshold = NPLY_PRESCREEN_DEFAULT.above;
  int prescreen_keep = NPLY_PRESCREEN_DEFAULT.keep;

 private:
  // Searches that use their own recursion rather than the cubeless tree.
  bool own_recursion() const { return filter_strategy_ != nullptr || full_depth_opponent_; }
  const Strategy& chooser() const { return filter_strategy_ ? *filter_strategy_ : *base_strategy_; }
  bool settled_without_search(const Board& board, const Board& pre_move, int plies, PossibleProbs& out) const;
  // A bear-off's value from the search's own database, pruned of impossible
  // gammons: true with it in `out`, false with `out` untouched.
  bool from_bearoff_db(const Board& board, PossibleProbs& out) const;

  // The public operations above on a given thread state.
  PossibleProbs evaluate_probs_nply_impl(ThreadState& ts, const Board& board, const Board& pre_move, int plies,
                                         bool parallel) const;
  PossibleProbs cubeless_tree_probs(ThreadState& ts, const Board& board, const Board& pre_move, int plies,
                                    int n_threads, bool deep_prescreen) const;
  PossibleProbs evaluate_probs_nply(ThreadState& ts, const Board& board, const Board& pre_move, int plies) const;
  // The value of one roll of the opponent, and its full-depth reply search.
  Probs roll_probs(ThreadState& ts, const Board& opp, int die1, int die2, int plies) const;
  // The opponent's reply to one roll: true with the roll's value in `value`
  // when the choice gave it (a full-depth search, or the base's batch pass
  // at two plies without a filter strategy), false with the chosen reply.
  bool reply_for_roll(ThreadState& ts, const Board& opp, int die1, int die2, int plies, Board& chosen,
                      Probs& value) const;
  // The 21 rolls of a node two plies deep whose replies are valued by the
  // base evaluator: every reply first, then those values in one batch.
  void leaf_level_roll_probs(ThreadState& ts, const Board& opp, const LeafScorer& leaves,
                             std::array<Probs, 21>& rows) const;
  Probs full_depth_reply(ThreadState& ts, const std::vector<Board>& replies, ReplyFrame& f, const Board& opp,
                         int plies) const;
  // A candidate valued at a deeper step of move selection.
  PossibleProbs deep_value(ThreadState& ts, const Board& candidate, const Board& pre_move, int plies) const;

  // The steps of best_move_index_cubeful_multi.
  void screen_for_states(const std::vector<Board>& candidates, const Board& pre_move, const CubeInfo* cubes, int n,
                         float x, StateChoiceFrame& f) const;
  void deepen_survivors(ThreadState& ts, const std::vector<Board>& candidates, const Board& pre_move,
                        StateChoiceFrame& f) const;
  void value_survivors(ThreadState& ts, const std::vector<Board>& candidates, const CubeInfo* cubes, int n,
                       StateChoiceFrame& f) const;
  int choose_for_state(ThreadState& ts, const std::vector<Board>& candidates, const Board& pre_move, int k, int n,
                       StateChoiceFrame& f) const;

  std::shared_ptr<Strategy> base_strategy_;
  std::shared_ptr<Strategy> filter_strategy_;
  std::shared_ptr<const BearoffDB> bearoff_db_;  // may own nothing (unowned_db)
  int n_plies_;
  MoveFilter move_filter_;
  std::vector<MoveFilterStep> filter_chain_;
  bool full_depth_opponent_;
  bool parallel_evaluate_;
  int parallel_threads_;
  bool cache_enabled_ = true;
  std::uint64_t cache_salt_;
};

}  // namespace tamrel
