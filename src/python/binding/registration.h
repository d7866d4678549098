// Adding classes and functions to a module, in a fixed order, each name
// appended to the module's __all__.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace quorlane::py {

struct ClassEntry {
  const char* name;            // attribute name, e.g. "NativeRuntimeInfo"
  PyTypeObject* (*type)();     // creates the type on first use; throws on failure
};

struct FunctionEntry {
  PyMethodDef* (*def)();       // the function's static method-table entry
};

// Adds every class, then every function, in order. Each addition sets the
// module attribute and appends the name to __all__ (created empty by the
// first addition). The first failure throws; nothing after it is added.
void register_classes_and_functions(PyObject* module, std::span<const ClassEntry> classes,
                                    std::span<const FunctionEntry> functions);

}  // namespace quorlane::py
