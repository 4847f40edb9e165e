// Conversions of arguments that may run the caller's own Python code: a
// sequence's __len__, __iter__ or __getitem__, a generator, an element's
// __index__, __float__ or __bool__, a mapping's __getitem__. Each step that
// may run such code goes through run_caller_code (native_work.h), so that a
// thread the interpreter ends there at exit waits for the process to end
// instead of unwinding the module's frames; so is the release of an object
// that code made, whose __del__ may run then (CallerMade). What runs no
// Python code (lists and tuples of ints or floats, NumPy rows and arrays of
// the standard library of integers, elements that are Python's or NumPy's
// own numbers, the iterators of lists, tuples and ranges) is read without
// it.
//
// The list arguments (std::vector of any element, Probs) take the casters
// below instead of the binding library's, with the same acceptance and the
// same results. A translation unit that saw the library's instead would
// break the one-definition rule, so only this header includes
// <pybind11/stl.h> (a source test holds every other include out); the
// bindings include it through common.h.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace py = pybind11;

// A step of run_caller_code's that runs as it is where `quiet`: the caller
// knows it runs none of the caller's code (Python's own lists, numbers).
template <class Run>
decltype(auto) run_caller_code_unless(bool quiet, Run&& run) {
  return quiet ? run() : run_caller_code(run);
}

// ------------------------------------------ objects the caller's code made

// Whether releasing the module's reference to `o` may run the caller's code:
// where it is the last one, the object's __del__ (or its items', where it
// holds their last references). Python's own ints and floats run none.
inline bool release_may_run_code(PyObject* o) {
  return Py_REFCNT(o) == 1 && !PyLong_CheckExact(o) && !PyFloat_CheckExact(o);
}

// A reference to an object that the caller's code made for a conversion (an
// item that a __getitem__ or a generator returned, the tuple made of a
// generator, an iterator), released as caller code (run_caller_code) where
// that may run its __del__. `quiet`: its maker knows the release runs none.
template <class T = py::object>
class CallerMade : public T {
 public:
  // `o`: a new reference, or null (Python's error set).
  explicit CallerMade(PyObject* o, bool quiet = false) : T(py::reinterpret_steal<T>(o)), quiet_(quiet) {}
  CallerMade(CallerMade&&) noexcept = default;
  CallerMade& operator=(CallerMade&& other) {
    let_go();
    T::operator=(std::move(other));
    quiet_ = other.quiet_;
    return *this;
  }
  ~CallerMade() { let_go(); }

 private:
  void let_go() {
    PyObject* o = this->release().ptr();
    if (o != nullptr) run_caller_code_unless(quiet_ || !release_may_run_code(o), [o] { Py_DECREF(o); });
  }

  bool quiet_;
};

// --------------------------------------------- Python's own conversions

// Each one step of Python's own that may run the caller's code, returning
// what Python returns (a null object, the error set, where it failed).
inline CallerMade<> caller_tuple(py::handle o) {
  return CallerMade<>(run_caller_code([&] { return PySequence_Tuple(o.ptr()); }));
}
inline CallerMade<> caller_dict(py::handle o) {
  return CallerMade<>(
      run_caller_code([&] { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), o.ptr()); }));
}
inline CallerMade<> caller_item(py::handle o, py::handle key) {
  return CallerMade<>(run_caller_code([&] { return PyObject_GetItem(o.ptr(), key.ptr()); }));
}
inline CallerMade<> caller_item(py::handle o, Py_ssize_t i) {
  return CallerMade<>(run_caller_code([&] { return PySequence_GetItem(o.ptr(), i); }));
}
inline Py_ssize_t caller_length(py::handle o) {
  return run_caller_code([&] { return PyObject_Length(o.ptr()); });
}

// The binding library's cast of one object (an int through __index__, a
// bool through __bool__), which keeps no object while that code runs.
template <class T>
T caller_cast(py::handle o) {
  return run_caller_code([&] { return py::cast<T>(o); });
}

// repr(o), for an error's text (TypeError where it raises, as repr does).
inline std::string caller_repr(py::handle o) {
  const CallerMade<> r(run_caller_code([&] { return PyObject_Repr(o.ptr()); }));
  if (!r) throw py::error_already_set();
  return r.cast<std::string>();
}

// ---------------------------------------------------- NumPy rows of ints

// Whether `o` is a NumPy array, of any subclass, told by its types' names:
// without NumPy's interface (numpy_interface), which a call may not load.
inline bool is_ndarray(py::handle o) {
  const PyObject* mro = Py_TYPE(o.ptr())->tp_mro;
  if (mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
    if (std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name, "numpy.ndarray") == 0)
      return true;
  return false;
}

// Whether converting an object of this type to a number runs no Python
// code: a NumPy integer, floating or boolean scalar, whose conversions are
// NumPy's own C code (a static type: a subclass, which the caller may
// write, is a heap type). Not a complex number: its conversion to a real
// one warns, which runs the warnings module's code. Told by names, as
// is_ndarray.
inline bool is_numpy_real_scalar_type(PyTypeObject* type) {
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || type->tp_mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
    const char* name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(type->tp_mro, i))->tp_name;
    for (const char* real : {"numpy.integer", "numpy.floating", "numpy.bool", "numpy.bool_"})
      if (std::strcmp(name, real) == 0) return true;
  }
  return false;
}

// Whether `o` is exactly an array.array (a heap type of the standard
// library, told by the type object itself: a class of the caller's may take
// its name). Asked only of an object of that name, whose module is loaded.
inline bool is_exact_array_array(py::handle o) {
  PyTypeObject* type = Py_TYPE(o.ptr());
  if (std::strcmp(type->tp_name, "array.array") != 0 || type->tp_base != &PyBaseObject_Type) return false;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "array");  // borrowed
  if (module == nullptr || !PyModule_CheckExact(module)) return false;
  return PyDict_GetItemString(PyModule_GetDict(module), "array") == reinterpret_cast<PyObject*>(type);
}

// A one-dimensional NumPy array (or an array.array) of integers in the
// machine's byte order, read through its buffer (which runs no Python code
// and needs no NumPy interface). Strictly (a list argument) exactly an
// ndarray or an array.array, since a subclass may give its items otherwise,
// and not of booleans, which the library's conversion takes only where it
// may convert; otherwise (a batch item's board) any ndarray, booleans too.
// Empty (false) for anything else, which the caller converts as a
// sequence; read() is false where a value lies beyond int, as the
// conversion of that element fails. Either way it gives what converting the
// row entry by entry gives.
class IntegerRow {
 public:
  enum class Rows { STRICT, ANY };

  explicit IntegerRow(py::handle o, Rows rows = Rows::STRICT) {
    const PyTypeObject* type = Py_TYPE(o.ptr());
    const bool ndarray = (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 && std::strcmp(type->tp_name, "numpy.ndarray") == 0;
    const bool exact = ndarray || is_exact_array_array(o);
    if (!(exact || (rows == Rows::ANY && is_ndarray(o)))) return;
    if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    const char* f = view_.format != nullptr ? view_.format : "B";
    if (*f == '@') ++f;
    if (view_.ndim == 1 && f[0] != '\0' && f[1] == '\0' && (f[0] != '?' || rows == Rows::ANY))
      read_ = reader(f[0], view_.itemsize);
  }
  ~IntegerRow() {
    if (held_) PyBuffer_Release(&view_);
  }
  IntegerRow(const IntegerRow&) = delete;
  IntegerRow& operator=(const IntegerRow&) = delete;

  explicit operator bool() const { return read_ != nullptr; }
  std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }
  bool read(int* out) const { return read_(static_cast<const char*>(view_.buf), view_.strides[0], size(), out); }

 private:
  using Reader = bool (*)(const char*, Py_ssize_t, std::size_t, int*);

  template <class T>
  static bool read_as(const char* data, Py_ssize_t stride, std::size_t n, int* out) {
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, data + static_cast<Py_ssize_t>(i) * stride, sizeof v);
      if constexpr (std::is_signed_v<T> && sizeof(T) > sizeof(int)) {
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
      } else if constexpr (!std::is_signed_v<T> && sizeof(T) >= sizeof(int)) {
        if (v > static_cast<T>(std::numeric_limits<int>::max())) return false;
      }
      out[i] = static_cast<int>(v);
    }
    return true;
  }

  // The reader of a native format character of its own size, or null.
  static Reader reader(char format, Py_ssize_t itemsize) {
    Reader r = nullptr;
    std::size_t size = 0;
    const auto pick = [&](auto zero) {
      r = &read_as<decltype(zero)>;
      size = sizeof zero;
    };
    switch (format) {
      case 'b': pick(static_cast<signed char>(0)); break;
      case 'B': pick(static_cast<unsigned char>(0)); break;
      case 'h': pick(static_cast<short>(0)); break;
      case 'H': pick(static_cast<unsigned short>(0)); break;
      case 'i': pick(0); break;
      case 'I': pick(0u); break;
      case 'l': pick(0l); break;
      case 'L': pick(0ul); break;
      case 'q': pick(0ll); break;
      case 'Q': pick(0ull); break;
      case '?': pick(false); break;
      default: return nullptr;
    }
    return static_cast<Py_ssize_t>(size) == itemsize ? r : nullptr;
  }

  Py_buffer view_{};
  bool held_ = false;
  Reader read_ = nullptr;
};

// ------------------------------------------------------- list arguments

// The binding library's conversion of a list argument (any sequence but
// text, or an iterable that it first makes a tuple of, element by element),
// with every step that may run the caller's code through run_caller_code.
// A list or tuple of ints (floats, for float elements) or a NumPy row of
// integers runs none and is read directly. Fixed: the length of a
// fixed-size array (0 for a vector).
template <class Container, class Value, std::size_t Fixed = 0>
struct SequenceCaster {
  using value_conv = py::detail::make_caster<Value>;
  using Library = std::conditional_t<Fixed == 0, py::detail::list_caster<Container, Value>,
                                     py::detail::array_caster<Container, Value, false, Fixed>>;
  PYBIND11_TYPE_CASTER(Container, Library::name);

  bool load(py::handle src, bool convert) {
    if (!py::detail::object_is_convertible_to_std_vector(src)) return false;
    if (const Plain plain = load_plain(src); plain != Plain::NOT_PLAIN) return plain == Plain::LOADED;
    CallerMade<> seq(nullptr);
    if (py::isinstance<py::sequence>(src)) {
      seq = CallerMade<>(Py_NewRef(src.ptr()));
    } else {
      if (!convert) return false;
      seq = caller_tuple(src);  // a generator, a set, a dict's view
      if (!seq) throw py::error_already_set();
    }
    // Python's own lists, tuples and ranges give their length, items and
    // iterators (whose release drops only `seq`) without the caller's code.
    PyObject* s = seq.ptr();
    const bool builtin = PyList_CheckExact(s) || PyTuple_CheckExact(s) || PyRange_Check(s);
    PyTypeObject* quiet = nullptr;
    const Py_ssize_t n = run_caller_code_unless(builtin, [s] { return PySequence_Size(s); });
    if (n < 0) throw py::error_already_set();
    if constexpr (Fixed != 0) {
      // By index, as the library reads a fixed-size array.
      if (static_cast<std::size_t>(n) != Fixed) return false;
      for (std::size_t i = 0; i < Fixed; ++i) {
        const CallerMade<> item(
            run_caller_code_unless(builtin, [s, i] { return PySequence_GetItem(s, static_cast<Py_ssize_t>(i)); }));
        if (!item) throw py::error_already_set();
        if (!load_element(item, convert, i, quiet)) return false;
      }
    } else {
      value.clear();
      value.reserve(static_cast<std::size_t>(n));
      const CallerMade<> items(run_caller_code_unless(builtin, [s] { return PyObject_GetIter(s); }), builtin);
      if (!items) throw py::error_already_set();
      for (std::size_t i = 0;; ++i) {
        const CallerMade<> item(run_caller_code_unless(builtin, [&items] { return PyIter_Next(items.ptr()); }));
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return true;
        }
        if (!load_element(item, convert, i, quiet)) return false;
      }
    }
    return true;
  }

  template <class T>
  static py::handle cast(T&& src, py::return_value_policy policy, py::handle parent) {
    return Library::cast(std::forward<T>(src), policy, parent);
  }

 private:
  enum class Plain { LOADED, REFUSED, NOT_PLAIN };

  // A list or tuple (exactly) whose every element converts without Python
  // code (an int for int elements, read as its value even of a subclass; a
  // float, an int or a bool for float elements), or a NumPy row of
  // integers for int elements: read in place. REFUSED where the library's
  // conversion refuses it too (a value beyond int, another length).
  Plain load_plain(py::handle src) {
    if constexpr (std::is_same_v<Value, int> && Fixed == 0) {
      if (const IntegerRow row(src); row) {
        value.resize(row.size());
        return row.read(value.data()) ? Plain::LOADED : Plain::REFUSED;
      }
    }
    if constexpr (std::is_same_v<Value, int> || std::is_floating_point_v<Value>) {
      PyObject* s = src.ptr();
      if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s)) return Plain::NOT_PLAIN;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
      PyObject** items = PySequence_Fast_ITEMS(s);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_element(items[i])) return Plain::NOT_PLAIN;
      if (Fixed != 0 && static_cast<std::size_t>(n) != Fixed) return Plain::REFUSED;
      if constexpr (Fixed == 0) value.resize(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_value(items[i], value[static_cast<std::size_t>(i)])) return Plain::REFUSED;
      return Plain::LOADED;
    }
    return Plain::NOT_PLAIN;
  }

  static bool plain_element(PyObject* o) {
    if constexpr (std::is_same_v<Value, int>) return PyLong_Check(o);
    return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o);
  }

  static bool plain_value(PyObject* o, Value& out) {
    if constexpr (std::is_same_v<Value, int>) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
      out = static_cast<int>(v);
    } else {
      const double v = PyFloat_AsDouble(o);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int beyond a double: refused, as the library refuses it
        return false;
      }
      out = static_cast<Value>(v);
    }
    return true;
  }

  // Whether the library's conversion of `o` to a Value runs no Python code:
  // Python's own numbers that it reads as they are (an int's value, also of
  // a subclass, for an integer; a float, also of a subclass, an int or a
  // bool for a floating-point value; a bool for a bool) and NumPy's real
  // scalars. `known`: a NumPy type found so before in this conversion.
  static bool converts_quietly(PyObject* o, PyTypeObject*& known) {
    if constexpr (std::is_same_v<Value, bool>) {
      if (PyBool_Check(o)) return true;
    } else if constexpr (std::is_integral_v<Value>) {
      if (PyLong_Check(o)) return true;
    } else {
      if (PyFloat_Check(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    }
    if (Py_TYPE(o) == known) return true;
    if (!is_numpy_real_scalar_type(Py_TYPE(o))) return false;
    known = Py_TYPE(o);
    return true;
  }

  // One element by the library's caster: a number through its own
  // conversion (the caller's __index__, __float__), run as caller code
  // unless it runs none; anything else (text, an object of the module, a
  // nested list, whose own caster guards itself) as it is.
  bool load_element(py::handle item, bool convert, std::size_t i, PyTypeObject*& quiet) {
    value_conv conv;
    bool loaded;
    if constexpr (std::is_arithmetic_v<Value>)
      loaded = run_caller_code_unless(converts_quietly(item.ptr(), quiet), [&] { return conv.load(item, convert); });
    else
      loaded = conv.load(item, convert);
    if (!loaded) return false;
    if constexpr (Fixed != 0)
      value[i] = py::detail::cast_op<Value&&>(std::move(conv));
    else
      value.push_back(py::detail::cast_op<Value&&>(std::move(conv)));
    return true;
  }
};

}  // namespace tamrel::py_api

namespace pybind11::detail {

// Every vector argument, and the five probabilities of a Probs.
template <class T>
struct type_caster<std::vector<T, std::allocator<T>>> : tamrel::py_api::SequenceCaster<std::vector<T>, T> {};
template <>
struct type_caster<std::array<float, 5>> : tamrel::py_api::SequenceCaster<std::array<float, 5>, float, 5> {};

}  // namespace pybind11::detail
