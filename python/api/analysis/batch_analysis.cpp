// Batch analysis from Python. Each call copies its list into native item
// records with the interpreter lock held (a bad element ends the call before
// any work), releases the lock while the engine works through the items on
// threads of its own, and builds one dict per item, in list order, with the
// lock taken back.
//
// Strategies arrive by pointer or shared owner so that None is refused with
// TypeError before anything else happens, even for an empty list.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/analysis/batch_analysis.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/search/multiply_strategy.h"
#include "python/api/analysis/analysis_api.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

// The list argument of a batch function as given. Any object reaches the
// binding, which refuses one that is not a list in words saying what the
// list holds (a whole array of boards, a tuple of items); signatures show
// it as the list it must be.
struct ItemList {
  py::object given;
};

}  // namespace tamrel::py_api

namespace pybind11::detail {

template <>
struct type_caster<tamrel::py_api::ItemList> {
  PYBIND11_TYPE_CASTER(tamrel::py_api::ItemList, const_name("list"));

  // A list matches in the first pass over the overloads; anything else only
  // where the strategy matches too, for the binding to refuse it.
  bool load(handle src, bool convert) {
    if (!convert && !PyList_Check(src.ptr())) return false;
    value.given = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const tamrel::py_api::ItemList& src, return_value_policy, handle) {
    return src.given.inc_ref();
  }
};

}  // namespace pybind11::detail

namespace tamrel::py_api {

namespace {

// ------------------------------------------------------------------ items

// What a family's items are, for the errors of a list argument or an
// element that is not one: "positions must be a list of tuples (board, ...),
// got ..." and "positions[3] must be a tuple (board, ...), got ...".
struct ItemForm {
  const char* list_name;
  const char* shape;   // "tuple" or "dict"
  const char* fields;  // the fields as a tuple or a dict writes them
};

constexpr ItemForm kPreRollItems{"positions", "tuple", "(board, cube_value, owner[, away1, away2, is_crawford])"};
constexpr ItemForm kPostMoveItems{"positions", "tuple", "(board, owner[, cube_value, away1, away2[, is_crawford]])"};
constexpr ItemForm kCheckerPlayItems{"inputs", "dict",
                                     "{board, die1, die2, cube_value, cube_owner[, away1, away2[, is_crawford]]}"};

// A Python type by the name a user knows it by: "list", "numpy.ndarray".
std::string type_text(const py::handle& x) {
  const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
  const std::string module = py::str(type.attr("__module__"));
  const std::string name = py::str(type.attr("__qualname__"));
  return module == "builtins" ? name : module + "." + name;
}

// What was given where an item (or a list of them) was expected: its type,
// an array's shape, a container's length and the type of its first entry
// ("list of 26 entries (entry 0: int)" is a board given as an item).
std::string given_text(const py::handle& x) {
  if (x.is_none()) return "None";
  std::string text = type_text(x);
  if (is_ndarray(x)) return text + " of shape " + std::string(py::str(x.attr("shape")));
  if (PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr()) || PyByteArray_Check(x.ptr())) return text;
  const Py_ssize_t n = caller_length(x);
  if (n < 0) {
    PyErr_Clear();
    return text;
  }
  text += " of " + std::to_string(n) + (n == 1 ? " entry" : " entries");
  if (n > 0 && PySequence_Check(x.ptr()) && !PyDict_Check(x.ptr())) {
    const CallerMade<> first = caller_item(x, 0);
    if (first)
      text += " (entry 0: " + type_text(first) + ")";
    else
      PyErr_Clear();
  }
  return text;
}

// An element that is not of its family's shape, thrown by the readers with
// the error of its conversion (tuple() or dict()), if one was raised.
struct NotAnItem {
  std::shared_ptr<py::error_already_set> cause;
};

// The TypeError of an element that is not an item, its message naming it,
// raised in Python; the readers' other errors get a note instead.
struct ElementRefused : py::error_already_set {};

[[noreturn]] void refuse_element(const ItemForm& form, const std::string& name, const py::handle& element,
                                 const NotAnItem& e) {
  const std::string message =
      name + " must be a " + form.shape + " " + form.fields + ", got " + given_text(element);
  if (e.cause)
    py::raise_from(*e.cause, PyExc_TypeError, message.c_str());
  else
    PyErr_SetString(PyExc_TypeError, message.c_str());
  throw ElementRefused();
}

// A bad value found by a guard of this file, its message already naming the
// item.
struct ItemValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The element's name in messages and notes, e.g. "positions[3]".
std::string item_name(const char* list_name, std::size_t i) {
  return std::string(list_name) + "[" + std::to_string(i) + "]";
}

// The field of an element being read, for the note of an error whose
// message cannot say it (a value that does not convert, a board of another
// length, a field the item lacks): a tuple's entry by its name and place, a
// dict's by its key.
class Field {
 public:
  // `fields`: what an item holds, told where one lacks a field.
  explicit Field(const char* fields) : fields_(fields) {}

  void at(const char* name, int entry = -1) {
    name_ = name;
    entry_ = entry;
  }
  // The entry being read lies beyond the item's `size` entries.
  void missing_from(std::size_t size) { size_ = static_cast<long long>(size); }
  // The key being read is not in the item.
  void missing() { missing_ = true; }

  // ", field owner (entry 2)", and for an item too short to hold it
  // ": missing, the item has 2 entries; items are (board, ...)"; nothing
  // while no field is being read.
  std::string describe() const {
    if (!name_) return {};
    std::string s = std::string(", field ") + name_;
    if (entry_ >= 0) s += " (entry " + std::to_string(entry_) + ")";
    if (size_ >= 0) s += ": missing, the item has " + std::to_string(size_) + (size_ == 1 ? " entry" : " entries");
    if (missing_) s += ": missing";
    if (size_ >= 0 || missing_) s += std::string("; items are ") + fields_;
    return s;
  }

 private:
  const char* fields_;
  const char* name_ = nullptr;
  int entry_ = -1;
  long long size_ = -1;
  bool missing_ = false;
};

// Rethrows what reading an element raised, naming the element: bad values
// caught by the guards with the element in the message; every other error
// (whose type and message stay as they are) with the element and the field
// in an exception note, shown under the message in tracebacks.
[[noreturn]] void rethrow_naming_item(const std::string& name, const Field& field) {
  try {
    throw;
  } catch (const ItemValueError&) {
    throw;
  } catch (const ElementRefused&) {
    throw;
  } catch (const py::reference_cast_error&) {
    throw;  // no match for this overload (owner_of): the binding library decides
  } catch (const std::invalid_argument& e) {
    throw ItemValueError(name + ": " + e.what());
  } catch (py::error_already_set& e) {
    e.value().attr("add_note")("while reading " + name + field.describe());
    throw;
  } catch (...) {
    // The Python error the module would raise for it (with its own notes),
    // then the note.
    py::detail::try_translate_exceptions();
    py::error_already_set e;
    e.value().attr("add_note")("while reading " + name + field.describe());
    throw e;
  }
}

// Reads every element of the list given into a zeroed record, in list
// order; the first element that fails ends the call. Anything but a list is
// refused with TypeError saying what the list holds.
template <class Item, class Read>
std::vector<Item> read_items(const ItemList& given, const ItemForm& form, Read read) {
  if (!PyList_Check(given.given.ptr()))
    throw py::type_error(std::string(form.list_name) + " must be a list of " + form.shape + "s " + form.fields +
                         ", got " + given_text(given.given));
  const auto list = py::reinterpret_borrow<py::list>(given.given);
  const std::size_t n = list.size();
  if (n > static_cast<std::size_t>(INT_MAX))
    throw std::length_error(std::string(form.list_name) + " holds more items than a batch takes");
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    Field field(form.fields);
    const std::string name = item_name(form.list_name, i);
    try {
      // A fresh reference each time: converting an element may run Python
      // code that changes the list.
      const py::object element = list[i];
      try {
        read(element, items[i], field);
      } catch (const NotAnItem& e) {
        refuse_element(form, name, element, e);
      }
    } catch (...) {
      rethrow_naming_item(name, field);
    }
  }
  return items;
}

// The pending Python error of a failed conversion, kept as the cause of the
// refusal.
NotAnItem not_an_item_from_error() { return NotAnItem{std::make_shared<py::error_already_set>()}; }

// A tuple family's element as a tuple: a tuple as it is, another sequence
// converted. Not an item: text, bytes, a dict or a set (whose entries would
// be read as fields), anything tuple() refuses, and a sequence whose first
// entry is a number where the board belongs (a board given alone).
CallerMade<py::tuple> item_tuple(const py::object& element) {
  PyObject* e = element.ptr();
  if (PyUnicode_Check(e) || PyBytes_Check(e) || PyByteArray_Check(e) || PyDict_Check(e) || PyAnySet_Check(e))
    throw NotAnItem{};
  CallerMade<py::tuple> t(PyTuple_Check(e) ? Py_NewRef(e) : caller_tuple(element).release().ptr());
  if (!t) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) throw not_an_item_from_error();
    throw py::error_already_set();
  }
  if (t.size() > 0) {
    PyObject* first = PyTuple_GET_ITEM(t.ptr(), 0);
    if (PyNumber_Check(first) && !PySequence_Check(first)) throw NotAnItem{};
  }
  return t;
}

// The dict family's element as a dict: a dict as it is, anything else
// through dict(); what dict() refuses is not an item.
CallerMade<py::dict> item_dict(const py::object& element) {
  PyObject* e = element.ptr();
  CallerMade<py::dict> d(PyDict_Check(e) ? Py_NewRef(e) : caller_dict(element).release().ptr());
  if (!d) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError))
      throw not_an_item_from_error();
    throw py::error_already_set();
  }
  return d;
}

// Entry k of an item's tuple, read as the field `name`. An item too short
// to hold it raises what indexing the tuple raises (IndexError "tuple index
// out of range"), and its note says the field is missing.
py::object entry(const py::tuple& t, Field& field, const char* name, int k) {
  field.at(name, k);
  if (static_cast<std::size_t>(k) >= t.size()) {
    field.missing_from(t.size());
    throw py::index_error("tuple index out of range");
  }
  return t[static_cast<std::size_t>(k)];
}

// The board of an item: 26 ints, and a position an analysis takes. A NumPy
// row of integers is read through its buffer, not entry by entry.
Board board_of(const py::handle& value) {
  Board board;
  if (!integer_row_board(value, board)) board = to_board(py::cast<std::vector<int>>(value));
  check_analysable(board, "board");
  return board;
}
// An int through its __index__, a flag through its __bool__: the caller's
// code.
std::int32_t int_of(const py::handle& value) { return caller_cast<std::int32_t>(value); }
bool flag_of(const py::handle& value) { return caller_cast<bool>(value); }

CubeOwner owner_of(const py::handle& value, const char* name) {
  // None is no owner: the enum's cast fails as the binding library fails
  // any argument that does not convert, the overload does not match, and
  // the call ends with its TypeError for incompatible arguments.
  if (value.is_none()) throw py::reference_cast_error();
  const CubeOwner owner = py::cast<CubeOwner>(value);
  check_cube_owner(owner, name);
  return owner;
}

// The cube value and score of an item, as every cube decision checks them.
void check_item_cube(std::int32_t cube_value, std::int32_t away1, std::int32_t away2) {
  check_cube_value(cube_value);
  check_match_score(away1, away2);
}

// (board, cube_value, owner[, away1, away2, is_crawford]); the match fields
// only from six entries on.
void read_pre_roll(const py::object& element, PreRollBatchItem& item, Field& field) {
  const auto t = item_tuple(element);
  item.board = board_of(entry(t, field, "board", 0));
  item.cube_value = int_of(entry(t, field, "cube_value", 1));
  item.owner = owner_of(entry(t, field, "owner", 2), "owner");
  if (t.size() > 5) {
    item.away1 = int_of(entry(t, field, "away1", 3));
    item.away2 = int_of(entry(t, field, "away2", 4));
    item.is_crawford = flag_of(entry(t, field, "is_crawford", 5));
  }
  check_item_cube(item.cube_value, item.away1, item.away2);
}

// (board, owner[, cube_value, away1, away2[, is_crawford]]); cube value 1
// and a money game unless five entries or more are given.
void read_post_move(const py::object& element, PostMoveBatchItem& item, Field& field) {
  const auto t = item_tuple(element);
  item.board = board_of(entry(t, field, "board", 0));
  item.owner = owner_of(entry(t, field, "owner", 1), "owner");
  item.cube_value = 1;
  if (t.size() > 4) {
    item.cube_value = int_of(entry(t, field, "cube_value", 2));
    item.away1 = int_of(entry(t, field, "away1", 3));
    item.away2 = int_of(entry(t, field, "away2", 4));
  }
  if (t.size() > 5) item.is_crawford = flag_of(entry(t, field, "is_crawford", 5));
  check_item_cube(item.cube_value, item.away1, item.away2);
}

// {board, die1, die2, cube_value, cube_owner[, away1, away2[,
// is_crawford]]}: the match keys are read only when the item has an "away1"
// key.
void read_checker_play(const py::object& element, CheckerPlayItem& item, Field& field) {
  const auto d = item_dict(element);
  // Each key read, with its name kept for the note of an error.
  const auto value = [&](const char* key) {
    field.at(key);
    if (!d.contains(key)) field.missing();
    CallerMade<> v = caller_item(d, py::str(key));  // a dict subclass's __getitem__, __missing__
    if (!v) throw py::error_already_set();
    return v;
  };
  item.board = board_of(value("board"));
  item.die1 = int_of(value("die1"));
  item.die2 = int_of(value("die2"));
  item.cube_value = int_of(value("cube_value"));
  item.cube_owner = owner_of(value("cube_owner"), "cube_owner");
  if (d.contains("away1")) {
    item.away1 = int_of(value("away1"));
    item.away2 = int_of(value("away2"));
    if (d.contains("is_crawford")) item.is_crawford = flag_of(value("is_crawford"));
  }
  // Move generation reads tables by die value.
  check_die(item.die1, "die1");
  check_die(item.die2, "die2");
  check_item_cube(item.cube_value, item.away1, item.away2);
}

// ----------------------------------------------------------------- results

const char* optimal_action(const CubeDecision& d) {
  if (!d.should_double) return "No Double";
  if (d.is_beaver) return "Double/Beaver";
  if (d.should_take) return "Double/Take";
  return "Double/Pass";
}

py::list pre_roll_dicts(const std::vector<PreRollBatchResult>& results) {
  py::list out;
  for (const PreRollBatchResult& r : results) {
    py::dict d;
    d["probs"] = probs_to_list(r.probs);
    d["cubeless_equity"] = static_cast<double>(r.cubeless_equity);
    d["cubeful_equity"] = static_cast<double>(r.cubeful_equity);
    d["equity_nd"] = static_cast<double>(r.decision.equity_nd);
    d["equity_dt"] = static_cast<double>(r.decision.equity_dt);
    d["equity_dp"] = static_cast<double>(r.decision.equity_dp);
    d["should_double"] = r.decision.should_double;
    d["should_take"] = r.decision.should_take;
    d["is_beaver"] = r.decision.is_beaver;
    d["optimal_action"] = optimal_action(r.decision);
    out.append(std::move(d));
  }
  return out;
}

py::list post_move_dicts(const std::vector<PostMoveBatchResult>& results) {
  py::list out;
  for (const PostMoveBatchResult& r : results) {
    py::dict d;
    d["probs"] = probs_to_list(r.probs);
    d["cubeless_equity"] = static_cast<double>(r.cubeless_equity);
    d["cubeful_equity"] = static_cast<double>(r.cubeful_equity);
    out.append(std::move(d));
  }
  return out;
}

// One {"moves": [...]} per item; a move's "eval_level" is `nply_label`
// when its probabilities come from the search, "1-ply" otherwise.
py::list checker_play_dicts(const std::vector<CandidateMoves>& results, const std::string& nply_label) {
  const py::str one_ply("1-ply");
  const py::str n_ply(nply_label);
  py::list out;
  for (const CandidateMoves& moves : results) {
    py::list listed;
    for (const CandidateMove& m : moves) {
      py::dict d;
      d["board"] = board_to_list(m.board);
      d["equity"] = static_cast<double>(m.equity);
      d["cubeless_equity"] = static_cast<double>(m.cubeless_equity);
      d["probs"] = probs_to_list(m.probs);
      d["equity_diff"] = static_cast<double>(m.equity - moves.front().equity);
      d["eval_level"] = m.is_nply ? n_ply : one_ply;
      listed.append(std::move(d));
    }
    py::dict item;
    item["moves"] = std::move(listed);
    out.append(std::move(item));
  }
  return out;
}

// ----------------------------------------------------------------- bindings

constexpr const char* kNoStrategy = "a batch analysis requires a strategy, not None";
constexpr const char* kNoFilterStrategy = "strategy_1ply must be a strategy, not None";
constexpr const char* kNoSearch = "strategy_nply must be a MultiPlyStrategy, not None";

template <class S>
py::list evaluate_positions(const ItemList& positions, S strategy, int n_threads, bool jacoby, bool beaver) {
  require_object(strategy, kNoStrategy);
  const auto items = read_items<PreRollBatchItem>(positions, kPreRollItems, read_pre_roll);
  std::vector<PreRollBatchResult> results;
  {
    WithoutLock release(Work::LONG);
    results = batch_evaluate_positions(*strategy, items, n_threads, jacoby, beaver);
  }
  return pre_roll_dicts(results);
}

template <class S>
py::list evaluate_post_move(const ItemList& positions, S strategy, int n_threads, bool jacoby) {
  require_object(strategy, kNoStrategy);
  const auto items = read_items<PostMoveBatchItem>(positions, kPostMoveItems, read_post_move);
  std::vector<PostMoveBatchResult> results;
  {
    WithoutLock release(Work::LONG);
    results = batch_evaluate_post_move(*strategy, items, n_threads, jacoby);
  }
  return post_move_dicts(results);
}

template <class S>
py::list checker_play_1ply(const ItemList& inputs, const S* strategy_1ply, int /*filter_max_moves*/,
                           float /*filter_threshold*/, int n_threads, bool jacoby, bool beaver) {
  require_object(strategy_1ply, kNoStrategy);
  const auto items = read_items<CheckerPlayItem>(inputs, kCheckerPlayItems, read_checker_play);
  std::vector<CandidateMoves> results;
  {
    WithoutLock release(Work::LONG);
    results = batch_checker_play(*strategy_1ply, items, n_threads, jacoby, beaver);
  }
  return checker_play_dicts(results, "1-ply");
}

template <class S>
py::list checker_play_nply(const ItemList& inputs, const S* strategy_1ply,
                           const std::shared_ptr<MultiPlyStrategy>& strategy_nply, int filter_max_moves,
                           float filter_threshold, int n_threads, bool jacoby, bool beaver) {
  require_object(strategy_1ply, kNoFilterStrategy);
  require_object(strategy_nply, kNoSearch);
  const auto items = read_items<CheckerPlayItem>(inputs, kCheckerPlayItems, read_checker_play);
  const std::string label = std::to_string(strategy_nply->n_plies()) + "-ply";
  const MoveFilter filter{filter_max_moves, filter_threshold};
  std::vector<CandidateMoves> results;
  {
    WithoutLock release(Work::LONG);
    results = batch_checker_play(*strategy_1ply, *strategy_nply, filter, items, n_threads, jacoby, beaver);
  }
  return checker_play_dicts(results, label);
}

#define TAMREL_BATCH_EVAL_ARGS \
  py::arg("positions"), py::arg("strategy"), py::arg("n_threads") = 0, py::arg("jacoby") = true

#define TAMREL_CHECKER_TAIL_ARGS                                                                             \
  py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 0,            \
      py::arg("jacoby") = true, py::arg("beaver") = true

}  // namespace

void bind_batch_analysis(py::module_& m) {
  // Pre-roll evaluation.
  m.def("batch_evaluate_positions", &evaluate_positions<std::shared_ptr<MultiPlyStrategy>>, TAMREL_BATCH_EVAL_ARGS,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions in parallel.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: MultiPlyStrategy (1-ply uses n_plies=1 wrapper).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");
  m.def("batch_evaluate_positions", &evaluate_positions<const GamePlanStrategy*>, TAMREL_BATCH_EVAL_ARGS,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions at 1-ply in parallel.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: GamePlanStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");
  m.def("batch_evaluate_positions", &evaluate_positions<const GamePlanPairStrategy*>, TAMREL_BATCH_EVAL_ARGS,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions at 1-ply using pair strategy.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: GamePlanPairStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");

  // Post-move evaluation.
  m.def("batch_evaluate_post_move", &evaluate_post_move<const GamePlanStrategy*>, TAMREL_BATCH_EVAL_ARGS,
        "Evaluate a batch of post-move positions at 1-ply in parallel.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: GamePlanStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");
  m.def("batch_evaluate_post_move", &evaluate_post_move<const GamePlanPairStrategy*>, TAMREL_BATCH_EVAL_ARGS,
        "Evaluate a batch of post-move positions at 1-ply using pair strategy.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: GamePlanPairStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");
  m.def("batch_evaluate_post_move", &evaluate_post_move<std::shared_ptr<MultiPlyStrategy>>, TAMREL_BATCH_EVAL_ARGS,
        "Evaluate a batch of post-move positions at N-ply in parallel.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: MultiPlyStrategy.\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");

  // Checker play: one ply, then N-ply with a one-ply filter.
  m.def("batch_checker_play", &checker_play_1ply<GamePlanStrategy>, py::arg("inputs"), py::arg("strategy_1ply"),
        TAMREL_CHECKER_TAIL_ARGS,
        "Batch checker play at 1-ply.\n"
        "inputs: list of dicts {board, die1, die2, cube_value, cube_owner[, away1, away2, is_crawford]}.\n"
        "Returns list of dicts, each with 'moves' list sorted by equity desc.");
  m.def("batch_checker_play", &checker_play_1ply<GamePlanPairStrategy>, py::arg("inputs"), py::arg("strategy_1ply"),
        TAMREL_CHECKER_TAIL_ARGS,
        "Batch checker play at 1-ply using pair strategy.\n"
        "inputs: list of dicts {board, die1, die2, cube_value, cube_owner[, away1, away2, is_crawford]}.\n"
        "Returns list of dicts, each with 'moves' list sorted by equity desc.");
  m.def("batch_checker_play", &checker_play_nply<GamePlanStrategy>, py::arg("inputs"), py::arg("strategy_1ply"),
        py::arg("strategy_nply"), TAMREL_CHECKER_TAIL_ARGS,
        "Batch checker play at N-ply: 1-ply filter + N-ply rescore.\n"
        "inputs: list of dicts {board, die1, die2, cube_value, cube_owner}.\n"
        "strategy_1ply: GamePlanStrategy for filtering.\n"
        "strategy_nply: MultiPlyStrategy for N-ply rescore of survivors.\n"
        "Returns list of dicts, each with 'moves' list sorted by equity desc.");
  m.def("batch_checker_play", &checker_play_nply<GamePlanPairStrategy>, py::arg("inputs"), py::arg("strategy_1ply"),
        py::arg("strategy_nply"), TAMREL_CHECKER_TAIL_ARGS,
        "Batch checker play at N-ply using pair strategy for 1-ply filter.\n"
        "inputs: list of dicts {board, die1, die2, cube_value, cube_owner}.\n"
        "strategy_1ply: GamePlanPairStrategy for filtering.\n"
        "strategy_nply: MultiPlyStrategy for N-ply rescore of survivors.\n"
        "Returns list of dicts, each with 'moves' list sorted by equity desc.");
}

}  // namespace tamrel::py_api
