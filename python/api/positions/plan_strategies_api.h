// Registration of the game-plan, plan-pair and backgame-aware strategy
// classes, and of the strategy factory by type name.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/strategy.h"

namespace tamrel::py_api {

namespace py = pybind11;

using GamePlanStrategyClass = py::class_<GamePlanStrategy, Strategy, std::shared_ptr<GamePlanStrategy>>;
using GamePlanPairStrategyClass = py::class_<GamePlanPairStrategy, Strategy, std::shared_ptr<GamePlanPairStrategy>>;
using BackgameAwarePairStrategyClass =
    py::class_<BackgameAwarePairStrategy, Strategy, std::shared_ptr<BackgameAwarePairStrategy>>;

void bind_game_plan_strategy(py::module_& m, GamePlanStrategyClass& cls);
void bind_pair_strategy(py::module_& m, GamePlanPairStrategyClass& cls);
void bind_backgame_pair_strategy(py::module_& m, BackgameAwarePairStrategyClass& cls);
void bind_strategy_by_type(py::module_& m);

}  // namespace tamrel::py_api
