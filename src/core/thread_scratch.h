// Scratch objects kept per thread until release_all_thread_scratch()
// (buffers that grow to the largest node or group a thread has worked on and
// are reused after that).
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
//
// The key holds a small holder of the object rather than the object itself,
// and every holder is listed, so that release_all_thread_scratch() can free
// every thread's objects from one thread: pool workers outlive the calls
// whose buffers they keep.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace quorlane {
namespace detail {

struct ScratchHolder {
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  ScratchHolder* previous = nullptr;  // the list of every thread's holders
  ScratchHolder* next = nullptr;
};

// A new key for objects that `destroy` deletes; throws std::bad_alloc when
// the system has no key left.
pthread_key_t make_thread_scratch_key();

// The calling thread's holder of `key`, made and listed on first use; throws
// std::bad_alloc when it cannot be made.
ScratchHolder& thread_scratch_holder(pthread_key_t key, void (*destroy)(void*));

template <typename T>
pthread_key_t thread_scratch_key() {
  // Made once; a failed attempt throws and is retried on the next use.
  static const pthread_key_t key = make_thread_scratch_key();
  return key;
}

template <typename T>
void destroy_scratch(void* object) {
  delete static_cast<T*>(object);
}

}  // namespace detail

// The calling thread's T, default-constructed on its first use. Throws
// std::bad_alloc when it cannot be made.
template <typename T>
T& thread_scratch() {
  detail::ScratchHolder& holder =
      detail::thread_scratch_holder(detail::thread_scratch_key<T>(), &detail::destroy_scratch<T>);
  if (holder.object == nullptr) holder.object = new T();
  return *static_cast<T*>(holder.object);
}

// The calling thread's T when it has one, else null; never allocates.
template <typename T>
T* thread_scratch_if_made() noexcept {
  try {
    const auto* holder =
        static_cast<const detail::ScratchHolder*>(pthread_getspecific(detail::thread_scratch_key<T>()));
    return holder != nullptr ? static_cast<T*>(holder->object) : nullptr;
  } catch (...) {
    return nullptr;  // no key could be made, so no thread has a T
  }
}

// Destroys the scratch objects of every thread, so that what the threads
// kept (sized for the largest node each saw) goes back to the system; their
// next uses make them anew. Only while no thread uses its scratch: between
// calls, with no pool job running. The list's mutex guards the holders, not
// the objects: a thread reads its own holder's object without a lock, so a
// thread in the middle of a call would find it freed under it. Nothing here
// excludes that; the caller must (the Python module calls this with the
// interpreter lock held and no training call under way, and every call of the
// module holds that lock from start to end, so no other thread is inside one).
void release_all_thread_scratch() noexcept;

}  // namespace quorlane
