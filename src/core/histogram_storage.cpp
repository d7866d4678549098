#include "core/histogram_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/parallel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUORLANE_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define QUORLANE_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define QUORLANE_POISON(address, bytes) ((void)(address), (void)(bytes))
#define QUORLANE_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace quorlane {
namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kPage = 4096;
// Each new mapping takes an eighth of what is mapped already, between these
// bounds: few mappings for a fit of many gigabytes, and little address space
// mapped ahead of need (what an address-space limit counts).
constexpr std::size_t kMinMapping = std::size_t{256} << 10;
constexpr std::size_t kMaxMapping = std::size_t{64} << 20;
// Larger asks fail at once: their sizes, rounded up, could wrap around.
constexpr std::size_t kLargestBlock = std::size_t{1} << 60;

std::size_t round_up(std::size_t value, std::size_t step) noexcept { return (value + step - 1) / step * step; }

// The bytes a block of `bytes` takes: whole cache lines, and one line more
// where those would fill whole pages. Blocks lie one after the other, and the
// histogram kernels fill several features' histograms at once: at a stride
// of whole pages (a 256-bin histogram is exactly one), the same bin of each
// would fall in the same set of the first-level cache and alias in the
// store buffer's address checks: that costs case 2 of the benchmarks
// (256-bin histograms of 50 features) 5%.
std::size_t block_size(std::size_t bytes) noexcept {
  const std::size_t lines = round_up(std::max<std::size_t>(bytes, 1), kLine);
  return lines % kPage == 0 ? lines + kLine : lines;
}

class HistogramStorage {
 public:
  static HistogramStorage& instance() {
    // Never destroyed: a thread's kept histograms may be freed after the
    // process began to exit.
    static HistogramStorage& storage = *new HistogramStorage;
    return storage;
  }

  // A block of `size` bytes (a block_size() or fit_block_size()) of which
  // the first `bytes` are used.
  void* allocate(std::size_t size, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Every size handed out has its list, so that a free never allocates.
    void*& head = free_lists_.try_emplace(size, nullptr).first->second;
    void* block = head;
    if (block != nullptr) {
      head = *static_cast<void**>(block);
      free_bytes_ -= size;
    } else {
      if (static_cast<std::size_t>(end_ - next_) < size) map_more(size);
      block = next_;
      next_ += size;
    }
    in_use_ += size;
    // Under AddressSanitizer only the bytes asked for may be touched: the
    // rest of the line, free blocks and unused ranges are poisoned.
    QUORLANE_UNPOISON(block, bytes);
    return block;
  }

  void free(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    void*& head = free_lists_.find(size)->second;
    QUORLANE_POISON(block, size);
    QUORLANE_UNPOISON(block, sizeof(void*));  // the link to the next free block
    *static_cast<void**>(block) = head;
    head = block;
    free_bytes_ += size;
    in_use_ -= size;
  }

  bool release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (mappings_.empty()) return true;
    if (in_use_ != 0) return false;
    // A first mapping of the smallest size stays for the next fit: a small
    // fit then finds its histograms' pages mapped and touched, instead of
    // mapping, faulting in and unmapping them once per call.
    const std::size_t kept = mappings_.front().bytes <= kMinMapping ? 1 : 0;
    free_pages_in_parallel(std::span<const Mapping>(mappings_).subspan(kept));
    for (std::size_t m = kept; m < mappings_.size(); ++m) {
      QUORLANE_UNPOISON(mappings_[m].base, mappings_[m].bytes);
      munmap(mappings_[m].base, mappings_[m].bytes);
    }
    mappings_.resize(kept);
    std::unordered_map<std::size_t, void*>().swap(free_lists_);
    free_bytes_ = 0;
    if (kept == 1) {
      const Mapping& first = mappings_.front();
      QUORLANE_POISON(first.base, first.bytes);
      next_ = first.base;
      end_ = first.base + first.bytes;
      mapped_ = first.bytes;
    } else {
      std::vector<Mapping>().swap(mappings_);
      next_ = end_ = nullptr;
      mapped_ = 0;
    }
    return true;
  }

  std::uint64_t mapped() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
  }

  std::uint64_t unused() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return free_bytes_ + static_cast<std::uint64_t>(end_ - next_);
  }

 private:
  struct Mapping {
    char* base;
    std::size_t bytes;
  };

  // Maps a new range for at least `size` bytes and makes it the bump range;
  // the rest of the old one is left unused until the release. Under an
  // address-space limit that refuses the full range, the smallest range that
  // holds `size` is tried before the allocation fails.
  //
  // The ranges get small pages. Huge pages would take a fault per 2 MiB
  // instead of 512, but where the kernel compacts memory to make them on a
  // fault, as it does for ranges that ask for them, a fit's first touches of
  // its histograms stalled for seconds at times (one round at 65,535 bins
  // on 10,000 rows: 0.5 s, and 2.5 s in one run of five).
  void map_more(std::size_t size) {
    mappings_.reserve(mappings_.size() + 1);  // a failure here leaves nothing mapped
    const std::size_t least = round_up(size, kPage);
    const std::size_t wanted =
        round_up(std::max(least, std::clamp<std::size_t>(mapped_ / 8, kMinMapping, kMaxMapping)), kPage);
    Mapping mapping = map(wanted);
    if (mapping.base == nullptr && wanted > least) mapping = map(least);
    if (mapping.base == nullptr) throw std::bad_alloc();
    QUORLANE_POISON(mapping.base, mapping.bytes);
    mappings_.push_back(mapping);
    mapped_ += mapping.bytes;
    free_bytes_ += static_cast<std::uint64_t>(end_ - next_);  // the old range's unused end
    next_ = mapping.base;
    end_ = mapping.base + mapping.bytes;
  }

  // Hands the pages of large mappings back to the system on the pool's
  // threads before they are unmapped: freeing pages is most of what
  // unmapping costs (some 0.2 s for 5 GB on one thread), and unmapping runs
  // on one thread at a time, while the threads of a process can give pages
  // back side by side (0.09 s on eight). The unmapping then finds nothing to
  // free.
  static void free_pages_in_parallel(std::span<const Mapping> mappings) noexcept {
    constexpr std::size_t kPiece = std::size_t{64} << 20;
    std::size_t pieces = 0;
    for (const Mapping& mapping : mappings) pieces += (mapping.bytes + kPiece - 1) / kPiece;
    const std::size_t threads = region_threads();
    if (pieces < 4 || threads <= 1) return;
    try {
      std::vector<std::pair<char*, std::size_t>> ranges;
      ranges.reserve(pieces);
      for (const Mapping& mapping : mappings) {
        for (std::size_t at = 0; at < mapping.bytes; at += kPiece) {
          ranges.emplace_back(mapping.base + at, std::min(kPiece, mapping.bytes - at));
        }
      }
      parallel_for_grained(ranges.size(), threads, 1,
                           [&](std::size_t k) noexcept { madvise(ranges[k].first, ranges[k].second, MADV_DONTNEED); });
    } catch (...) {
      // No room for the list, or no pool: the unmapping frees the pages.
    }
  }

  static Mapping map(std::size_t bytes) noexcept {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return {nullptr, 0};
    return {static_cast<char*>(base), bytes};
  }

  std::mutex mutex_;
  std::vector<Mapping> mappings_;
  std::unordered_map<std::size_t, void*> free_lists_;  // size -> first free block; each holds the next
  char* next_ = nullptr;                               // the bump range of the newest mapping
  char* end_ = nullptr;
  std::uint64_t mapped_ = 0;
  std::uint64_t in_use_ = 0;
  std::uint64_t free_bytes_ = 0;  // in the lists and the old ranges' unused ends
};

// Blocks of any size for a fit's working lists, from mappings of their own.
// A tree's row lists halve from level to level and every node's has a length
// of its own: a block is cut from the smallest free range that holds it, and
// a freed block joins the free ranges beside it, so that the lists of the
// next level and the next tree reuse the same pages, as they do in the C
// library's heaps. (Lists kept by size would rarely be reused: a fit of 8
// classes on 5,000,000 rows then peaked at 1.95 GiB instead of 1.70.)
class FitBlockStorage {
 public:
  static FitBlockStorage& instance() {
    static FitBlockStorage& storage = *new FitBlockStorage;  // never destroyed, as HistogramStorage
    return storage;
  }

  void* allocate(std::size_t bytes) {
    const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), kLine);
    const std::lock_guard<std::mutex> lock(mutex_);
    auto fit = by_size_.lower_bound({size, nullptr});
    if (fit == by_size_.end()) {
      map_more(size);
      fit = by_size_.lower_bound({size, nullptr});
    }
    const auto [range_size, block] = *fit;
    // The cut leaves the free range as long as it was or shorter: the two
    // erases and at most two inserts below cannot fail half way without the
    // range being lost, and inserting into a set that just freed a node
    // reuses nothing, so the node allocations may throw: take them first.
    if (range_size > size) {
      auto rest_by_address = by_address_.emplace_hint(by_address_.end(), block + size, range_size - size);
      try {
        by_size_.emplace(range_size - size, block + size);
      } catch (...) {
        by_address_.erase(rest_by_address);
        throw;
      }
    }
    by_size_.erase(fit);
    by_address_.erase(block);
    in_use_ += size;
    QUORLANE_UNPOISON(block, bytes);
    return block;
  }

  void free(void* pointer, std::size_t bytes) noexcept {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer);
    std::size_t size = round_up(std::max<std::size_t>(bytes, 1), kLine);
    const std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= size;
    QUORLANE_POISON(block, size);
    // Joins the free ranges that end where the block starts and start where
    // it ends, within one mapping.
    auto next = by_address_.lower_bound(block);
    if (next != by_address_.end() && next->first == block + size && same_mapping(block, next->first)) {
      by_size_.erase({next->second, next->first});
      size += next->second;
      next = by_address_.erase(next);
    }
    if (next != by_address_.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == block && same_mapping(previous->first, block)) {
        by_size_.erase({previous->second, previous->first});
        block = previous->first;
        size += previous->second;
        by_address_.erase(previous);
      }
    }
    try {
      by_address_.emplace(block, size);
      by_size_.emplace(size, block);
    } catch (...) {
      // No memory for the node: the range stays unused until the release.
      by_address_.erase(block);
    }
  }

  bool release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (mappings_.empty()) return true;
    if (in_use_ != 0) return false;
    by_address_.clear();
    by_size_.clear();
    // As for histograms, a first mapping of the smallest size stays.
    const std::size_t kept = mappings_.front().second <= kMinMapping ? 1 : 0;
    for (std::size_t m = kept; m < mappings_.size(); ++m) {
      QUORLANE_UNPOISON(mappings_[m].first, mappings_[m].second);
      munmap(mappings_[m].first, mappings_[m].second);
    }
    mappings_.resize(kept);
    mapped_ = 0;
    if (kept == 1) {
      mapped_ = mappings_.front().second;
      try {
        by_address_.emplace(mappings_.front().first, mapped_);
        by_size_.emplace(mapped_, mappings_.front().first);
      } catch (...) {
        by_address_.clear();
        munmap(mappings_.front().first, mapped_);
        mappings_.clear();
        mapped_ = 0;
      }
    } else {
      std::vector<std::pair<char*, std::size_t>>().swap(mappings_);
    }
    return true;
  }

  std::uint64_t mapped() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
  }

  std::uint64_t unused() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_ - in_use_;
  }

 private:
  // Maps a range for at least `size` bytes, an eighth of what is mapped
  // already between the bounds histograms use, and makes it a free range.
  void map_more(std::size_t size) {
    const std::size_t least = round_up(size, kPage);
    const std::size_t wanted =
        round_up(std::max(least, std::clamp<std::size_t>(mapped_ / 8, kMinMapping, kMaxMapping)), kPage);
    mappings_.reserve(mappings_.size() + 1);
    void* base = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::size_t bytes = wanted;
    if (base == MAP_FAILED && wanted > least) {
      base = mmap(nullptr, least, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      bytes = least;
    }
    if (base == MAP_FAILED) throw std::bad_alloc();
    char* range = static_cast<char*>(base);
    try {
      auto by_address = by_address_.emplace(range, bytes).first;
      try {
        by_size_.emplace(bytes, range);
      } catch (...) {
        by_address_.erase(by_address);
        throw;
      }
    } catch (...) {
      munmap(base, bytes);
      throw;
    }
    QUORLANE_POISON(range, bytes);
    const auto at = std::upper_bound(mappings_.begin(), mappings_.end(), range,
                                     [](char* a, const std::pair<char*, std::size_t>& m) { return a < m.first; });
    mappings_.insert(at, {range, bytes});
    mapped_ += bytes;
  }

  // Whether two addresses lie in one mapping: mappings the system placed
  // side by side are unmapped one by one, so no range spans two.
  bool same_mapping(const char* a, const char* b) const noexcept {
    const auto holding = [&](const char* address) {
      return std::upper_bound(mappings_.begin(), mappings_.end(), address,
                              [](const char* x, const std::pair<char*, std::size_t>& m) { return x < m.first; });
    };
    return holding(a) == holding(b);
  }

  std::mutex mutex_;
  std::vector<std::pair<char*, std::size_t>> mappings_;  // by address
  std::map<char*, std::size_t> by_address_;              // free ranges: start -> bytes
  std::set<std::pair<std::size_t, char*>> by_size_;      // the same, by size, then address
  std::uint64_t mapped_ = 0;
  std::uint64_t in_use_ = 0;
};

}  // namespace

void* allocate_histogram_storage(std::size_t bytes) {
  if (bytes > kLargestBlock) throw std::bad_alloc();
  return HistogramStorage::instance().allocate(block_size(bytes), bytes);
}

void free_histogram_storage(void* block, std::size_t bytes) noexcept {
  HistogramStorage::instance().free(block, block_size(bytes));
}

void* allocate_fit_block(std::size_t bytes) {
  if (bytes > kLargestBlock) throw std::bad_alloc();
  return FitBlockStorage::instance().allocate(bytes);
}

void free_fit_block(void* block, std::size_t bytes) noexcept { FitBlockStorage::instance().free(block, bytes); }

bool release_histogram_storage() noexcept {
  const bool histograms = HistogramStorage::instance().release();
  const bool fit_blocks = FitBlockStorage::instance().release();
  return histograms && fit_blocks;
}

std::uint64_t histogram_storage_mapped_bytes() noexcept {
  return HistogramStorage::instance().mapped() + FitBlockStorage::instance().mapped();
}

std::uint64_t histogram_storage_free_bytes() noexcept {
  return HistogramStorage::instance().unused() + FitBlockStorage::instance().unused();
}

}  // namespace quorlane
