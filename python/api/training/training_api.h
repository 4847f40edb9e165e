// Registration of TD self-play training: the history entry and result
// classes and the five training functions.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/training/td_train.h"

namespace tamrel::py_api {

namespace py = pybind11;

using TrainingHistoryEntryClass = py::class_<TrainingHistoryEntry>;
using TDTrainResultClass = py::class_<TDTrainResult>;

// game_number, contact_score, elapsed_seconds.
void bind_training_history_entry(py::module_& m, TrainingHistoryEntryClass& cls);
// games_played, total_seconds, history; td_train, td_train_tirvo,
// td_train_multi.
void bind_td_training(py::module_& m, TDTrainResultClass& cls);
// td_train_gameplan, the last name of the game-plan play step.
void bind_game_plan_training(py::module_& m);
// td_train_gameplan_pair, the last name of the plan-pair play step.
void bind_pair_training(py::module_& m);

}  // namespace tamrel::py_api
