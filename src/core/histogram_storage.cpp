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

struct Mapping {
  char* base;
  std::size_t bytes;
};

// Maps a range for at least `size` bytes, an eighth of the `mapped` bytes
// already mapped within the bounds above. Under an address-space limit that
// refuses that range, the smallest range that holds `size` is tried before
// it throws std::bad_alloc.
//
// The ranges get small pages. Huge pages would take a fault per 2 MiB
// instead of 512, but where the kernel compacts memory to make them on a
// fault, as it does for ranges that ask for them, a fit's first touches of
// its histograms stalled for seconds at times (one round at 65,535 bins on
// 10,000 rows: 0.5 s, and 2.5 s in one run of five).
Mapping map_range(std::size_t size, std::uint64_t mapped) {
  const std::size_t least = round_up(size, kPage);
  const std::size_t wanted =
      round_up(std::max(least, std::clamp<std::size_t>(mapped / 8, kMinMapping, kMaxMapping)), kPage);
  for (const std::size_t bytes : {wanted, least}) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      QUORLANE_POISON(base, bytes);
      return {static_cast<char*>(base), bytes};
    }
    if (bytes == least) break;
  }
  throw std::bad_alloc();
}

// Hands the pages of large mappings back to the system on the pool's
// threads before they are unmapped: freeing pages is most of what unmapping
// costs (some 0.2 s for 5 GB on one thread), and unmapping runs on one
// thread at a time, while the threads of a process can give pages back side
// by side (0.09 s on eight). The unmapping then finds nothing to free.
void free_pages_in_parallel(std::span<const Mapping> mappings) noexcept {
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

// Unmaps every mapping but a first one of the smallest size, which stays for
// the next fit: a small fit then finds its pages mapped and touched, instead
// of mapping, faulting in and unmapping them once per call. Returns whether
// one stayed.
bool unmap_all_but_a_small_first(std::vector<Mapping>& mappings) noexcept {
  const std::size_t kept = !mappings.empty() && mappings.front().bytes <= kMinMapping ? 1 : 0;
  free_pages_in_parallel(std::span<const Mapping>(mappings).subspan(kept));
  for (std::size_t m = kept; m < mappings.size(); ++m) {
    QUORLANE_UNPOISON(mappings[m].base, mappings[m].bytes);
    munmap(mappings[m].base, mappings[m].bytes);
  }
  mappings.resize(kept);
  if (kept == 0) std::vector<Mapping>().swap(mappings);
  return kept == 1;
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
    in_use_ -= size;
  }

  bool release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (mappings_.empty()) return true;
    if (in_use_ != 0) return false;
    const bool kept = unmap_all_but_a_small_first(mappings_);
    std::unordered_map<std::size_t, void*>().swap(free_lists_);
    abandoned_ = 0;
    if (kept) {
      const Mapping& first = mappings_.front();
      QUORLANE_POISON(first.base, first.bytes);
      next_ = first.base;
      end_ = first.base + first.bytes;
      mapped_ = first.bytes;
    } else {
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
    return mapped_ - in_use_ - abandoned_;
  }

 private:
  // Maps a new range for at least `size` bytes and makes it the bump range;
  // the rest of the old one is left unused until the release.
  void map_more(std::size_t size) {
    mappings_.reserve(mappings_.size() + 1);  // a failure here leaves nothing mapped
    const Mapping mapping = map_range(size, mapped_);
    mappings_.push_back(mapping);
    mapped_ += mapping.bytes;
    abandoned_ += static_cast<std::uint64_t>(end_ - next_);
    next_ = mapping.base;
    end_ = mapping.base + mapping.bytes;
  }

  std::mutex mutex_;
  std::vector<Mapping> mappings_;
  std::unordered_map<std::size_t, void*> free_lists_;  // size -> first free block; each holds the next
  char* next_ = nullptr;                               // the bump range of the newest mapping
  char* end_ = nullptr;
  std::uint64_t mapped_ = 0;
  std::uint64_t in_use_ = 0;
  std::uint64_t abandoned_ = 0;  // the unused ends of the older mappings, which nothing hands out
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
    if (range_size > size) {
      relist(block, range_size, block + size, range_size - size);  // the rest of the range stays free
    } else {
      by_size_.erase(fit);
      by_address_.erase(block);
    }
    in_use_ += size;
    QUORLANE_UNPOISON(block, bytes);
    return block;
  }

  void free(void* pointer, std::size_t bytes) noexcept {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer);
    const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), kLine);
    const std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= size;
    QUORLANE_POISON(block, size);
    // Joins the free ranges that end where the block starts and start where
    // it ends, within one mapping. The joined range takes over a neighbour's
    // entries, so a block that has a free neighbour is listed without an
    // allocation; only one between two blocks in use needs new entries.
    const auto next = by_address_.lower_bound(block);
    const bool joins_next =
        next != by_address_.end() && next->first == block + size && same_mapping(block, next->first);
    const auto previous = next == by_address_.begin() ? by_address_.end() : std::prev(next);
    const bool joins_previous = previous != by_address_.end() && previous->first + previous->second == block &&
                                same_mapping(previous->first, block);
    if (joins_previous) {
      std::size_t joined = previous->second + size;
      if (joins_next) {
        joined += next->second;
        by_size_.erase({next->second, next->first});
        by_address_.erase(next);
      }
      relist(previous->first, previous->second, previous->first, joined);
    } else if (joins_next) {
      relist(next->first, next->second, block, size + next->second);
    } else {
      try {
        add_free_range(block, size);
      } catch (...) {
        // No memory for its entries: the block is neither in use nor free
        // until the release unmaps it with the rest.
        unlisted_ += size;
      }
    }
  }

  bool release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (mappings_.empty()) return true;
    if (in_use_ != 0) return false;
    by_address_.clear();
    by_size_.clear();
    mapped_ = 0;
    unlisted_ = 0;
    if (unmap_all_but_a_small_first(mappings_)) {
      const Mapping& first = mappings_.front();
      try {
        add_free_range(first.base, first.bytes);
        mapped_ = first.bytes;
      } catch (...) {
        // No room to list it as free: it goes too.
        QUORLANE_UNPOISON(first.base, first.bytes);
        munmap(first.base, first.bytes);
        mappings_.clear();
      }
    }
    return true;
  }

  std::uint64_t mapped() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
  }

  std::uint64_t unused() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_ - in_use_ - unlisted_;
  }

 private:
  // Lists a range as free, in both orders, or throws std::bad_alloc and
  // lists it nowhere.
  void add_free_range(char* start, std::size_t bytes) {
    const auto by_address = by_address_.emplace(start, bytes).first;
    try {
      by_size_.emplace(bytes, start);
    } catch (...) {
      by_address_.erase(by_address);
      throw;
    }
  }

  // Moves the free range at `start` of `bytes` to `new_start`, of
  // `new_bytes`, in both indexes. Their nodes are reused, so it allocates
  // nothing and cannot fail.
  void relist(char* start, std::size_t bytes, char* new_start, std::size_t new_bytes) noexcept {
    auto by_address = by_address_.extract(start);
    auto by_size = by_size_.extract({bytes, start});
    by_address.key() = new_start;
    by_address.mapped() = new_bytes;
    by_size.value() = {new_bytes, new_start};
    by_address_.insert(std::move(by_address));
    by_size_.insert(std::move(by_size));
  }

  // Maps a range for at least `size` bytes and makes it a free range.
  void map_more(std::size_t size) {
    mappings_.reserve(mappings_.size() + 1);
    const Mapping mapping = map_range(size, mapped_);
    try {
      add_free_range(mapping.base, mapping.bytes);
    } catch (...) {
      QUORLANE_UNPOISON(mapping.base, mapping.bytes);
      munmap(mapping.base, mapping.bytes);
      throw;
    }
    const auto at = std::upper_bound(mappings_.begin(), mappings_.end(), mapping.base,
                                     [](const char* a, const Mapping& m) { return a < m.base; });
    mappings_.insert(at, mapping);
    mapped_ += mapping.bytes;
  }

  // Whether two addresses lie in one mapping: mappings the system placed
  // side by side are unmapped one by one, so no range spans two.
  bool same_mapping(const char* a, const char* b) const noexcept {
    const auto holding = [&](const char* address) {
      return std::upper_bound(mappings_.begin(), mappings_.end(), address,
                              [](const char* x, const Mapping& m) { return x < m.base; });
    };
    return holding(a) == holding(b);
  }

  std::mutex mutex_;
  std::vector<Mapping> mappings_;                    // by address
  std::map<char*, std::size_t> by_address_;          // free ranges: start -> bytes
  std::set<std::pair<std::size_t, char*>> by_size_;  // the same, by size, then address
  std::uint64_t mapped_ = 0;
  std::uint64_t in_use_ = 0;
  std::uint64_t unlisted_ = 0;  // freed, but in neither index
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
