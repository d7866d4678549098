// Scratch objects kept per thread between calls (buffers that grow to the
// largest node or group a thread has worked on and are reused after that).
//
// They are not `thread_local` objects: in a module loaded into a running
// interpreter, a thread's first touch of such an object allocates the
// module's thread-local block, and registers the object's destructor, inside
// the C library, which ends the process when either allocation fails. A pool
// worker touching its scratch for the first time near a memory limit would
// take the interpreter down with it. Here a thread's object is made with
// `new` on its first use, so a failure is a std::bad_alloc thrown to the
// caller like any other, and it is found again through a POSIX
// thread-specific key, whose destructor deletes it when the thread exits.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace quorlane {
namespace detail {

// A new key whose destructor is `destroy`, listed for
// release_thread_scratch; throws std::bad_alloc when the system has no key
// left.
pthread_key_t make_thread_scratch_key(void (*destroy)(void*));

template <typename T>
pthread_key_t thread_scratch_key() {
  // Made once; a failed attempt throws and is retried on the next use.
  static const pthread_key_t key = make_thread_scratch_key([](void* object) { delete static_cast<T*>(object); });
  return key;
}

}  // namespace detail

// The calling thread's T, default-constructed on its first use. Throws
// std::bad_alloc when it cannot be made.
template <typename T>
T& thread_scratch() {
  const pthread_key_t key = detail::thread_scratch_key<T>();
  if (void* object = pthread_getspecific(key)) return *static_cast<T*>(object);
  auto made = std::make_unique<T>();
  if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
  return *made.release();
}

// The calling thread's T when it has one, else null; never allocates.
template <typename T>
T* thread_scratch_if_made() noexcept {
  try {
    return static_cast<T*>(pthread_getspecific(detail::thread_scratch_key<T>()));
  } catch (...) {
    return nullptr;  // no key could be made, so no thread has a T
  }
}

// Destroys every scratch object of the calling thread: after a call that
// ran out of memory, so that what the thread kept (sized for the largest
// node it saw) goes back with the rest. The next use makes them anew.
void release_thread_scratch() noexcept;

}  // namespace quorlane
