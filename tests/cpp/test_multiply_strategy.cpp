// The multi-ply search: construction rules, bearoff attachment, the position
// caches and their keys, the cubeful cache's identity rules, the search's own
// recursion checked against a 2-ply value computed here roll by roll, and
// move selection through the filter chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/pubeval.h"
#include "engine/parallel/thread_pool.h"
#include "engine/search/cubeful_cache.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/position_cache.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/bits.h"
#include "tests/support/random_play.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::CountingScreen;
using tamrel::testing::pip;
using tamrel::testing::PipStrategy;

namespace {

// Forwards its arguments to the MultiPlyStrategy constructor with defaults for the common case:
// the normal filter, full_depth on, serial search and a thread count of 0. The search is returned
// by value.
MultiPlyStrategy search(std::shared_ptr<Strategy> base, int plies, MoveFilter f = MOVE_FILTER_NORMAL,
                        bool full_depth = true, bool parallel = false, int threads = 0) {
  return MultiPlyStrategy(std::move(base), plies, f, full_depth, parallel, threads);
}

using tamrel::testing::same_bits;

// A mid-game position after the opponent's reply, seen from the side that
// just moved (post-move board).
Board midgame(int i) {
  // The decision list is rebuilt from the fixed seed 99 on every call, so midgame(i) names the
  // same board throughout the run; i must stay below 40, which is why later callers use i % 40.
  const auto decisions = tamrel::testing::random_decisions(40, 99);
  const auto& d = decisions[static_cast<std::size_t>(i)];
  // The middle candidate is taken, so the board is one legal result of the decision rather than
  // its first or last.
  return d.candidates[d.candidates.size() / 2];
}

}  // namespace

// --- construction -----------------------------------------------------------

struct ChainCase {
  // Requested depth, passed to the constructor unclamped so the clamping cases can be expressed.
  int plies;
  MoveFilter filter;
  // The expected steps, each written as {ply, max_moves, threshold}.
  std::vector<MoveFilterStep> chain;
};

class FilterChain : public ::testing::TestWithParam<ChainCase> {};

// Each step is compared field by field, and the thresholds with exact float equality, so a derived
// threshold must round to the very literal listed in the case below.
TEST_P(FilterChain, BuiltFromDepthAndFilter) {
  const ChainCase& c = GetParam();
  const MultiPlyStrategy s = search(pip(), c.plies, c.filter);
  ASSERT_EQ(s.filter_chain().size(), c.chain.size());
  for (std::size_t i = 0; i < c.chain.size(); ++i) {
    EXPECT_EQ(s.filter_chain()[i].ply, c.chain[i].ply);
    EXPECT_EQ(s.filter_chain()[i].max_moves, c.chain[i].max_moves);
    EXPECT_EQ(s.filter_chain()[i].threshold, c.chain[i].threshold);
  }
}

// Worked expectations: depth 1 (and anything clamped to 1) has no steps; depths 2 and 3 have one
// step at ply 1 carrying the filter's own max_moves and threshold; depth 4 adds a step at ply 3,
// and depth 5 puts it at ply 4. The deeper step follows the listed pairs: 8/0.16 gives 3/0.04,
// 20/0.44 gives 8/0.11, 16/0.32 gives 6/0.08, 5/0.08 gives 2/0.02, 7/0.04 gives 2/0.01, and a
// filter clamped to 1/0 gives 2/0.01.
INSTANTIATE_TEST_SUITE_P(
    Presets, FilterChain,
    ::testing::Values(ChainCase{1, MOVE_FILTER_NORMAL, {}}, ChainCase{2, MOVE_FILTER_NORMAL, {{1, 8, 0.16f}}},
                      ChainCase{3, MOVE_FILTER_NORMAL, {{1, 8, 0.16f}}},
                      ChainCase{4, MOVE_FILTER_NORMAL, {{1, 8, 0.16f}, {3, 3, 0.04f}}},
                      ChainCase{5, MOVE_FILTER_TINY, {{1, 5, 0.08f}, {4, 2, 0.02f}}},
                      ChainCase{4, MOVE_FILTER_HUGE, {{1, 20, 0.44f}, {3, 8, 0.11f}}},
                      ChainCase{4, MOVE_FILTER_LARGE, {{1, 16, 0.32f}, {3, 6, 0.08f}}},
                      // 0.04 is not above 0.04: the deeper step gets 0.01.
                      ChainCase{4, MoveFilter{7, 0.04f}, {{1, 7, 0.04f}, {3, 2, 0.01f}}},
                      // Clamps: depth 0 is 1, max_moves 0 is 1, a negative threshold 0.
                      ChainCase{0, MOVE_FILTER_NORMAL, {}}, ChainCase{-3, MOVE_FILTER_NORMAL, {}},
                      ChainCase{2, MoveFilter{0, -0.5f}, {{1, 1, 0.0f}}},
                      ChainCase{4, MoveFilter{0, -0.5f}, {{1, 1, 0.0f}, {3, 2, 0.01f}}}));

// Depths below 1 become 1, while larger depths such as 6 are kept as given; the position cache
// starts enabled; a null base strategy is refused with std::invalid_argument at construction.
TEST(MultiPlyStrategy, ClampsDepthAndRefusesMissingBase) {
  EXPECT_EQ(search(pip(), 0).n_plies(), 1);
  EXPECT_EQ(search(pip(), -7).n_plies(), 1);
  EXPECT_EQ(search(pip(), 6).n_plies(), 6);
  EXPECT_TRUE(search(pip(), 2).cache_enabled());
  EXPECT_THROW(MultiPlyStrategy(nullptr, 2, MOVE_FILTER_NORMAL, false, false, 0), std::invalid_argument);
}

TEST(MultiPlyStrategy, ParallelThreadCount) {
  // The expectations are written relative to the machine's CPU count, so they hold on any host.
  const int h = available_cpus();
  // A serial search reports one thread whatever depth is asked about.
  EXPECT_EQ(search(pip(), 3, MOVE_FILTER_NORMAL, true, false, 0).parallel_thread_count(3), 1);
  const MultiPlyStrategy open = search(pip(), 3, MOVE_FILTER_NORMAL, true, true, 0);
  // With no cap, the count grows with the depth asked about: all CPUs at 1, at most 4 at 2, 8 at 3
  // and 16 at 5.
  EXPECT_EQ(open.parallel_thread_count(1), h);
  EXPECT_EQ(open.parallel_thread_count(2), std::min(h, 4));
  EXPECT_EQ(open.parallel_thread_count(3), std::min(h, 8));
  EXPECT_EQ(open.parallel_thread_count(5), std::min(h, 16));
  // A cap of 6 lowers each of those further, so depth 2 still gets at most 4 and depth 3 at most
  // 6.
  const MultiPlyStrategy capped = search(pip(), 3, MOVE_FILTER_NORMAL, true, true, 6);
  EXPECT_EQ(capped.parallel_thread_count(3), std::min(h, 6));
  EXPECT_EQ(capped.parallel_thread_count(2), std::min({h, 6, 4}));
}

TEST(MultiPlyStrategy, BearoffAttachmentWrapsOnce) {
  const BearoffDB& db1 = tamrel::testing::generated_db();
  BearoffDB db2;
  auto base = pip();
  auto filter = std::make_shared<CountingScreen>();
  // This constructor takes a separate filter strategy, so both the base and the filter have to be
  // wrapped when a database is attached.
  MultiPlyStrategy s(base, filter, 2, MOVE_FILTER_NORMAL, false, false, 0);
  // Recorded before any database is attached, to show that attaching, replacing and removing
  // databases never changes the cache salt.
  const std::uint64_t salt = s.cache_salt();

  s.set_bearoff_db(&db1);
  // The dynamic_cast succeeding proves the base now sits behind a BearoffStrategy whose base
  // member is the original object.
  auto* wrapped = dynamic_cast<const BearoffStrategy*>(s.base_strategy().get());
  auto* wrapped_filter = dynamic_cast<const BearoffStrategy*>(s.filter_strategy().get());
  ASSERT_NE(wrapped, nullptr);
  ASSERT_NE(wrapped_filter, nullptr);
  EXPECT_EQ(wrapped->base, base);
  EXPECT_EQ(wrapped_filter->base, filter);
  EXPECT_EQ(s.bearoff_db(), &db1);

  // A second database replaces the pointer only: the wrappers stay with the first.
  s.set_bearoff_db(&db2);
  // The same wrapper object is still in place and keeps the first database, so only the bearoff_db
  // pointer follows later calls.
  EXPECT_EQ(s.base_strategy().get(), wrapped);
  EXPECT_EQ(wrapped->db.get(), &db1);
  EXPECT_EQ(s.bearoff_db(), &db2);

  // Removing the database clears the pointer but leaves the wrapper around the base.
  s.set_bearoff_db(nullptr);
  EXPECT_EQ(s.bearoff_db(), nullptr);
  EXPECT_EQ(s.base_strategy().get(), wrapped);
  EXPECT_EQ(s.cache_salt(), salt);
}

// --- position cache keys ----------------------------------------------------

TEST(PositionCacheKey, SeparatesDepthOpponentSearchAndBase) {
  // Four searches that differ in one respect each, all keyed on the same board at the same depth.
  const Board b = midgame(0);
  auto base = pip();
  const MultiPlyStrategy a = search(base, 3, MOVE_FILTER_NORMAL, true);
  const MultiPlyStrategy same_base = search(base, 3, MOVE_FILTER_TINY, true);
  const MultiPlyStrategy one_ply_opp = search(base, 3, MOVE_FILTER_NORMAL, false);
  const MultiPlyStrategy other = search(pip(), 3, MOVE_FILTER_NORMAL, true);
  // The filter preset is not part of the key, so searches over one base with different filters
  // share entries.
  EXPECT_EQ(a.cache_key_for(b, 2), same_base.cache_key_for(b, 2));
  EXPECT_NE(a.cache_key_for(b, 2), a.cache_key_for(b, 3));
  // The full_depth flag is part of the key, since a search with a one-ply opponent computes
  // different values.
  EXPECT_NE(a.cache_key_for(b, 2), one_ply_opp.cache_key_for(b, 2));
  // A second pip() instance of the same type still gets its own keys, so the evaluator's identity,
  // not its type, salts them.
  EXPECT_NE(a.cache_key_for(b, 2), other.cache_key_for(b, 2));
}

TEST(PositionCacheKey, BaseBuiltAtAReusedAddressGetsItsOwnKeys) {
  // Two base strategies built one after the other in the same storage: the
  // second must not meet the first one's cached entries.
  alignas(PipStrategy) unsigned char storage[sizeof(PipStrategy)];
  const Board b = midgame(1);
  auto* first = new (storage) PipStrategy();
  std::uint64_t key_a;
  {
    // The no-op deleter keeps the shared_ptr from freeing the stack storage; the object is
    // destroyed by hand below.
    const MultiPlyStrategy a = search(std::shared_ptr<Strategy>(first, [](Strategy*) {}), 2);
    key_a = a.cache_key_for(b, 2);
  }
  first->~PipStrategy();
  // Built in the same bytes with a different argument; a key that depended only on the address
  // would repeat key_a.
  auto* second = new (storage) PipStrategy(-30.0f);
  const MultiPlyStrategy bsearch = search(std::shared_ptr<Strategy>(second, [](Strategy*) {}), 2);
  EXPECT_NE(bsearch.cache_key_for(b, 2), key_a);
  // Destroyed by hand because the placement-new object has no owner that would run its destructor.
  second->~PipStrategy();
}

TEST(PositionCacheKey, HashBoardIsTheDocumentedMix) {
  Board b{};
  // A negative count exercises the sign extension: -1 becomes all 64 bits set before it is mixed,
  // not 32.
  b[0] = -1;
  b[25] = 2;
  std::uint64_t h = 0;
  for (int i = 0; i < 26; ++i) {
    // Each cell is widened through int64 first, so the mix sees the sign-extended value.
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(b[i]));
    // Each step folds the running hash into itself, so the order of the 26 cells matters.
    h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2);
  }
  EXPECT_EQ(MultiPlyStrategy::hash_board(b), h);
}

// --- per-thread and shared tables -------------------------------------------

TEST(PosCache, OneBoardAtTwoDepthsNeverSharesAnEntry) {
  // Searches over one evaluator share the thread's table (the evaluator's
  // identity salts their keys). A board valued at 2 plies must not answer
  // its 3-ply lookup: every 3-ply value equals one computed without the
  // table.
  auto base = std::make_shared<PubEval>();
  // Both searches share these base and filter objects, so their keys carry the same evaluator salt
  // and only the depth can keep their entries apart.
  auto filter = std::make_shared<PubEval>();
  MultiPlyStrategy two(base, filter, 2, MoveFilter{5, 0.08f}, false, false, 1);
  MultiPlyStrategy three(base, filter, 3, MoveFilter{5, 0.08f}, false, false, 1);
  MultiPlyStrategy uncached(base, filter, 3, MoveFilter{5, 0.08f}, false, false, 1);
  // The uncached search gives the reference value at depth 3.
  uncached.set_cache_enabled(false);
  // Clearing through one search empties the thread's table used by all three.
  two.clear_cache();
  std::vector<Board> boards;
  for (int i = 0; i < 12; ++i) boards.push_back(midgame(i));
  // Fills the shared table with depth-2 values for every board before any depth-3 lookup.
  for (const Board& b : boards) two.evaluate_probs(b, b);
  for (const Board& b : boards)
    EXPECT_TRUE(same_bits(three.evaluate_probs(b, b), uncached.evaluate_probs(b, b)));
}

TEST(PosCache, FullBoardComparedAndOverwriteDoesNotCount) {
  PosCache c;
  const Board a = midgame(2), b = midgame(3);
  const PossibleProbs pa = keep_raw_values({0.5f, 0.1f, 0.f, 0.1f, 0.f});
  const PossibleProbs pb = keep_raw_values({0.25f, 0.f, 0.f, 0.f, 0.f});
  // A store needs both the key and the full board; a find matches only when both agree.
  c.store(42, a, pa);
  PossibleProbs out;
  EXPECT_TRUE(c.find(42, a, out));
  EXPECT_TRUE(same_bits(out, pa));
  // A find under the right key but with a different board misses, so a key collision cannot return
  // another position's value.
  EXPECT_FALSE(c.find(42, b, out));  // same key, other board
  EXPECT_FALSE(c.find(44, a, out));
  // Storing again under the same key and board replaces the value in place, and the count stays at
  // 1.
  c.store(42, a, pb);
  EXPECT_EQ(c.count, 1u);
  ASSERT_TRUE(c.find(42, a, out));
  EXPECT_TRUE(same_bits(out, pb));
  // A second board under the same key lands in the next slot of the key's window and counts as a
  // new entry.
  c.store(42, b, pa);  // the next slot of the same window
  EXPECT_EQ(c.count, 2u);
  EXPECT_TRUE(c.find(42, b, out));
}

TEST(PosCache, WipesAtThreeQuarters) {
  PosCache c;
  Board b{};
  const PossibleProbs p = keep_raw_values({0.5f, 0.f, 0.f, 0.f, 0.f});
  // Consecutive keys with a distinct board each fill 196608 separate slots, which is three
  // quarters of 262144.
  for (std::uint64_t k = 0; k < 196608; ++k) {
    b[1] = static_cast<int>(k);
    c.store(k, b, p);  // consecutive keys: one slot each
  }
  ASSERT_EQ(c.count, 196608u);
  b[1] = -1;
  // The next store finds the table at its limit, wipes it first and then inserts, so the count
  // restarts at 1.
  c.store(12345678, b, p);
  EXPECT_EQ(c.count, 1u);
}

TEST(SharedPosCache, PendingSlotAnswersWaitersOncePublished) {
  auto cache = std::make_unique<SharedPosCache>();
  const Board b = midgame(4);
  // Worked slot: the low 21 bits of 0x1234561 are 0x34561, the slot asserted below.
  const std::uint64_t key = 0x1234561;
  PossibleProbs out;
  std::size_t slot = 0;
  // A missing key is claimed: the caller gets the slot and must publish a value into it, and the
  // claim counts as one insert.
  ASSERT_EQ(cache->lookup(key, b, out, slot), SharedPosCache::Probe::CLAIMED);
  EXPECT_EQ(slot, 0x34561u);  // the key's low 21 bits
  EXPECT_EQ(cache->inserts.load(), 1u);

  const PossibleProbs p = keep_raw_values({0.75f, 0.25f, 0.f, 0.f, 0.f});
  std::atomic<bool> waiting{false};
  SharedPosCache::Probe seen = SharedPosCache::Probe::MISS;
  PossibleProbs got{};
  std::thread waiter([&] {
    std::size_t s2 = 0;
    // The flag is raised before the lookup starts, so the main thread may publish before or during
    // the waiter's wait; both outcomes are accepted below.
    waiting = true;
    seen = cache->lookup(key, b, got, s2);
  });
  while (!waiting) std::this_thread::yield();
  // Publication fills the claimed slot and releases anyone waiting on it.
  cache->publish(slot, p);
  waiter.join();
  // The waiter either saw the publication within its wait or gave up; it
  // never claims the pending slot for itself.
  if (seen == SharedPosCache::Probe::HIT) {
    EXPECT_TRUE(same_bits(got, p));
  } else {
    EXPECT_EQ(seen, SharedPosCache::Probe::MISS);
    // A lookup that gives up on a pending slot is counted in fails.
    EXPECT_EQ(cache->fails.load(), 1u);
  }
  // Once published, the slot answers later lookups as a plain hit.
  ASSERT_EQ(cache->lookup(key, b, out, slot), SharedPosCache::Probe::HIT);
  EXPECT_TRUE(same_bits(out, p));
}

TEST(SharedPosCache, UnpublishedSlotTimesOutAndIsNotOverwritten) {
  auto cache = std::make_unique<SharedPosCache>();
  const Board b = midgame(5);
  PossibleProbs out;
  std::size_t slot = 0;
  ASSERT_EQ(cache->lookup(99, b, out, slot), SharedPosCache::Probe::CLAIMED);
  // The same key looked up again without publication waits, times out and reports a miss instead
  // of claiming the slot twice.
  EXPECT_EQ(cache->lookup(99, b, out, slot), SharedPosCache::Probe::MISS);
  EXPECT_EQ(cache->fails.load(), 1u);
  // The second attempt to store finds the position pending and leaves it.
  cache->publish_unclaimed(99, b, keep_raw_values({1.f, 0.f, 0.f, 0.f, 0.f}));
  EXPECT_EQ(cache->inserts.load(), 1u);
  // A wipe drops the pending slot and resets the insert counter, after which the key can be
  // claimed afresh.
  cache->wipe();
  EXPECT_EQ(cache->inserts.load(), 0u);
  EXPECT_EQ(cache->lookup(99, b, out, slot), SharedPosCache::Probe::CLAIMED);
}

TEST(PosTables, KeysOneBitApartNeverShareAnEntry) {
  // Random keys, each against its 64 one-bit neighbours on one board: the
  // neighbour's lookup never finds the key's value, and with both stored
  // each finds its own, in both tables and both ways into the shared one.
  // A flip in bits 0-2 starts within the key's probe window; a flip above
  // the slot bits starts at the key's very slot, where the tag alone tells
  // the two apart.
  PosCache own;
  auto shared = std::make_unique<SharedPosCache>();
  const PossibleProbs pk = keep_raw_values({0.625f, 0.125f, 0.f, 0.25f, 0.f});
  const PossibleProbs pn = keep_raw_values({0.375f, 0.f, 0.f, 0.5f, 0.0625f});
  std::mt19937_64 rng(37);
  // A lookup counts as finding a value only if it succeeds and returns exactly the stored bits.
  auto finds = [](auto&& look, std::uint64_t key, const Board& b, const PossibleProbs& want) {
    PossibleProbs out{};
    return look(key, b, out) && same_bits(out, want);
  };
  auto own_find = [&](std::uint64_t k, const Board& b, PossibleProbs& out) { return own.find(k, b, out); };
  auto shared_hit = [&](std::uint64_t k, const Board& b, PossibleProbs& out) {
    std::size_t slot = 0;
    return shared->lookup(k, b, out, slot) == SharedPosCache::Probe::HIT;
  };
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t key = rng();
    // Boards repeat every 40 keys, so the same board appears under many unrelated keys.
    const Board b = midgame(i % 40);
    for (int bit = 0; bit < 64; ++bit) {
      const std::uint64_t near = key ^ (std::uint64_t{1} << bit);
      SCOPED_TRACE(::testing::Message() << "key " << std::hex << key << " bit " << std::dec << bit);
      PossibleProbs out{};

      // Wiped on every bit so each pair starts from an empty table and the count of 2 below means
      // exactly these two entries.
      own.wipe();
      own.store(key, b, pk);
      EXPECT_FALSE(own.find(near, b, out));
      own.store(near, b, pn);
      // A count of 2 shows the neighbour took its own entry rather than overwriting the key's.
      EXPECT_EQ(own.count, 2u);
      EXPECT_TRUE(finds(own_find, key, b, pk));
      EXPECT_TRUE(finds(own_find, near, b, pn));

      // Claimed and published: the neighbour claims a slot of its own.
      shared->wipe();
      std::size_t slot = 0;
      ASSERT_EQ(shared->lookup(key, b, out, slot), SharedPosCache::Probe::CLAIMED);
      shared->publish(slot, pk);
      // Having found no value for itself, the neighbour claims a new slot instead of hitting the
      // key's published one.
      ASSERT_EQ(shared->lookup(near, b, out, slot), SharedPosCache::Probe::CLAIMED);
      shared->publish(slot, pn);
      EXPECT_TRUE(finds(shared_hit, key, b, pk));
      EXPECT_TRUE(finds(shared_hit, near, b, pn));

      // Stored without a claim: the neighbour's store is not taken for the
      // key's.
      shared->wipe();
      shared->publish_unclaimed(key, b, pk);
      shared->publish_unclaimed(near, b, pn);
      // Both unclaimed stores are inserted, so neither was taken for the other.
      EXPECT_EQ(shared->inserts.load(), 2u);
      EXPECT_TRUE(finds(shared_hit, key, b, pk));
      EXPECT_TRUE(finds(shared_hit, near, b, pn));
    }
  }
}

// --- cubeful cache identity -------------------------------------------------

TEST(CubefulCache, FingerprintAndCacheableStates) {
  // With no cube states, the fingerprint is a fixed starting value.
  EXPECT_EQ(cube_state_fingerprint(nullptr, 0), 0xcbf29ce484222325ULL);
  std::vector<CubeInfo> cubes(17);
  const Board b = midgame(6);
  // Sixteen cube states can be cached, seventeen cannot.
  EXPECT_TRUE(cubeful_node_key(b, cubes.data(), 16, 2, false, 1, 0, false).cacheable);
  EXPECT_FALSE(cubeful_node_key(b, cubes.data(), 17, 2, false, 1, 0, false).cacheable);
  // With one state, lowering the fourth argument from 2 to 1 makes the node uncacheable.
  EXPECT_FALSE(cubeful_node_key(b, cubes.data(), 1, 1, false, 1, 0, false).cacheable);
  // Overrides closer than 1/4096 may share a fingerprint; NaN and huge
  // values are fingerprinted without an out-of-range conversion.
  CubeInfo x1, x2;
  x1.cube_x_override = 0.5f;
  x2.cube_x_override = 0.5f + 1e-5f;
  // Overrides 1e-5 apart fall into the same step, so they share a fingerprint and thus cache
  // entries.
  EXPECT_EQ(cube_state_fingerprint(&x1, 1), cube_state_fingerprint(&x2, 1));
  x2.cube_x_override = std::numeric_limits<float>::quiet_NaN();
  (void)cube_state_fingerprint(&x2, 1);
  x2.cube_x_override = 1e30f;
  (void)cube_state_fingerprint(&x2, 1);
}

TEST(CubefulCache, EveryFieldOfACubeStateChangesItsFingerprint) {
  // Each field changed in turn, alone and as the second of two states:
  // every change gives a fingerprint of its own. The structured binding
  // names every member, so a field added to CubeInfo stops this test
  // compiling until it has its row here.
  CubeInfo base(2, CubeOwner::PLAYER);
  base.away1 = 5;
  base.away2 = 3;
  base.max_cube_value = 16;
  base.cube_x_override = 0.5f;
  CubeInfo c = base;
  // The binding refers to c, so each lambda edits c in place, and it fails to compile if CubeInfo
  // gains or loses a member.
  auto& [cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver, max_cube_value] = c;
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"cube_value", [&] { cube_value = 4; }},
      {"owner", [&] { owner = CubeOwner::OPPONENT; }},
      {"away1", [&] { away1 = 4; }},
      {"away2", [&] { away2 = 4; }},
      {"is_crawford", [&] { is_crawford = true; }},
      {"cube_x_override", [&] { cube_x_override = 0.25f; }},
      {"jacoby", [&] { jacoby = true; }},
      {"beaver", [&] { beaver = true; }},
      {"max_cube_value", [&] { max_cube_value = 32; }},
  };
  // Seeded with the unchanged state, so a change that leaves the fingerprint as it was fails the
  // insertion.
  std::set<std::uint64_t> singles{cube_state_fingerprint(&base, 1)};
  const CubeInfo first(1, CubeOwner::CENTERED);
  // In the two-state case the changed state is second, behind a fixed centred cube of 1, so a
  // field ignored after the first state would also be caught.
  CubeInfo pair[2] = {first, base};
  std::set<std::uint64_t> pairs{cube_state_fingerprint(pair, 2)};
  for (const auto& [field, change] : changes) {
    c = base;
    change();
    // insert(...).second is false when the fingerprint collides with the base or an earlier
    // change.
    EXPECT_TRUE(singles.insert(cube_state_fingerprint(&c, 1)).second) << field;
    pair[1] = c;
    EXPECT_TRUE(pairs.insert(cube_state_fingerprint(pair, 2)).second) << field;
  }
}

TEST(CubefulCache, FingerprintsOfCubeStatesStayAsTheyWere) {
  // Recorded before the fields' words moved beside the struct.
  CubeInfo centred;
  CubeInfo owned(2, CubeOwner::OPPONENT);
  owned.jacoby = owned.beaver = true;
  CubeInfo match(4, CubeOwner::PLAYER);
  match.away1 = 3;
  match.away2 = 5;
  match.is_crawford = true;
  match.max_cube_value = 8;
  match.cube_x_override = 0.5f;
  CubeInfo unknown_x(1, CubeOwner::CENTERED);
  unknown_x.away1 = 7;
  unknown_x.away2 = 2;
  unknown_x.cube_x_override = std::numeric_limits<float>::quiet_NaN();
  CubeInfo minus_inf;
  minus_inf.cube_x_override = -std::numeric_limits<float>::infinity();
  const CubeInfo three[3] = {centred, owned, match};
  // Pinned values: any change in how fields, NaN or infinite overrides are folded breaks these and
  // invalidates entries keyed under the old scheme.
  EXPECT_EQ(cube_state_fingerprint(&centred, 1), 0x476a7ce5511393e2ULL);
  EXPECT_EQ(cube_state_fingerprint(&owned, 1), 0x873aa78aa55792b3ULL);
  EXPECT_EQ(cube_state_fingerprint(&match, 1), 0x20c3308261429794ULL);
  EXPECT_EQ(cube_state_fingerprint(&unknown_x, 1), 0xaafc21e2e89684e5ULL);
  EXPECT_EQ(cube_state_fingerprint(&minus_inf, 1), 0x476a7ce5d11383e1ULL);
  EXPECT_EQ(cube_state_fingerprint(three, 3), 0x197f9d1637e8ccaeULL);
}

TEST(CubefulCache, ProbeStoreAndPerThreadClear) {
  const Board b = midgame(7);
  CubeInfo cube;
  // The fourth argument 3 and the no_double flag false are repeated in the probe and store calls
  // below, and the probes must match them.
  const auto key = cubeful_node_key(b, &cube, 1, 3, false, 77, 0, true);
  const float v = 0.125f;
  const PossibleProbs p = keep_raw_values({0.5f, 0.f, 0.f, 0.f, 0.f});
  clear_cubeful_eval_cache();
  cubeful_cache_store(key, b, 1, 3, false, &v, p);
  float got = 0.f;
  PossibleProbs gp{};
  ASSERT_TRUE(cubeful_cache_probe(key, b, 1, 3, false, &got, &gp));
  EXPECT_EQ(got, v);
  // The same key with no_double flipped misses, so the flag is checked on lookup as well as in the
  // key.
  EXPECT_FALSE(cubeful_cache_probe(key, b, 1, 3, true, &got, &gp));   // other no_double
  EXPECT_FALSE(cubeful_cache_probe(key, b, 1, 2, false, &got, &gp));  // other depth
  // Another thread's clear leaves this thread's table alone.
  std::thread([] { clear_cubeful_eval_cache(); }).join();
  EXPECT_TRUE(cubeful_cache_probe(key, b, 1, 3, false, &got, &gp));
  clear_cubeful_eval_cache();
  EXPECT_FALSE(cubeful_cache_probe(key, b, 1, 3, false, &got, &gp));
}

// --- the search's own recursion ---------------------------------------------

namespace {

// 2-ply value of a post-move board worked out roll by roll: every opponent
// reply valued by the base, the best one for the opponent chosen, its value
// turned round and averaged with the roll weights.
Probs two_ply_by_hand(const Board& board) {
  // The opponent's replies are generated from the flipped board, so each reply is seen from the
  // opponent's side.
  const Board opp = flip(board);
  double sum[5] = {0, 0, 0, 0, 0};
  for (const DiceRoll& roll : ALL_DICE_ROLLS) {
    const std::vector<Board> replies = possible_boards(opp, roll.die1, roll.die2);
    Probs q{};
    std::size_t best = 0;
    double best_eq = -1e30;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const int code = check_game_over(replies[i]);
      // A finished reply is valued by its game-over code, both for its probabilities and as its
      // equity, instead of by the base.
      const Probs p = code != 0 ? terminal_probs(code) : PipStrategy::pip_probs(replies[i], 8.0f);
      const double e = code != 0 ? code : probs_equity(keep_raw_values(p));
      // The i == 0 case takes the first reply whatever its equity, and the strict comparison keeps
      // the earliest reply when equities tie.
      if (i == 0 || e > best_eq) {
        best_eq = e;
        best = i;
        q = p;
      }
    }
    // Gammons the reply's board rules out are removed before the value is turned round to the
    // mover's side.
    q = without_impossible_gammons(replies[best], q);
    const Probs r = invert_probs(q);
    // The weight is multiplied as a float before widening, to match the engine's rounding so the
    // results agree bit for bit.
    for (int k = 0; k < 5; ++k) sum[k] += static_cast<double>(static_cast<float>(roll.weight) * r[k]);
  }
  Probs p;
  // The 1/36 factor turns the weighted sum into an average over the 36 ordered dice outcomes.
  for (int k = 0; k < 5; ++k) p[k] = static_cast<float>(sum[k] * (1.0 / 36.0));
  // The final trim uses the mover's own board, as the search does at its root.
  p = without_impossible_gammons(board, p);
  return p;
}

}  // namespace

TEST(NplyRecursion, DepthOneIsTheBaseAndTouchesNoCache) {
  auto base = pip();
  const MultiPlyStrategy s = search(base, 1);
  const Board b = midgame(8);
  // The counter is static, so it is reset before the call whose misses are counted.
  PosCache::global_misses = 0;
  Probs expect = PipStrategy::pip_probs(b, 8.0f);
  expect = without_impossible_gammons(b, expect);
  // The depth-1 recursion trims impossible gammons from the base value, while evaluate_probs
  // returns the base's untrimmed value.
  EXPECT_TRUE(same_bits(s.evaluate_probs_nply_impl(b, b, 1, false), expect));
  EXPECT_TRUE(same_bits(s.evaluate_probs(b, b), PipStrategy::pip_probs(b, 8.0f)));
  EXPECT_EQ(PosCache::global_misses.load(), 0u);
}

TEST(NplyRecursion, FinishedBoardsAnswerTheirRowWithoutCache) {
  const MultiPlyStrategy s = search(pip(), 3);
  PosCache::global_misses = 0;
  for (const auto& [code, board] : tamrel::testing::finished_boards()) {
    // Each finished board answers with the terminal row for its code, with no evaluation and no
    // cache use.
    EXPECT_TRUE(same_bits(s.evaluate_probs_nply_impl(board, board, 3, false), terminal_probs(code))) << code;
  }
  EXPECT_EQ(PosCache::global_misses.load(), 0u);
}

TEST(NplyRecursion, TwoPlyEqualsTheValueWorkedOutRollByRoll) {
  auto base = pip();
  const MultiPlyStrategy s = search(base, 2, MOVE_FILTER_NORMAL, true);
  // Cleared so every board is computed by the search, not answered from an earlier run's entries.
  s.clear_cache();
  for (int i = 10; i < 16; ++i) {
    const Board b = midgame(i);
    EXPECT_TRUE(same_bits(s.evaluate_probs_nply_impl(b, b, 2, false), two_ply_by_hand(b))) << i;
  }
  // Two-ply without a filter strategy chooses and values replies with the
  // base's best-probabilities batch, never its plain equity batch.
  EXPECT_GT(base->best_prob_batches.load(), 0);
  EXPECT_EQ(base->equity_batches.load(), 0);
}

TEST(NplyRecursion, CacheHitsRepeatAndDisabledCacheOnlyCountsMisses) {
  const MultiPlyStrategy s = search(pip(), 2);
  const Board b = midgame(17);
  s.clear_cache();
  const Probs first = s.evaluate_probs_nply_impl(b, b, 2, false);
  // One top-level evaluation on an empty cache is one miss and one stored entry; the inner replies
  // at depth 2 add neither.
  EXPECT_EQ(s.cache_misses(), 1u);
  EXPECT_EQ(s.cache_hits(), 0u);
  EXPECT_EQ(s.cache_size(), 1u);
  // The repeat is answered from the table with the same bits and is counted as a hit.
  EXPECT_TRUE(same_bits(s.evaluate_probs_nply_impl(b, b, 2, false), first));
  EXPECT_EQ(s.cache_hits(), 1u);

  MultiPlyStrategy off = search(pip(), 2);
  off.set_cache_enabled(false);
  s.clear_cache();
  // With the cache off, each call still counts a miss but stores nothing, so the counts are 2
  // misses, 0 hits and size 0.
  EXPECT_TRUE(same_bits(off.evaluate_probs_nply_impl(b, b, 2, false), first));
  EXPECT_TRUE(same_bits(off.evaluate_probs_nply_impl(b, b, 2, false), first));
  EXPECT_EQ(off.cache_misses(), 2u);
  EXPECT_EQ(off.cache_hits(), 0u);
  EXPECT_EQ(off.cache_size(), 0u);
}

TEST(NplyRecursion, ParallelEqualsSerialBitForBit) {
  const MultiPlyStrategy serial = search(pip(), 3, MOVE_FILTER_NORMAL, true, false);
  const MultiPlyStrategy parallel = search(pip(), 3, MOVE_FILTER_NORMAL, true, true, 8);
  for (int i = 18; i < 20; ++i) {
    const Board b = midgame(i);
    // The cache is cleared before each run so neither run answers from entries left by the other.
    serial.clear_cache();
    const Probs a = serial.evaluate_probs_nply_impl(b, b, 3, false);
    serial.clear_cache();
    // The final argument asks the recursion to run in parallel.
    EXPECT_TRUE(same_bits(parallel.evaluate_probs_nply_impl(b, b, 3, true), a)) << i;
  }
}

TEST(NplyRecursion, PrescreenRanksOnlyCrowdedRolls) {
  auto screen = std::make_shared<CountingScreen>();
  MultiPlyStrategy s = search(pip(), 2);
  s.prescreen_strategy = screen;
  // With the cache off, every reply of every roll is evaluated, so the screen's call count is
  // exact.
  s.set_cache_enabled(false);
  for (int i = 20; i < 26; ++i) {
    const Board b = midgame(i);
    const Board opp = flip(b);
    long crowded = 0;
    for (const DiceRoll& r : ALL_DICE_ROLLS) {
      const auto n = static_cast<long>(possible_boards(opp, r.die1, r.die2).size());
      // Only rolls with more than 20 opponent replies are crowded; their replies all pass through
      // the screen, the rest never reach it.
      if (n > 20) crowded += n;
    }
    screen->calls = 0;
    s.evaluate_probs_nply_impl(b, b, 2, false);
    EXPECT_EQ(screen->calls.load(), crowded) << i;  // finished replies are not evaluated: none here
  }
}

TEST(NplyRecursion, BearoffPositionsAnswerFromTheDatabase) {
  MultiPlyStrategy s = search(pip(), 3);
  s.set_bearoff_db(&tamrel::testing::generated_db());
  // Both sides have all checkers home, so the position lies in the generated database.
  const Board b = tamrel::testing::home_board({2, 3, 1}, {1, 2, 2, 1});
  Probs expect = tamrel::testing::generated_db().lookup_probs(b, true);
  expect = without_impossible_gammons(b, expect);
  // The database answer, with impossible gammons removed, replaces the 3-ply search.
  EXPECT_TRUE(same_bits(s.evaluate_probs_nply_impl(b, b, 3, false), expect));
}

// --- move selection ---------------------------------------------------------

TEST(MoveSelection, SingleCandidateAndDepthOne) {
  auto base = pip();
  const MultiPlyStrategy s = search(base, 3);
  // A single candidate is chosen at index 0 without calling the base at all, as the zero counter
  // sum shows.
  EXPECT_EQ(s.best_move_index(std::vector<Board>{midgame(1)}, midgame(2)), 0);
  EXPECT_EQ(base->singles.load() + base->equity_batches.load() + base->best_prob_batches.load(), 0);
  const MultiPlyStrategy one = search(base, 1);
  for (const auto& d : tamrel::testing::random_decisions(20, 5))
    EXPECT_EQ(one.best_move_index(d.candidates, d.pre), base->best_move_index(d.candidates, d.pre));
}

TEST(MoveSelection, OnlyTheOnePlySurvivorsAreSearched) {
  // A filter strategy scores the first step; the base values chosen replies
  // one by one at depth 2, so its single evaluations count the survivors.
  tamrel::testing::Decision wide;
  for (const auto& d : tamrel::testing::random_decisions(400, 11))
    if (d.candidates.size() >= 30) {
      // Needs a decision with at least 30 candidates so that the filter has many moves to cut.
      wide = d;
      break;
    }
  ASSERT_GE(wide.candidates.size(), 30u);
  auto base = pip();
  auto filter = std::make_shared<PipStrategy>(0.0f);
  MultiPlyStrategy s(base, filter, 2, MOVE_FILTER_TINY, false, false, 0);
  s.set_cache_enabled(false);
  const int chosen = s.best_move_index(wide.candidates, wide.pre);
  EXPECT_GT(base->singles.load(), 0);
  // At most 5 survivors of the tiny filter, each searched over 21 rolls, give at most 105 single
  // evaluations.
  EXPECT_LE(base->singles.load(), 5 * 21);

  // The same choice worked out from the filter's scores and the depth-2 values.
  std::vector<double> score(wide.candidates.size());
  filter->batch_evaluate_candidates_equity(wide.candidates, wide.pre, score.data());
  std::vector<int> order(wide.candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The stable sort keeps equal scores in candidate order, as the search's own ordering must for
  // the same choice.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
  double best = -1e30;
  int expect = -1;
  // Keeps at most 5 candidates, stopping at the first one more than 0.08 below the best score.
  for (int k = 0; k < 5 && score[order[0]] - score[order[k]] <= 0.08f; ++k) {
    const Probs p = s.evaluate_probs_nply_impl(wide.candidates[order[k]], wide.pre, 2, false);
    // Cubeless equity from the five probabilities; for example {0.5, 0.1, 0, 0.1, 0} gives 0 + 0.1
    // - 0.1 = 0.
    const double e = 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4];
    // The strict comparison keeps the earlier survivor on a tie.
    if (e > best) {
      best = e;
      expect = order[k];
    }
  }
  EXPECT_EQ(chosen, expect);
}

TEST(MoveSelection, ParallelFinalPassChoosesTheSame) {
  auto decisions = tamrel::testing::random_decisions(8, 21);
  auto filter = std::make_shared<PipStrategy>(0.0f);
  // Both searches share the same filter object, so only the parallel flag differs between them.
  const MultiPlyStrategy serial(pip(), filter, 3, MOVE_FILTER_NARROW, false, false, 0);
  const MultiPlyStrategy parallel(pip(), filter, 3, MOVE_FILTER_NARROW, false, true, 8);
  for (const auto& d : decisions)
    EXPECT_EQ(serial.best_move_index(d.candidates, d.pre), parallel.best_move_index(d.candidates, d.pre));
}

TEST(MoveSelection, CubefulChoiceEdgeCases) {
  auto base = pip();
  const MultiPlyStrategy s = search(base, 2);
  CubeInfo cubes[2];
  cubes[1].owner = CubeOwner::OPPONENT;
  // A sentinel of -5 shows whether a call wrote a result.
  int results[2] = {-5, -5};
  // No candidates, and then no cube states, must leave the results untouched.
  s.best_move_index_cubeful_multi({}, midgame(1), cubes, 2, 0.6f, results);
  s.best_move_index_cubeful_multi({midgame(1), midgame(2)}, midgame(1), cubes, 0, 0.6f, results);
  EXPECT_EQ(results[0], -5);
  // One candidate gives index 0 for each of the two cube states.
  s.best_move_index_cubeful_multi({midgame(1)}, midgame(2), cubes, 2, 0.6f, results);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  const MultiPlyStrategy one = search(base, 1);
  for (const auto& d : tamrel::testing::random_decisions(15, 8)) {
    int a[2], b[2];
    // At depth 1 the cubeful choice for each cube state matches the base's own cubeful choice.
    one.best_move_index_cubeful_multi(d.candidates, d.pre, cubes, 2, 0.6f, a);
    base->best_move_index_cubeful_multi(d.candidates, d.pre, cubes, 2, 0.6f, b);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
  }
}

// --- the cubeless tree (default road) ----------------------------------------

TEST(CubelessTree, ParallelEqualsSerialAndLeavesThePositionCache) {
  // full_depth off takes the cubeless tree, which by the test below never consults the position
  // cache.
  const MultiPlyStrategy serial = search(pip(), 3, MOVE_FILTER_NORMAL, false, false);
  const MultiPlyStrategy parallel = search(pip(), 3, MOVE_FILTER_NORMAL, false, true, 8);
  for (int i = 26; i < 28; ++i) {
    const Board b = midgame(i);
    serial.clear_cache();
    const Probs a = serial.evaluate_probs(b, b);
    // Neither a hit nor a miss is recorded, so this road never touches the position cache.
    EXPECT_EQ(serial.cache_hits() + serial.cache_misses(), 0u);
    // Empties this thread's cubeful table so the parallel run cannot answer from the serial run's
    // entries.
    clear_cubeful_eval_cache();
    EXPECT_TRUE(same_bits(parallel.evaluate_probs(b, b), a)) << i;
  }
}

TEST(CubelessTree, DepthOneFinishedAndBearoffBoards) {
  MultiPlyStrategy s = search(pip(), 3, MOVE_FILTER_NORMAL, false);
  const Board b = midgame(28);
  // At depth 1 the tree returns the base value with impossible gammons removed.
  EXPECT_TRUE(same_bits(s.cubeless_tree_probs(b, b, 1, 1, false), [&] {
    Probs p = PipStrategy::pip_probs(b, 8.0f);
    p = without_impossible_gammons(b, p);
    return p;
  }()));
  for (const auto& [code, board] : tamrel::testing::finished_boards())
    EXPECT_TRUE(same_bits(s.evaluate_probs(board, board), terminal_probs(code))) << code;
  s.set_bearoff_db(&tamrel::testing::generated_db());
  const Board bo = tamrel::testing::home_board({1, 2, 2}, {2, 1, 1, 1});
  Probs expect = tamrel::testing::generated_db().lookup_probs(bo, true);
  expect = without_impossible_gammons(bo, expect);
  // With the database attached, the tree answers a home-board position from the database, trimmed
  // of impossible gammons.
  EXPECT_TRUE(same_bits(s.evaluate_probs(bo, bo), expect));
}

TEST(CubelessTree, MoveChoiceParallelEqualsSerial) {
  const MultiPlyStrategy serial = search(pip(), 3, MOVE_FILTER_TINY, false, false);
  const MultiPlyStrategy parallel = search(pip(), 3, MOVE_FILTER_TINY, false, true, 8);
  for (const auto& d : tamrel::testing::random_decisions(6, 31)) {
    // The cubeful table is emptied before each choice so both runs compute from scratch.
    clear_cubeful_eval_cache();
    const int a = serial.best_move_index(d.candidates, d.pre);
    clear_cubeful_eval_cache();
    EXPECT_EQ(parallel.best_move_index(d.candidates, d.pre), a);
  }
}
