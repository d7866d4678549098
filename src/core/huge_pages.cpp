/*
 * Advises the whole 2 MiB pages inside a large array as huge pages and collapses those already
 * touched, ignoring every failure.
 */
#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorlane {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::size_t kMinBytes = std::size_t{4} << 20;
  if (data == nullptr || bytes < kMinBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the range inward to whole huge pages: 5 MiB starting at 1 MiB gives [2 MiB, 6 MiB).
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  void* range = reinterpret_cast<void*>(begin);
  const std::size_t length = end - begin;
#ifdef MADV_HUGEPAGE
  // A refused hint skips the collapse too.
  if (madvise(range, length, MADV_HUGEPAGE) != 0) return;
#endif
#ifndef MADV_COLLAPSE
  constexpr int MADV_COLLAPSE = 25;  // Linux 6.1; older kernels refuse it
#endif
  // Its result is ignored.
  madvise(range, length, MADV_COLLAPSE);
}

}  // namespace quorlane
