// The rollout strategy as an object: settings and derived quantities, the
// trial evaluators its four levels build, the thread-count rule, the lazy
// shared cache, and the setters (seed, move filter, bearoff database,
// cancellation flag).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/parallel/thread_pool.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::PipStrategy;

namespace {

// Each call makes a new PipStrategy, so two calls give different pointers, which lets the tests
// tell the base from the filter strategy by identity.
std::shared_ptr<Strategy> pip() { return std::make_shared<PipStrategy>(); }

// Takes a plain function pointer, so only lambdas without captures convert to it, and each edit
// can only set constant values on a default config.
RolloutConfig config_with(void (*edit)(RolloutConfig&)) {
  RolloutConfig c;
  edit(c);
  return c;
}

// dynamic_cast gives null when the evaluator is some other Strategy, so the ASSERT_NE checks on
// this result test which kind of evaluator was built.
const MultiPlyStrategy* as_search(const std::shared_ptr<Strategy>& s) {
  return dynamic_cast<const MultiPlyStrategy*>(s.get());
}

const RolloutStrategy* as_rollout(const std::shared_ptr<Strategy>& s) {
  return dynamic_cast<const RolloutStrategy*>(s.get());
}

// Only these four fields are compared; any other field of TrialEvalConfig is ignored.
bool same_level(const TrialEvalConfig& a, const TrialEvalConfig& b) {
  return a.ply == b.ply && a.rollout_trials == b.rollout_trials && a.rollout_depth == b.rollout_depth &&
         a.rollout_ply == b.rollout_ply;
}

}  // namespace

TEST(RolloutSettings, DefaultsAndDerivedQuantities) {
  const RolloutConfig c;
  EXPECT_EQ(c.n_trials, 36);
  // By the asserted values, a positive truncation depth d gives d + 10 moves (1 gives 11), and
  // zero or a negative depth gives 200.
  EXPECT_EQ(moves_per_trial(c), 17);
  EXPECT_EQ(effective_truncation_ply(c), 1);
  EXPECT_EQ(effective_late_ply(c), 1);
  EXPECT_EQ(c.filter.max_moves, 5);
  EXPECT_EQ(c.filter.threshold, 0.08f);
  EXPECT_EQ(c.cancel_flag_ptr.get(), nullptr);
  EXPECT_EQ(c.max_batches, 50);

  RolloutConfig t = c;
  for (int depth : {0, -3}) {
    t.truncation_depth = depth;
    EXPECT_EQ(moves_per_trial(t), 200);
  }
  t.truncation_depth = 1;
  EXPECT_EQ(moves_per_trial(t), 11);
  // No overflow at the top of the range.
  t.truncation_depth = 2147483647;
  // 2147483647 + 10 is more than INT_MAX, so moves_per_trial has to return a type wider than int
  // for this equality to hold.
  EXPECT_EQ(moves_per_trial(t), 2147483657LL);

  struct Level {
    TrialEvalConfig level;
    bool set, rollout;
  };
  // A level counts as set when its first field is positive or its second is nonzero, and as a
  // rollout only when the second field is nonzero; a negative first field with zero trials is
  // unset.
  for (const Level& l : {Level{{0, 0, 5, 1}, false, false}, Level{{3, 0, 5, 1}, true, false},
                         Level{{0, 72, 5, 1}, true, true}, Level{{2, 72, 5, 1}, true, true},
                         Level{{-1, 0, 5, 1}, false, false}}) {
    EXPECT_EQ(l.level.is_set(), l.set);
    EXPECT_EQ(l.level.is_rollout(), l.rollout);
  }
}

TEST(RolloutConstruction, DefaultConfigUsesTheBaseEverywhere) {
  auto base = pip();
  // With nothing set, all three checker evaluators are the base pointer itself rather than
  // wrappers around it.
  const RolloutStrategy s(base, RolloutConfig{});
  EXPECT_EQ(s.checker_eval, base);
  EXPECT_EQ(s.checker_late_eval, base);
  EXPECT_EQ(s.truncation_eval, base);
  EXPECT_TRUE(same_level(s.cube_level, {1, 0, 5, 1}));
  EXPECT_TRUE(same_level(s.cube_late_level, {1, 0, 5, 1}));
  EXPECT_EQ(s.cube_rollout, nullptr);
  EXPECT_EQ(s.cube_late_rollout, nullptr);
  // The dice table is built at construction with one row per trial (36) and one entry per move of
  // a trial (17).
  EXPECT_EQ(s.dice_table.size(), 36u);
  EXPECT_EQ(s.dice_table[0].size(), 17u);
  EXPECT_EQ(s.dice_moves, 17);
  EXPECT_EQ(s.effective_truncation_ply, 1);
  EXPECT_TRUE(s.vr_enabled);
  EXPECT_FALSE(s.is_cancelled());
  EXPECT_FALSE(s.is_nested());
  // The shared cache waits for the first rollout on several threads.
  EXPECT_EQ(s.shared_cache, nullptr);
  // A null base is rejected at construction by throwing std::invalid_argument.
  EXPECT_THROW(RolloutStrategy(nullptr, RolloutConfig{}), std::invalid_argument);
}

TEST(RolloutConstruction, SearchEvaluatorsFromDecisionAndLatePlies) {
  auto base = pip();
  {
    // A decision ply of 3 builds a MultiPlyStrategy that uses its own narrow filter of 2 moves and
    // 0.03, not the config's filter of 5 and 0.08. It evaluates serially, and the truncation ply
    // follows the decision ply.
    const RolloutStrategy s(base, config_with([](RolloutConfig& c) { c.decision_ply = 3; }));
    ASSERT_NE(as_search(s.checker_eval), nullptr);
    EXPECT_EQ(as_search(s.checker_eval)->n_plies(), 3);
    EXPECT_EQ(s.checker_late_eval, s.checker_eval);  // one object for both
    EXPECT_EQ(as_search(s.checker_eval)->move_filter().max_moves, 2);
    EXPECT_EQ(as_search(s.checker_eval)->move_filter().threshold, 0.03f);
    EXPECT_FALSE(as_search(s.checker_eval)->parallel_evaluate());
    EXPECT_FALSE(as_search(s.checker_eval)->full_depth_opponent());
    EXPECT_EQ(s.truncation_eval, base);
    EXPECT_EQ(s.effective_truncation_ply, 3);
  }
  {
    // When the late ply differs from the decision ply, the late evaluator falls back to the base.
    // Each cube level takes the ply of its phase: 2 early and 1 late.
    const RolloutStrategy s(base, config_with([](RolloutConfig& c) {
                              c.decision_ply = 2;
                              c.late_ply = 1;
                            }));
    ASSERT_NE(as_search(s.checker_eval), nullptr);
    EXPECT_EQ(as_search(s.checker_eval)->n_plies(), 2);
    EXPECT_EQ(s.checker_late_eval, base);
    EXPECT_TRUE(same_level(s.cube_late_level, {1, 0, 5, 1}));
    EXPECT_TRUE(same_level(s.cube_level, {2, 0, 5, 1}));
  }
  {
    // A filter strategy goes to the inner searches.
    auto filter = pip();
    const RolloutStrategy s(base, filter, config_with([](RolloutConfig& c) { c.decision_ply = 2; }));
    EXPECT_EQ(as_search(s.checker_eval)->filter_strategy(), filter);
    EXPECT_EQ(as_search(s.checker_eval)->base_strategy(), base);
  }
  {
    // A set checker level gives a late evaluator of its own even when equal.
    const RolloutStrategy s(base, config_with([](RolloutConfig& c) { c.checker = {2, 0, 5, 1}; }));
    ASSERT_NE(as_search(s.checker_eval), nullptr);
    ASSERT_NE(as_search(s.checker_late_eval), nullptr);
    EXPECT_NE(s.checker_eval, s.checker_late_eval);
  }
  {
    // A truncation ply of 0 defers to the decision ply, giving 2 here.
    const RolloutStrategy s(base, config_with([](RolloutConfig& c) {
                              c.truncation_ply = 0;
                              c.decision_ply = 2;
                            }));
    EXPECT_EQ(s.effective_truncation_ply, 2);
  }
}

TEST(RolloutConstruction, RolloutLevelsBuildNestedSingleThreadedStrategies) {
  auto base = pip();
  auto filter = pip();
  // A checker level that has trials builds two separate nested rollouts, one early and one late.
  // Each takes its trial count, depth and decision ply from the level and runs on a single thread.
  const RolloutStrategy s(base, filter, config_with([](RolloutConfig& c) { c.checker = {0, 72, 7, 1}; }));
  const RolloutStrategy* early = as_rollout(s.checker_eval);
  const RolloutStrategy* late = as_rollout(s.checker_late_eval);
  ASSERT_NE(early, nullptr);
  ASSERT_NE(late, nullptr);
  EXPECT_NE(early, late);
  for (const RolloutStrategy* n : {early, late}) {
    EXPECT_TRUE(n->is_nested());
    EXPECT_EQ(n->config.n_trials, 72);
    EXPECT_EQ(n->config.truncation_depth, 7);
    EXPECT_EQ(n->config.decision_ply, 1);
    EXPECT_EQ(n->config.n_threads, 1);
    EXPECT_EQ(n->base, base);
    EXPECT_EQ(n->checker_eval, base);  // no further nesting
    EXPECT_EQ(n->shared_cache, nullptr);
    // Being nested, it stays on one thread even when asked to run 72 trials.
    EXPECT_EQ(n->rollout_thread_count(72), 1);
  }

  // A cube level without trials copies into both cube levels and builds no cube rollout.
  const RolloutStrategy c(base, config_with([](RolloutConfig& cfg) { cfg.cube = {3, 0, 5, 1}; }));
  EXPECT_TRUE(same_level(c.cube_level, {3, 0, 5, 1}));
  EXPECT_TRUE(same_level(c.cube_late_level, {3, 0, 5, 1}));
  EXPECT_EQ(c.cube_rollout, nullptr);

  // A cube level with trials builds distinct early and late rollouts. Their decision ply comes
  // from the level's last field, 2 here.
  const RolloutStrategy r(base, config_with([](RolloutConfig& cfg) { cfg.cube = {0, 36, 4, 2}; }));
  ASSERT_NE(r.cube_rollout, nullptr);
  ASSERT_NE(r.cube_late_rollout, nullptr);
  EXPECT_NE(r.cube_rollout, r.cube_late_rollout);
  EXPECT_EQ(r.cube_rollout->config.n_trials, 36);
  EXPECT_EQ(r.cube_rollout->config.truncation_depth, 4);
  EXPECT_EQ(r.cube_rollout->config.decision_ply, 2);
  // A set level is copied whole, its ply of 0 included.
  EXPECT_TRUE(same_level(r.cube_level, {0, 36, 4, 2}));
}

// An explicit n_threads caps the count at n. With 0, a truncated rollout deciding at ply 2 uses
// one thread, unless it is untruncated or parallelize_trials is set, in which case it uses
// min(CPUs, n). An n of 0 or less always gives 1.
TEST(RolloutConstruction, ThreadCountRule) {
  auto base = pip();
  const int h = available_cpus();
  struct Case {
    int n_threads, truncation_depth, decision_ply;
    bool parallelize;
    int n;
    int expected;
  };
  for (const Case& c : {Case{4, 7, 1, false, 2, 2}, Case{4, 7, 1, false, 100, 4}, Case{0, 7, 2, false, 36, 1},
                        Case{0, 0, 2, false, 36, std::min(h, 36)}, Case{0, 7, 2, true, 36, std::min(h, 36)},
                        Case{3, 7, 2, false, 36, 3}, Case{0, 7, 1, false, 1, 1}, Case{5, 7, 1, false, 0, 1},
                        Case{5, 7, 1, false, -4, 1}}) {
    RolloutConfig cfg;
    cfg.n_threads = c.n_threads;
    cfg.truncation_depth = c.truncation_depth;
    cfg.decision_ply = c.decision_ply;
    cfg.parallelize_trials = c.parallelize;
    const RolloutStrategy s(base, cfg);
    EXPECT_EQ(s.rollout_thread_count(c.n), c.expected)
        << c.n_threads << " " << c.truncation_depth << " " << c.decision_ply << " " << c.n;
  }
}

// A trial count of zero or less leaves the table empty. So does a depth of 2,000,000,000, which by
// the rule above means 2,000,000,010 moves per trial.
TEST(RolloutConstruction, NoTrialsOrAbsurdLengthBuildNoTable) {
  auto base = pip();
  for (int n : {0, -5}) {
    RolloutConfig c;
    c.n_trials = n;
    const RolloutStrategy s(base, c);
    EXPECT_TRUE(s.dice_table.empty());
  }
  RolloutConfig c;
  c.truncation_depth = 2000000000;
  const RolloutStrategy s(base, c);
  EXPECT_TRUE(s.dice_table.empty());
}

TEST(RolloutSetters, SeedDropsTheTable) {
  RolloutStrategy s(pip(), RolloutConfig{});
  // Changing the seed throws away the table built from the old seed and sets dice_moves to 0.
  s.set_seed(7);
  EXPECT_EQ(s.config.seed, 7u);
  EXPECT_TRUE(s.dice_table.empty());
  EXPECT_EQ(s.dice_moves, 0);
}

TEST(RolloutSetters, CancelFlagAndItsPointer) {
  RolloutStrategy s(pip(), RolloutConfig{});
  EXPECT_FALSE(s.is_cancelled());
  // cancel both raises the flag and points the config's cancel pointer at this strategy's own
  // flag.
  s.cancel();
  EXPECT_TRUE(s.is_cancelled());
  EXPECT_EQ(s.config.cancel_flag_ptr.get(), &s.cancel_flag);
  // A config copied out of a cancelled strategy never makes another
  // strategy poll that flag.
  const RolloutStrategy copy(pip(), s.config);
  EXPECT_EQ(copy.config.cancel_flag_ptr.get(), nullptr);
  EXPECT_FALSE(copy.is_cancelled());
  // reset_cancel clears the flag but leaves the config's pointer aimed at it.
  s.reset_cancel();
  EXPECT_FALSE(s.is_cancelled());
  EXPECT_EQ(s.config.cancel_flag_ptr.get(), &s.cancel_flag);
}

TEST(RolloutSetters, MoveFilterReachesTheInnerSearches) {
  auto screen = pip();
  // Decision ply 2 and late ply 3 give two distinct search objects, and both must receive the
  // prescreen.
  RolloutStrategy s(pip(), config_with([](RolloutConfig& c) {
                      c.decision_ply = 2;
                      c.late_ply = 3;
                    }));
  s.set_move_filter(screen);
  EXPECT_EQ(s.move_filter_strategy, screen);
  EXPECT_EQ(as_search(s.checker_eval)->prescreen_strategy, screen);
  EXPECT_EQ(as_search(s.checker_late_eval)->prescreen_strategy, screen);
}

TEST(RolloutSetters, BearoffDatabaseWrapsTheBaseOnlyWhenLoaded) {
  // The fixture's database is loaded, so it is expected to produce a BearoffStrategy wrapper.
  const BearoffDB& db = tamrel::testing::generated_db();
  // This config gives a search for early checker play, a nested rollout for late checker play, and
  // nested cube rollouts, which covers every path the database is passed down.
  RolloutStrategy s(pip(), config_with([](RolloutConfig& c) {
                      c.decision_ply = 2;
                      c.checker_late = {0, 36, 3, 1};
                      c.cube = {0, 36, 3, 1};
                    }));
  s.set_bearoff_db(&db);
  EXPECT_EQ(s.bearoff_db.get(), &db);
  const auto* wrapper = dynamic_cast<const BearoffStrategy*>(s.bearoff_base.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->base, s.base);
  EXPECT_EQ(as_search(s.checker_eval)->bearoff_db(), &db);
  // Nested rollouts get it too.
  EXPECT_EQ(as_rollout(s.checker_late_eval)->bearoff_db.get(), &db);
  EXPECT_NE(as_rollout(s.checker_late_eval)->bearoff_base, nullptr);
  EXPECT_EQ(s.cube_rollout->bearoff_db.get(), &db);
  EXPECT_EQ(s.cube_late_rollout->bearoff_db.get(), &db);

  // An unloaded database is remembered and handed on, but wraps nothing.
  const BearoffDB unloaded;
  s.set_bearoff_db(&unloaded);
  EXPECT_EQ(s.bearoff_db.get(), &unloaded);
  EXPECT_EQ(s.bearoff_base, nullptr);
  EXPECT_EQ(as_search(s.checker_eval)->bearoff_db(), &unloaded);

  // Passing null clears both the database and the wrapper, in this strategy and in its nested
  // rollouts.
  s.set_bearoff_db(nullptr);
  EXPECT_EQ(s.bearoff_db.get(), nullptr);
  EXPECT_EQ(s.bearoff_base, nullptr);
  EXPECT_EQ(as_rollout(s.checker_late_eval)->bearoff_db.get(), nullptr);
}
