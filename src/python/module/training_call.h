// What the training entry points add to py::guarded for calls that run out
// of memory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "core/system_memory.h"
#include "core/thread_exceptions.h"
#include "core/thread_scratch.h"
#include "engine/tree_build/histogram_memory.h"
#include "python/binding/errors.h"

namespace quorlane::module {

// The text of an allocation that failed while the call's arguments were
// copied.
inline std::string arguments_shortage_text() {
  return "could not allocate the copies of the training arguments; pass fewer rows or features";
}

// The joint trainer's: its target lists, rows x n_outputs, are most of the
// copies.
inline std::string joint_arguments_shortage_text() { return arguments_shortage_text() + ", or lower n_outputs"; }

// Runs a training entry's body as py::guarded does. A call that fails for
// memory (an allocation, or the histogram memory check's refusal) then:
// - has a text also where the interpreter raised MemoryError without one,
//   for an argument or result object it could not allocate;
// - once it has freed all it held, and the calling thread's scratch, hands
//   the heaps' free pages back to the system, so that the next call finds
//   them available, also under a memory cgroup, which counts the pages a
//   process keeps.
template <typename Body>
PyObject* guarded_training_call(Body&& body) noexcept {
  // The calling thread's exception state, allocated on its first exception,
  // is made before the call allocates anything: made at a fit's refusal, it
  // would sit above the fit's freed histograms and keep the heap from
  // shrinking below it for good; made when an allocation fails near a
  // memory limit, it could not be allocated, and the process would end.
  prepare_thread_exceptions();
  bool short_of_memory = false;
  PyObject* result = py::guarded([&]() -> PyObject* {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
      throw;
    } catch (const HistogramMemoryRefusal&) {
      short_of_memory = true;
      throw;
    }
  });
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    short_of_memory = true;
    py::name_bare_memory_error(
        "could not allocate an argument or result object of the training call; pass fewer rows or features");
  }
  if (short_of_memory) {
    release_thread_scratch();
    release_free_heap_memory();
  }
  return result;
}

}  // namespace quorlane::module
