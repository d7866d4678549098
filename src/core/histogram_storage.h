// Storage for histogram bins and a fit's other working lists, in memory the
// process maps for them alone.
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
// after it returns. The row lists of a tree's nodes and the buffers that
// route and gather them come and go the same way, on the threads that grow
// trees side by side: they take fit blocks from the same mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quorlane {

// A block of at least `bytes` bytes, aligned to a cache line, whose size is
// rounded up to whole cache lines (one more where those fill whole pages):
// blocks that different threads fill never share a line. Throws
// std::bad_alloc when no memory can be mapped.
void* allocate_histogram_storage(std::size_t bytes);

// Hands back a block of allocate_histogram_storage(bytes) for reuse.
void free_histogram_storage(void* block, std::size_t bytes) noexcept;

// A block of at least `bytes` bytes for a fit's working lists, aligned to a
// cache line; its size is rounded up to one of eight sizes per doubling, so
// that a freed block serves later lists of about its length. Throws
// std::bad_alloc when no memory can be mapped.
void* allocate_fit_block(std::size_t bytes);

// Hands back a block of allocate_fit_block(bytes) for reuse.
void free_fit_block(void* block, std::size_t bytes) noexcept;

// Unmaps the mappings of histograms, and those of fit blocks, when none of
// their blocks is in use, but for a first one of a quarter megabyte of each,
// which the next small fit reuses. Returns whether both were released: a fit
// started inside another one, from a Python callback, leaves the outer fit's
// storage alone, and so do fit blocks that threads keep as scratch.
bool release_histogram_storage() noexcept;

// Bytes mapped for histograms and fit blocks, and of those, the free bytes
// that later blocks can take: freed histogram blocks, each for a histogram
// of its size only, the free ranges of fit blocks, each for lists no longer
// than it, and the unused ends of the newest mappings. Not counted: the
// unused end of a histogram mapping that a newer one replaced and a freed
// fit block that could not be listed, which serve no block until the
// release unmaps them.
std::uint64_t histogram_storage_mapped_bytes() noexcept;
std::uint64_t histogram_storage_free_bytes() noexcept;

// Calls release_histogram_storage() when it goes out of scope: a fit holds
// one, so that once its trees are done their histograms' memory goes back to
// the system, however the fit ends.
struct HistogramStorageRelease {
  HistogramStorageRelease() = default;
  HistogramStorageRelease(const HistogramStorageRelease&) = delete;
  HistogramStorageRelease& operator=(const HistogramStorageRelease&) = delete;
  ~HistogramStorageRelease() { (void)release_histogram_storage(); }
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

// An allocator of fit blocks for lists of at least kFitBlockBytes bytes;
// shorter ones come from the C library's heap, where a lock per list would
// cost more than the few bytes a heap keeps of them. Its value-initialising
// construct leaves elements of trivially default-constructible types
// uninitialised, so that resizing a list does not zero what is written in
// full right after.
inline constexpr std::size_t kFitBlockBytes = std::size_t{16} << 10;

template <typename T>
struct FitBlockAllocator {
  using value_type = T;

  FitBlockAllocator() noexcept = default;
  template <typename U>
  FitBlockAllocator(const FitBlockAllocator<U>&) noexcept {}  // NOLINT: converting, as std::allocator's

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kFitBlockBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocate_fit_block(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (n * sizeof(T) < kFitBlockBytes) {
      std::allocator<T>().deallocate(block, n);
    } else {
      free_fit_block(block, n * sizeof(T));
    }
  }

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const FitBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorlane
