#include "core/histogram_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

  void* allocate(std::size_t bytes) {
    if (bytes > (std::size_t{1} << 60)) throw std::bad_alloc();
    const std::size_t size = block_size(bytes);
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

  void free(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    const std::size_t size = block_size(bytes);
    const std::lock_guard<std::mutex> lock(mutex_);
    void*& head = free_lists_.find(size)->second;
    QUORLANE_POISON(block, size);
    QUORLANE_UNPOISON(block, sizeof(void*));  // the link to the next free block
    *static_cast<void**>(block) = head;
    head = block;
    free_bytes_ += size;
    in_use_ -= size;
  }

  void release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (in_use_ != 0 || mappings_.empty()) return;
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

}  // namespace

void* allocate_histogram_storage(std::size_t bytes) { return HistogramStorage::instance().allocate(bytes); }

void free_histogram_storage(void* block, std::size_t bytes) noexcept {
  HistogramStorage::instance().free(block, bytes);
}

void release_histogram_storage() noexcept { HistogramStorage::instance().release(); }

std::uint64_t histogram_storage_mapped_bytes() noexcept { return HistogramStorage::instance().mapped(); }

std::uint64_t histogram_storage_free_bytes() noexcept { return HistogramStorage::instance().unused(); }

}  // namespace quorlane
