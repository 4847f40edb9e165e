// Batch analysis: the thread scheme (every item once, bounded threads,
// errors rethrown on the caller after every thread has stopped) and the
// batch functions, which give the same results on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/analysis/batch_analysis.h"
#include "engine/analysis/batch_runner.h"
#include "engine/board/movegen.h"
#include "engine/parallel/thread_pool.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/random_play.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::PipStrategy;

namespace {

// Throws on one board; answers by pips otherwise.
class FailsOn : public PipStrategy {
 public:
  using PipStrategy::evaluate_probs;
  explicit FailsOn(const Board& bad) : bad_(bad) {}
  Probs evaluate_probs(const Board& b, bool race) const override {
    if (b == bad_) throw std::runtime_error("no value for this board");
    return PipStrategy::evaluate_probs(b, race);
  }

 private:
  Board bad_;
};

// Throws once it has answered `left` evaluations.
class FailsAfter : public PipStrategy {
 public:
  using PipStrategy::evaluate_probs;
  Probs evaluate_probs(const Board& b, bool race) const override {
    // fetch_sub returns the value before the decrement, so with left set to N the first N calls
    // succeed and call N+1 sees 0 and throws. For example, left = 1 lets one call through and
    // fails the second. The counter keeps falling below zero, so every later call also throws
    // until the test raises it again.
    if (left.fetch_sub(1) <= 0) throw std::runtime_error("out of evaluations");
    return PipStrategy::evaluate_probs(b, race);
  }
  // Mutable and atomic because the const evaluate_probs may be called from several worker threads
  // at once. The default is large enough that evaluation never runs out unless a test lowers it.
  mutable std::atomic<long> left{1000000000};
};

// Varies the cube and match fields by index so the batch covers mixed items. Item 0 gets cube 1,
// centered, and away 5/3. Item 1 gets cube 2, PLAYER, and no away values set.
std::vector<PreRollBatchItem> pre_roll_items(const std::vector<Board>& boards) {
  std::vector<PreRollBatchItem> items;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    PreRollBatchItem it;
    it.board = boards[i];
    it.cube_value = 1 + static_cast<int>(i % 2);
    it.owner = i % 3 == 0 ? CubeOwner::CENTERED : CubeOwner::PLAYER;
    if (i % 4 == 0) {
      it.away1 = 5;
      it.away2 = 3;
    }
    items.push_back(it);
  }
  return items;
}

std::vector<CheckerPlayItem> play_items(const std::vector<Board>& boards) {
  std::vector<CheckerPlayItem> items;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    CheckerPlayItem it;
    it.board = boards[i];
    // Dice follow the index: i=0 gives 1 and 3, i=1 gives 2 and 2 (doubles), and i=2 gives 3 and
    // 1. The batch therefore mixes doubles and non-doubles.
    it.die1 = 1 + static_cast<int>(i % 6);
    it.die2 = 1 + static_cast<int>((i * 5 + 2) % 6);
    it.cube_value = 1;
    it.cube_owner = i % 2 ? CubeOwner::OPPONENT : CubeOwner::CENTERED;
    if (i % 3 == 0) {
      it.away1 = 4;
      it.away2 = 7;
    }
    items.push_back(it);
  }
  return items;
}

// Compares each candidate field with exact equality, including floating-point values, and in list
// order. Results from different thread counts must therefore be identical, not merely close.
bool same(const CandidateMoves& a, const CandidateMoves& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].board != b[k].board || a[k].probs != b[k].probs || a[k].equity != b[k].equity ||
        a[k].cubeless_equity != b[k].cubeless_equity || a[k].is_nply != b[k].is_nply)
      return false;
  return true;
}

}  // namespace

// Zero or negative requests mean one thread per available CPU. Any request is capped by both the
// item count and available_cpus(), and zero items give zero threads.
TEST(BatchRunner, ThreadCount) {
  const int h = available_cpus();
  EXPECT_EQ(batch_thread_count(1, 100), 1);
  EXPECT_EQ(batch_thread_count(4, 0), 0);
  EXPECT_EQ(batch_thread_count(4, 1), 1);
  EXPECT_EQ(batch_thread_count(0, 1000), h);
  EXPECT_EQ(batch_thread_count(-7, 1000), h);
  EXPECT_EQ(batch_thread_count(0, 2), std::min(2, h));
  // More threads than items: one per item, as far as the machine goes.
  EXPECT_EQ(batch_thread_count(50, 3), std::min(3, h));
  EXPECT_EQ(batch_thread_count(2147483647, 1000000), h);
}

TEST(BatchRunner, EveryItemOnceAndOneThreadInOrder) {
  for (const int threads : {1, 2, 5, 0, 1000000}) {
    constexpr int kItems = 500;
    // A counter per item catches an item that is skipped or run twice, independently of the
    // mutex-guarded order list.
    std::vector<std::atomic<int>> seen(kItems);
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> ids;
    run_batch(kItems, threads, [&](int i) {
      seen[static_cast<std::size_t>(i)].fetch_add(1);
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      ids.insert(std::this_thread::get_id());
    });
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1) << threads;
    EXPECT_LE(static_cast<int>(ids.size()), batch_thread_count(threads, kItems));
    // With at most one thread, the items run on the calling thread in index order.
    if (batch_thread_count(threads, kItems) <= 1) {
      EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    } else {
      // With several threads, only workers run items, so the caller's id never appears.
      EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "the caller only waits";
    }
  }
  // An empty batch must return without calling the function at all.
  run_batch(0, 8, [](int) { FAIL() << "no item to run"; });
}

TEST(BatchRunner, FirstErrorRethrownAfterEveryThreadStopped) {
  for (const int threads : {1, 4, 64}) {
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    try {
      run_batch(10000, threads, [&](int i) {
        running.fetch_add(1);
        if (i == 37) {
          // Decremented before throwing so that running counts only items still in progress.
          running.fetch_sub(1);
          throw std::out_of_range("item 37");
        }
        done.fetch_add(1);
        running.fetch_sub(1);
      });
      FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "item 37");
    }
    // Nothing still runs once the caller sees the error; on one thread the
    // items after the failing one never start.
    EXPECT_EQ(running.load(), 0);
    if (threads == 1) {
      // On one thread, items 0 to 36 complete, item 37 throws, and items 38 onward never start.
      EXPECT_EQ(done.load(), 37);
    }
  }
}

TEST(BatchAnalysis, EngineErrorsOnWorkerThreadsReachTheCaller) {
  const auto boards = tamrel::testing::random_positions(40, 17);
  // The strategy throws only for the flipped form of board 23, so the batch fails only if it
  // evaluates that board.
  const FailsOn strategy(flip(boards[23]));
  for (const int threads : {1, 8}) {
    EXPECT_THROW(batch_evaluate_positions(strategy, pre_roll_items(boards), threads, true, true), std::runtime_error);
  }
  // The search's caches are cleared even when a batch fails, and it stays
  // usable.
  auto base = std::make_shared<FailsAfter>();
  const MultiPlyStrategy search(base, 2, MoveFilter{}, true, false, 0);
  // Fills the search cache first, so the zero size checked after the failed batch shows the cache
  // was cleared.
  search.evaluate_probs(boards[1], boards[1]);
  ASSERT_GT(search.cache_size(), 0u);
  std::vector<PostMoveBatchItem> post(boards.size());
  for (std::size_t i = 0; i < boards.size(); ++i) post[i].board = boards[i];
  // Only 1000 evaluations are allowed, which the test expects the 2-ply batch over 40 boards to
  // exceed.
  base->left = 1000;
  EXPECT_THROW(batch_evaluate_post_move(search, post, 4, true), std::runtime_error);
  EXPECT_EQ(search.cache_size(), 0u);
  // Restoring the budget lets the same search object run the whole batch, showing it still works
  // after the failure.
  base->left = 1000000000;
  EXPECT_EQ(batch_evaluate_post_move(search, post, 4, true).size(), boards.size());
}

TEST(BatchAnalysis, ResultsDoNotDependOnTheThreadCount) {
  const auto boards = tamrel::testing::random_positions(24, 99);
  const PipStrategy pips;
  auto search = std::make_shared<MultiPlyStrategy>(std::make_shared<PipStrategy>(), 2, MoveFilter{}, false, false, 0);
  const auto pre = pre_roll_items(boards);
  const auto play = play_items(boards);
  const MoveFilter filter{3, 0.1f};

  // Single-thread results serve as the reference that every other thread count must match exactly.
  const auto pre_one = batch_evaluate_positions(*search, pre, 1, true, true);
  const auto play_one = batch_checker_play(pips, play, 1, true, false);
  const auto nply_one = batch_checker_play(pips, *search, filter, play, 1, false, true);
  for (const int threads : {2, 7, 0}) {
    const auto pre_n = batch_evaluate_positions(*search, pre, threads, true, true);
    ASSERT_EQ(pre_n.size(), pre.size());
    for (std::size_t i = 0; i < pre.size(); ++i) {
      EXPECT_EQ(pre_n[i].probs, pre_one[i].probs);
      EXPECT_EQ(pre_n[i].cubeful_equity, pre_one[i].cubeful_equity);
      EXPECT_EQ(pre_n[i].decision.optimal_equity, pre_one[i].decision.optimal_equity);
    }
    const auto play_n = batch_checker_play(pips, play, threads, true, false);
    const auto nply_n = batch_checker_play(pips, *search, filter, play, threads, false, true);
    for (std::size_t i = 0; i < play.size(); ++i) {
      EXPECT_TRUE(same(play_n[i], play_one[i])) << i;
      EXPECT_TRUE(same(nply_n[i], nply_one[i])) << i;
    }
  }

  // Each item alone gives the same moves: the item's work reads nothing of
  // the others.
  for (std::size_t i = 0; i < play.size(); ++i) {
    CandidateMoves alone;
    // Runs one item directly, without the batch runner, writing its candidates into alone.
    play_checker_item_nply(pips, *search, 2, filter, play[i], false, true, alone);
    EXPECT_TRUE(same(alone, nply_one[i])) << i;
    // The candidate count must equal the number of distinct boards reachable with the item's dice,
    // so the filter does not remove candidates from the list.
    EXPECT_EQ(alone.size(), possible_boards(play[i].board, play[i].die1, play[i].die2).size());
    if (alone.size() > 1) {
      // The second candidate is expected to be marked as searched, so the check applies only when
      // at least two candidates exist.
      EXPECT_TRUE(alone[1].is_nply);
    }
  }
}
