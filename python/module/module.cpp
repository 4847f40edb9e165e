// The module definition: everything Python sees, registered in a fixed order.
// Classes are created here with their holder and Python base; the
// registration operations of the API add constructors, methods, properties
// and module functions. Nothing here runs engine code, opens files, reads the
// environment, starts threads or imports NumPy; the one thing besides
// registration is an exit hook with atexit, which stops the module's work
// before the interpreter finalizes.
#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>

#include <exception>
#include <memory>
#include <string>

#include "engine/io/explained_error.h"
#include "engine/rollout/rollout_cancelled.h"
#include "python/api/analysis/analysis_api.h"
#include "python/api/bindings.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/cube/cube_api.h"
#include "python/api/play/play_api.h"
#include "python/api/positions/bearoff_api.h"
#include "python/api/positions/evaluators_api.h"
#include "python/api/positions/features_api.h"
#include "python/api/positions/network_api.h"
#include "python/api/positions/plan_strategies_api.h"
#include "python/api/positions/strategy_api.h"
#include "python/api/rollout/rollout_api.h"
#include "python/api/search/search_api.h"
#include "python/api/training/supervised_api.h"
#include "python/api/training/training_api.h"

namespace py = pybind11;

namespace tamrel::py_api {

namespace {

// The exception type, made by the first run of the definition (with the
// interpreter lock held, so no other run can race it) and reused by any
// later one. The module lives in the main interpreter alone, so one type
// serves the process; it is never released, as a translation may run while
// the interpreter finalizes. (The binding library's once-only store would
// let the lock go while it waits, which only WithoutLock may do.)
PyObject* rollout_cancelled_type = nullptr;

// A fixed message raised as it stands, with the reason beside it as an
// exception note, which every traceback shows under the message. Made as
// the binding library makes a RuntimeError (a message that is not UTF-8
// leaves the decoding error instead); a note that cannot be made is left
// out rather than losing the error.
void raise_with_note(PyObject* type, const char* message, const std::string& note) {
  PyObject* text = PyUnicode_FromString(message);
  if (!text) return;
  PyObject* error = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  if (!error) return;
  if (!note.empty()) {
    PyObject* note_text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "backslashreplace");
    PyObject* added = note_text ? PyObject_CallMethod(error, "add_note", "O", note_text) : nullptr;
    Py_XDECREF(note_text);
    if (added)
      Py_DECREF(added);
    else
      PyErr_Clear();
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
}

void translate_explained_error(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const tamrel::ExplainedMemoryError& e) {
    raise_with_note(PyExc_MemoryError, e.what(), e.reason());
  } catch (const tamrel::ExplainedError& e) {
    raise_with_note(PyExc_RuntimeError, e.what(), e.reason());
  }
}

}  // namespace

void translate_rollout_cancelled(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const tamrel::RolloutCancelled& e) {
    py::set_error(rollout_cancelled_type, e.what());
  }
}

}  // namespace tamrel::py_api

// The entry. The module cannot live in a subinterpreter (its worker pool,
// exit hook and exception type are the process's, and the binding library's
// set-up there waits for a lock its own thread holds), and an interpreter of
// this version reads no module slot that could say so (the declaration below
// is read from the next version on). So the binding library's usual entry,
// made by its own macro, is renamed and wrapped in the public one, which
// refuses a subinterpreter with ImportError before the library is touched.
// The renamed entry is hidden (the macro would export it), so that the
// public one is the only entry found by name.
namespace tamrel::py_api {
// Everything Python sees, registered in a fixed order (below).
void define_module(py::module_& m);
}  // namespace tamrel::py_api

#pragma push_macro("PYBIND11_EXPORT")
#undef PYBIND11_EXPORT
#define PYBIND11_EXPORT __attribute__((visibility("hidden")))
#define PyInit_tamrel_core tamrel_core_library_entry
PYBIND11_MODULE(tamrel_core, m, py::multiple_interpreters::not_supported()) {
  tamrel::py_api::define_module(m);
}
#undef PyInit_tamrel_core
#pragma pop_macro("PYBIND11_EXPORT")

extern "C" PYBIND11_EXPORT PyObject* PyInit_tamrel_core() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "tamrel_core cannot be imported in a subinterpreter: import it in the main interpreter");
    return nullptr;
  }
  return tamrel_core_library_entry();
}

namespace tamrel::py_api {

void define_module(py::module_& m) {
  // 1. Docstring.
  m.attr("__doc__") = "tamrel_core: backgammon analysis and training engine";

  // 2. RolloutCancelled and its translator.
  if (rollout_cancelled_type == nullptr)
    rollout_cancelled_type = py::exception<tamrel::RolloutCancelled>(m, "RolloutCancelled").release().ptr();
  m.attr("RolloutCancelled") = py::handle(rollout_cancelled_type);
  py::register_exception_translator(&translate_rollout_cancelled);
  // Errors whose fixed text stays as it is and whose reason (a file's fault,
  // a board's length) becomes a note.
  py::register_local_exception_translator(&translate_explained_error);

  // 3. ScenarioSet.
  ScenarioSetClass scenario_set_cls(m, "ScenarioSet");
  bind_scenario_set(m, scenario_set_cls);

  // 4. BenchmarkScenario.
  BenchmarkScenarioClass benchmark_scenario_cls(m, "BenchmarkScenario");
  bind_benchmark_scenario(m, benchmark_scenario_cls);

  // 5. BenchmarkResult.
  BenchmarkResultClass benchmark_result_cls(m, "BenchmarkResult");
  bind_benchmark_result(m, benchmark_result_cls);

  // 6. Enum PubEvalWeights.
  bind_pubeval_weights(m);

  // 7. PubEval.
  PubEvalClass pubeval(m, "PubEval");
  bind_pubeval(m, pubeval);

  // 8. PubEval benchmarks.
  bind_pubeval_benchmarks(m);

  // 9. GameStats.
  GameStatsClass game_stats_cls(m, "GameStats");
  bind_game_stats(m, game_stats_cls);

  // 10. NeuralNetwork.
  py::class_<NeuralNetwork, std::shared_ptr<NeuralNetwork>> neural_network_cls(m, "NeuralNetwork");
  bind_neural_network(m, neural_network_cls);

  // 11. NNStrategy.
  NNStrategyClass nn_strategy_cls(m, "NNStrategy");
  bind_nn_strategy(m, nn_strategy_cls);

  // 12. MultiNNStrategy.
  MultiNNStrategyClass multi_nn_strategy_cls(m, "MultiNNStrategy");
  bind_multi_nn_strategy(m, multi_nn_strategy_cls);

  // 13. Network benchmarks.
  bind_nn_benchmarks(m);

  // 14. TrainingHistoryEntry.
  TrainingHistoryEntryClass history_entry_cls(m, "TrainingHistoryEntry");
  bind_training_history_entry(m, history_entry_cls);

  // 15. TDTrainResult and the TD trainers, then the network game series.
  TDTrainResultClass td_result_cls(m, "TDTrainResult");
  bind_td_training(m, td_result_cls);
  bind_supervised_training(m);
  bind_nn_play_games(m);

  // 16. bind_tesauro_conversion.
  bind_tesauro_conversion(m);

  // 17. Strategy.
  py::class_<Strategy, std::shared_ptr<Strategy>> strategy_cls(m, "Strategy");
  bind_strategy(m, strategy_cls);

  // 18. GamePlanStrategy.
  GamePlanStrategyClass game_plan_strategy_cls(m, "GamePlanStrategy");
  bind_game_plan_strategy(m, game_plan_strategy_cls);

  // 19. Game-plan benchmarks and game series, then td_train_gameplan.
  bind_game_plan_play(m);
  bind_game_plan_training(m);

  // 20. Board features.
  bind_board_features(m);

  // 21. GPU training entry points.
  bind_gpu_training(m);

  // 22. Move generation.
  bind_move_generation(m);

  // 23. MultiPlyStrategy.
  MultiPlyStrategyClass multipy_strategy_cls(m, "MultiPlyStrategy");
  bind_multipy_strategy(m, multipy_strategy_cls);

  // 24. MoveFilter.
  MoveFilterClass move_filter_cls(m, "MoveFilter");
  bind_move_filter(m, move_filter_cls);

  // 25. Move-filter presets.
  bind_move_filter_presets(m);

  // 26. Search factories.
  bind_multipy_factories(m);

  // 27. Search benchmarks, game series and performance-rating scoring.
  bind_multipy_benchmarks(m);

  // 28. RolloutConfig.
  RolloutConfigClass rollout_config_cls(m, "RolloutConfig");
  bind_rollout_config(m, rollout_config_cls);

  // 29. TrialEvalConfig.
  TrialEvalConfigClass trial_eval_config_cls(m, "TrialEvalConfig");
  bind_trial_eval_config(m, trial_eval_config_cls);

  // 30. RolloutResult.
  RolloutResultClass rollout_result_cls(m, "RolloutResult");
  bind_rollout_result(m, rollout_result_cls);

  // 31. RolloutStrategy.
  RolloutStrategyClass rollout_strategy_cls(m, "RolloutStrategy");
  bind_rollout_strategy(m, rollout_strategy_cls);

  // 32. Rollout benchmarks.
  bind_rollout_benchmarks(m);

  // 33. Enum CubeOwner.
  bind_cube_owner(m);

  // 34. CubeInfo.
  CubeInfoClass cube_info(m, "CubeInfo");
  bind_cube_info(m, cube_info);

  // 35. CubeDecision and cube analysis.
  CubeDecisionClass cube_decision(m, "CubeDecision");
  bind_cube_analysis(m, cube_decision);

  // 36. Pip counts.
  bind_pip_counts(m);

  // 37. Cube decisions.
  bind_cube_decisions(m);

  // 38. Batch analysis.
  bind_batch_analysis(m);

  // 39. BearoffDB.
  BearoffDBClass bearoff_db_cls(m, "BearoffDB");
  bind_bearoff_db(m, bearoff_db_cls);

  // 40. BearoffStrategy.
  BearoffStrategyClass bearoff_strategy_cls(m, "BearoffStrategy");
  bind_bearoff_strategy(m, bearoff_strategy_cls);

  // 41. rollout_set_bearoff_db.
  bind_rollout_bearoff(m);

  // 42. GamePlanPairStrategy.
  GamePlanPairStrategyClass pair_strategy_cls(m, "GamePlanPairStrategy");
  bind_pair_strategy(m, pair_strategy_cls);

  // 43. Plan-pair benchmarks and game series, then td_train_gameplan_pair.
  bind_pair_play(m);
  bind_pair_training(m);

  // 44. create_multipy_pair.
  bind_pair_multipy(m);

  // 45. create_rollout_pair.
  bind_pair_rollout(m);

  // 46. Plan-pair classification.
  bind_pair_classification(m);

  // 47. BackgameAwarePairStrategy.
  BackgameAwarePairStrategyClass backgame_pair_strategy_cls(m, "BackgameAwarePairStrategy");
  bind_backgame_pair_strategy(m, backgame_pair_strategy_cls);

  // 48. Backgame-aware benchmarks.
  bind_backgame_pair_benchmarks(m);

  // 49. create_multipy_stage9.
  bind_backgame_pair_multipy(m);

  // 50. create_rollout_stage9.
  bind_backgame_pair_rollout(m);

  // 51. Strategy by type name.
  bind_strategy_by_type(m);
  bind_multipy_by_type(m);

  // 52. Unified cube analysis: create_rollout, then the cubeful functions.
  bind_rollout_by_type(m);
  bind_unified_cube_analysis(m);

  // Last: instances of any class above whose constructor never ran are
  // refused when a binding reaches for their native object.
  refuse_uninitialised_instances(m);

  // At exit, the module stops its work and waits for calls in flight
  // before the interpreter finalizes; a forked child starts with no calls in
  // flight. A long call on the main thread sees signals, and raises what
  // their handler raised.
  register_exit_hook();
  py::register_exception_translator(&translate_work_interrupted);
}

}  // namespace tamrel::py_api
