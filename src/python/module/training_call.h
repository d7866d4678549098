// What the training entry points add to py::guarded: texts for calls that run
// out of memory, and the release of what a call kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "core/histogram_storage.h"
#include "core/system_memory.h"
#include "core/thread_exceptions.h"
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

// What a call may leave resident beyond what the process held when it began
// (its result, and buffers too small to be worth freeing) before the rest is
// given back.
inline constexpr std::uint64_t kKeptBytesWorthGivingBack = std::uint64_t{16} << 20;

// What the training calls leave behind once none is under way. The storage
// of their histograms and row lists is unmapped as each fit ends (but for a
// quarter megabyte of each that the next small fit reuses); where the scratch
// buffers the threads keep between calls hold blocks of it, those buffers
// are freed first, and then the storage. When the process then holds more
// than kKeptBytesWorthGivingBack beyond what it held before the calls
// (`resident_before`), the pool's threads free the scratch buffers they kept
// for the calls and the C library's heaps hand their free pages back, so
// that the process keeps none of the calls' memory and the next call finds
// it available, also under a memory cgroup or an address-space limit. A
// call that took little memory skips that, which would otherwise cost a
// small fit as much as the fit.
//
// Freeing other threads' scratch (release_all_thread_scratch) is safe only
// because no other thread can be inside a call of the module: every call holds
// the interpreter lock from start to end, and a Python callback that lets
// another thread run does so inside a training call, which keeps
// training_calls_under_way above zero. An entry point that released the lock
// while it works would break this.
inline void give_back_training_memory(std::optional<std::uint64_t> resident_before) noexcept {
  bool scratch_released = false;
  if (!release_histogram_storage()) {
    release_all_thread_scratch();
    scratch_released = true;
    (void)release_histogram_storage();
  }
  try {
    const std::optional<std::uint64_t> resident = resident_memory_bytes();
    if (resident_before && resident && *resident <= *resident_before + kKeptBytesWorthGivingBack) return;
  } catch (...) {
    // Unmeasured: give back.
  }
  if (!scratch_released) release_all_thread_scratch();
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
  // The calling thread's exception state, allocated on its first exception,
  // is made before the call allocates anything: made at a fit's refusal, it
  // would sit above the fit's freed memory and keep the heap from shrinking
  // below it for good; made when an allocation fails near a memory limit, it
  // could not be allocated, and the process would end.
  prepare_thread_exceptions();
  std::optional<std::uint64_t> resident_before;
  if (training_calls_under_way.fetch_add(1, std::memory_order_relaxed) == 0) {
    try {
      resident_before = resident_memory_bytes();
    } catch (...) {
      // Unmeasured: the call gives back whatever it leaves.
    }
  }
  PyObject* result = py::guarded([&]() -> PyObject* { return body(); });
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    py::name_bare_memory_error(
        "could not allocate an argument or result object of the training call; pass fewer rows or features");
  }
  if (training_calls_under_way.fetch_sub(1, std::memory_order_relaxed) == 1) give_back_training_memory(resident_before);
  return result;
}

}  // namespace quorlane::module
