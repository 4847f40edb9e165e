// Conversions and guards shared by every binding: boards in and out, board
// batches, dice, file paths, finite numbers, cube owners and values, and
// objects that must not be None. Call the guards before any engine work,
// with the interpreter lock still held; each states the rule that the value
// breaks.
//
// Instances whose constructor never ran (made with Cls.__new__(Cls)) need
// nothing here: the module definition ends with
// refuse_uninitialised_instances, which makes every conversion of such an
// instance to its native object raise TypeError, for every class of the
// module, whatever the binding takes (reference, pointer, value or shared
// owner).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/features.h"
#include "engine/eval/pubeval.h"
#include "engine/io/explained_error.h"
#include "engine/cube/cube.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "python/api/caller_conversions.h"

namespace tamrel::py_api {

namespace py = pybind11;

// ---------------------------------------------------------------- boards

// Largest board entry (in magnitude) that crosses the boundary. Far above
// any position, and low enough that the engine's int sums over a board
// (the largest weighs one checker 6,840 times) stay far from overflow.
constexpr int MAX_BOARD_ENTRY = 100000;
// Every board the module takes then runs the engine's 32-bit paths.
static_assert(MAX_BOARD_ENTRY <= detail::SMALL_COUNT_LIMIT, "boards from Python have small counts");

inline std::string board_entry_rule() {
  return "Board entries must be between -" + std::to_string(MAX_BOARD_ENTRY) + " and " +
         std::to_string(MAX_BOARD_ENTRY);
}

// What a board of another length is told, beside the fixed message.
inline std::string board_length_reason(std::size_t given) {
  return "got " + std::to_string(given) + (given == 1 ? " entry" : " entries") +
         "; a board has 26: index 0 the opponent's bar, 1 to 24 the points, 25 the side to move's bar";
}

// A board argument arrives as 32-bit ints: exactly 26 of them
// (RuntimeError otherwise, as always, with the length given and the layout
// as its note), each within MAX_BOARD_ENTRY (ValueError).
inline Board to_board(const int* v, std::size_t n) {
  if (n != 26) throw ExplainedError("Board must have exactly 26 elements", board_length_reason(n));
  Board b;
  for (int i = 0; i < 26; ++i) {
    const int x = v[i];
    if (x < -MAX_BOARD_ENTRY || x > MAX_BOARD_ENTRY)
      throw std::invalid_argument(board_entry_rule() + ", got " + std::to_string(x));
    b[i] = x;
  }
  return b;
}

inline Board to_board(const std::vector<int>& v) { return to_board(v.data(), v.size()); }

// A board given as a NumPy row of 26 integers or booleans (IntegerRow, any
// ndarray), read through its buffer: false for anything else (another
// length or dtype, a value beyond int32, another byte order), which the
// caller reads as a sequence, meeting the errors a sequence meets. It
// needs no NumPy interface.
inline bool integer_row_board(const py::handle& value, Board& board) {
  const IntegerRow row(value, IntegerRow::Rows::ANY);
  int v[26];
  if (!row || row.size() != 26 || !row.read(v)) return false;
  board = to_board(v, 26);
  return true;
}

inline py::list board_to_list(const Board& b) {
  py::list l(26);
  for (int i = 0; i < 26; ++i) l[static_cast<std::size_t>(i)] = py::int_(b[i]);
  return l;
}

inline py::list boards_to_list(const std::vector<Board>& boards) {
  py::list l(boards.size());
  for (std::size_t i = 0; i < boards.size(); ++i) l[i] = board_to_list(boards[i]);
  return l;
}

// ---------------------------------------------------------- board batches

// A batch of boards as Python gave it: any array-like object, kept with its
// own element type so that board_rows can refuse what a cast to int32 would
// silently garble (NaN, infinities, complex values, numbers out of range);
// fractions are truncated toward zero, as NumPy's cast does. Declare a batch parameter as `const BoardBatch&`; the
// signature shows it as an int32 array. None and objects that are not
// array-like (a ragged nested list, a str) do not convert (TypeError).
// Converting it first asks for NumPy's interface (numpy_interface).
struct BoardBatch {
  // None until converted: an empty array would need NumPy's interface as
  // soon as the call's arguments are set up. An array that NumPy made of
  // the caller's objects may hold the last references to them.
  CallerMade<py::array> array{nullptr};
};

// Rows of a checked batch: C-ordered int32, N rows of 26 values.
struct BoardRows {
  py::array_t<std::int32_t, py::array::c_style> array;
  std::size_t n = 0;
  const std::int32_t* data() const { return array.data(); }
};

// Rows of a batch checked, converted or encoded between two stop questions:
// a call that prepares millions of rows with the interpreter lock kept
// (supervised_train), or encodes them without it (encode_boards_batch),
// stops for Ctrl-C and the exit within a block. A multiple of the encoder's
// groups of boards (feature lanes).
constexpr py::ssize_t ROWS_PER_STOP = 256;

// The stop question (stop_point), asked only when the thread works for a
// call (HeldLockCall, WithoutLock): a binding that makes none (short work
// such as a batch classification, served also after the exit hook) asks
// nothing.
inline void stop_point_in_call() {
  if (current_call() != nullptr) stop_point();
}

// f(begin, end) over [0, n) in blocks of `block`, with stop_point_in_call
// before each.
template <class F>
void in_stoppable_blocks(py::ssize_t n, py::ssize_t block, F&& f) {
  for (py::ssize_t begin = 0; begin < n; begin += block) {
    stop_point_in_call();
    f(begin, n - begin < block ? n : begin + block);
  }
}

namespace detail {

inline std::string batch_value_rule() {
  return "boards must hold numbers between -" + std::to_string(MAX_BOARD_ENTRY) + " and " +
         std::to_string(MAX_BOARD_ENTRY);
}

[[noreturn]] inline void refuse_batch_value(const std::string& got) {
  throw std::invalid_argument(batch_value_rule() + ", got " + got);
}

inline void check_batch_integer(long long v) {
  if (v < -MAX_BOARD_ENTRY || v > MAX_BOARD_ENTRY) refuse_batch_value(std::to_string(v));
}

// What a refused float is shown as: Python's repr of a double, NumPy's own
// text of a long double (a double would round it, even to a whole number).
inline std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }
inline std::string float_text(long double v) {
  py::array_t<long double> one(1);
  one.mutable_data()[0] = v;
  return py::str(one.attr("item")()).cast<std::string>();
}

// A float counts as its value truncated toward zero, in its own type: a long
// double just below a whole number is that number minus one, as NumPy's cast
// reads it, where a double would round it up first.
template <class Float>
void check_batch_float(Float v) {
  if (!std::isfinite(v) || std::fabs(std::trunc(v)) > static_cast<Float>(MAX_BOARD_ENTRY))
    refuse_batch_value(float_text(v));
}

template <class Float>
std::int32_t checked_batch_float(Float v) {
  check_batch_float(v);
  return static_cast<std::int32_t>(v);
}

// How deep 0-d object arrays may hold one another before an element counts
// as no number: far beyond any made on purpose, and a bound for one that
// holds itself (on which NumPy's own cast recurses until it crashes).
constexpr int MAX_ZERO_D_NESTING = 32;

// The NumPy types an object array's elements are told apart by (by their
// types, which runs no code of the caller's), looked up once per batch.
struct ObjectElementTypes {
  py::object floating = py::module_::import("numpy").attr("floating");
  py::object bool_ = py::module_::import("numpy").attr("bool_");

  bool is(py::handle item, const py::object& type) const {
    return PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
  }
};

// An int's value as a board entry, or its refusal naming `given`.
inline std::int32_t batch_int(py::handle i, py::handle given) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow != 0) refuse_batch_value(caller_repr(given));
  check_batch_integer(v);
  return static_cast<std::int32_t>(v);
}

// One element of an object array: a Python or NumPy integer, float or
// boolean, or a 0-d array of one (of any depth of 0-d object arrays), read
// as NumPy's cast to int32 reads it. A float is read in its own width, as
// the arrays are (board_rows): a NumPy long double never passes through
// Python's float. Anything else is refused by its repr as given (complex
// numbers and text as the arrays of them are, arrays with dimensions as
// lists are). Python's own ints (booleans and subclasses read as their
// values) and floats, what a nested list of them makes, run no code of the
// caller's; what may (an __index__, a __float__, an array subclass's
// __getitem__, a __repr__) runs as caller code.
inline std::int32_t batch_object_value(py::handle given, const ObjectElementTypes& types) {
  if (PyLong_Check(given.ptr())) return batch_int(given, given);
  if (PyFloat_CheckExact(given.ptr())) return checked_batch_float(PyFloat_AS_DOUBLE(given.ptr()));
  const auto refuse_given = [&] { refuse_batch_value(caller_repr(given)); };
  // A 0-d array stands for its element: a NumPy scalar of its type, or the
  // object a 0-d object array holds.
  CallerMade<> held(Py_NewRef(given.ptr()));
  for (int depth = 0; py::isinstance<py::array>(held); ++depth) {
    if (depth == MAX_ZERO_D_NESTING || py::reinterpret_borrow<py::array>(held).ndim() != 0) refuse_given();
    held = caller_item(held, py::tuple());
    if (!held) throw py::error_already_set();
  }
  const py::handle item = held;
  if (PyFloat_Check(item.ptr())) return checked_batch_float(PyFloat_AS_DOUBLE(item.ptr()));
  if (types.is(item, types.floating)) {
    if (item.attr("itemsize").cast<py::ssize_t>() <= static_cast<py::ssize_t>(sizeof(double)))
      return checked_batch_float(caller_cast<double>(item));
    const auto wide = py::array_t<long double>::ensure(item);
    if (!wide) throw py::error_already_set();
    return checked_batch_float(*wide.data());
  }
  // NumPy's booleans are no index (np.True_ has no __index__): 0 and 1, as
  // Python's and a boolean array's.
  if (types.is(item, types.bool_)) {
    const int truth = PyObject_IsTrue(item.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth;
  }
  if (!PyIndex_Check(item.ptr())) refuse_given();
  const CallerMade<> i(run_caller_code([&] { return PyNumber_Index(item.ptr()); }));
  if (!i) throw py::error_already_set();
  return batch_int(i, given);
}

// Values of a wider type, each checked by check(value) first, then narrowed
// to int32 rows (exact: every value is within MAX_BOARD_ENTRY, a float
// truncated toward zero as NumPy's cast does); both passes in blocks of
// rows, asking the stop question between them.
template <class T, class Check>
py::array_t<std::int32_t, py::array::c_style> narrowed(const py::array& a, Check check) {
  const auto wide = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!wide) throw py::error_already_set();
  const T* src = wide.data();
  in_stoppable_blocks(wide.size(), 26 * ROWS_PER_STOP, [&](py::ssize_t begin, py::ssize_t end) {
    for (py::ssize_t k = begin; k < end; ++k) check(src[k]);
  });
  py::array_t<std::int32_t, py::array::c_style> out({a.shape(0), a.shape(1)});
  std::int32_t* dst = out.mutable_data();
  in_stoppable_blocks(wide.size(), 26 * ROWS_PER_STOP, [&](py::ssize_t begin, py::ssize_t end) {
    for (py::ssize_t k = begin; k < end; ++k) dst[k] = static_cast<std::int32_t>(src[k]);
  });
  return out;
}

}  // namespace detail

// An array's shape as NumPy writes it, for the note of a shape error:
// "got shape (3, 25)".
inline std::string shape_reason(const py::array& a) {
  return "got shape " + py::str(py::tuple(a.attr("shape"))).cast<std::string>();
}

// Checks a batch and returns its rows: the shape first ([N, 26], RuntimeError
// "boards must be shape [N, 26]", the shape given as its note), then every value (ValueError unless a
// number within MAX_BOARD_ENTRY: booleans and integers that fit, and finite
// floats, truncated toward zero in their own width as NumPy's cast to int32
// truncates them; never complex). An object array's elements may be 0-d
// arrays of such numbers (batch_object_value). Any layout or byte order
// converts. Inside a call (stop_point_in_call) it asks the stop question
// between blocks of ROWS_PER_STOP rows.
inline BoardRows board_rows(const BoardBatch& boards) {
  const py::array& a = boards.array;
  if (a.ndim() != 2 || a.shape(1) != 26) throw ExplainedError("boards must be shape [N, 26]", shape_reason(a));
  BoardRows rows;
  rows.n = static_cast<std::size_t>(a.shape(0));
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.dtype().itemsize();
  if (kind == 'b') {
    // Booleans are 0 and 1.
    rows.array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!rows.array) throw py::error_already_set();
  } else if ((kind == 'i' && size <= 4) || (kind == 'u' && size <= 2)) {
    // Exact in int32 already (an int32 array in C order is not even copied).
    rows.array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!rows.array) throw py::error_already_set();
    const std::int32_t* values = rows.array.data();
    in_stoppable_blocks(rows.array.size(), 26 * ROWS_PER_STOP, [&](py::ssize_t begin, py::ssize_t end) {
      for (py::ssize_t k = begin; k < end; ++k) detail::check_batch_integer(values[k]);
    });
  } else if (kind == 'i') {
    rows.array = detail::narrowed<long long>(a, [](long long v) { detail::check_batch_integer(v); });
  } else if (kind == 'u') {
    rows.array = detail::narrowed<unsigned long long>(a, [](unsigned long long v) {
      if (v > static_cast<unsigned long long>(MAX_BOARD_ENTRY)) detail::refuse_batch_value(std::to_string(v));
    });
  } else if (kind == 'f' && size <= static_cast<py::ssize_t>(sizeof(double))) {
    // Half, single and double precision: exact in double.
    rows.array = detail::narrowed<double>(a, [](double v) { detail::check_batch_float(v); });
  } else if (kind == 'f') {
    // Long double, read and truncated in its own type.
    rows.array = detail::narrowed<long double>(a, [](long double v) { detail::check_batch_float(v); });
  } else if (kind == 'O') {
    py::array_t<std::int32_t, py::array::c_style> out({a.shape(0), a.shape(1)});
    std::int32_t* dst = out.mutable_data();
    const detail::ObjectElementTypes types;
    py::ssize_t k = 0;
    for (py::handle item : a.attr("flat")) {
      if (k++ % (26 * ROWS_PER_STOP) == 0) stop_point_in_call();
      *dst++ = detail::batch_object_value(item, types);
    }
    rows.array = std::move(out);
  } else {
    throw std::invalid_argument(detail::batch_value_rule() + ", got values of type " +
                                py::str(a.dtype()).cast<std::string>());
  }
  return rows;
}

// ---------------------------------------------------------- other arguments

// Move generation indexes arrays by die value; anything outside 1..6 would
// read out of bounds, so bindings reject it before calling the engine.
inline void check_die(int die, const char* name) {
  if (die < 1 || die > 6)
    throw std::invalid_argument(std::string(name) + " must be between 1 and 6, got " + std::to_string(die));
}

// The C library stops a path at its first NUL character, so "a\0b" would
// open "a". Call it on every path before using it (ValueError).
inline void check_path(const std::string& path, const char* name) {
  if (path.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string(name) + " must not contain a NUL character");
}

inline void check_paths(const std::vector<std::string>& paths, const char* name) {
  for (const std::string& p : paths) check_path(p, name);
}

// PubEvalWeights(7) is a valid Python object; the evaluator would read any
// value but TESAURO as LISTNET.
inline void check_pubeval_weights(PubEval::WeightSource w) {
  if (w != PubEval::WeightSource::TESAURO && w != PubEval::WeightSource::LISTNET)
    throw std::invalid_argument("weights must be PubEvalWeights.TESAURO or LISTNET, got " +
                                std::to_string(static_cast<int>(w)));
}

// Every weights path of a call, single paths and lists alike, checked before
// the first file is read.
inline void check_weight_path(const std::string& path) { check_path(path, "weights path"); }
inline void check_weight_path(const std::vector<std::string>& paths) { check_paths(paths, "weights path"); }
template <class... Paths>
void check_weight_paths(const Paths&... paths) {
  (check_weight_path(paths), ...);
}

// NaN and infinities propagate through the cube arithmetic into equities
// that compare false with everything, which reads as a firm decision.
inline void check_finite(double value, const char* name) {
  if (!std::isfinite(value)) throw std::invalid_argument(std::string(name) + " must be a finite number");
}

template <std::size_t N>
inline void check_finite(const std::array<float, N>& values, const char* name) {
  for (float v : values)
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " must hold finite numbers");
}

inline void check_finite(const std::vector<float>& values, const char* name) {
  for (float v : values)
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " must hold finite numbers");
}

// A cube value below 1 has no meaning in a match: the match equity lookups
// scale by it and the live-cube levels double it. For the functions that
// know only match play; cube decisions and cubeful values use
// check_cube_value, the same rule for money and match.
inline void check_match_cube(int cube_value) {
  if (cube_value < 1) throw std::invalid_argument("cube_value must be at least 1 in match play");
}

// None given for a shared owner or a pointer arrives as an empty one, which
// the engine would dereference later; refuse it with the caller's message
// (TypeError), e.g. "NNStrategy requires a NeuralNetwork, not None".
template <class Pointer>
inline void require_object(const Pointer& p, const char* message) {
  if (!p) throw py::type_error(message);
}

// The share that Python holds of an object a binding took as a plain pointer
// (empty for None), for an engine object that keeps it. Taking the pointer
// first keeps the refusal of an instance whose constructor never ran, which
// names the class.
template <class T>
std::shared_ptr<T> python_share(const T* object) {
  if (!object) return {};
  return py::cast(object, py::return_value_policy::reference).template cast<std::shared_ptr<T>>();
}

// CubeOwner(7) is a valid Python object (the enum takes any int), but the
// engine knows only the three members.
inline void check_cube_owner(CubeOwner owner, const char* name = "owner") {
  switch (owner) {
    case CubeOwner::CENTERED:
    case CubeOwner::PLAYER:
    case CubeOwner::OPPONENT:
      return;
  }
  throw std::invalid_argument(std::string(name) + " must be CubeOwner.CENTERED, PLAYER or OPPONENT, got " +
                              std::to_string(static_cast<std::int32_t>(owner)));
}

// The cube state of a cube decision or cubeful value: the owner a member,
// then the engine's rules for the cube value, the score and the efficiency
// override (engine/cube/cube.h).
inline void check_cube_arguments(const CubeInfo& cube) {
  check_cube_owner(cube.owner);
  check_cube_state(cube);
}

// A cube state with every field as given: no clamping of the away values,
// the efficiency override kept even when negative.
inline CubeInfo full_cube(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford,
                          float cube_x_override, bool jacoby, bool beaver, int max_cube_value) {
  CubeInfo c(cube_value, owner);
  c.away1 = away1;
  c.away2 = away2;
  c.is_crawford = is_crawford;
  c.cube_x_override = cube_x_override;
  c.jacoby = jacoby;
  c.beaver = beaver;
  c.max_cube_value = max_cube_value;
  return c;
}

// ---------------------------------------------------------------- results

inline py::list probs_to_list(const Probs& p) {
  py::list l(5);
  for (int i = 0; i < 5; ++i) l[static_cast<std::size_t>(i)] = py::float_(static_cast<double>(p[i]));
  return l;
}

// The fields of a cube decision in the order the result dicts give them; a
// decision rollout gives the standard error of each equity after it.
struct DecisionErrors {
  float nd;
  float dt;
};

inline void put_cube_decision(py::dict& d, const CubeDecision& c, const DecisionErrors* errors = nullptr) {
  d["equity_nd"] = static_cast<double>(c.equity_nd);
  if (errors) d["equity_nd_se"] = static_cast<double>(errors->nd);
  d["equity_dt"] = static_cast<double>(c.equity_dt);
  if (errors) d["equity_dt_se"] = static_cast<double>(errors->dt);
  d["equity_dp"] = static_cast<double>(c.equity_dp);
  d["should_double"] = c.should_double;
  d["should_take"] = c.should_take;
  d["optimal_equity"] = static_cast<double>(c.optimal_equity);
  d["is_beaver"] = c.is_beaver;
}

// The dict of an evaluation: "probs" then "equity", the equity summed left
// to right in double precision from the single-precision probabilities. A
// strategy's evaluation is reported as the strategy gives it (raw values).
inline py::dict evaluation_dict(const Probs& p) {
  const double equity = reported_equity(keep_raw_values(p));
  py::dict d;
  d["probs"] = probs_to_list(p);
  d["equity"] = equity;
  return d;
}

// ------------------------------------------------ uninitialised instances

// Called once, as the last step of the module definition: from then on,
// converting an instance of any class of `m` whose constructor never ran
// (Cls.__new__(Cls), or a failed __init__) to its native object raises
// TypeError "<Class> instance is not initialised: its constructor was not
// called" (or, where a shared owner is taken, the same text without the
// class name), instead of handing the binding uninitialised memory.
void refuse_uninitialised_instances(py::module_& m);

}  // namespace tamrel::py_api

namespace pybind11::detail {

// Keeps the array as given; only objects that are not array-like fail.
template <>
struct type_caster<tamrel::py_api::BoardBatch> {
  // Shown in signatures as the int32 array it becomes.
  using Shown = array_t<std::int32_t, array::c_style | array::forcecast>;
  PYBIND11_TYPE_CASTER(tamrel::py_api::BoardBatch, handle_type_name<Shown>::name);

  bool load(handle src, bool convert) {
    tamrel::py_api::numpy_interface();
    if (!convert && !isinstance<array>(src)) return false;
    // NumPy's conversion of an array-like runs the caller's code (a
    // sequence's __len__ and __getitem__, __array__).
    tamrel::py_api::CallerMade<array> a(
        tamrel::py_api::run_caller_code([&] { return array::ensure(src).release().ptr(); }));
    if (!a) return false;
    // None and other lone objects become 0-d object arrays; text, bytes,
    // dates and records are no numbers at all.
    const char kind = a.dtype().kind();
    if (kind == 'O' && a.ndim() == 0) return false;
    if (std::strchr("biufcO", kind) == nullptr) return false;
    value.array = std::move(a);
    return true;
  }

  static handle cast(const tamrel::py_api::BoardBatch& src, return_value_policy, handle) {
    return src.array.inc_ref();
  }
};

}  // namespace pybind11::detail
