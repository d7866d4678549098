// Huge pages for large arrays read at random.
#pragma once

#include <cstddef>

namespace quorlane {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages, both the pages already touched (collapsed now) and those
// touched later: reads at random row indices over a large array then miss
// the TLB far less often. Arrays under 4 MiB are left alone. A hint only: a
// kernel that refuses or lacks it leaves the memory as it was, and the
// array's contents never change.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace quorlane
