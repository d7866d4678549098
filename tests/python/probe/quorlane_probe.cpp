// _quorlane_probe: a test-only extension that exposes the argument layer, the
// error translation, the native classes and the registration helper of the
// binding library, so that pytest can exercise them without the library's
// real functions. Built with the native tests, never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "model/error.h"
#include "predictor/error.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/native_class.h"
#include "python/binding/numpy_bridge.h"
#include "python/binding/registration.h"
#include "python/binding/to_python.h"

namespace quorlane::probe {
namespace {

using py::PyRef;

// Converter helpers handed to py_list for its elements; py_int_list works for any integer width.
PyRef py_float_of(float value) { return py::py_float(value); }
PyRef py_float_list(const std::vector<float>& values) { return py::py_list(values, py_float_of); }
template <typename Int>
PyRef py_int_list(const std::vector<Int>& values) {
  return py::py_list(values, [](Int v) { return py::py_int(v); });
}

// Every scalar kind, with a concrete default, optional kinds and the "..." default.
const py::Signature kScalars("probe_scalars",
                             {{"count_u16"}, {"count_u32"}, {"count_u64"}, {"ratio_f32"}, {"ratio_f64"},
                              {"flag"}, {"name"}, {"blob"}, {"rounds", "..."}, {"limit", "None"},
                              {"label", "None"}, {"scale", "0.05"}});

// Binds the call against kScalars and returns each converted value in a tuple, so pytest can check
// conversion, range and default handling per kind. Parameters are read in index order, which
// probe_out_of_order shows the parser enforces. release() hands the new reference to the caller.
PyObject* probe_scalars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kScalars, args, nargs, kwnames);
    const auto count_u16 = a.required(0, py::to_u16);
    const auto count_u32 = a.required(1, py::to_u32);
    const auto count_u64 = a.required(2, py::to_u64);
    const auto ratio_f32 = a.required(3, py::to_f32);
    const auto ratio_f64 = a.required(4, py::to_f64);
    const auto flag = a.required(5, py::to_bool);
    const auto name = a.required(6, py::to_text);
    const auto blob = a.required(7, py::to_bytes);
    // The signature shows "..." as the default, while the value used when the argument is omitted
    // is supplied here as 6.
    const auto rounds = a.value_or(8, py::to_u64, std::uint64_t{6});
    const auto limit = a.optional(9, py::to_u16);
    const auto label = a.optional(10, py::to_text);
    // The C++ fallback 0.05f matches the "0.05" written in the signature.
    const auto scale = a.value_or(11, py::to_f32, 0.05f);
    return py::py_tuple(py::py_int(count_u16), py::py_int(count_u32), py::py_int(count_u64), py::py_float(ratio_f32),
                        py::py_float(ratio_f64), py::py_bool(flag), py::py_str(name), py::py_bytes(blob),
                        py::py_int(rounds), py::py_optional(limit, [](std::uint16_t v) { return py::py_int(v); }),
                        py::py_optional(label, py::py_str), py::py_float(scale))
        .release();
  });
}

// Every list kind plus dict and object.
const py::Signature kLists("probe_lists", {{"values"},
                                           {"rows"},
                                           {"constraints"},
                                           {"times"},
                                           {"artifact"},
                                           {"names"},
                                           {"groups", "None"},
                                           {"per_feature", "None"},
                                           {"mapping", "None"},
                                           {"anything", "None"},
                                           {"weights", "..."}});

// Nesting a converter inside to_list converts each element and then each inner element. or_none
// lets individual per_feature entries be None while the whole argument is also optional.
PyObject* probe_lists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kLists, args, nargs, kwnames);
    auto values = a.required(0, py::to_list<py::to_f32>);
    auto rows = a.required(1, py::to_list<py::to_list<py::to_f32>>);
    auto constraints = a.required(2, py::to_list<py::to_i8>);
    auto times = a.required(3, py::to_list<py::to_i64>);
    auto artifact = a.required(4, py::to_artifact_bytes);
    auto names = a.required(5, py::to_list<py::to_string>);
    auto groups = a.optional(6, py::to_list<py::to_list<py::to_u32>>);
    auto per_feature = a.optional(7, py::to_list<py::or_none<py::to_list<py::to_f32>>>);
    auto mapping = a.optional(8, py::to_dict);
    auto anything = a.optional(9, py::to_object);
    auto weights = a.value_or(10, py::to_list<py::to_f32>, std::vector<float>{});
    return py::py_tuple(
               py_float_list(values), py::py_list(rows, py_float_list), py_int_list(constraints), py_int_list(times),
               py::py_bytes(artifact), py::py_list(names, [](const std::string& s) { return py::py_str(s); }),
               py::py_optional(groups, [](const auto& g) { return py::py_list(g, py_int_list<std::uint32_t>); }),
               py::py_optional(per_feature,
                               [](const auto& lists) {
                                 return py::py_list(lists, [](const std::optional<std::vector<float>>& entry) {
                                   return py::py_optional(entry, py_float_list);
                                 });
                               }),
               mapping ? *mapping : py::py_none(), anything ? *anything : py::py_none(), py_float_list(weights))
        .release();
  });
}

const py::Signature kMatrix("probe_matrix", {{"array"}});
const py::Signature kMatrix64("probe_matrix64", {{"array"}});

template <typename T>
PyRef describe_matrix(const py::NumpyMatrixView<T>& view) {
  PyRef values = view.is_c_contiguous()
                     ? py::py_list(view.values(), [](T v) { return py::py_float(static_cast<double>(v)); })
                     : py::py_none();
  return py::py_tuple(py::py_int(view.rows()), py::py_int(view.cols()), py::py_bool(view.is_c_contiguous()),
                      std::move(values));
}

// Binds one array through the f32 matrix converter and returns describe_matrix's tuple.
PyObject* probe_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kMatrix, args, nargs, kwnames);
    return describe_matrix(a.required(0, py::to_f32_matrix)).release();
  });
}

// The same as probe_matrix, but through the f64 converter.
PyObject* probe_matrix64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kMatrix64, args, nargs, kwnames);
    return describe_matrix(a.required(0, py::to_f64_matrix)).release();
  });
}

const py::Signature kArrays("probe_new_arrays", {{"values"}});

// Builds two arrays from the same list, returned as (owning, copy). The copy must be made first
// because the owning array takes `values` by move.
PyObject* probe_new_arrays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kArrays, args, nargs, kwnames);
    auto values = a.required(0, py::to_list<py::to_f32>);
    PyRef copy = py::new_f32_array_copy(values);
    PyRef owning = py::new_f32_array_owning(std::move(values));
    return py::py_tuple(std::move(owning), std::move(copy)).release();
  });
}

// Maps a variant name to a CoreError. An unknown name throws std::invalid_argument, which reaches
// guarded as a non-native exception.
CoreError make_core(const std::string& variant, std::string message) {
  if (variant == "invalid_config") return CoreError::invalid_config(std::move(message));
  if (variant == "validation") return CoreError::validation(std::move(message));
  if (variant == "io") return CoreError::io(std::move(message));
  if (variant == "serialization") return CoreError::serialization(std::move(message));
  if (variant == "not_implemented") return CoreError::not_implemented(std::move(message));
  throw std::invalid_argument("unknown core variant " + variant);
}

// Throws the named native error from inside an entry point.
const py::Signature kRaise("probe_raise", {{"source"}, {"variant"}, {"message"}});

// Throws the requested error from inside guarded. Engine and predictor variants outside their own
// lists fall through to make_core and are wrapped in that error type. "engine_core" wraps a core
// variant directly, and "core" throws it bare. An unknown source returns None.
PyObject* probe_raise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::BoundArgs a(kRaise, args, nargs, kwnames);
    const std::string source(a.required(0, py::to_text));
    const std::string variant(a.required(1, py::to_text));
    std::string message(a.required(2, py::to_text));
    if (source == "engine") {
      if (variant == "invalid_config") throw EngineError::invalid_config(message);
      if (variant == "contract_violation") throw EngineError::contract_violation(message);
      if (variant == "backend_unavailable") throw EngineError::backend_unavailable(message);
      if (variant == "not_implemented") throw EngineError::not_implemented(message);
      throw EngineError(make_core(variant, message));
    }
    if (source == "predictor") {
      if (variant == "invalid_input") throw PredictorError::invalid_input(message);
      if (variant == "invalid_model") throw PredictorError::invalid_model(message);
      throw PredictorError(make_core(variant, message));
    }
    if (source == "engine_core") throw EngineError(make_core(variant, message));
    if (source == "core") throw make_core(variant, message);
    if (source == "bad_alloc") throw std::bad_alloc();
    if (source == "std") throw std::runtime_error(message);
    // Throws a value that is not an exception class, to exercise guarded's handling of arbitrary
    // thrown types.
    if (source == "int") throw 7;
    if (source == "interrupted") {
      // An interrupt check that reported: its Python error is already set.
      PyErr_SetString(PyExc_KeyboardInterrupt, message.c_str());
      // Interrupted carries no message, so the KeyboardInterrupt must be set before it is thrown.
      throw Interrupted();
    }
    // Throws the result of translating an EngineError, rather than the EngineError itself.
    if (source == "translated") throw py::engine_error_to_pyerr(EngineError::invalid_config(message));
    return py::py_none().release();
  });
}

// Converts its second parameter before the first: a programming error that
// the parser reports instead of silently converting out of order.
const py::Signature kOutOfOrder("probe_out_of_order", {{"first"}, {"second", "0"}});

// With `second` given, index 1 is read before index 0, which the parser reports. Otherwise index 1
// is requested as required although it has a default, which is refused. Neither branch is meant to
// return a sum.
PyObject* probe_out_of_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kOutOfOrder, args, nargs, kwnames);
    if (a.given(1)) {
      const auto second = a.value_or(1, py::to_u64, std::uint64_t{0});
      const auto first = a.required(0, py::to_u64);
      return py::py_int(first + second).release();
    }
    // `second` has a default, so asking for it as required is refused.
    a.required(0, py::to_u64);
    return py::py_int(a.required(1, py::to_u64)).release();
  });
}

// Describes a pending Python exception the way native messages embed it.
const py::Signature kDescribe("probe_describe_exception", {{"exception"}});

// Sets the object as the pending exception with its own type, then returns
// take_python_error_description's text as a str.
PyObject* probe_describe_exception(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kDescribe, args, nargs, kwnames);
    PyRef exception = a.required(0, py::to_object);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return py::py_str(py::take_python_error_description()).release();
  });
}

// A class with a constructor, a getter and methods that borrow the record.
struct Counter {
  // The count that increment changes and the "value" getter reports.
  std::int64_t value = 0;
};

// Declared ahead because counter_new wraps through the class object defined after the methods.
py::ClassDef<Counter>& counter_class();

// The constructor form has an empty owner, while the method forms name ProbeCounter as their
// owner.
const py::Signature kCounterNew(py::Signature::Form::Constructor, "", "ProbeCounter", {{"start"}});
const py::Signature kIncrement(py::Signature::Form::Method, "ProbeCounter", "increment", {{"by", "1"}});
const py::Signature kReadDuring(py::Signature::Form::Method, "ProbeCounter", "read_during", {{"callback"}});
const py::Signature kMutateDuring(py::Signature::Form::Method, "ProbeCounter", "mutate_during", {{"callback"}});

// A construction slot receives an args tuple and kwargs dict rather than the fastcall vector,
// hence this BoundArgs overload.
PyObject* counter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    py::BoundArgs a(kCounterNew, args, kwargs);
    return counter_class().wrap(Counter{a.required(0, py::to_i64)}).release();
  });
}

PyObject* counter_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kIncrement, args, nargs, kwnames);
    // The exclusive borrow lasts until `record` goes out of scope. The value_or fallback 1 matches
    // the signature's "1".
    auto record = py::ClassDef<Counter>::exclusive(self);
    record->value += a.value_or(0, py::to_i64, std::int64_t{1});
    return py::py_int(record->value).release();
  });
}

// A null result means the callback raised and the Python error is already set. The code throws
// PythonErrorAlreadySet rather than building a new error.
PyObject* call_back(PyObject* callback) {
  PyRef result = PyRef::steal(PyObject_CallNoArgs(callback));
  if (!result) throw py::PythonErrorAlreadySet{};
  return result.release();
}

PyObject* counter_read_during(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kReadDuring, args, nargs, kwnames);
    // The shared borrow is held in `record` while the callback runs. Any call the callback makes
    // on the same object therefore meets a held shared borrow.
    auto record = py::ClassDef<Counter>::shared(self);
    return call_back(a.required(0, py::to_object).get());
  });
}

PyObject* counter_mutate_during(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kMutateDuring, args, nargs, kwnames);
    // Here the exclusive borrow is held during the callback, so even a read of `value` from inside
    // it meets that borrow.
    auto record = py::ClassDef<Counter>::exclusive(self);
    return call_back(a.required(0, py::to_object).get());
  });
}

// The class object is a function-local static built on first call. It carries one getter, three
// fastcall methods and counter_new as its constructor.
py::ClassDef<Counter>& counter_class() {
  static py::ClassDef<Counter> def(
      "_quorlane_probe.ProbeCounter", kCounterNew.doc(),
      {{"value", [](const Counter& c) { return py::py_int(c.value); }, "The current count."}},
      {py::fastcall_def(kIncrement, counter_increment), py::fastcall_def(kReadDuring, counter_read_during),
       py::fastcall_def(kMutateDuring, counter_mutate_during)},
      counter_new);
  return def;
}

PyTypeObject* counter_type() { return counter_class().type(); }

// A class Python cannot construct; instances come from probe_sealed().
struct Sealed {
  std::vector<float> values;
};

py::ClassDef<Sealed>& sealed_class() {
  // No constructor is passed, so instances exist only through wrap in probe_sealed.
  static py::ClassDef<Sealed> def("_quorlane_probe.ProbeSealed", "",
                                  {{"values", [](const Sealed& s) { return py_float_list(s.values); }}});
  return def;
}

PyTypeObject* sealed_type() { return sealed_class().type(); }

const py::Signature kSealed("probe_sealed", {});

// Uses the no-argument form (self, unused). Each call wraps a fresh Sealed holding 0.5 and 0.1.
PyObject* probe_sealed(PyObject*, PyObject*) {
  return py::guarded([] { return sealed_class().wrap(Sealed{{0.5f, 0.1f}}).release(); });
}

// The worker pool as this process sees it: (pool_size, region_threads,
// sum of 0..count-1 computed by a parallel loop on region_threads threads).
const py::Signature kPool("probe_pool", {{"count"}});

// Each index writes only its own slot, so the threads share no written value. The sum is
// count·(count-1)/2, for example count 4 gives 6, and count 0 gives 0.
PyObject* probe_pool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs a(kPool, args, nargs, kwnames);
    const std::size_t count = a.required(0, py::to_usize);
    std::vector<std::uint64_t> parts(count);
    parallel_for(count, region_threads(), [&](std::size_t i) { parts[i] = i; });
    std::uint64_t sum = 0;
    for (std::uint64_t part : parts) sum += part;
    return py::py_tuple(py::py_int(pool_size()), py::py_int(region_threads()), py::py_int(sum)).release();
  });
}

// Throws instead of returning a type, so that registering the class entry that uses it fails.
PyTypeObject* failing_type() {
  throw py::PyError(PyExc_RuntimeError, "type creation failed");
}

// Runs the registration helper on a fresh module with a table whose second
// class fails; returns the module and the error text.
const py::Signature kRegistration("probe_registration_failure", {});

// Declared ahead because the registration probe's function table names it before its definition.
PyMethodDef* sealed_function_def();

// Registers into a fresh module whose class table has ProbeCounter, then Broken, then ProbeSealed.
// Only py::PyError is caught; its message becomes the returned text, and an empty string means
// registration did not raise. The module is returned so pytest can see what it holds after the
// failure.
PyObject* probe_registration_failure(PyObject*, PyObject*) {
  return py::guarded([] {
    PyRef module = py::checked(PyModule_New("probe_target"));
    const py::ClassEntry classes[] = {{"ProbeCounter", counter_type}, {"Broken", failing_type},
                                      {"ProbeSealed", sealed_type}};
    const py::FunctionEntry functions[] = {{sealed_function_def}};
    std::string error;
    try {
      py::register_classes_and_functions(module.get(), classes, functions);
    } catch (const py::PyError& e) {
      error = e.message();
    }
    return py::py_tuple(std::move(module), py::py_str(error)).release();
  });
}

PyMethodDef* sealed_function_def() {
  static PyMethodDef def = py::noargs_def(kSealed, probe_sealed);
  return &def;
}

// Keeps one static PyMethodDef per (signature, function) pair, built on first use and reused at
// each later call.
template <const py::Signature& S, py::FastCallFunction F>
PyMethodDef* fastcall() {
  static PyMethodDef def = py::fastcall_def(S, F);
  return &def;
}

PyMethodDef* registration_def() {
  static PyMethodDef def = py::noargs_def(kRegistration, probe_registration_failure);
  return &def;
}

// These are the module's own tables. They omit the Broken entry, which only
// probe_registration_failure uses.
const py::ClassEntry kClasses[] = {{"ProbeCounter", counter_type}, {"ProbeSealed", sealed_type}};
const py::FunctionEntry kFunctions[] = {
    {fastcall<kScalars, probe_scalars>},
    {fastcall<kLists, probe_lists>},
    {fastcall<kMatrix, probe_matrix>},
    {fastcall<kMatrix64, probe_matrix64>},
    {fastcall<kArrays, probe_new_arrays>},
    {fastcall<kRaise, probe_raise>},
    {fastcall<kDescribe, probe_describe_exception>},
    {fastcall<kPool, probe_pool>},
    {fastcall<kOutOfOrder, probe_out_of_order>},
    {sealed_function_def},
    {registration_def},
};

// The Py_mod_exec slot runs this against the created module. guarded_status turns a thrown error
// into the int status the slot returns.
int exec_module(PyObject* module) {
  return py::guarded_status([&] { py::register_classes_and_functions(module, kClasses, kFunctions); });
}

// Multi-phase initialization: the slot list ends with the {0, nullptr} entry.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
// An m_size of 0 means the module keeps no per-module state.
PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_quorlane_probe", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorlane::probe

// Returns the definition for multi-phase initialization, and Python then runs exec_module through
// the slot.
PyMODINIT_FUNC PyInit__quorlane_probe() { return PyModuleDef_Init(&quorlane::probe::kModuleDef); }
