// Deep searches stop for a signal or an exit within a node's own work, on
// one thread and on the pool, and a search stopped part-way leaves every
// thread as it found it: the same search afterwards, on the same threads
// and with the caches the stopped one filled, answers bit for bit what an
// uninterrupted one answers. The stop is raised from inside an evaluation
// once a number of them have been made, so how much work follows it is
// counted in evaluations, whatever the machine's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cube_details.h"
#include "engine/search/cubeful.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/position_cache.h"
#include "engine/search/thread_state.h"
#include "tests/support/bits.h"
#include "tests/support/cube_states.h"

using namespace tamrel;
using tamrel::testing::money;
using tamrel::testing::same_bits;

namespace {

using Clock = std::chrono::steady_clock;

const MoveFilter kFilter{5, 0.08f};

// More evaluations than one node's own work in the trees searched here (the
// candidates of its 21 rolls, and of the next roll of its parent): a thread
// told to stop ends with the node it is in. At most 1,100 followed a stop
// on one thread in a sweep over stopping points; a search that stops only
// between the rolls at its root goes on for tens of thousands.
constexpr long kNodeEvaluations = 1500;

// A random 196-input network: gammons as well as wins.
std::shared_ptr<const Strategy> network() {
  static const auto s = std::make_shared<NNStrategy>(std::make_shared<NeuralNetwork>(8, TESAURO_INPUTS, 0.3f, 77u));
  return s;
}

// The starting position after 3-1 (8/5 6/5), the opponent on roll: contact
// with every kind of roll.
Board contact() { return flip(possible_boards(starting_board(), 3, 1).front()); }

// Forwards to a network, counting the evaluations of every thread and
// those of the thread that made it (the search's caller, which takes part
// in every search). Once armed, that thread's evaluation number `after`
// runs `fire` there (once) and notes the count of all and the time.
class Tripwire : public Strategy {
 public:
  using Strategy::evaluate_probs;
  explicit Tripwire(std::shared_ptr<const Strategy> base)
      : base_(std::move(base)), caller_(std::this_thread::get_id()) {}

  double evaluate(const Board& b, bool race) const override {
    step();
    return base_->evaluate(b, race);
  }
  Probs evaluate_probs(const Board& b, bool race) const override {
    step();
    return base_->evaluate_probs(b, race);
  }
  Probs evaluate_probs(const Board& b, const Board& pre_move) const override {
    step();
    return base_->evaluate_probs(b, pre_move);
  }

  void arm(long after, std::function<void()> fire) {
    fire_ = std::move(fire);
    after_ = after;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  bool fired() const { return fired_at.load() >= 0; }

  mutable std::atomic<long> count{0};  // every thread's
  mutable long own = 0;                // the caller's
  mutable std::atomic<long> fired_at{-1};
  mutable Clock::time_point fired_time;

 private:
  void step() const {
    const long n = count.fetch_add(1) + 1;
    if (std::this_thread::get_id() != caller_) return;
    if (++own < after_ || !armed_.load()) return;
    armed_ = false;
    fired_time = Clock::now();
    fired_at = n;
    fire_();
  }

  std::shared_ptr<const Strategy> base_;
  const std::thread::id caller_;
  std::function<void()> fire_;
  long after_ = 0;
  mutable std::atomic<bool> armed_{false};
};

// The signal poll of the test's call: a handler "raises" once switched on.
class SwitchPoll : public SignalPoll {
 public:
  bool raised() override { return raise.load(); }
  std::atomic<bool> raise{false};
};

std::vector<float> decision_values(const CubeDecision& d) {
  return {d.equity_nd, d.equity_dt, d.equity_dp, d.optimal_equity, static_cast<float>(d.should_double),
          static_cast<float>(d.should_take), static_cast<float>(d.is_beaver)};
}

void append(std::vector<float>& v, const Probs& p) { v.insert(v.end(), p.begin(), p.end()); }

// A search on `s` with `threads`, its answer as numbers, and the thread
// counts it is stopped on (the pool's strands are the same for every
// search: the deepest ones try them).
struct Search {
  const char* name;
  std::function<std::vector<float>(const std::shared_ptr<Strategy>& s, int threads)> run;
  std::vector<int> threads;
};

std::vector<float> details_values(const CubeDecision& d, const TwoPlyDetails& t) {
  std::vector<float> v = decision_values(d);
  for (const auto* list : {&t.nd, &t.dt})
    for (const PlayerRollDetail& r : *list) {
      v.push_back(r.cubeful_equity);
      append(v, r.probs);
      v.push_back(static_cast<float>(r.game_over + 2 * r.opponent_dp));
      for (int i = 0; i < 26; ++i) v.push_back(static_cast<float>(r.checkers[i]));
      for (const OpponentRollDetail& o : r.opponent_rolls) {
        v.push_back(o.cubeful_equity);
        append(v, o.probs);
        for (int i = 0; i < 26; ++i) v.push_back(static_cast<float>(o.checkers[i]));
      }
    }
  return v;
}

// The move choice of a search strategy for one roll, and its value of the
// chosen candidate a ply less deep.
std::vector<float> move_choice(const MultiPlyStrategy& m) {
  const Board pre = flip(contact());
  const std::vector<Board> candidates = possible_boards(pre, 2, 1);
  const int chosen = m.best_move_index(candidates, pre);
  std::vector<float> v{static_cast<float>(chosen)};
  append(v, m.evaluate_probs_nply(candidates[static_cast<std::size_t>(chosen)], pre, m.n_plies() - 1));
  return v;
}

// A wide filter, so that several candidates reach the deeper steps.
const MoveFilter kWide{3, 0.5f};

const Search kSearches[] = {
    {"cube decision",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       return decision_values(cube_decision_nply(contact(), money(), *s, 4, kFilter, threads, nullptr));
     },
     {1, 3}},
    {"cubeful equities and probabilities",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       const CubeInfo cubes[3] = {money(), CubeInfo(2, CubeOwner::PLAYER),
                                  tamrel::testing::match_cube(5, 3, 1, CubeOwner::CENTERED)};
       float out[3];
       PossibleProbs p{};
       cubeful_equity_nply_multi(contact(), cubes, 3, *s, 4, out, kFilter, threads, nullptr, false, &p, false);
       std::vector<float> v(out, out + 3);
       append(v, p);
       return v;
     },
     {1}},
    {"cube decision with details",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       TwoPlyDetails t;
       const CubeDecision d = cube_decision_nply_with_details(contact(), money(), *s, 4, kFilter, threads, t, nullptr);
       return details_values(d, t);
     },
     {1, 3}},
    {"move choice by the cubeless tree",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       return move_choice(MultiPlyStrategy(s, 3, kWide, false, threads > 1, threads));
     },
     {1, 3}},
    {"move choice by the search's own recursion",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       return move_choice(MultiPlyStrategy(s, std::make_shared<PubEval>(), 3, kWide, false, threads > 1, threads));
     },
     {1}},
    {"cubeful move choice",
     [](const std::shared_ptr<Strategy>& s, int threads) {
       const MultiPlyStrategy m(s, 3, kWide, false, threads > 1, threads);
       const Board pre = flip(contact());
       const std::vector<Board> candidates = possible_boards(pre, 6, 4);
       const CubeInfo cubes[2] = {money(), CubeInfo(2, CubeOwner::OPPONENT)};
       int results[2] = {-1, -1};
       m.best_move_index_cubeful_multi(candidates, pre, cubes, 2, 0.68f, results);
       return std::vector<float>{static_cast<float>(results[0]), static_cast<float>(results[1])};
     },
     {1, 3}},
};

// Frames leased on this thread, over every stack of its state.
std::size_t leased_frames() {
  ThreadState& ts = ThreadState::local();
  return ts.reply_frames.depth() + ts.choice_frames.depth() + ts.state_choice_frames.depth() +
         ts.node_frames.depth() + ts.roll_frames.depth() + ts.leaf_roll_frames.depth() + ts.move_frames.depth() +
         ts.trial_frames.depth() + ts.screen_frames.depth();
}

}  // namespace

TEST(SearchStops, ASignalStopsEverySearchWithinANodeAndTheSameSearchThenAnswersAsBefore) {
  for (const Search& search : kSearches)
    for (int threads : search.threads) {
      SCOPED_TRACE(std::string(search.name) + " on " + std::to_string(threads) + " threads");
      // An uninterrupted run on a strategy of its own: the answer, and the
      // evaluations the caller makes.
      const auto reference = std::make_shared<Tripwire>(network());
      const std::vector<float> expected = search.run(reference, threads);

      // The same search on another strategy, a handler raising a third of
      // the way into the caller's share. How the pool shares the work out
      // varies: a caller left with less to do tries again, earlier.
      std::shared_ptr<Tripwire> s;
      bool interrupted = false;
      Clock::time_point stopped;
      for (long at = reference->own / 3; at > 0; at /= 2) {
        s = std::make_shared<Tripwire>(network());
        SwitchPoll poll;
        WorkCall call(&poll);
        s->arm(at, [&] {
          poll.raise = true;
          call.poll_now();
        });
        const CallScope scope(call);
        try {
          search.run(s, threads);
        } catch (const WorkInterrupted&) {
          interrupted = true;
        }
        stopped = Clock::now();
        s->disarm();
        if (s->fired()) break;
      }
      ASSERT_TRUE(s && s->fired());
      EXPECT_TRUE(interrupted);
      // Every thread ends with the node it is in.
      const long after = s->count.load() - s->fired_at.load();
      EXPECT_LT(after, threads * kNodeEvaluations) << "of " << reference->count.load();
      EXPECT_LT(stopped - s->fired_time, std::chrono::seconds(2));
      EXPECT_EQ(leased_frames(), 0u);

      // Again on the stopped search's strategy, threads and caches.
      EXPECT_TRUE(same_bits(search.run(s, threads), expected));
    }
}

TEST(SearchStops, AnExitStopsADeepSearchWithinANode) {
  // The stop is for good, so it runs in a child process of its own; another
  // thread stops the work, as the exit handlers do.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_EXIT(
        {
          // Two thirds of a 4-ply decision's root rolls are the pool's.
          const Search& search = kSearches[0];
          const auto reference = std::make_shared<Tripwire>(network());
          search.run(reference, 1);
          const auto s = std::make_shared<Tripwire>(network());
          // The count runs from the moment the flag is set: starting the
          // stopping thread takes milliseconds on a loaded machine, and the
          // pool's threads evaluate meanwhile.
          Tripwire* t = s.get();
          s->arm(reference->own / 6, [t] {
            std::thread([] { stop_all_work(); }).join();
            t->fired_at = t->count.load();
          });
          bool stopped = false;
          try {
            search.run(s, threads);
          } catch (const WorkStopped&) {
            stopped = true;
          }
          const long after = s->count.load() - s->fired_at.load();
          const bool soon = Clock::now() - s->fired_time < std::chrono::seconds(2);
          std::_Exit(stopped && s->fired() && after < threads * kNodeEvaluations && soon ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(SearchStops, ASearchThatStopsLeavesNoClaimPendingInTheSharedTable) {
  // A rollout's threads share one table. A search that unwinds (here an
  // evaluator's error) gives up the slots it claimed: the same search
  // afterwards claims them anew instead of waiting for values that never
  // come, and answers as before.
  const Search* roads[] = {&kSearches[3], &kSearches[4]};
  for (const Search* search : roads) {
    SCOPED_TRACE(search->name);
    const auto reference = std::make_shared<Tripwire>(network());
    const std::vector<float> expected = search->run(reference, 1);

    auto table = std::make_unique<SharedPosCache>();
    const ScopedValue<SharedPosCache*> use(ThreadState::local().shared_cache, table.get());
    const auto s = std::make_shared<Tripwire>(network());
    s->arm(reference->own / 3, [] { throw std::runtime_error("evaluator failed"); });
    EXPECT_THROW(search->run(s, 1), std::runtime_error);
    s->disarm();
    ASSERT_GT(table->inserts.load(), 0u);
    EXPECT_EQ(table->fails.load(), 0u);
    EXPECT_TRUE(same_bits(search->run(s, 1), expected));
    EXPECT_EQ(table->fails.load(), 0u);
  }
}

TEST(SearchStops, AnAbandonedClaimIsPassedOverAndEmptiedByAWipe) {
  auto table = std::make_unique<SharedPosCache>();
  const Board b = contact();
  const std::uint64_t key = 0x1234567ULL;
  const PossibleProbs p = keep_raw_values({0.5f, 0.1f, 0.0f, 0.1f, 0.0f});
  PossibleProbs out{};
  std::size_t first = 0;
  try {
    SharedClaim claim;
    ASSERT_EQ(table->lookup(key, b, out, first), SharedPosCache::Probe::CLAIMED);
    claim.hold(*table, first);
    throw std::runtime_error("stopped");
  } catch (const std::runtime_error&) {
  }
  // The next lookup claims another slot at once, without a failed wait.
  std::size_t second = 0;
  ASSERT_EQ(table->lookup(key, b, out, second), SharedPosCache::Probe::CLAIMED);
  EXPECT_NE(second, first);
  EXPECT_EQ(table->fails.load(), 0u);
  {
    SharedClaim claim;
    claim.hold(*table, second);
    claim.publish(p);
  }
  std::size_t unused = 0;
  ASSERT_EQ(table->lookup(key, b, out, unused), SharedPosCache::Probe::HIT);
  EXPECT_TRUE(same_bits(out, p));
  // A wipe empties the abandoned slot with the others: the first slot is
  // claimed again.
  table->wipe();
  std::size_t again = 0;
  ASSERT_EQ(table->lookup(key, b, out, again), SharedPosCache::Probe::CLAIMED);
  EXPECT_EQ(again, first);
}
