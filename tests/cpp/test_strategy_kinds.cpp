// Strategy kinds: every class that the engine looks behind names its kind,
// and strategy_as gives the typed view of exactly those objects; the
// evaluators that score in batches say so themselves (batch_leaves).
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/bearoff_fixture.h"

using namespace tamrel;
using tamrel::testing::generated_db;

namespace {

// Each call builds a separate network of 3 hidden units on the given input count, with the given
// seed.
std::shared_ptr<NeuralNetwork> net(int n_inputs, std::uint32_t seed) {
  return std::make_shared<NeuralNetwork>(3, n_inputs, 0.3f, seed);
}

// A search that is still a search to the engine.
class CountedSearch : public MultiPlyStrategy {
 public:
  using MultiPlyStrategy::MultiPlyStrategy;
};

}  // namespace

TEST(StrategyKinds, EachClassNamesItsOwn) {
  auto pubeval = std::make_shared<PubEval>(PubEval::WeightSource::TESAURO);
  std::array<std::shared_ptr<NeuralNetwork>, 17> n;
  // Network 0 takes TESAURO_INPUTS and the other sixteen EXTENDED_INPUTS; the seeds run from 40 to
  // 56, so every network differs.
  for (int i = 0; i < 17; ++i) n[static_cast<std::size_t>(i)] = net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 40u + i);
  // The game-plan strategy takes the first five networks; the pair strategy takes all seventeen.
  const auto plan = std::make_shared<GamePlanStrategy>(n[0], n[1], n[2], n[3], n[4]);
  const auto pair = std::make_shared<GamePlanPairStrategy>(n);
  const auto bearoff = std::make_shared<BearoffStrategy>(pubeval, &generated_db());
  const auto search = std::make_shared<MultiPlyStrategy>(pubeval, 2, MoveFilter{}, false, false, 0);
  const auto rollout = std::make_shared<RolloutStrategy>(pubeval, RolloutConfig{});

  // Only the bear-off, search and rollout classes report a kind of their own; the plain evaluators
  // all report OTHER.
  EXPECT_EQ(pubeval->kind(), StrategyKind::OTHER);
  EXPECT_EQ(plan->kind(), StrategyKind::OTHER);
  EXPECT_EQ(pair->kind(), StrategyKind::OTHER);
  EXPECT_EQ(bearoff->kind(), StrategyKind::BEAROFF);
  EXPECT_EQ(search->kind(), StrategyKind::MULTI_PLY);
  EXPECT_EQ(rollout->kind(), StrategyKind::ROLLOUT);

  // strategy_as is reached through a base pointer. It gives back the same object when the kind
  // matches, and nullptr for a different kind or a null pointer.
  const Strategy* s = search.get();
  EXPECT_EQ(strategy_as<MultiPlyStrategy>(s), search.get());
  EXPECT_EQ(strategy_as<RolloutStrategy>(s), nullptr);
  // Of the objects checked here, only the two network strategies expose a batch interface.
  EXPECT_NE(plan->batch_leaves(), nullptr);
  EXPECT_NE(pair->batch_leaves(), nullptr);
  EXPECT_EQ(pubeval->batch_leaves(), nullptr);
  EXPECT_EQ(bearoff->batch_leaves(), nullptr);
  EXPECT_EQ(search->batch_leaves(), nullptr);
  EXPECT_EQ(strategy_as<BearoffStrategy>(static_cast<const Strategy*>(pubeval.get())), nullptr);
  EXPECT_EQ(strategy_as<BearoffStrategy>(static_cast<const Strategy*>(nullptr)), nullptr);
  // The non-const overload returns a mutable pointer to the same object.
  Strategy* mutable_rollout = rollout.get();
  EXPECT_EQ(strategy_as<RolloutStrategy>(mutable_rollout), rollout.get());
}

// CountedSearch declares no kind of its own, so it reports MULTI_PLY. strategy_as therefore still
// casts it to MultiPlyStrategy.
TEST(StrategyKinds, ASubclassKeepsItsBasesKind) {
  auto pubeval = std::make_shared<PubEval>(PubEval::WeightSource::TESAURO);
  const CountedSearch search(pubeval, 2, MoveFilter{}, false, false, 0);
  const Strategy& s = search;
  EXPECT_EQ(strategy_as<MultiPlyStrategy>(&s), &search);
}
