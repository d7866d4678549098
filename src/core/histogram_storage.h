// Storage for histogram bins, in memory the process maps for them alone.
//
// Node histograms are most of a fit's memory, and they come and go by the
// thousand while trees grow. From the C library's heaps, freed histograms
// stay mapped and resident after the fit (the heaps keep freed blocks for
// later allocations, and a block in use above them keeps a heap from
// shrinking), spread over the heaps of whichever threads allocated them. Here
// every histogram, whatever thread allocates or frees it, comes from one set
// of mappings: a freed block serves the next histogram of its size, from any
// thread, and once no histogram is left, release_histogram_storage() unmaps
// them (all but a quarter megabyte), so a training call keeps none of them
// after it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorlane {

// A block of at least `bytes` bytes, aligned to a cache line, whose size is
// rounded up to whole cache lines (one more where those fill whole pages):
// blocks that different threads fill never share a line. Throws
// std::bad_alloc when no memory can be mapped.
void* allocate_histogram_storage(std::size_t bytes);

// Hands back a block of allocate_histogram_storage(bytes) for reuse.
void free_histogram_storage(void* block, std::size_t bytes) noexcept;

// Unmaps every mapping when no block is in use, but for a first one of a
// quarter megabyte, which the next small fit reuses; does nothing otherwise
// (a fit started inside another one, from a Python callback, leaves the
// outer fit's storage alone).
void release_histogram_storage() noexcept;

// Bytes mapped for histograms, and of those, the bytes no block uses (freed
// blocks and the unused end of the newest mapping): mapped already, they
// serve the next histograms.
std::uint64_t histogram_storage_mapped_bytes() noexcept;
std::uint64_t histogram_storage_free_bytes() noexcept;

// Calls release_histogram_storage() when it goes out of scope: a fit holds
// one, so that once its trees are done their histograms' memory goes back to
// the system, however the fit ends.
struct HistogramStorageRelease {
  HistogramStorageRelease() = default;
  HistogramStorageRelease(const HistogramStorageRelease&) = delete;
  HistogramStorageRelease& operator=(const HistogramStorageRelease&) = delete;
  ~HistogramStorageRelease() { release_histogram_storage(); }
};

template <typename T>
struct HistogramStorageAllocator {
  using value_type = T;

  HistogramStorageAllocator() noexcept = default;
  template <typename U>
  HistogramStorageAllocator(const HistogramStorageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_histogram_storage(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { free_histogram_storage(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HistogramStorageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorlane
