/*
 * Values backgammon positions by searching several plies and picks moves with that search. A
 * position's value is the weighted mean over the 21 dice rolls of the opponent's chosen reply,
 * valued one ply shallower. At the bottom the base evaluator or the bear-off database answers.
 * Results are cached per thread under a key salted with the base evaluator's identity and the
 * depth, and can also go through a shared cache that one thread claims and then publishes. Move
 * choice first cuts the candidates with cheap one-ply scores along `filter_chain_`, then values
 * the rest at full depth; the cubeful path does this for many cube states at once. Scratch vectors
 * come from frames leased from the calling thread's `ThreadState`, so nested calls never share
 * one.
 */
#include "engine/search/multiply_strategy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cubeful.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/ranking.h"
#include "engine/search/thread_state.h"

namespace tamrel {

namespace {

// Keeps the leading survivors (already sorted by descending score) within
// `max_moves` and `threshold` of the best; at least one stays.
void keep_leading(std::vector<int>& survivors, const std::vector<double>& scores, int max_moves, float threshold) {
  // Callers only get here with at least one survivor, so `survivors[0]`, the best after sorting,
  // exists. Example: scores 0.50, 0.40, 0.30 with threshold 0.16 and max_moves 8 keep the first
  // two, since 0.50 - 0.30 = 0.20 is over the threshold.
  const double best = scores[static_cast<std::size_t>(survivors[0])];
  std::size_t keep = 1;
  // The survivors are sorted, so the first one outside the band ends the scan. A `max_moves` of 1
  // or less keeps only the best.
  while (keep < survivors.size() && static_cast<int>(keep) < max_moves &&
         best - scores[static_cast<std::size_t>(survivors[keep])] <= static_cast<double>(threshold))
    ++keep;
  survivors.resize(keep);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and settings

void check_search_depth(int plies) {
  // Only the upper bound is checked here; the constructor raises depths below 1 to 1 by itself.
  if (plies > MAX_SEARCH_PLIES)
    throw std::invalid_argument("n_plies must be at most " + std::to_string(MAX_SEARCH_PLIES) + ", got " +
                                std::to_string(plies));
}

// Delegates with no filter strategy, which steers `reply_for_roll` and the leaf-batch path toward
// their no-filter cases.
MultiPlyStrategy::MultiPlyStrategy(std::shared_ptr<Strategy> base_strategy, int n_plies, MoveFilter move_filter,
                                   bool full_depth_opponent, bool parallel_evaluate, int parallel_threads)
    : MultiPlyStrategy(std::move(base_strategy), nullptr, n_plies, move_filter, full_depth_opponent,
                       parallel_evaluate, parallel_threads) {}

MultiPlyStrategy::MultiPlyStrategy(std::shared_ptr<Strategy> base_strategy, std::shared_ptr<Strategy> filter_strategy,
                                   int n_plies, MoveFilter move_filter, bool full_depth_opponent,
                                   bool parallel_evaluate, int parallel_threads)
    : base_strategy_(std::move(base_strategy)),
      filter_strategy_(std::move(filter_strategy)),
      n_plies_(n_plies >= 1 ? n_plies : 1),
      full_depth_opponent_(full_depth_opponent),
      parallel_evaluate_(parallel_evaluate),
      parallel_threads_(parallel_threads) {
  // Must throw before `eval_identity()` below dereferences the base.
  if (!base_strategy_) throw std::invalid_argument("MultiPlyStrategy requires a base strategy");
  // Checks the raw argument, so a depth of 17 throws even though `n_plies_` was already stored.
  check_search_depth(n_plies);
  // The base's identity, not its address: identities are never reused, so a
  // search built where a destroyed one lived cannot meet its cached entries.
  cache_salt_ = base_strategy_->eval_identity();

  // Clamps the caller's filter: `max_moves` to at least 1 and `threshold` to at least 0. For
  // example {0, -0.1} becomes {1, 0}.
  move_filter_.max_moves = move_filter.max_moves >= 1 ? move_filter.max_moves : 1;
  move_filter_.threshold = move_filter.threshold < 0.0f ? 0.0f : move_filter.threshold;

  // Depth 1 leaves the chain empty; every depth-1 path hands off to the base strategy before using
  // it. Depth 2 and 3 get the one-ply step only. Depth 4 and up also get a step at n-1: with {8,
  // 0.16} at depth 4 that step is at ply 3, keeps (2*8)/5 = 3 moves, and uses a threshold of
  // 0.16*0.25 = 0.04.
  if (n_plies_ >= 2) filter_chain_.push_back({1, move_filter_.max_moves, move_filter_.threshold});
  if (n_plies_ >= 4) filter_chain_.push_back(deepening_step(n_plies_ - 1, move_filter_));
}

MultiPlyStrategy::~MultiPlyStrategy() = default;

// One thread when parallel evaluation is off. Otherwise the CPU count, capped by
// `parallel_threads_` when it is positive, and for depths above 1 capped again at 4*plies-4 (4
// threads at depth 2, 8 at depth 3).
int MultiPlyStrategy::parallel_thread_count(int plies) const {
  if (!parallel_evaluate_) return 1;
  const int h = available_cpus();
  const int c = parallel_threads_ > 0 ? std::min(parallel_threads_, h) : h;
  if (plies > 1) return std::min(c, 4 * plies - 4);
  return c;
}

// Forwards to the shared-pointer overload.
void MultiPlyStrategy::set_bearoff_db(const BearoffDB* db) { set_bearoff_db(unowned_db(db)); }

void MultiPlyStrategy::set_bearoff_db(std::shared_ptr<const BearoffDB> db) {
  // Wraps the base and filter strategies once each; the type check keeps a repeated call from
  // wrapping a wrapper. A null database leaves any existing wrappers but clears `bearoff_db_`, so
  // `from_bearoff_db` stops answering.
  if (db) {
    if (!strategy_as<BearoffStrategy>(base_strategy_.get()))
      base_strategy_ = std::make_shared<BearoffStrategy>(base_strategy_, db);
    if (filter_strategy_ && !strategy_as<BearoffStrategy>(filter_strategy_.get()))
      filter_strategy_ = std::make_shared<BearoffStrategy>(filter_strategy_, db);
  }
  bearoff_db_ = std::move(db);
}

// ---------------------------------------------------------------------------
// Position caches

PosCache& MultiPlyStrategy::get_cache() { return ThreadState::local().position_cache(); }

// The pointer lives in the calling thread's state, so it applies only to searches run from that
// thread.
void MultiPlyStrategy::set_shared_cache(SharedPosCache* cache) { ThreadState::local().shared_cache = cache; }

SharedPosCache* MultiPlyStrategy::get_shared_cache() { return ThreadState::local().shared_cache; }

// Mixes the board hash with the base's identity, the depth and the opponent mode. The same board
// at two depths, under two base evaluators, or with and without full-depth replies therefore gets
// different keys.
std::uint64_t MultiPlyStrategy::cache_key_for(const Board& board, int plies) const {
  std::uint64_t k = tamrel::hash_board(board);
  k ^= (k << 6) + (k >> 2) + 0x9e3779b97f4a7c15ULL + cache_salt_;
  k ^= (k << 6) + (k >> 2) + 0x9e3779b9ULL + static_cast<std::uint64_t>(static_cast<std::int64_t>(plies));
  k ^= full_depth_opponent_ ? 0x85ebca6bULL : 0x27d4eb2fULL;
  // The tables take a key's first slot from its low bits, where the mix
  // above often puts the only difference between depths of one board, so
  // their probe windows would overlap. The finaliser (a bijection: no two
  // keys merge) spreads every bit over all of them.
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Clears only the calling thread's caches, but resets the hit and miss counters shared by all
// threads.
void MultiPlyStrategy::clear_cache() const {
  ThreadState::local().clear_caches();
  PosCache::global_hits.store(0);
  PosCache::global_misses.store(0);
}

// Counts the calling thread's cache only; hits and misses are global totals.
std::uint64_t MultiPlyStrategy::cache_size() const { return get_cache().count; }
std::uint64_t MultiPlyStrategy::cache_hits() const { return PosCache::global_hits.load(); }
std::uint64_t MultiPlyStrategy::cache_misses() const { return PosCache::global_misses.load(); }

// ---------------------------------------------------------------------------
// Cubeless N-ply recursion

bool MultiPlyStrategy::from_bearoff_db(const Board& board, PossibleProbs& out) const {
  // False without a database or when the board is not a bear-off position. Otherwise the
  // database's probabilities, with gammons the board cannot reach removed.
  if (!bearoff_db_ || !bearoff_db_->is_bearoff(board)) return false;
  out = without_impossible_gammons(board, bearoff_db_->lookup_probs(board, true));
  return true;
}

// The answers both roads give before any search: bear-offs from the
// database, the base evaluator at one ply, finished games by their row.
bool MultiPlyStrategy::settled_without_search(const Board& board, const Board& pre_move, int plies,
                                              PossibleProbs& out) const {
  // The database answers first even at depth 2 and up. At depth 1 the base evaluator answers,
  // including for finished games. Only deeper searches test for a finished game here.
  if (from_bearoff_db(board, out)) return true;
  if (plies <= 1) {
    out = without_impossible_gammons(board, base_strategy_->evaluate_probs(board, pre_move));
    return true;
  }
  const int code = check_game_over(board);
  if (code == 0) return false;
  out = terminal_probs(code);
  return true;
}

PossibleProbs MultiPlyStrategy::evaluate_probs_nply_impl(const Board& board, const Board& pre_move, int plies,
                                                         bool parallel) const {
  // Uses the calling thread's state.
  return evaluate_probs_nply_impl(ThreadState::local(), board, pre_move, plies, parallel);
}

PossibleProbs MultiPlyStrategy::evaluate_probs_nply_impl(ThreadState& ts, const Board& board, const Board& pre_move,
                                                         int plies, bool parallel) const {
  PossibleProbs settled;
  // Settled answers never reach the caches below.
  if (settled_without_search(board, pre_move, plies, settled)) return settled;

  PosCache& cache = ts.position_cache();
  std::uint64_t key = 0;
  SharedPosCache* shared = nullptr;
  SharedClaim claim;
  // With caching off, `key` stays 0 and both cache lookups and stores are skipped.
  if (cache_enabled_) {
    key = cache_key_for(board, plies);
    PossibleProbs hit;
    if (cache.find(key, board, hit)) {
      PosCache::global_hits.fetch_add(1, std::memory_order_relaxed);
      return hit;
    }
  }
  // Counted outside the `if`, so every node that gets this far counts as a miss, even with caching
  // off.
  PosCache::global_misses.fetch_add(1, std::memory_order_relaxed);
  // A node about to expand its rolls is where a search stops for an exit or
  // a signal (work_stop.h): every thread of the search meets one within a
  // node's own work, and a cached node costs nothing.
  stop_point();
  // The shared cache is probed only after a local miss. A hit is copied into the local cache.
  // CLAIMED hands this thread the slot through `claim`, which is published at the end. MISS leaves
  // an unclaimed publish for later.
  if (cache_enabled_ && (shared = ts.shared_cache) != nullptr) {
    PossibleProbs hit;
    std::size_t claimed_slot = 0;
    switch (shared->lookup(key, board, hit, claimed_slot)) {
      case SharedPosCache::Probe::HIT:
        cache.store(key, board, hit);
        return hit;
      case SharedPosCache::Probe::CLAIMED: claim.hold(*shared, claimed_slot); break;
      case SharedPosCache::Probe::MISS: break;
    }
  }

  // The replies are the opponent's, so the rolls expand the flipped board.
  const Board opp = flip(board);
  std::array<Probs, 21> rows;
  // Only a caller that asks for parallel work gets more than one thread; every recursive call
  // below passes false.
  const int threads = parallel ? parallel_thread_count(plies) : 1;
  const LeafScorer leaves(*base_strategy_);
  // Batched leaf path: at depth 2 with a filter strategy, on one thread, and only when the leaf
  // scorer can batch. The 21 chosen replies are then valued in one base call instead of 21 depth-1
  // recursions.
  if (plies == 2 && filter_strategy_ && threads <= 1 && leaves.batched()) {
    leaf_level_roll_probs(ts, opp, leaves, rows);
  } else {
    // Each strand writes only its own roll's row and uses its own `ThreadState`.
    for_each_index(ts, 21, std::min(threads, 21), [&](ThreadState& strand, int r) {
      const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(r)];
      rows[static_cast<std::size_t>(r)] = roll_probs(strand, opp, roll.die1, roll.die2, plies);
    });
  }

  // Each of the 5 outcome probabilities is the weighted sum over rolls, accumulated in double and
  // scaled by `INV_36`, so a roll of weight w counts w/36.
  Probs mean;
  for (int k = 0; k < 5; ++k) {
    double s = 0.0;
    for (int r = 0; r < 21; ++r)
      s += static_cast<double>(static_cast<float>(ALL_ROLLS[static_cast<std::size_t>(r)].weight) *
                               rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)]);
    mean[static_cast<std::size_t>(k)] = static_cast<float>(s * INV_36);
  }
  const PossibleProbs p = without_impossible_gammons(board, mean);

  // The local cache always gets the result. The shared cache gets it through the held claim, or as
  // an unclaimed entry when no slot was claimed.
  if (cache_enabled_) {
    cache.store(key, board, p);
    if (claim.held()) {
      claim.publish(p);
    } else if (shared) {
      shared->publish_unclaimed(key, board, p);
    }
  }
  return p;
}

bool MultiPlyStrategy::reply_for_roll(ThreadState& ts, const Board& opp, int die1, int die2, int plies,
                                      Board& chosen, Probs& value) const {
  // A leased frame per call, because the recursion below this call leases its own frames while
  // `generated` is still in use.
  FrameLease<ReplyFrame> frame(ts.reply_frames);
  std::vector<Board>& generated = frame->replies;
  generated.clear();
  generated.reserve(32);
  possible_boards(opp, die1, die2, generated);

  // The replies considered: all of them, or the pre-screen's best.
  const std::vector<Board>* list = &generated;
  const std::size_t n = generated.size();
  // Pre-screens only with a prescreen strategy and more than `prescreen_threshold` replies. `keep`
  // is at least 1 and at most n; for example, 25 replies with keep 15 leave the ranker's best 15.
  if (prescreen_strategy && n > static_cast<std::size_t>(prescreen_threshold)) {
    auto& ranked = frame->ranked;
    const std::size_t keep = std::min(n, static_cast<std::size_t>(std::max(prescreen_keep, 1)));
    rank_for_prescreen(generated, *prescreen_strategy, is_race(opp), keep, ranked);
    auto& kept = frame->kept;
    kept.clear();
    // `ranked[i].second` indexes into `generated`.
    for (std::size_t i = 0; i < keep; ++i) kept.push_back(generated[static_cast<std::size_t>(ranked[i].second)]);
    list = &kept;
  }
  const std::vector<Board>& replies = *list;

  // A true return means `value` already holds the roll's row from the mover's side. A false return
  // leaves a reply in `chosen` for the caller to value. A lone reply, or the chooser's pick, is
  // returned that way. Full-depth replies, and the base's batch pick at depth 2 without a filter
  // strategy, are valued here.
  if (replies.size() == 1) {
    chosen = replies[0];
  } else if (full_depth_opponent_ && plies > 2) {
    value = full_depth_reply(ts, replies, *frame, opp, plies);
    return true;
  } else if (!filter_strategy_ && plies == 2) {
    Probs q{0.f, 0.f, 0.f, 0.f, 0.f};
    // `q` is from the opponent's side. Gammons are pruned only when the index names a reply;
    // `invert_probs` then turns the row to the mover's side.
    const int idx = base_strategy_->batch_evaluate_candidates_best_prob(replies, opp, nullptr, &q);
    if (idx >= 0 && static_cast<std::size_t>(idx) < replies.size())
      q = without_impossible_gammons(replies[static_cast<std::size_t>(idx)], q);
    value = invert_probs(q);
    return true;
  } else {
    auto& eq = frame->equities;
    eq.assign(replies.size(), 0.0);
    const int idx = chooser().batch_evaluate_candidates_equity(replies, opp, eq.data());
    // Clamping keeps a negative or too-large index from reading past the list.
    chosen = replies[static_cast<std::size_t>(std::clamp(idx, 0, static_cast<int>(replies.size()) - 1))];
  }
  return false;
}

// A finished reply gets its terminal row. Any other reply recurses one ply shallower on one
// thread, with `opp` as its pre-move board.
Probs MultiPlyStrategy::roll_probs(ThreadState& ts, const Board& opp, int die1, int die2, int plies) const {
  Board chosen;
  Probs value;
  if (reply_for_roll(ts, opp, die1, die2, plies, chosen, value)) return value;
  const int code = check_game_over(chosen);
  if (code != 0) return invert_probs(terminal_probs(code));
  return invert_probs(evaluate_probs_nply_impl(ts, chosen, opp, plies - 1, false));
}

// A chosen reply one ply from the bottom is valued as at depth 1 (the
// database, else the base evaluator, pruned of impossible gammons); here
// the base's values of all 21 rolls' replies come from one batch.
void MultiPlyStrategy::leaf_level_roll_probs(ThreadState& ts, const Board& opp, const LeafScorer& leaves,
                                             std::array<Probs, 21>& rows) const {
  // `chosen` holds each roll's reply. `pending` lists the replies still needing the base
  // evaluator, and `slot` maps pending entry j back to its roll r. Rolls already valued by
  // `reply_for_roll`, finished games and database positions never enter the batch.
  std::array<Board, 21> chosen;
  std::array<const Board*, 21> pending;
  std::array<int, 21> slot;
  int m = 0;
  for (int r = 0; r < 21; ++r) {
    const DiceRoll& roll = ALL_ROLLS[static_cast<std::size_t>(r)];
    Probs& row = rows[static_cast<std::size_t>(r)];
    Board& c = chosen[static_cast<std::size_t>(r)];
    if (reply_for_roll(ts, opp, roll.die1, roll.die2, 2, c, row)) continue;
    if (const int code = check_game_over(c)) {
      row = invert_probs(terminal_probs(code));
    } else if (PossibleProbs q; from_bearoff_db(c, q)) {
      row = invert_probs(q);
    } else {
      pending[static_cast<std::size_t>(m)] = &c;
      slot[static_cast<std::size_t>(m++)] = r;
    }
  }
  std::array<Probs, 21> values;
  // Scores the m pending boards in one call against `opp`, writing `values[0..m)` in pending
  // order.
  leaves.by_pre_move(ts, pending.data(), m, opp, values.data());
  for (int j = 0; j < m; ++j) {
    const int r = slot[static_cast<std::size_t>(j)];
    const Board& c = chosen[static_cast<std::size_t>(r)];
    const Probs& q = values[static_cast<std::size_t>(j)];
    // Turns the base's row for the reply back to the mover's side after pruning gammons.
    rows[static_cast<std::size_t>(r)] = invert_probs(without_impossible_gammons(c, q));
  }
}

// Every reply valued at full depth; the opponent picks the worst for the
// side that moved first. The replies stay in the caller's frame while the
// deeper levels (which lease their own) run; pool strands write only their
// own entries of the frame's value lists.
Probs MultiPlyStrategy::full_depth_reply(ThreadState& ts, const std::vector<Board>& replies, ReplyFrame& f,
                                         const Board& opp, int plies) const {
  const int n = static_cast<int>(replies.size());
  std::vector<Probs>& values = f.reply_probs;
  std::vector<double>& equities = f.reply_equities;
  values.resize(replies.size());
  equities.resize(replies.size());
  // Each reply is valued one ply shallower. Its strand writes only entry i, and the inner
  // recursion runs on one thread. With parallel evaluation off, `parallel_thread_count` gives one
  // strand.
  for_each_index(ts, n, parallel_thread_count(plies - 1), [&](ThreadState& strand, int i) {
    const Board& reply = replies[static_cast<std::size_t>(i)];
    const int code = check_game_over(reply);
    PossibleProbs r;
    double e;
    if (code != 0) {
      r = invert_probs(terminal_probs(code));
      e = -static_cast<double>(code);
    } else {
      r = invert_probs(evaluate_probs_nply_impl(strand, reply, opp, plies - 1, false));
      e = outcome_equity(r);
    }
    values[static_cast<std::size_t>(i)] = r;
    equities[static_cast<std::size_t>(i)] = e;
  });
  // The lowest equity wins; on equal equities the earliest reply is kept.
  double worst = 1e30;
  Probs result{0.f, 0.f, 0.f, 0.f, 0.f};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (equities[i] < worst) {
      worst = equities[i];
      result = values[i];
    }
  }
  return result;
}

PossibleProbs MultiPlyStrategy::evaluate_probs_nply(const Board& board, const Board& pre_move, int plies) const {
  return evaluate_probs_nply(ThreadState::local(), board, pre_move, plies);
}

PossibleProbs MultiPlyStrategy::evaluate_probs_nply(ThreadState& ts, const Board& board, const Board& pre_move,
                                                    int plies) const {
  // Only the root call at full depth above 2 runs in parallel. `own_recursion()` chooses between
  // the cubeless recursion here and the cubeful tree with a dead cube.
  const bool top = parallel_evaluate_ && plies == n_plies_ && plies > 2;
  if (own_recursion()) return evaluate_probs_nply_impl(ts, board, pre_move, plies, top);
  return cubeless_tree_probs(ts, board, pre_move, plies, top ? parallel_thread_count(plies) : 1, false);
}

PossibleProbs MultiPlyStrategy::cubeless_tree_probs(const Board& board, const Board& pre_move, int plies,
                                                    int n_threads, bool deep_prescreen) const {
  return cubeless_tree_probs(ThreadState::local(), board, pre_move, plies, n_threads, deep_prescreen);
}

PossibleProbs MultiPlyStrategy::cubeless_tree_probs(ThreadState& ts, const Board& board, const Board& pre_move,
                                                    int plies, int n_threads, bool deep_prescreen) const {
  PossibleProbs settled;
  if (settled_without_search(board, pre_move, plies, settled)) return settled;

  // Dead cube: money game, centred cube of 1 that can never be turned.
  CubeInfo dead;
  // With a cube of 1 that may not rise, no double is possible, so the cubeful recursion gives
  // cubeless values. It runs from the flipped board, and `q` is inverted back; the equity it
  // writes is unused.
  dead.cube_value = 1;
  dead.owner = CubeOwner::CENTERED;
  dead.max_cube_value = 1;
  float equity = 0.0f;
  PossibleProbs q{};
  cubeful_equity_nply_multi(ts, flip(board), &dead, 1, *base_strategy_, plies, &equity, MOVE_FILTER_TINY,
                            n_threads, prescreen_strategy.get(), false, &q, deep_prescreen);
  return without_impossible_gammons(board, invert_probs(q));
}

double MultiPlyStrategy::evaluate(const Board& board, bool race) const {
  // At depth 1 the base evaluator answers. Deeper, the board serves as its own pre-move and `race`
  // is not used.
  if (n_plies_ == 1) return base_strategy_->evaluate(board, race);
  return outcome_equity(evaluate_probs_nply(board, board, n_plies_));
}

Probs MultiPlyStrategy::evaluate_probs(const Board& board, bool race) const {
  if (n_plies_ == 1) return base_strategy_->evaluate_probs(board, race);
  return evaluate_probs_nply(board, board, n_plies_);
}

Probs MultiPlyStrategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  if (n_plies_ == 1) return base_strategy_->evaluate_probs(board, pre_move);
  return evaluate_probs_nply(board, pre_move, n_plies_);
}

// ---------------------------------------------------------------------------
// Move selection

PossibleProbs MultiPlyStrategy::deep_value(ThreadState& ts, const Board& candidate, const Board& pre_move,
                                          int plies) const {
  // Both roads run on one thread here; the cubeful one turns on the deep pre-screen.
  if (own_recursion()) return evaluate_probs_nply_impl(ts, candidate, pre_move, plies, false);
  return cubeless_tree_probs(ts, candidate, pre_move, plies, 1, true);
}

int MultiPlyStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  return best_move_index_impl(candidates, pre_move);
}

int MultiPlyStrategy::best_move_index_impl(const std::vector<Board>& candidates, const Board& pre_move) const {
  const std::size_t n = candidates.size();
  // An empty list has no best move; index 0 is what every other strategy
  // answers, so callers never index past a list by trusting it.
  if (n <= 1) return 0;
  if (n_plies_ == 1) return base_strategy_->best_move_index(candidates, pre_move);

  ThreadState& ts = ThreadState::local();
  // `survivors` holds candidate indices, all of them at first; `scores` is indexed by candidate.
  FrameLease<MoveChoiceFrame> f(ts.choice_frames);
  std::vector<int>& survivors = f->survivors;
  std::vector<double>& scores = f->scores;
  survivors.resize(n);
  for (std::size_t i = 0; i < n; ++i) survivors[i] = static_cast<int>(i);
  scores.assign(n, 0.0);
  auto by_score = [&](int a, int b) {
    return score_above(scores[static_cast<std::size_t>(a)], scores[static_cast<std::size_t>(b)]);
  };

  // The one-ply step is first in the chain and scores every candidate in one batch; deeper steps
  // score only the survivors. Example at depth 4 with {8, 0.16}: ply 1 keeps up to 8 within 0.16,
  // ply 3 keeps up to 3 within 0.04, and those go to the full-depth pass.
  for (const MoveFilterStep& step : filter_chain_) {
    if (survivors.size() <= 1) break;
    if (step.ply == 1) {
      chooser().batch_evaluate_candidates_equity(candidates, pre_move, scores.data());
    } else {
      for (int s : survivors)
        scores[static_cast<std::size_t>(s)] =
            outcome_equity(deep_value(ts, candidates[static_cast<std::size_t>(s)], pre_move, step.ply));
    }
    std::sort(survivors.begin(), survivors.end(), by_score);
    keep_leading(survivors, scores, step.max_moves, step.threshold);
  }
  if (survivors.size() == 1) return survivors[0];

  const int count = static_cast<int>(survivors.size());
  std::vector<double>& final_eq = f->finals;
  // `final_eq` is indexed by position in `survivors`, not by candidate.
  final_eq.assign(survivors.size(), -1e30);
  int w = 1;
  // Parallel only when enabled and deeper than 2 plies, with no more strands than survivors.
  if (parallel_evaluate_ && n_plies_ > 2) w = std::min(parallel_thread_count(n_plies_), count);
  for_each_index(ts, count, w >= 2 ? w : 1, [&](ThreadState& strand, int k) {
    const int s = survivors[static_cast<std::size_t>(k)];
    final_eq[static_cast<std::size_t>(k)] =
        outcome_equity(deep_value(strand, candidates[static_cast<std::size_t>(s)], pre_move, n_plies_));
  });

  // On equal equities the earliest survivor wins, which is the one the last filter step ranked
  // higher.
  double best = -1e30;
  int answer = survivors[0];
  for (std::size_t k = 0; k < survivors.size(); ++k) {
    if (final_eq[k] > best) {
      best = final_eq[k];
      answer = survivors[k];
    }
  }
  return answer;
}

// Uses no filter chain: one scoring pass with the clamped `move_filter_`, then the full-depth
// value of each survivor in turn, with each candidate as its own pre-move.
int MultiPlyStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  const std::size_t n = candidates.size();
  if (n <= 1) return 0;
  if (n_plies_ == 1) return base_strategy_->best_move_index(candidates, race);

  ThreadState& ts = ThreadState::local();
  FrameLease<MoveChoiceFrame> f(ts.choice_frames);
  std::vector<double>& scores = f->scores;
  scores.resize(n);
  double best = -1e30;
  for (std::size_t i = 0; i < n; ++i) {
    scores[i] = chooser().evaluate(candidates[i], race);
    if (scores[i] > best) best = scores[i];
  }
  std::vector<int>& order = f->order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return score_above(scores[static_cast<std::size_t>(a)], scores[static_cast<std::size_t>(b)]);
  });

  std::vector<int>& survivors = f->survivors;
  survivors.clear();
  for (int idx : order) {
    // `order` is sorted by score, so the first candidate over the count or outside the band ends
    // the list.
    if (static_cast<int>(survivors.size()) >= move_filter_.max_moves) break;
    if (best - scores[static_cast<std::size_t>(idx)] > static_cast<double>(move_filter_.threshold)) break;
    survivors.push_back(idx);
  }
  // Empty only when even the top candidate fails the threshold test; the top candidate is then
  // returned.
  if (survivors.empty()) return order[0];
  if (survivors.size() == 1) return survivors[0];

  double top = -1e30;
  int answer = survivors[0];
  for (int s : survivors) {
    const Board& c = candidates[static_cast<std::size_t>(s)];
    const double e = outcome_equity(evaluate_probs_nply(ts, c, c, n_plies_));
    if (e > top) {
      top = e;
      answer = s;
    }
  }
  return answer;
}

int MultiPlyStrategy::best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move,
                                              const CubeInfo& cube, float x) const {
  int r = 0;
  // A single cube state through the multi-state path.
  best_move_index_cubeful_multi(candidates, pre_move, &cube, 1, x, &r);
  return r;
}

// ---------------------------------------------------------------------------
// Cubeful move choice across cube states

void MultiPlyStrategy::best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                                     const CubeInfo* cubes, int n, float x, int* results) const {
  // Step 1. Lists that need no search: none, a single candidate, depth 1.
  const std::size_t count = candidates.size();
  // `results` is left untouched when there are no candidates or no states.
  if (count == 0 || n < 1) return;
  if (count == 1) {
    for (int k = 0; k < n; ++k) results[k] = 0;
    return;
  }
  if (n_plies_ == 1) {
    base_strategy_->best_move_index_cubeful_multi(candidates, pre_move, cubes, n, x, results);
    return;
  }
  ThreadState& ts = ThreadState::local();
  FrameLease<StateChoiceFrame> f(ts.state_choice_frames);
  // `write_all` returns void, so `return write_all(...)` also ends the function.
  auto write_all = [&](int idx) {
    for (int k = 0; k < n; ++k) results[k] = idx;
  };

  // Step 2. One-ply screen: the union of every state's best few.
  screen_for_states(candidates, pre_move, cubes, n, x, *f);
  if (f->survivors.size() == 1) return write_all(f->survivors[0]);

  // Step 3. The cubeless steps of the filter chain prune the union again.
  deepen_survivors(ts, candidates, pre_move, *f);
  if (f->survivors.size() == 1) return write_all(f->survivors[0]);

  // Step 4. Final pass: the opponent's cubeful equity of every survivor in
  // every state.
  value_survivors(ts, candidates, cubes, n, *f);

  // Step 5. For each state the survivor that leaves the opponent least.
  for (int k = 0; k < n; ++k) results[k] = choose_for_state(ts, candidates, pre_move, k, n, *f);
}

void MultiPlyStrategy::screen_for_states(const std::vector<Board>& candidates, const Board& pre_move,
                                         const CubeInfo* cubes, int n, float x, StateChoiceFrame& f) const {
  const std::size_t count = candidates.size();
  // The chooser's equities are not needed: the states rank by their own.
  f.probs.resize(count);
  // Fills only the probabilities; no equities are requested.
  chooser().batch_evaluate_candidates_equity_probs(candidates, pre_move, nullptr, f.probs.data());
  f.possible.resize(count);
  for (std::size_t i = 0; i < count; ++i) f.possible[i] = without_impossible_gammons(candidates[i], f.probs[i]);

  const MoveFilterStep& first = filter_chain_.front();
  const std::vector<PossibleProbs>& probs = f.possible;
  std::vector<int>& survivors = f.survivors;
  std::vector<char>& listed = f.listed;
  std::vector<std::pair<float, int>>& pairs = f.pairs;
  survivors.clear();
  listed.assign(count, 0);
  pairs.resize(count);
  for (int k = 0; k < n; ++k) {
    // `cl2cf` turns the cubeless probabilities into state k's cubeful score with `x`. Ties are
    // broken by higher cubeless equity.
    for (std::size_t i = 0; i < count; ++i) pairs[i] = {cl2cf(probs[i], cubes[k], x), static_cast<int>(i)};
    std::sort(pairs.begin(), pairs.end(), [&](const std::pair<float, int>& a, const std::pair<float, int>& b) {
      if (a.first != b.first) return score_above(a.first, b.first);
      return cubeless_equity_f(probs[static_cast<std::size_t>(a.second)]) >
             cubeless_equity_f(probs[static_cast<std::size_t>(b.second)]);
    });
    const float top = pairs[0].first;
    int taken = 0;
    for (const auto& pr : pairs) {
      // Written as a negation so a value that is not a number also ends the scan. Duplicates
      // across states still count toward `taken`, but each candidate joins `survivors` once, in
      // first-seen order.
      if (taken >= first.max_moves || !(top - pr.first <= first.threshold)) break;
      ++taken;
      if (!listed[static_cast<std::size_t>(pr.second)]) {
        listed[static_cast<std::size_t>(pr.second)] = 1;
        survivors.push_back(pr.second);
      }
    }
    // The top pair is always taken, even when its value is not a number.
    if (taken == 0 && !listed[static_cast<std::size_t>(pairs[0].second)]) {
      listed[static_cast<std::size_t>(pairs[0].second)] = 1;
      survivors.push_back(pairs[0].second);
    }
  }
}

void MultiPlyStrategy::deepen_survivors(ThreadState& ts, const std::vector<Board>& candidates, const Board& pre_move,
                                        StateChoiceFrame& f) const {
  std::vector<int>& survivors = f.survivors;
  std::vector<double>& scores = f.scores;
  scores.assign(candidates.size(), 0.0);
  // Starts at index 1, because `screen_for_states` has already applied the one-ply step per state.
  // At depth 2 or 3 the chain has no further step and the union passes unchanged.
  for (std::size_t s = 1; s < filter_chain_.size() && survivors.size() > 1; ++s) {
    const MoveFilterStep& step = filter_chain_[s];
    for (int c : survivors)
      scores[static_cast<std::size_t>(c)] =
          probs_equity(deep_value(ts, candidates[static_cast<std::size_t>(c)], pre_move, step.ply));
    std::sort(survivors.begin(), survivors.end(), [&](int a, int b) {
      return score_above(scores[static_cast<std::size_t>(a)], scores[static_cast<std::size_t>(b)]);
    });
    keep_leading(survivors, scores, step.max_moves, step.threshold);
  }
}

// One cubeful recursion per survivor for all states at once, from the
// opponent's side; the recursion takes at most 64 states per call, so
// larger arrays go in blocks of 64. Pool strands write only their own
// survivors' rows.
void MultiPlyStrategy::value_survivors(ThreadState& ts, const std::vector<Board>& candidates, const CubeInfo* cubes,
                                       int n, StateChoiceFrame& f) const {
  const std::vector<int>& survivors = f.survivors;
  std::vector<CubeInfo>& views = f.views;
  // Each cube state as the opponent sees it, since the survivors are valued from the opponent's
  // side.
  views.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) views[static_cast<std::size_t>(k)] = seen_from_other_side(cubes[k]);
  const int m = static_cast<int>(survivors.size());
  // Row-major m by n table: row j is survivor j and column k is state k.
  f.opponent.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0f);
  float* opp_eq = f.opponent.data();
  int w = 1;
  if (parallel_evaluate_ && n_plies_ > 2) w = std::min(parallel_thread_count(n_plies_), m);
  for_each_index(ts, m, w >= 2 ? w : 1, [&](ThreadState& strand, int j) {
    const Board flipped = flip(candidates[static_cast<std::size_t>(survivors[static_cast<std::size_t>(j)])]);
    float* out = opp_eq + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
    // Example: 150 states with a block size of 64 make calls of 64, 64 and 22 states, each writing
    // its own slice of row j. Every call runs on one thread with the deep pre-screen on.
    for (int k0 = 0; k0 < n; k0 += CUBEFUL_MULTI_MAX_STATES) {
      const int block = std::min(CUBEFUL_MULTI_MAX_STATES, n - k0);
      cubeful_equity_nply_multi(strand, flipped, views.data() + k0, block, *base_strategy_, n_plies_, out + k0,
                                MOVE_FILTER_TINY, 1, prescreen_strategy.get(), false, nullptr, true);
    }
  });
}

// State k's choice: the survivor with the lowest opponent equity; among
// those within 1e-6 of it, the highest one-ply cubeless equity.
int MultiPlyStrategy::choose_for_state(ThreadState& ts, const std::vector<Board>& candidates, const Board& pre_move,
                                       int k, int n, StateChoiceFrame& f) const {
  const std::vector<int>& survivors = f.survivors;
  const int m = static_cast<int>(survivors.size());
  auto opponent = [&](int j) {
    return f.opponent[static_cast<std::size_t>(j) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)];
  };
  // `provisional` remembers the first lowest entry; it stays 0 if no value compares below
  // infinity.
  float lo = std::numeric_limits<float>::infinity();
  int provisional = 0;
  for (int j = 0; j < m; ++j) {
    const float e = opponent(j);
    if (e < lo) {
      lo = e;
      provisional = j;
    }
  }
  // The band admits near-ties: a low of -0.25 admits every survivor at or below -0.249999.
  const float band = lo + 1e-6f;
  std::vector<int>& members = f.band;
  members.clear();
  for (int j = 0; j < m; ++j)
    if (opponent(j) <= band) members.push_back(j);
  // With no second member the choice is made here. An empty band falls back to `provisional`.
  if (members.size() <= 1) return survivors[static_cast<std::size_t>(members.empty() ? provisional : members[0])];
  // The members' one-ply probabilities, the unfinished ones in one batch.
  std::vector<const Board*>& boards = f.band_boards;
  boards.clear();
  // Finished games are left out of the batch; their terminal rows are used below.
  for (int j : members) {
    const Board& c = candidates[static_cast<std::size_t>(survivors[static_cast<std::size_t>(j)])];
    if (check_game_over(c) == 0) boards.push_back(&c);
  }
  f.band_scored.resize(boards.size());
  LeafScorer(*base_strategy_).by_pre_move(ts, boards.data(), static_cast<int>(boards.size()), pre_move,
                                          f.band_scored.data());
  // `next` walks `band_scored` in the order the boards were pushed, so this loop must visit the
  // members in the same order and skip the same finished games.
  std::size_t next = 0;
  float best = -1e30f;
  int answer = survivors[static_cast<std::size_t>(members[0])];
  for (int j : members) {
    const Board& c = candidates[static_cast<std::size_t>(survivors[static_cast<std::size_t>(j)])];
    const int code = check_game_over(c);
    const PossibleProbs p = without_impossible_gammons(c, code != 0 ? terminal_probs(code) : f.band_scored[next++]);
    // Among the tied members the highest `tied_survivor_equity_f` wins; on equal values the
    // earliest member is kept.
    const float e = tied_survivor_equity_f(p);
    if (e > best) {
      best = e;
      answer = survivors[static_cast<std::size_t>(j)];
    }
  }
  return answer;
}

}  // namespace tamrel
