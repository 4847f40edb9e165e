// Conversions of arguments that may run the caller's own Python code: a
// sequence's __len__, __iter__ or __getitem__, a generator, an element's
// __index__, __float__ or __bool__, a mapping's __getitem__. Each step that
// may run such code goes through run_caller_code (native_work.h), so that a
// thread the interpreter ends there at exit waits for the process to end
// instead of unwinding the module's frames. What runs no Python code (lists
// and tuples of ints or floats, NumPy rows of integers) is read directly.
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

// --------------------------------------------- Python's own conversions

// Each one step of Python's own that may run the caller's code, returning
// what Python returns (a null object, the error set, where it failed).
inline py::object caller_tuple(py::handle o) {
  return py::reinterpret_steal<py::object>(run_caller_code([&] { return PySequence_Tuple(o.ptr()); }));
}
inline py::object caller_dict(py::handle o) {
  return py::reinterpret_steal<py::object>(
      run_caller_code([&] { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), o.ptr()); }));
}
inline py::object caller_item(py::handle o, py::handle key) {
  return py::reinterpret_steal<py::object>(run_caller_code([&] { return PyObject_GetItem(o.ptr(), key.ptr()); }));
}
inline py::object caller_item(py::handle o, Py_ssize_t i) {
  return py::reinterpret_steal<py::object>(run_caller_code([&] { return PySequence_GetItem(o.ptr(), i); }));
}
inline Py_ssize_t caller_length(py::handle o) {
  return run_caller_code([&] { return PyObject_Length(o.ptr()); });
}
inline Py_ssize_t caller_sequence_length(py::handle o) {
  return run_caller_code([&] { return PySequence_Size(o.ptr()); });
}

// The binding library's cast of one object (an int through __index__, a
// bool through __bool__), which keeps no object while that code runs.
template <class T>
T caller_cast(py::handle o) {
  return run_caller_code([&] { return py::cast<T>(o); });
}

// repr(o), for an error's text (TypeError where it raises, as repr does).
inline std::string caller_repr(py::handle o) {
  const py::object r = py::reinterpret_steal<py::object>(run_caller_code([&] { return PyObject_Repr(o.ptr()); }));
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

// A one-dimensional NumPy array of integers in the machine's byte order,
// read through its buffer (which runs no Python code and needs no NumPy
// interface). Strictly (a list argument) exactly an ndarray, since a
// subclass may give its items otherwise, and not of booleans, which the
// library's conversion takes only where it may convert; otherwise (a batch
// item's board) any ndarray, booleans too. Empty (false) for anything else,
// which the caller converts as a sequence; read() is false where a value
// lies beyond int, as the conversion of that element fails. Either way it
// gives what converting the row entry by entry gives.
class IntegerRow {
 public:
  enum class Rows { STRICT, ANY };

  explicit IntegerRow(py::handle o, Rows rows = Rows::STRICT) {
    const PyTypeObject* type = Py_TYPE(o.ptr());
    const bool exact = (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 && std::strcmp(type->tp_name, "numpy.ndarray") == 0;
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
    py::object seq;
    if (py::isinstance<py::sequence>(src)) {
      seq = py::reinterpret_borrow<py::object>(src);
    } else {
      if (!convert) return false;
      seq = caller_tuple(src);  // a generator, a set, a dict's view
      if (!seq) throw py::error_already_set();
    }
    const Py_ssize_t n = caller_sequence_length(seq);
    if (n < 0) throw py::error_already_set();
    if constexpr (Fixed != 0) {
      // By index, as the library reads a fixed-size array.
      if (static_cast<std::size_t>(n) != Fixed) return false;
      for (std::size_t i = 0; i < Fixed; ++i) {
        const py::object item = caller_item(seq, static_cast<Py_ssize_t>(i));
        if (!item || !load_element(item, convert, i)) {
          if (!item) throw py::error_already_set();
          return false;
        }
      }
    } else {
      value.clear();
      value.reserve(static_cast<std::size_t>(n));
      const py::object items =
          py::reinterpret_steal<py::object>(run_caller_code([&] { return PyObject_GetIter(seq.ptr()); }));
      if (!items) throw py::error_already_set();
      for (std::size_t i = 0;; ++i) {
        const py::object item =
            py::reinterpret_steal<py::object>(run_caller_code([&] { return PyIter_Next(items.ptr()); }));
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return true;
        }
        if (!load_element(item, convert, i)) return false;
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

  // One element by the library's caster: a number through its own
  // conversion (the caller's __index__, __float__), run as caller code;
  // anything else (text, an object of the module, a nested list, whose own
  // caster guards itself) as it is.
  bool load_element(py::handle item, bool convert, std::size_t i) {
    value_conv conv;
    bool loaded;
    if constexpr (std::is_arithmetic_v<Value>)
      loaded = run_caller_code([&] { return conv.load(item, convert); });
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
