// Python classes whose instances hold one native record.
//
// A class is described once by a static ClassDef; its type object is created
// from a PyType_Spec the first time it is needed (module import, or a
// function returning an instance) and then reused for the whole process, also
// when the module is imported again.
//
//   py::ClassDef<RuntimeInfo>& runtime_info_class() {
//     static py::ClassDef<RuntimeInfo> def(
//         "_quorlane.NativeRuntimeInfo", kConstructor.doc(),
//         {{"name", [](const RuntimeInfo& r) { return py::py_str(r.name); }},
//          {"version", [](const RuntimeInfo& r) { return py::py_str(r.version); }, "doc text"}},
//         {py::fastcall_def(kPredictSignature, predict)},   // methods
//         runtime_info_new);                                 // tp_new, or nullptr
//     return def;
//   }
//   PyRef instance = runtime_info_class().wrap(RuntimeInfo{...});
//
// Attributes are read-only getters (assignment raises the interpreter's
// AttributeError); each access builds a new Python value. A class without a
// constructor (nullptr) refuses to be called with TypeError.
//
// Every instance carries a borrow flag. Getters take a shared borrow; methods
// take ClassDef::shared(self) to read or ClassDef::exclusive(self) to change
// the record. A refused borrow raises RuntimeError "Already mutably borrowed"
// (shared refused) or "Already borrowed" (exclusive refused).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace quorlane::py {

class BorrowFlag {
 public:
  void acquire_shared() {
    if (state_ < 0) throw PyError(PyExc_RuntimeError, "Already mutably borrowed");
    ++state_;
  }
  void release_shared() noexcept { --state_; }
  void acquire_exclusive() {
    if (state_ != 0) throw PyError(PyExc_RuntimeError, "Already borrowed");
    state_ = -1;
  }
  void release_exclusive() noexcept { state_ = 0; }

 private:
  std::int64_t state_ = 0;  // > 0: shared borrows, -1: exclusive
};

// Creates a heap type; throws PythonErrorAlreadySet on failure.
PyTypeObject* create_heap_type(const char* qualified_name, const char* doc, std::size_t basic_size,
                               destructor dealloc, newfunc constructor, PyGetSetDef* getters, PyMethodDef* methods);

// tp_new of classes that Python cannot construct.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <typename Record>
class ClassDef {
  // The object layout: the interpreter's header, the flag, then the record,
  // constructed in place by wrap() and destroyed by dealloc().
  struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    bool constructed;
    alignas(Record) unsigned char storage[sizeof(Record)];
    Record& record() noexcept { return *std::launder(reinterpret_cast<Record*>(storage)); }
  };

  static Instance* as_instance(PyObject* self) noexcept { return reinterpret_cast<Instance*>(self); }

 public:
  struct Getter {
    const char* name;
    PyRef (*get)(const Record& record);
    const char* doc = nullptr;
  };

  ClassDef(const char* qualified_name, const char* doc, std::initializer_list<Getter> getters,
           std::initializer_list<PyMethodDef> methods = {}, newfunc constructor = nullptr)
      : qualified_name_(qualified_name), doc_(doc), getters_(getters), methods_(methods), constructor_(constructor) {}

  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  // The type object (a borrowed reference that lives until the process ends).
  PyTypeObject* type() {
    if (type_ == nullptr) {
      getset_table_.clear();
      for (const Getter& getter : getters_) {
        getset_table_.push_back(PyGetSetDef{getter.name, &get_trampoline, nullptr, getter.doc,
                                            const_cast<Getter*>(&getter)});
      }
      getset_table_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      method_table_ = methods_;
      method_table_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
      type_ = create_heap_type(qualified_name_, doc_, sizeof(Instance), &dealloc,
                               constructor_ != nullptr ? constructor_ : &refuse_construction, getset_table_.data(),
                               method_table_.data());
    }
    return type_;
  }

  // A new instance that takes over `record`.
  PyRef wrap(Record&& record) {
    PyTypeObject* cls = type();
    PyRef object = PyRef::steal(cls->tp_alloc(cls, 0));
    if (!object) throw PythonErrorAlreadySet{};
    auto* instance = reinterpret_cast<Instance*>(object.get());
    new (&instance->borrow) BorrowFlag();
    new (instance->storage) Record(std::move(record));
    instance->constructed = true;
    return object;
  }

  class Shared {
   public:
    explicit Shared(PyObject* self) : instance_(as_instance(self)) { instance_->borrow.acquire_shared(); }
    ~Shared() { instance_->borrow.release_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    const Record& operator*() const noexcept { return instance_->record(); }
    const Record* operator->() const noexcept { return &instance_->record(); }

   private:
    Instance* instance_;
  };

  class Exclusive {
   public:
    explicit Exclusive(PyObject* self) : instance_(as_instance(self)) { instance_->borrow.acquire_exclusive(); }
    ~Exclusive() { instance_->borrow.release_exclusive(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Record& operator*() const noexcept { return instance_->record(); }
    Record* operator->() const noexcept { return &instance_->record(); }

   private:
    Instance* instance_;
  };

  static Shared shared(PyObject* self) { return Shared(self); }
  static Exclusive exclusive(PyObject* self) { return Exclusive(self); }

 private:
  static void dealloc(PyObject* self) {
    Instance* instance = as_instance(self);
    if (instance->constructed) std::destroy_at(&instance->record());
    PyTypeObject* cls = Py_TYPE(self);
    cls->tp_free(self);
    Py_DECREF(cls);  // instances of heap types own a reference to their type
  }

  static PyObject* get_trampoline(PyObject* self, void* closure) {
    return guarded([&]() -> PyObject* {
      const auto* getter = static_cast<const Getter*>(closure);
      Shared borrow(self);
      return getter->get(*borrow).release();
    });
  }

  const char* qualified_name_;
  const char* doc_;
  std::vector<Getter> getters_;
  std::vector<PyMethodDef> methods_;
  newfunc constructor_;
  std::vector<PyGetSetDef> getset_table_;
  std::vector<PyMethodDef> method_table_;
  PyTypeObject* type_ = nullptr;
};

}  // namespace quorlane::py
