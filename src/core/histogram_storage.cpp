#include "core/histogram_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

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
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Each new mapping takes an eighth of what is mapped already, between these
// bounds: few mappings for a fit of many gigabytes, and little address space
// mapped ahead of need (what an address-space limit counts).
constexpr std::size_t kMinMapping = std::size_t{256} << 10;
constexpr std::size_t kMaxMapping = std::size_t{64} << 20;
// Mappings from this size on are backed by huge pages. The kernel zeroes a
// huge page whole on its first touch: for the few hundred kilobytes of a
// small fit's histograms, that would cost more than the fit.
constexpr std::size_t kMinHugeMapping = std::size_t{8} << 20;

std::size_t round_up(std::size_t value, std::size_t step) noexcept { return (value + step - 1) / step * step; }

// The bytes a block of `bytes` takes: whole cache lines, and one line more
// where those would fill whole pages. Blocks lie one after the other, and the
// histogram kernels fill several features' histograms at once: at a stride
// of whole pages (a 256-bin histogram is exactly one), the same bin of each
// would fall in the same set of the first-level cache and alias in the
// store buffer's address checks. (Case 2 of the benchmarks, 256-bin
// histograms of 50 features, took 5% longer so.)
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
  // the rest of the old one is left unused until the release. A large range
  // is aligned to a huge page and the kernel asked to back it with huge
  // pages, which takes one fault per 2 MiB instead of 512, both when a fit
  // first touches its histograms and when they are unmapped. Under an
  // address-space limit that refuses the full range, the smallest range that
  // holds `size` is tried before the allocation fails.
  void map_more(std::size_t size) {
    mappings_.reserve(mappings_.size() + 1);  // a failure here leaves nothing mapped
    const std::size_t least = round_up(size, kPage);
    const std::size_t wanted = std::max(least, std::clamp<std::size_t>(mapped_ / 8, kMinMapping, kMaxMapping));
    Mapping mapping{nullptr, 0};
    if (wanted >= kMinHugeMapping) {
      mapping = map_aligned(round_up(wanted, kHugePage));
      if (mapping.base == nullptr && wanted > least) mapping = map_plain(least);
    } else {
      mapping = map_plain(round_up(wanted, kPage));
      if (mapping.base == nullptr && wanted > least) mapping = map_plain(least);
    }
    if (mapping.base == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (mapping.bytes >= kMinHugeMapping) madvise(mapping.base, mapping.bytes, MADV_HUGEPAGE);
#endif
    QUORLANE_POISON(mapping.base, mapping.bytes);
    mappings_.push_back(mapping);
    mapped_ += mapping.bytes;
    free_bytes_ += static_cast<std::uint64_t>(end_ - next_);  // the old range's unused end
    next_ = mapping.base;
    end_ = mapping.base + mapping.bytes;
  }

  static Mapping map_plain(std::size_t bytes) noexcept {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return {nullptr, 0};
    return {static_cast<char*>(base), bytes};
  }

  // `bytes` (a multiple of kHugePage) at a kHugePage boundary: a range of
  // one huge page more, trimmed at both ends.
  static Mapping map_aligned(std::size_t bytes) noexcept {
    const Mapping wide = map_plain(bytes + kHugePage);
    if (wide.base == nullptr) return wide;
    const auto start = reinterpret_cast<std::uintptr_t>(wide.base);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) munmap(wide.base, aligned - start);
    const std::size_t tail = start + wide.bytes - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<char*>(aligned + bytes), tail);
    return {reinterpret_cast<char*>(aligned), bytes};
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

void free_histogram_storage(void* block, std::size_t bytes) noexcept { HistogramStorage::instance().free(block, bytes); }

void release_histogram_storage() noexcept { HistogramStorage::instance().release(); }

std::uint64_t histogram_storage_mapped_bytes() noexcept { return HistogramStorage::instance().mapped(); }

std::uint64_t histogram_storage_free_bytes() noexcept { return HistogramStorage::instance().unused(); }

}  // namespace quorlane
