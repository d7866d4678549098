// NativeRuntimeInfo and native_runtime_info(): the library's name and version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/binding/native_class.h"

namespace quorlane::module {

struct RuntimeInfo {
  std::string name;
  std::string version;
};

// A fresh record: "quorlane", "0.12.10".
RuntimeInfo make_runtime_info();

py::ClassDef<RuntimeInfo>& runtime_info_class();
PyTypeObject* runtime_info_type();
PyMethodDef* native_runtime_info_def();

}  // namespace quorlane::module
