#include "core/thread_scratch.h"

#include <array>
#include <atomic>
#include <mutex>

namespace quorlane {
namespace {

// Every key made, with its destructor. Scratch kinds are few and fixed in
// the code; a kind beyond the list still works, it is only not released.
struct ScratchKind {
  pthread_key_t key;
  void (*destroy)(void*);
};
constexpr std::size_t kMaxKinds = 64;
std::array<ScratchKind, kMaxKinds> kinds{};
std::atomic<std::size_t> kind_count{0};
std::mutex kinds_mutex;

}  // namespace

namespace detail {

pthread_key_t make_thread_scratch_key(void (*destroy)(void*)) {
  pthread_key_t key{};
  if (pthread_key_create(&key, destroy) != 0) throw std::bad_alloc();
  const std::lock_guard<std::mutex> lock(kinds_mutex);
  const std::size_t count = kind_count.load(std::memory_order_relaxed);
  if (count < kMaxKinds) {
    kinds[count] = {key, destroy};
    kind_count.store(count + 1, std::memory_order_release);
  }
  return key;
}

}  // namespace detail

void release_thread_scratch() noexcept {
  const std::size_t count = kind_count.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < count; ++k) {
    if (void* object = pthread_getspecific(kinds[k].key)) {
      pthread_setspecific(kinds[k].key, nullptr);
      kinds[k].destroy(object);
    }
  }
}

}  // namespace quorlane
