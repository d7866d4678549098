/*
 * Keeps every thread's scratch holders in one doubly linked list under a mutex, so that any thread
 * can reach them. thread_scratch_holder makes a holder on a thread's first use, lists it and
 * stores it under the key. end_holder, run as the key's destructor when a thread exits, unlists
 * the holder and destroys its object. release_all_thread_scratch walks the list and empties each
 * holder, but leaves it listed and keyed for the next use.
 */
#include "core/thread_scratch.h"

#include <mutex>

namespace quorlane {
namespace {

// Every thread's holders, in one list.
std::mutex holders_mutex;
// Head of the list; new holders go in at the front.
detail::ScratchHolder* first_holder = nullptr;

// The caller holds holders_mutex.
void unlist(detail::ScratchHolder* holder) noexcept {
  if (holder->previous != nullptr) holder->previous->next = holder->next;
  if (holder->next != nullptr) holder->next->previous = holder->previous;
  if (first_holder == holder) first_holder = holder->next;
}

// The key's destructor, when a thread exits: its holder leaves the list and
// takes its object with it.
void end_holder(void* value) noexcept {
  auto* holder = static_cast<detail::ScratchHolder*>(value);
  void* object = nullptr;
  {
    const std::lock_guard<std::mutex> lock(holders_mutex);
    unlist(holder);
    // The object is read under the lock, so a concurrent release_all_thread_scratch cannot destroy
    // it too.
    object = holder->object;
  }
  if (object != nullptr) holder->destroy(object);
  delete holder;
}

void empty(detail::ScratchHolder& holder) noexcept {
  if (void* object = holder.object) {
    holder.object = nullptr;
    holder.destroy(object);
  }
}

}  // namespace

namespace detail {

pthread_key_t make_thread_scratch_key() {
  pthread_key_t key{};
  if (pthread_key_create(&key, &end_holder) != 0) throw std::bad_alloc();
  return key;
}

ScratchHolder& thread_scratch_holder(pthread_key_t key, void (*destroy)(void*)) {
  // Lock-free fast path for a thread that already has its holder.
  if (void* value = pthread_getspecific(key)) return *static_cast<ScratchHolder*>(value);
  auto holder = std::make_unique<ScratchHolder>();
  holder->destroy = destroy;
  {
    const std::lock_guard<std::mutex> lock(holders_mutex);
    holder->next = first_holder;
    if (first_holder != nullptr) first_holder->previous = holder.get();
    first_holder = holder.get();
  }
  // On failure, unlisting before the unique_ptr frees the holder keeps a freed holder out of the
  // list.
  if (pthread_setspecific(key, holder.get()) != 0) {
    const std::lock_guard<std::mutex> lock(holders_mutex);
    unlist(holder.get());
    throw std::bad_alloc();
  }
  // From here end_holder owns the holder.
  return *holder.release();
}

}  // namespace detail

void release_all_thread_scratch() noexcept {
  const std::lock_guard<std::mutex> lock(holders_mutex);
  // Only the objects go; thread_scratch makes them again on next use.
  for (detail::ScratchHolder* holder = first_holder; holder != nullptr; holder = holder->next) empty(*holder);
}

}  // namespace quorlane
