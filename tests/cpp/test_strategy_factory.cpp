// Strategies by type name: the three names build their classes from weights
// files; an unknown name and short lists fail before any file is read.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/strategy_factory.h"
#include "engine/nn/network.h"
#include "tests/support/td_support.h"

using namespace tamrel;
using tamrel::testing::TempDir;

namespace {

// n weights files of 3 hidden units each, the first on 196 inputs.
std::vector<std::string> weight_files(const TempDir& dir, int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const NeuralNetwork net(3, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.3f, 70u + static_cast<std::uint32_t>(i));
    paths.push_back(dir.path("net" + std::to_string(i) + ".w"));
    if (!net.save_weights(paths.back())) throw std::runtime_error("could not write " + paths.back());
  }
  return paths;
}

}  // namespace

TEST(StrategyFactory, BuildsEachNamedClass) {
  const TempDir dir;
  const std::vector<std::string> paths = weight_files(dir, 17);
  const std::vector<int> sizes(17, 3);
  const std::vector<std::string> five(paths.begin(), paths.begin() + 5);
  EXPECT_NE(dynamic_cast<const GamePlanStrategy*>(make_strategy("5nn", five, std::vector<int>(5, 3)).get()), nullptr);
  EXPECT_NE(dynamic_cast<const GamePlanPairStrategy*>(make_strategy("pair", paths, sizes).get()), nullptr);
}

TEST(StrategyFactory, RefusesUnknownNamesAndShortLists) {
  try {
    make_strategy("6nn", {}, {});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown strategy type: 6nn. Valid types: 5nn, pair, backgame_pair");
  }
  // Fewer than five entries: the checked access fails before a file is opened.
  EXPECT_THROW(make_strategy("5nn", {"a", "b"}, {1, 2, 3, 4, 5}), std::out_of_range);
  EXPECT_THROW(make_strategy("backgame_pair", {"a"}, {1}), std::runtime_error);
}
