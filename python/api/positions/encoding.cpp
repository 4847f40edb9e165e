// Game-plan classification and network encodings, single and over NumPy
// arrays of boards.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/positions/features_api.h"

namespace tamrel::py_api {

namespace {

template <std::size_t N>
py::array_t<float> to_float_array(const float (&v)[N]) {
  numpy_interface();
  py::array_t<float> a(static_cast<py::ssize_t>(N));
  std::memcpy(a.mutable_data(), v, sizeof v);
  return a;
}

}  // namespace

void bind_plan_and_encoding_functions(py::module_& m) {
  m.def("classify_game_plan",
        [](const std::vector<int>& b) { return game_plan_name(classify_game_plan(to_board(b))); });

  m.def(
      "classify_game_plans_batch",
      [](const BoardBatch& boards) {
        const BoardRows rows = board_rows(boards);
        const std::size_t n = rows.n;
        py::array_t<std::int32_t> plans(static_cast<py::ssize_t>(n));
        classify_game_plans_batch(rows.data(), n, plans.mutable_data());
        return plans;
      },
      py::arg("boards"),
      "Classify game plan for a batch of boards. Returns int array: 0=purerace, 1=racing, 2=attacking, "
      "3=priming, 4=anchoring");

  m.def("compute_extended_contact_inputs", [](const std::vector<int>& b) {
    float v[EXTENDED_INPUTS];
    compute_extended_contact_inputs(to_board(b), v);
    return to_float_array(v);
  });

  m.def(
      "encode_boards_batch",
      [](const BoardBatch& boards, int n_inputs) {
        // The boards are checked (and converted, seconds for millions of
        // rows of Python objects) keeping the lock, as long work that asks
        // the stop question between blocks of rows, as the encoding does.
        const BoardRows rows = [&] {
          const HeldLockCall checking(Work::LONG);
          return board_rows(boards);
        }();
        const std::size_t n = rows.n;
        // Columns beyond the extended encoding have no defined value.
        if (n_inputs > EXTENDED_INPUTS)
          throw std::invalid_argument("n_inputs must be at most 244, got " + std::to_string(n_inputs));
        // A negative count fails here, in NumPy, before anything is encoded.
        py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n_inputs)});
        const std::int32_t* src = rows.data();
        float* dst = out.mutable_data();
        {
          // Long work (millions of rows take seconds on a busy machine):
          // the stop question between blocks of rows, tens of microseconds
          // of work each, so that Ctrl-C and the exit stop it at once.
          WithoutLock release(Work::LONG);
          in_stoppable_blocks(static_cast<py::ssize_t>(n), ROWS_PER_STOP, [&](py::ssize_t begin, py::ssize_t end) {
            const std::size_t first = static_cast<std::size_t>(begin);
            encode_boards_batch(src + 26 * first, static_cast<std::size_t>(end - begin), n_inputs,
                                dst + static_cast<std::size_t>(n_inputs) * first);
          });
        }
        return out;
      },
      py::arg("boards"), py::arg("n_inputs") = EXTENDED_INPUTS,
      "Batch-encode boards [N,26] int32 -> [N,n_inputs] float32");

  m.def("compute_tesauro_inputs", [](const std::vector<int>& b) {
    float v[TESAURO_INPUTS];
    compute_tesauro_inputs(to_board(b), v);
    return to_float_array(v);
  });
}

void bind_pair_classification(py::module_& m) {
  m.def(
      "classify_game_plan_pairs_batch",
      [](const BoardBatch& boards) {
        const BoardRows rows = board_rows(boards);
        const std::size_t n = rows.n;
        py::array_t<std::int32_t> player(static_cast<py::ssize_t>(n));
        py::array_t<std::int32_t> opponent(static_cast<py::ssize_t>(n));
        classify_game_plan_pairs_batch(rows.data(), n, player.mutable_data(), opponent.mutable_data());
        return py::make_tuple(player, opponent);
      },
      py::arg("boards"),
      "Classify (player, opponent) game plans for a batch of boards. Returns (player_plans, opponent_plans) as "
      "int32 arrays (0-4).");

  m.def(
      "game_plan_pair_names",
      []() {
        const char* const* names = game_plan_pair_names();
        py::list l(NUM_GAME_PLAN_PAIRS);
        for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) l[static_cast<std::size_t>(i)] = py::str(names[i]);
        return l;
      },
      "Return list of 17 pair names (purerace, race_race, race_att, ...)");
}

}  // namespace tamrel::py_api
