/* A malloc that fails on request, preloaded (LD_PRELOAD) into a test's child
 * interpreter to make memory run out on one thread at one moment.
 *
 * quorlane_test_fail_allocations_from(bytes) arms the calling thread: its
 * allocations succeed until it asks for `bytes` or more at once; that
 * allocation fails, and so does every later one of the thread, as when one
 * large allocation takes the last of the memory, until
 * quorlane_test_stop_failing_allocations(). Other threads allocate as usual.
 * The C library's own allocations on the thread's behalf fail too, such as
 * the block of a loaded library's thread-local values on the thread's first
 * use of it.
 *
 * quorlane_test_fail_other_threads_allocations_from(bytes) arms every thread
 * but the calling one the same way, those started later included (in a
 * child whose only other threads are the worker pool's, which starts on
 * the first call): threads that memory runs short for as they set up.
 *
 * Written in C and linked without the C++ runtime: preloaded, that runtime
 * would be part of the program from its start and keep its thread-local
 * state in the blocks a thread has from its start, which never allocate. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

enum { kIdle, kArmed, kFailing };

/* In the blocks every thread has from its start: reading them never
 * allocates. */
static __thread __attribute__((tls_model("initial-exec"))) int t_state = kIdle;
static __thread __attribute__((tls_model("initial-exec"))) size_t t_threshold = 0;

void quorlane_test_fail_allocations_from(size_t bytes) {
  t_threshold = bytes;
  t_state = kArmed;
}

void quorlane_test_stop_failing_allocations(void) { t_state = kIdle; }

static size_t g_others_threshold = 0; /* 0: other threads are not armed */
static __thread __attribute__((tls_model("initial-exec"))) int t_exempt = 0;

void quorlane_test_fail_other_threads_allocations_from(size_t bytes) {
  t_exempt = 1;
  __atomic_store_n(&g_others_threshold, bytes, __ATOMIC_SEQ_CST);
}

static int fails(size_t bytes) {
  if (t_state == kIdle && !t_exempt) {
    const size_t others = __atomic_load_n(&g_others_threshold, __ATOMIC_RELAXED);
    if (others != 0) {
      t_threshold = others;
      t_state = kArmed;
      t_exempt = 1; /* armed once: stop_failing_allocations holds for it */
    }
  }
  if (t_state == kArmed && bytes >= t_threshold) t_state = kFailing;
  if (t_state != kFailing) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails(size) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = (size_t)-1;
  return fails(bytes) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) { return fails(size) ? NULL : __libc_realloc(pointer, size); }

void* memalign(size_t alignment, size_t size) { return fails(size) ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails(size)) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}
