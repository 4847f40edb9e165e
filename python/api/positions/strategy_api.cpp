// Python face of the abstract evaluator: one polymorphic evaluation that
// every strategy class registered under Strategy inherits. It keeps the
// interpreter lock, whatever the strategy does.
#include <pybind11/pybind11.h>

#include <vector>

#include "engine/bearoff/bearoff_strategy.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/positions/strategy_api.h"

namespace tamrel::py_api {

namespace {

// A search or a rollout, also behind bearoff wrappers, is long work: it meets
// work boundaries, where the exit stops it. Any other strategy answers with
// one evaluation (a network, a linear evaluator, a database's lookup): short
// work, which the exit lets end and serves afterwards, as it does the
// strategies' own evaluate_board.
Work evaluation_work(const Strategy& s) {
  const Strategy* inner = &s;
  while (const BearoffStrategy* wrapper = strategy_as<BearoffStrategy>(inner)) inner = wrapper->base.get();
  const StrategyKind kind = inner->kind();
  return kind == StrategyKind::MULTI_PLY || kind == StrategyKind::ROLLOUT ? Work::LONG : Work::SHORT;
}

}  // namespace

void bind_strategy(py::module_& /*m*/, StrategyClass& cls) {
  cls.def(
      "evaluate_board",
      [](const Strategy& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
        const Board b = to_board(board);
        const Board pre = to_board(pre_move_board);
        // Through the virtual table: the most derived override answers, a
        // search or a rollout included, with the lock kept: such work polls
        // for signals and stops at exit like any long call.
        Probs probs;
        {
          const HeldLockCall call(evaluation_work(s));
          probs = s.evaluate_probs(b, pre);
        }
        return evaluation_dict(probs);
      },
      py::arg("board"), py::arg("pre_move_board"), "Evaluate post-move board, returns probs and equity (polymorphic).");
}

}  // namespace tamrel::py_api
