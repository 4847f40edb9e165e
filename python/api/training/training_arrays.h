// The array and path arguments of the supervised trainers, checked and
// converted with the interpreter lock held. Any array-like converts (with a
// copy where needed) to a C-ordered block of the right type, so strided,
// transposed or differently typed inputs are never read as if they were one;
// board values count as truncated toward zero and must then lie within the
// board bound (common.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/training/supervised.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"

namespace tamrel::py_api {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A float argument of the trainers (targets, encoded inputs, sample
// weights): any array-like of numbers, converted by NumPy to a C-ordered
// float32 array (a copy where needed), after asking for NumPy's interface
// (numpy_interface). NumPy's conversion may run the caller's code (a
// sequence's __getitem__, an element's __float__): it runs as such
// (run_caller_code).
struct FloatBlock : FloatArray {
  // None until converted, as BoardBatch.
  FloatBlock() : FloatArray(py::handle(), stolen_t{}) {}

  // `o` converted, or null with NumPy's error set.
  static FloatBlock converted(py::handle o) {
    numpy_interface();
    FloatBlock b;
    b.m_ptr = run_caller_code([&] { return raw_array_t(o.ptr()); });
    return b;
  }
};

// The shape checks of boards and targets in their fixed order (their fixed
// texts, the shapes given as notes), then the board values, then that every
// board is a position a game can have; returns the board rows, the call's
// own: rows read in place from the caller's array are copied before that
// last check, since a trainer encodes them only after it has let the lock
// go (to read its starting weights), when another thread may write into
// that array. Inside a call the checks ask the stop question between
// blocks of rows (board_rows, stop_point_in_call).
inline BoardRows checked_rows(const BoardBatch& boards, const FloatBlock& targets) {
  const py::array& b = boards.array;
  if (b.ndim() != 2 || b.shape(1) != 26) throw ExplainedError("boards must be shape [N, 26]", shape_reason(b));
  if (targets.ndim() != 2 || targets.shape(1) != 5)
    throw ExplainedError("targets must be shape [N, 5]", shape_reason(targets));
  if (b.shape(0) != targets.shape(0))
    throw ExplainedError("boards and targets must have same number of rows",
                         "got " + std::to_string(b.shape(0)) + " rows of boards and " +
                             std::to_string(targets.shape(0)) + " of targets");
  BoardRows rows = board_rows(boards);
  if (rows.data() == boards.array.data()) {
    py::array_t<std::int32_t, py::array::c_style> own({rows.array.shape(0), rows.array.shape(1)});
    const std::int32_t* from = rows.data();
    std::int32_t* to = own.mutable_data();
    in_stoppable_blocks(rows.array.size(), 26 * ROWS_PER_STOP,
                        [&](py::ssize_t begin, py::ssize_t end) { std::copy(from + begin, from + end, to + begin); });
    rows.array = std::move(own);
  }
  const auto check_rows = [&](py::ssize_t begin, py::ssize_t end) {
    Board board;
    for (py::ssize_t i = begin; i < end; ++i) {
      std::copy_n(rows.data() + 26 * i, 26, board.begin());
      check_analysable(board, "boards[" + std::to_string(i) + "]");
    }
  };
  in_stoppable_blocks(static_cast<py::ssize_t>(rows.n), static_cast<py::ssize_t>(PREPARED_ROWS_PER_STOP), check_rows);
  return rows;
}

// The targets a trainer checks and then trains on, copied out of the
// caller's array with the lock held: the epochs run without it, and another
// thread (or a signal handler run by a poll of the preparation) may write
// into that array meanwhile. Five floats a row, small beside the encoded
// inputs.
inline std::vector<float> kept_targets(const FloatBlock& targets) {
  return std::vector<float>(targets.data(), targets.data() + targets.size());
}

// Both paths of a trainer, before any file is read or written.
inline void check_training_paths(const std::string& weights_path, const std::string& save_path) {
  check_weight_paths(weights_path);
  check_path(save_path, "save_path");
}

// The trainers count samples in 32 bits.
inline std::int32_t sample_count(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("at most 2147483647 positions can be trained on, got " + std::to_string(n));
  return static_cast<std::int32_t>(n);
}

// sample_weights as float32 [N], or nothing for None. A value NumPy cannot
// convert raises NumPy's own error.
inline std::optional<FloatBlock> checked_sample_weights(const py::object& obj, std::size_t n) {
  if (obj.is_none()) return std::nullopt;
  FloatBlock w = FloatBlock::converted(obj);
  if (!w) throw py::error_already_set();
  if (w.ndim() != 1 || static_cast<std::size_t>(w.shape(0)) != n)
    throw std::runtime_error("sample_weights must be shape [N]");
  return w;
}

// The keywords of the supervised trainers other than the data.
struct SupervisedSettings {
  std::string weights_path;
  int n_hidden;
  int n_inputs;
  float alpha;
  int epochs;
  int batch_size;
  std::uint32_t seed;
  int print_interval;
  std::string save_path;
};

// A trainer configuration with the settings filled in and no data yet.
inline SupervisedTrainConfig supervised_config(const SupervisedSettings& s) {
  SupervisedTrainConfig cfg;
  cfg.n_hidden = s.n_hidden;
  cfg.n_inputs = s.n_inputs;
  cfg.alpha = s.alpha;
  cfg.epochs = s.epochs;
  cfg.batch_size = s.batch_size;
  cfg.seed = s.seed;
  cfg.weights_path = s.weights_path;
  cfg.save_path = s.save_path;
  cfg.print_interval = s.print_interval;
  return cfg;
}

// Holds a scenario set for the reads of one call, or nothing when none or
// an empty set was given (a trainer then scores nothing).
class BorrowedScenarios {
 public:
  explicit BorrowedScenarios(const ScenarioSet* set) {
    if (set && !set->scenarios.empty()) {
      guard_.emplace(*set);
      scenarios_ = &set->scenarios;
    }
  }
  const std::vector<BenchmarkScenario>* get() const { return scenarios_; }

 private:
  std::optional<ScenarioReadGuard> guard_;
  const std::vector<BenchmarkScenario>* scenarios_ = nullptr;
};

}  // namespace tamrel::py_api

namespace pybind11::detail {

// As the binding library's caster of the array type it shows, converting
// through FloatBlock::converted.
template <>
struct type_caster<tamrel::py_api::FloatBlock> {
  PYBIND11_TYPE_CASTER(tamrel::py_api::FloatBlock, handle_type_name<tamrel::py_api::FloatArray>::name);

  bool load(handle src, bool convert) {
    tamrel::py_api::numpy_interface();
    if (!convert && !tamrel::py_api::FloatArray::check_(src)) return false;
    value = tamrel::py_api::FloatBlock::converted(src);
    if (!value) PyErr_Clear();
    return static_cast<bool>(value);
  }

  static handle cast(const tamrel::py_api::FloatBlock& src, return_value_policy, handle) { return src.inc_ref(); }
};

}  // namespace pybind11::detail
