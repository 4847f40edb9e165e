// The rules of a thread's search state: frames leased last in first out, so
// that an evaluator that itself searches answers as it would alone; pool
// strands on their own thread's state, and a rollout's shared table set
// only for its scope; caches emptied by a generation step (or a walk over
// the used slots) answer and count exactly as a table never used.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/parallel/thread_pool.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/cubeful_cache.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/position_cache.h"
#include "engine/search/thread_state.h"
#include "tests/support/bits.h"
#include "tests/support/random_play.h"
#include "tests/support/rollout_configs.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::pip;
using tamrel::testing::PipStrategy;

namespace {

using tamrel::testing::same_bits;

// Post-move boards of mid-game positions.
std::vector<Board> post_moves(int n, std::uint32_t seed) {
  std::vector<Board> out;
  for (const auto& d : tamrel::testing::random_decisions(n, seed)) out.push_back(d.candidates[d.candidates.size() / 2]);
  return out;
}

// Runs `f` on a thread of its own, whose state nothing else has touched.
template <class F>
auto on_fresh_thread(F f) {
  return std::async(std::launch::async, f).get();
}

// Every evaluation answered by `inner` on a helper thread of its own: what
// an evaluator that searches gives when no search of the caller holds
// frames on its thread.
class ElsewhereEvaluator : public Strategy {
 public:
  explicit ElsewhereEvaluator(std::shared_ptr<Strategy> inner) : inner_(std::move(inner)), helper_([this] { serve(); }) {}
  ~ElsewhereEvaluator() override {
    ask([] {});
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    helper_.join();
  }
  double evaluate(const Board& b, bool race) const override {
    double r = 0;
    ask([&] { r = inner_->evaluate(b, race); });
    return r;
  }
  Probs evaluate_probs(const Board& b, bool race) const override {
    Probs r{};
    ask([&] { r = inner_->evaluate_probs(b, race); });
    return r;
  }
  Probs evaluate_probs(const Board& b, const Board& pre) const override {
    Probs r{};
    ask([&] { r = inner_->evaluate_probs(b, pre); });
    return r;
  }

 private:
  // One request at a time, run on the helper thread.
  void ask(std::function<void()> job) const {
    std::unique_lock<std::mutex> lock(m_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !job_; });
  }
  void serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || static_cast<bool>(job_); });
      if (stop_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::shared_ptr<Strategy> inner_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::function<void()> job_;
  bool stop_ = false;
  std::thread helper_;
};

void expect_no_frames_leased(const ThreadState& ts) {
  EXPECT_EQ(ts.reply_frames.depth(), 0u);
  EXPECT_EQ(ts.choice_frames.depth(), 0u);
  EXPECT_EQ(ts.state_choice_frames.depth(), 0u);
  EXPECT_EQ(ts.node_frames.depth(), 0u);
  EXPECT_EQ(ts.roll_frames.depth(), 0u);
  EXPECT_EQ(ts.move_frames.depth(), 0u);
  EXPECT_EQ(ts.trial_frames.depth(), 0u);
  EXPECT_EQ(ts.screen_frames.depth(), 0u);
}

}  // namespace

// --- frames ---------------------------------------------------------------

TEST(ThreadStateFrames, LeasesNestAndAreReused) {
  FrameStack<std::vector<int>> stack;
  std::vector<int>* outer_frame;
  {
    FrameLease<std::vector<int>> outer(stack);
    outer->assign(3, 7);
    outer_frame = &*outer;
    {
      FrameLease<std::vector<int>> inner(stack);
      EXPECT_NE(&*inner, outer_frame);
      inner->assign(5, 1);
      EXPECT_EQ(stack.depth(), 2u);
    }
    // The deeper lease never touched the outer frame.
    EXPECT_EQ(*outer, std::vector<int>(3, 7));
    FrameLease<std::vector<int>> again(stack);
    EXPECT_EQ(again->size(), 5u);  // the deeper frame, kept with its storage
  }
  EXPECT_EQ(stack.depth(), 0u);
  EXPECT_EQ(stack.made(), 2u);
  FrameLease<std::vector<int>> first(stack);
  EXPECT_EQ(&*first, outer_frame);
}

// A search whose base evaluator is itself a search: the inner search leases
// its frames (and uses the caches) of the same thread while the outer one
// holds its own, and must answer exactly as it does on a thread of its own.
TEST(ThreadStateFrames, AnEvaluatorThatSearchesAnswersAsItDoesAlone) {
  auto inner = std::make_shared<MultiPlyStrategy>(pip(), 2, MOVE_FILTER_TINY, false, false, 0);
  auto elsewhere = std::make_shared<ElsewhereEvaluator>(inner);
  const auto decisions = tamrel::testing::random_decisions(1, 31);
  for (bool full_depth : {false, true}) {
    const MultiPlyStrategy nested(inner, 2, MOVE_FILTER_TINY, full_depth, false, 0);
    const MultiPlyStrategy apart(elsewhere, 2, MOVE_FILTER_TINY, full_depth, false, 0);
    for (const auto& d : decisions) {
      const Board& b = d.candidates[d.candidates.size() / 2];
      EXPECT_TRUE(same_bits(nested.evaluate_probs(b, d.pre), apart.evaluate_probs(b, d.pre))) << full_depth;
      EXPECT_EQ(nested.best_move_index(d.candidates, d.pre), apart.best_move_index(d.candidates, d.pre));
      CubeInfo cubes[2];
      cubes[1].cube_value = 2;
      cubes[1].owner = CubeOwner::OPPONENT;
      int got[2], want[2];
      nested.best_move_index_cubeful_multi(d.candidates, d.pre, cubes, 2, 0.68f, got);
      apart.best_move_index_cubeful_multi(d.candidates, d.pre, cubes, 2, 0.68f, want);
      EXPECT_EQ(got[0], want[0]);
      EXPECT_EQ(got[1], want[1]);
    }
  }
  expect_no_frames_leased(ThreadState::local());
}

// --- threads ----------------------------------------------------------------

TEST(ThreadStateThreads, PoolStrandsRunOnTheirOwnThreadsState) {
  ThreadState& mine = ThreadState::local();
  std::vector<const ThreadState*> given(64), own(64);
  for_each_index(mine, 64, 4, [&](ThreadState& ts, int i) {
    given[static_cast<std::size_t>(i)] = &ts;
    own[static_cast<std::size_t>(i)] = &ThreadState::local();
  });
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(given[i], own[i]) << i;
  // Strand 0 is the caller's.
  for (std::size_t i = 0; i < 64; i += 4) EXPECT_EQ(given[i], &mine) << i;
  // Serially everything runs on the state given.
  for_each_index(mine, 5, 1, [&](ThreadState& ts, int) { EXPECT_EQ(&ts, &mine); });
  for_each_index(mine, 1, 8, [&](ThreadState& ts, int) { EXPECT_EQ(&ts, &mine); });
}

namespace {

// Notes the shared table of the state of every thread that evaluates.
class TableWatcher : public PipStrategy {
 public:
  Probs evaluate_probs(const Board& b, bool race) const override {
    note();
    return PipStrategy::evaluate_probs(b, race);
  }
  Probs evaluate_probs(const Board& b, const Board& pre) const override {
    note();
    return PipStrategy::evaluate_probs(b, pre);
  }
  std::set<const SharedPosCache*> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void note() const {
    const SharedPosCache* t = ThreadState::local().shared_cache;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.insert(t);
  }
  mutable std::mutex mutex_;
  mutable std::set<const SharedPosCache*> seen_;
};

}  // namespace

// The trials of a parallel rollout see the strategy's shared table in their
// thread's state; once the rollout returns, no thread keeps it.
TEST(ThreadStateThreads, ARolloutSetsItsSharedTableForItsScopeOnly) {
  auto watcher = std::make_shared<TableWatcher>();
  const RolloutStrategy r(watcher, tamrel::testing::rollout_cfg(64, 4, 4));
  r.rollout_position(possible_boards(starting_board(), 3, 1).front(), {});
  ASSERT_NE(r.shared_cache, nullptr);
  const std::set<const SharedPosCache*> seen = watcher->seen();
  EXPECT_TRUE(seen.count(r.shared_cache.get()));
  for (const SharedPosCache* t : seen) EXPECT_TRUE(t == nullptr || t == r.shared_cache.get());

  std::mutex m;
  std::set<const SharedPosCache*> after;
  for (int round = 0; round < 8; ++round)
    multipy_parallel_run(available_cpus() + 1, [&] {
      std::lock_guard<std::mutex> lock(m);
      after.insert(ThreadState::local().shared_cache);
    });
  EXPECT_EQ(after, std::set<const SharedPosCache*>{nullptr});
  expect_no_frames_leased(ThreadState::local());
}

// --- clearing -----------------------------------------------------------------

namespace {

// Keys that crowd a few probe windows, so that stale entries sit in the
// windows a later lookup walks.
std::uint64_t crowded_key(std::mt19937& rng) { return (rng() % 64) * 2 + (std::uint64_t{rng() % 4} << 40); }

Board numbered_board(std::uint32_t n) {
  Board b{};
  b[1] = static_cast<int>(n % 15);
  b[2] = -static_cast<int>(n / 15 % 15);
  return b;
}

}  // namespace

TEST(ThreadStateClearing, ThePositionTableAfterAWipeActsAsANewOne) {
  std::mt19937 rng(5);
  PosCache used;
  // A key goes with one of two boards: the same key with another board is a
  // different position, which the table tells apart.
  auto board_for = [&](std::uint64_t key) { return numbered_board(static_cast<std::uint32_t>(key % 7 + 7 * (rng() % 2))); };
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = crowded_key(rng);
    used.store(key, board_for(key), keep_raw_values({0.1f, 0, 0, 0, 0}));
  }
  ASSERT_GT(used.count, 0u);
  used.wipe();
  EXPECT_EQ(used.count, 0u);
  PosCache fresh;
  int hits = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t key = crowded_key(rng);
    const Board b = board_for(key);
    if (rng() % 3 == 0) {
      const PossibleProbs p = keep_raw_values({static_cast<float>(i), 0, 0, 0, 0});
      used.store(key, b, p);
      fresh.store(key, b, p);
    } else {
      PossibleProbs a{}, f{};
      const bool hit = used.find(key, b, a);
      ASSERT_EQ(hit, fresh.find(key, b, f)) << i;
      if (hit) {
        EXPECT_TRUE(same_bits(a, f));
        ++hits;
      }
    }
    ASSERT_EQ(used.count, fresh.count) << i;
  }
  EXPECT_GT(hits, 100);
}

TEST(ThreadStateClearing, TheCubefulCacheAfterAClearActsAsANewOne) {
  std::mt19937 rng(9);
  CubeInfo cube;
  // Keys share their home slots (the low 15 bits) in groups.
  auto key_of = [&](std::uint32_t n) {
    CubefulNodeKey k = cubeful_node_key(numbered_board(n), &cube, 1, 2, false, 1, 0, false);
    k.key = (k.key & ~std::uint64_t{0x7fff}) | (n % 8);
    return k;
  };
  CubefulEvalCache used;
  for (int i = 0; i < 500; ++i) {
    const std::uint32_t n = rng() % 64;
    const float v = 1.0f;
    used.store(key_of(n), numbered_board(n), 1, 2, false, &v, PossibleProbs{});
  }
  used.clear();
  CubefulEvalCache fresh;
  int hits = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t n = rng() % 64;
    const CubefulNodeKey k = key_of(n);
    if (rng() % 3 == 0) {
      const float v = static_cast<float>(i);
      used.store(k, numbered_board(n), 1, 2, false, &v, PossibleProbs{});
      fresh.store(k, numbered_board(n), 1, 2, false, &v, PossibleProbs{});
    } else {
      float a = -1.0f, f = -1.0f;
      const bool hit = used.probe(k, numbered_board(n), 1, 2, false, &a, nullptr);
      ASSERT_EQ(hit, fresh.probe(k, numbered_board(n), 1, 2, false, &f, nullptr)) << i;
      EXPECT_EQ(a, f);
      hits += hit;
    }
  }
  EXPECT_GT(hits, 100);
}

TEST(ThreadStateClearing, TheSharedTableAfterAWipeActsAsANewOne) {
  std::mt19937 rng(13);
  auto used = std::make_unique<SharedPosCache>();
  auto fresh = std::make_unique<SharedPosCache>();
  auto lookups = [&](SharedPosCache& t, std::uint32_t seed, bool publish, std::vector<int>& out) {
    std::mt19937 r(seed);
    for (int i = 0; i < 3000; ++i) {
      const Board b = numbered_board(r() % 300);
      const std::uint64_t key = hash_board(b) % 97;  // crowded windows
      PossibleProbs p{};
      std::size_t slot = 0;
      const SharedPosCache::Probe got = t.lookup(key, b, p, slot);
      const int claimed = got == SharedPosCache::Probe::CLAIMED ? static_cast<int>(slot) : 0;
      out.push_back(static_cast<int>(got) * 100000 + claimed);
      if (got == SharedPosCache::Probe::CLAIMED && publish) t.publish(slot, keep_raw_values({0.5f, 0, 0, 0, 0}));
    }
  };
  std::vector<int> ignored, a, f;
  lookups(*used, 1, true, ignored);
  ASSERT_GT(used->inserts.load(), 0u);
  used->wipe();
  EXPECT_EQ(used->inserts.load(), 0u);
  EXPECT_EQ(used->hits.load(), 0u);
  EXPECT_EQ(used->fails.load(), 0u);
  lookups(*used, 2, true, a);
  lookups(*fresh, 2, true, f);
  EXPECT_EQ(a, f);
  EXPECT_EQ(used->inserts.load(), fresh->inserts.load());
  EXPECT_EQ(used->hits.load(), fresh->hits.load());
}

namespace {

struct SearchRecord {
  std::vector<Probs> values;
  std::uint64_t hits, misses, size;
};

// Values of `boards` by both roads of the cubeless search, then the
// process-wide counters and the thread's table size.
SearchRecord search_after_clear(const MultiPlyStrategy& own, const MultiPlyStrategy& tree,
                                const std::vector<Board>& boards) {
  own.clear_cache();
  SearchRecord r;
  for (const Board& b : boards) {
    r.values.push_back(own.evaluate_probs(b, b));
    r.values.push_back(tree.evaluate_probs(b, b));
  }
  r.hits = own.cache_hits();
  r.misses = own.cache_misses();
  r.size = own.cache_size();
  return r;
}

}  // namespace

// A thread that searched, cleared and searched again answers and counts as
// a thread that never searched before.
TEST(ThreadStateClearing, ASearchAfterClearCacheAnswersAndCountsAsOnANewThread) {
  auto base = pip();
  const MultiPlyStrategy own(base, 2, MOVE_FILTER_TINY, true, false, 0);
  const MultiPlyStrategy tree(base, 3, MOVE_FILTER_TINY, false, false, 0);
  std::vector<Board> boards = post_moves(6, 77);
  boards.push_back(boards[1]);  // hits in the tables
  boards.push_back(boards[2]);
  const SearchRecord again = on_fresh_thread([&] {
    // The same boards and others before the clear: an entry that outlived
    // it would turn a counted miss into a hit.
    std::vector<Board> before = post_moves(6, 78);
    before.insert(before.end(), boards.begin(), boards.end());
    own.clear_cache();
    for (const Board& b : before) {
      own.evaluate_probs(b, b);
      tree.evaluate_probs(b, b);
    }
    EXPECT_GT(own.cache_size(), 0u);
    return search_after_clear(own, tree, boards);
  });
  const SearchRecord first = on_fresh_thread([&] { return search_after_clear(own, tree, boards); });
  ASSERT_EQ(again.values.size(), first.values.size());
  for (std::size_t i = 0; i < first.values.size(); ++i) EXPECT_TRUE(same_bits(again.values[i], first.values[i])) << i;
  EXPECT_EQ(again.hits, first.hits);
  EXPECT_EQ(again.misses, first.misses);
  EXPECT_EQ(again.size, first.size);
  EXPECT_GT(first.hits, 0u);
}
