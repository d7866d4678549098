// A global operator new that fails on request, for tests of what code does
// when an allocation throws std::bad_alloc part way. Replaces the program's
// operator new: include it in one source file of a test program only; other
// source files of that program define QUORLANE_OPERATOR_NEW_REPLACED before
// they include it, for the counter alone.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// When above 0, the calling thread's allocations count it down, and the one
// that takes it to 0 throws std::bad_alloc.
inline thread_local std::size_t g_allocations_until_failure = 0;

// The sanitizer runtime supplies its own allocator, so the failing allocator
// only exists without it.
#if !defined(__SANITIZE_ADDRESS__)
#if !defined(QUORLANE_OPERATOR_NEW_REPLACED)
namespace {
void* allocate_or_fail(std::size_t size) {
  if (g_allocations_until_failure > 0 && --g_allocations_until_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate_or_fail(size); }
void* operator new[](std::size_t size) { return allocate_or_fail(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
inline constexpr bool kFailsAllocations = true;
#else
inline constexpr bool kFailsAllocations = false;
#endif
