/*
 * Maps a strategy type name to a newly built network strategy, passing the weight paths and hidden
 * sizes to its constructor unchanged.
 */
#include "engine/eval/strategy_factory.h"

#include <stdexcept>

#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"

namespace tamrel {

std::shared_ptr<Strategy> make_strategy(const std::string& strategy_type, const std::vector<std::string>& weight_paths,
                                        const std::vector<int>& hidden_sizes) {
  if (strategy_type == "5nn") return std::make_shared<GamePlanStrategy>(weight_paths, hidden_sizes);
  if (strategy_type == "pair") return std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes);
  if (strategy_type == "backgame_pair") return std::make_shared<BackgameAwarePairStrategy>(weight_paths, hidden_sizes);
  // Names are matched exactly, so any difference in case or spacing falls through to here.
  throw std::invalid_argument("Unknown strategy type: " + strategy_type + ". Valid types: 5nn, pair, backgame_pair");
}

}  // namespace tamrel
