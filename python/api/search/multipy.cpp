// Python face of the N-ply search. Searches are made by the factories only;
// Python reads their settings, controls the calling thread's caches and runs
// evaluations and move choices with the interpreter lock released.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/search/search_api.h"

namespace tamrel::py_api {

// Binds methods only, with no constructor, so Python gets these objects from the factories. The
// module argument goes unused.
void bind_multipy_strategy(py::module_& /*m*/, MultiPlyStrategyClass& cls) {
  // The cache and depth accessors are bound directly and run with the lock held.
  cls.def("n_plies", &MultiPlyStrategy::n_plies)
      .def("clear_cache", &MultiPlyStrategy::clear_cache)
      .def("cache_size", &MultiPlyStrategy::cache_size)
      .def("cache_hits", &MultiPlyStrategy::cache_hits)
      .def("cache_misses", &MultiPlyStrategy::cache_misses)
      .def("set_cache_enabled", &MultiPlyStrategy::set_cache_enabled, py::arg("enabled") = true)
      .def("cache_enabled", &MultiPlyStrategy::cache_enabled)
      .def(
          "best_move_index",
          [](const MultiPlyStrategy& s, const py::list& candidates, const std::vector<int>& pre_move_board) {
            std::vector<Board> boards;
            boards.reserve(candidates.size());
            // Each candidate must convert to a list of ints; an element that cannot convert makes
            // py::cast raise before anything is checked.
            for (const py::handle item : candidates) boards.push_back(to_board(py::cast<std::vector<int>>(item)));
            const Board pre = to_board(pre_move_board);
            // Every candidate is checked before the lock is released, and the label carries its
            // index (for example "candidates[2]").
            for (std::size_t i = 0; i < boards.size(); ++i)
              check_analysable(boards[i], "candidates[" + std::to_string(i) + "]");
            check_analysable(pre, "pre_move_board");
            // The release lasts until the lambda returns. It ends before pybind11 converts the
            // returned index, which counts from 0 in the order of `candidates`.
            WithoutLock release(Work::LONG);
            return s.best_move_index(boards, pre);
          },
          py::arg("candidates"), py::arg("pre_move_board"),
          "Find best move index using iterative deepening filter chain")
      .def(
          "filter_chain",
          [](const MultiPlyStrategy& s) {
            py::list steps;
            // The chain is copied into a new list of dicts, so changing the list in Python leaves
            // the search unchanged.
            for (const MoveFilterStep& step : s.filter_chain()) {
              py::dict d;
              d["ply"] = step.ply;
              d["max_moves"] = step.max_moves;
              // The float threshold is widened to double before it becomes a Python float.
              d["threshold"] = static_cast<double>(step.threshold);
              steps.append(std::move(d));
            }
            return steps;
          },
          "Return the iterative deepening filter chain")
      .def(
          "evaluate_board",
          [](const MultiPlyStrategy& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
            const Board b = to_board(board);
            const Board pre = to_board(pre_move_board);
            check_analysable(b, "board");
            check_analysable(pre, "pre_move_board");
            Probs p;
            {
              WithoutLock release(Work::LONG);
              p = s.evaluate_probs(b, pre);
            }
            return evaluation_dict(p);
          },
          py::arg("board"), py::arg("pre_move_board"), "Evaluate board at N-ply depth, returns probs and equity");
}

void bind_move_filter(py::module_& /*m*/, MoveFilterClass& cls) {
  // Both constructors build a plain MoveFilter value, and its two fields stay writable from
  // Python.
  cls.def(py::init<>())
      .def(py::init([](int max_moves, float threshold) { return MoveFilter{max_moves, threshold}; }),
           py::arg("max_moves"), py::arg("threshold"))
      .def_readwrite("max_moves", &MoveFilter::max_moves)
      .def_readwrite("threshold", &MoveFilter::threshold);
}

void bind_move_filter_presets(py::module_& m) {
  // Each constant is its own mutable object holding a copy of the preset.
  m.attr("MOVE_FILTER_TINY") = py::cast(MOVE_FILTER_TINY);
  m.attr("MOVE_FILTER_NARROW") = py::cast(MOVE_FILTER_NARROW);
  m.attr("MOVE_FILTER_NORMAL") = py::cast(MOVE_FILTER_NORMAL);
  m.attr("MOVE_FILTER_LARGE") = py::cast(MOVE_FILTER_LARGE);
  m.attr("MOVE_FILTER_HUGE") = py::cast(MOVE_FILTER_HUGE);
}

}  // namespace tamrel::py_api
