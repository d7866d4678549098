// What the training entry points add to py::guarded: texts for calls that run
// out of memory, and the release of what a call kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "core/histogram_storage.h"
#include "core/system_memory.h"
#include "core/thread_scratch.h"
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

// Training calls under way in the process. A call made from a Python
// callback of another one counts, and so does one made by another thread
// while such a callback lets the interpreter run it.
inline std::atomic<int> training_calls_under_way{0};

// What a fit leaves behind once it is done: its threads' scratch buffers
// (the pool's workers outlive the call), the storage of its histograms, and
// the pages the C library's heaps hold free. All of it goes back to the
// system, so that the process keeps none of the call's memory and the next
// call finds it available, also under a memory cgroup or an address-space
// limit, which count what a process keeps mapped.
inline void give_back_training_memory() noexcept {
  release_all_thread_scratch();
  release_histogram_storage();
  release_free_heap_memory();
}

// Runs a training entry's body as py::guarded does. A call that fails for
// memory then has a text also where the interpreter raised MemoryError
// without one, for an argument or result object it could not allocate. Once
// no training call is under way any more, the memory the calls took goes
// back (give_back_training_memory), however they ended: a call that is still
// under way may hold its scratch buffers and histograms.
template <typename Body>
PyObject* guarded_training_call(Body&& body) noexcept {
  // The C++ runtime allocates a thread's exception state on its first
  // exception: made at a fit's refusal, it would sit above the fit's freed
  // histograms and keep the heap from shrinking below it for good.
  (void)std::uncaught_exceptions();
  training_calls_under_way.fetch_add(1, std::memory_order_relaxed);
  PyObject* result = py::guarded([&]() -> PyObject* { return body(); });
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    py::name_bare_memory_error(
        "could not allocate an argument or result object of the training call; pass fewer rows or features");
  }
  if (training_calls_under_way.fetch_sub(1, std::memory_order_relaxed) == 1) give_back_training_memory();
  return result;
}

}  // namespace quorlane::module
