// Refusal of instances whose constructor never ran.
//
// Cls.__new__(Cls) makes an instance with no native object. When a binding
// then takes the instance by reference, pointer or value, the binding
// library allocates raw memory for the missing object on the spot, through
// the class's allocation hook, and hands that over (a crash for classes
// with a virtual table, garbage for the others). Here every class of the
// module gets an allocation hook that throws TypeError instead, so the
// refusal needs nothing from the individual bindings and covers classes
// added later. Where a binding takes a shared owner, the library itself
// refuses with a cast error (RuntimeError); a translator turns that one
// message into the same TypeError.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "python/api/common.h"

namespace tamrel::py_api {

namespace {

constexpr const char* kNotInitialised = "instance is not initialised: its constructor was not called";
constexpr const char* kUnnamed = "an instance is not initialised: its constructor was not called";

// The hook receives only a size, so each class gets its own instantiation,
// which knows the class name by its slot.
constexpr std::size_t kSlots = 128;
std::array<std::string, kSlots> slot_names;
std::size_t slots_used = 0;

template <std::size_t I>
void* refuse_named(std::size_t) {
  throw py::type_error(slot_names[I] + " " + kNotInitialised);
}

void* refuse_unnamed(std::size_t) { throw py::type_error(kUnnamed); }

using Hook = void* (*)(std::size_t);

template <std::size_t... I>
constexpr std::array<Hook, sizeof...(I)> make_hooks(std::index_sequence<I...>) {
  return {&refuse_named<I>...};
}

constexpr std::array<Hook, kSlots> kHooks = make_hooks(std::make_index_sequence<kSlots>{});

bool is_hook(Hook h) {
  if (h == &refuse_unnamed) return true;
  for (Hook k : kHooks)
    if (k == h) return true;
  return false;
}

// The binding library's text when a shared owner is taken from an instance
// without one (the rest of the text varies with the build).
constexpr const char kNonHeld[] = "Unable to cast from non-held to held instance";

void translate_non_held(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const py::cast_error& e) {
    if (std::strncmp(e.what(), kNonHeld, sizeof kNonHeld - 1) != 0) throw;
    py::set_error(PyExc_TypeError, kUnnamed);
  }
}

}  // namespace

void refuse_uninitialised_instances(py::module_& m) {
  for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    PyObject* obj = item.second.ptr();
    if (!PyType_Check(obj)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(obj);
    const std::vector<py::detail::type_info*>& infos = py::detail::all_type_info(type);
    // Only the classes registered here, each once (a later run of the
    // definition in another interpreter brings new type records).
    if (infos.size() != 1) continue;
    py::detail::type_info* info = infos.front();
    if (info->type != type || is_hook(info->operator_new)) continue;
    if (slots_used < kSlots) {
      slot_names[slots_used] = py::str(item.first).cast<std::string>();
      info->operator_new = kHooks[slots_used++];
    } else {
      info->operator_new = &refuse_unnamed;
    }
  }
  py::register_local_exception_translator(&translate_non_held);
}

}  // namespace tamrel::py_api
