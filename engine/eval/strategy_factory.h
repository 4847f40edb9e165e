// Network strategies by type name: "5nn" (five game-plan networks), "pair"
// (seventeen plan-pair networks), "backgame_pair" (19 or 21 networks with
// backgame specialists). The one place where the type names are defined.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/eval/strategy.h"

namespace tamrel {

// Builds the named strategy with its list constructor, which reads every
// weights file before it returns; the count checks and load errors are the
// constructors'. An unknown name throws std::invalid_argument before anything
// is built.
std::shared_ptr<Strategy> make_strategy(const std::string& strategy_type, const std::vector<std::string>& weight_paths,
                                        const std::vector<int>& hidden_sizes);

}  // namespace tamrel
