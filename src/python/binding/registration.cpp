/*
 * Installs classes, then functions, on a module as attributes and appends each name to the
 * module's __all__ list, creating that list on first need. Functions become builtin function
 * objects bound to the module. A failing C API call throws PythonErrorAlreadySet with the Python
 * error still set, and additions made before it stay in place.
 */
#include "python/binding/registration.h"

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace quorlane::py {
namespace {

void add_named(PyObject* module, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(module, name, value) < 0) throw PythonErrorAlreadySet{};
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) throw PythonErrorAlreadySet{};
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  PyRef created;
  // An existing __all__ is appended to as it stands; only a missing one is replaced by a new empty
  // list, which `created` keeps alive until the dictionary also owns it.
  if (all == nullptr) {
    created = PyRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) throw PythonErrorAlreadySet{};
    all = created.get();
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) throw PythonErrorAlreadySet{};
}

}  // namespace

void register_classes_and_functions(PyObject* module, std::span<const ClassEntry> classes,
                                    std::span<const FunctionEntry> functions) {
  // A new reference, held by name_ref so it is released even when a later addition throws.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) throw PythonErrorAlreadySet{};
  PyRef name_ref = PyRef::steal(module_name);
  for (const ClassEntry& entry : classes) {
    PyTypeObject* type = entry.type();
    add_named(module, entry.name, reinterpret_cast<PyObject*>(type));
  }
  for (const FunctionEntry& entry : functions) {
    PyMethodDef* def = entry.def();
    // The module is passed as the function's self and its name as the function's __module__.
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, name_ref.get()));
    if (!function) throw PythonErrorAlreadySet{};
    add_named(module, def->ml_name, function.get());
  }
}

}  // namespace quorlane::py
