// Python face of the scenario container, the benchmark scenario and the
// benchmark result. Everything here runs with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/io/memory.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/play/play_api.h"

namespace tamrel::py_api {

namespace {

// The scenario is checked in full before it is stored anywhere, so a
// refused one leaves no trace.
BenchmarkScenario build_scenario(const std::vector<int>& start_board, int die1, int die2,
                                 const std::vector<std::vector<int>>& ranked_boards,
                                 const std::vector<double>& ranked_errors) {
  BenchmarkScenario s;
  s.start_board = to_board(start_board);
  s.die1 = die1;
  s.die2 = die2;
  s.ranked_boards.reserve(ranked_boards.size());
  for (const std::vector<int>& b : ranked_boards) s.ranked_boards.push_back(to_board(b));
  s.ranked_errors = ranked_errors;
  validate_scenario(s);
  return s;
}

void refuse_while_read(const ScenarioSet& set) {
  if (set.being_read())
    throw std::runtime_error("ScenarioSet cannot be changed while a scoring or training call reads it");
}

}  // namespace

void bind_scenario_set(py::module_& /*m*/, ScenarioSetClass& cls) {
  cls.def(py::init<>())
      .def(
          "reserve",
          [](ScenarioSet& set, std::int64_t n) {
            refuse_while_read(set);
            // A negative count becomes a huge unsigned one, which the vector
            // refuses with its length error; a count beyond the machine's
            // memory is refused before the allocator is asked.
            const std::size_t memory = physical_memory();
            if (n > 0 && memory > 0 && static_cast<std::uint64_t>(n) > memory / sizeof(BenchmarkScenario))
              throw std::invalid_argument("reserve count " + std::to_string(n) + " exceeds the machine's memory");
            set.scenarios.reserve(static_cast<std::size_t>(n));
          })
      .def("size", [](const ScenarioSet& set) { return set.scenarios.size(); })
      .def(
          "add",
          [](ScenarioSet& set, const std::vector<int>& start_board, int die1, int die2,
             const std::vector<std::vector<int>>& ranked_boards, const std::vector<double>& ranked_errors) {
            refuse_while_read(set);
            set.scenarios.push_back(build_scenario(start_board, die1, die2, ranked_boards, ranked_errors));
          },
          py::arg("start_board"), py::arg("die1"), py::arg("die2"), py::arg("ranked_boards"),
          py::arg("ranked_errors"))
      .def("__len__", [](const ScenarioSet& set) { return set.scenarios.size(); });
}

void bind_benchmark_scenario(py::module_& m, BenchmarkScenarioClass& cls) {
  cls.def(py::init<>())
      .def_readwrite("die1", &BenchmarkScenario::die1)
      .def_readwrite("die2", &BenchmarkScenario::die2);
  m.def("make_scenario", &build_scenario, py::arg("start_board"), py::arg("die1"), py::arg("die2"),
        py::arg("ranked_boards"), py::arg("ranked_errors"), "Create a BenchmarkScenario from Python data");
}

void bind_benchmark_result(py::module_& /*m*/, BenchmarkResultClass& cls) {
  cls.def(py::init<>())
      .def_readonly("total_error", &BenchmarkResult::total_error)
      .def_readonly("count", &BenchmarkResult::count)
      .def("score", &BenchmarkResult::score);
}

}  // namespace tamrel::py_api
