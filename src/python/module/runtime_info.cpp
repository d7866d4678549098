/*
 * Gives Python the library's name and version in two ways, the constructor NativeRuntimeInfo() and
 * the function native_runtime_info(). Both build a fresh record with make_runtime_info and wrap it
 * in the one class that runtime_info_class defines.
 */
#include "python/module/runtime_info.h"

#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/to_python.h"

namespace quorlane::module {
namespace {

const py::Signature kConstructor(py::Signature::Form::Constructor, "", "NativeRuntimeInfo", {});
const py::Signature kFunction("native_runtime_info", {});

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    // bound is not read afterwards; it binds the call against a constructor signature that has no
    // parameters.
    py::BoundArgs bound(kConstructor, args, kwargs);
    return runtime_info_class().wrap(make_runtime_info()).release();
  });
}

PyObject* native_runtime_info(PyObject*, PyObject*) {
  // Returns a new reference owned by the caller; release() keeps the PyRef from dropping it.
  return py::guarded([] { return runtime_info_class().wrap(make_runtime_info()).release(); });
}

}  // namespace

RuntimeInfo make_runtime_info() { return RuntimeInfo{"quorlane", "0.12.10"}; }

py::ClassDef<RuntimeInfo>& runtime_info_class() {
  static py::ClassDef<RuntimeInfo> def(
      "_quorlane.NativeRuntimeInfo", kConstructor.doc(),
      {{"name", [](const RuntimeInfo& info) { return py::py_str(info.name); }},
       {"version", [](const RuntimeInfo& info) { return py::py_str(info.version); }}},
      {}, construct);
  return def;
}

PyTypeObject* runtime_info_type() { return runtime_info_class().type(); }

PyMethodDef* native_runtime_info_def() {
  // Static, so the PyMethodDef outlives the module table that points at it, and every call returns
  // the same pointer.
  static PyMethodDef def = py::noargs_def(kFunction, native_runtime_info);
  return &def;
}

}  // namespace quorlane::module
