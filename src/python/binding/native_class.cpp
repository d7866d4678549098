/*
 * Builds the heap type objects behind ClassDef from a slot table, and supplies the tp_new for
 * classes Python may not construct, which raises TypeError naming the class by the last dotted
 * part of its name.
 */
#include "python/binding/native_class.h"

namespace quorlane::py {

PyTypeObject* create_heap_type(const char* qualified_name, const char* doc, std::size_t basic_size,
                               destructor dealloc, newfunc constructor, PyGetSetDef* getters, PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(constructor)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_getset, getters},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  // Class attributes cannot be replaced or deleted from Python either.
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  // Item size 0 makes the instances fixed-size objects of basic_size bytes.
  PyType_Spec spec{qualified_name, static_cast<int>(basic_size), 0, flags, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw PythonErrorAlreadySet{};
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  // Keeps the text after the last dot, so "_quorlane.NativeRuntimeInfo" is reported as
  // "NativeRuntimeInfo"; a name without a dot stays whole.
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '.') name = p + 1;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

}  // namespace quorlane::py
