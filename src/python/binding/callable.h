// Method-table entries for module functions and class methods.
//
// Every callable carries the docstring of its Signature, so that the
// interpreter derives __text_signature__ and inspect.signature works:
//
//   PyObject* my_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
//   PyMethodDef* my_fn_def() {
//     static PyMethodDef def = py::fastcall_def(kMyFnSignature, my_fn);
//     return &def;
//   }
//
// Functions and methods with parameters use the fast-call-with-keywords
// convention; those without any use the no-argument convention (the
// interpreter itself refuses arguments with TypeError).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/arguments.h"

namespace quorlane::py {

using FastCallFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgsFunction = PyObject* (*)(PyObject* self, PyObject* unused);

inline PyMethodDef fastcall_def(const Signature& signature, FastCallFunction function) {
  return PyMethodDef{signature.name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                     METH_FASTCALL | METH_KEYWORDS, signature.doc()};
}

inline PyMethodDef noargs_def(const Signature& signature, NoArgsFunction function) {
  return PyMethodDef{signature.name().c_str(), function, METH_NOARGS, signature.doc()};
}

}  // namespace quorlane::py
