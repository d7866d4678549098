#include "core/histogram_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/histogram.h"
#include "failing_allocator.h"

namespace quorlane {
namespace {

bool line_aligned(const void* block) { return reinterpret_cast<std::uintptr_t>(block) % 64 == 0; }

// What the release keeps mapped when no block is in use: a first mapping of a
// quarter megabyte at most for histograms and one for fit blocks, all of it
// free.
void expect_released() {
  EXPECT_LE(histogram_storage_mapped_bytes(), std::uint64_t{512} << 10);
  EXPECT_EQ(histogram_storage_free_bytes(), histogram_storage_mapped_bytes());
}

TEST(HistogramStorage, BlocksAreWholeCacheLinesAndAFreedBlockServesTheNextOfItsSize) {
  release_histogram_storage();
  expect_released();
  // 16-byte slots: 3 slots take one line, 5 take two, so no two blocks share
  // a line.
  void* a = allocate_histogram_storage(3 * 16);
  void* b = allocate_histogram_storage(5 * 16);
  void* c = allocate_histogram_storage(3 * 16);
  for (void* block : {a, b, c}) EXPECT_TRUE(line_aligned(block));
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 64);
  EXPECT_EQ(static_cast<char*>(c) - static_cast<char*>(b), 128);

  free_histogram_storage(b, 5 * 16);
  // Blocks of whole pages (256 slots) take a line more, so that the same bin
  // of neighbouring histograms never lies a whole number of pages away.
  void* page = allocate_histogram_storage(256 * 16);
  void* next_page = allocate_histogram_storage(256 * 16);
  EXPECT_EQ(static_cast<char*>(next_page) - static_cast<char*>(page), 4096 + 64);
  free_histogram_storage(page, 256 * 16);
  free_histogram_storage(next_page, 256 * 16);
  void* d = allocate_histogram_storage(3 * 16);
  EXPECT_EQ(d, static_cast<char*>(c) + 64 + 2 * (4096 + 64));  // another size: a new block
  EXPECT_EQ(allocate_histogram_storage(5 * 16), b);            // its size: the freed one
  for (void* block : {a, c, d}) free_histogram_storage(block, 3 * 16);
  free_histogram_storage(b, 5 * 16);
  release_histogram_storage();
  expect_released();
  // The next fit starts where this one did, in pages already there.
  void* again = allocate_histogram_storage(5 * 16);
  EXPECT_EQ(again, a);
  free_histogram_storage(again, 5 * 16);
  release_histogram_storage();
}

TEST(HistogramStorage, TheReleaseUnmapsOnlyOnceNoBlockIsInUse) {
  release_histogram_storage();
  expect_released();
  {
    HistogramBins kept(1000);
    {
      HistogramBins gone(300'000);  // more than the first mapping: a second one
      gone.back().count = 7;
    }
    const std::uint64_t mapped = histogram_storage_mapped_bytes();
    EXPECT_GE(mapped, 301'000 * sizeof(HistogramBin));
    // The freed block is mapped and reusable: it counts as free.
    EXPECT_GE(histogram_storage_free_bytes(), 300'000 * sizeof(HistogramBin));
    release_histogram_storage();  // `kept` is in use: nothing is unmapped
    EXPECT_EQ(histogram_storage_mapped_bytes(), mapped);
    kept.back().count = 3;
    EXPECT_EQ(kept.back().count, 3u);
  }
  release_histogram_storage();
  expect_released();
}

TEST(HistogramStorage, FitBlocksJoinTheFreeRangesBesideThem) {
  release_histogram_storage();
  expect_released();
  // Row lists of one level, freed, hold the next level's longer list: the
  // three blocks lie side by side and join into one range.
  constexpr std::size_t kList = std::size_t{60} << 10;
  char* a = static_cast<char*>(allocate_fit_block(kList));
  char* b = static_cast<char*>(allocate_fit_block(kList));
  char* c = static_cast<char*>(allocate_fit_block(kList));
  ASSERT_TRUE(line_aligned(a) && line_aligned(b) && line_aligned(c));
  const std::uint64_t mapped = histogram_storage_mapped_bytes();
  free_fit_block(a, kList);
  free_fit_block(c, kList);
  free_fit_block(b, kList);  // joins both neighbours
  char* joined = static_cast<char*>(allocate_fit_block(3 * kList));
  EXPECT_EQ(joined, std::min({a, b, c}));
  EXPECT_EQ(histogram_storage_mapped_bytes(), mapped);
  std::memset(joined, 1, 3 * kList);
  EXPECT_FALSE(release_histogram_storage());  // in use: nothing is unmapped
  EXPECT_EQ(histogram_storage_mapped_bytes(), mapped);
  free_fit_block(joined, 3 * kList);
  EXPECT_TRUE(release_histogram_storage());
  expect_released();
}

// The unused end of a histogram mapping that a newer one replaced serves no
// block again: it is not counted free. The newest mapping's is.
TEST(HistogramStorage, TheUnusedEndOfAReplacedMappingIsNotCountedFree) {
  release_histogram_storage();
  expect_released();
  // Sizes of whole cache lines but not whole pages: each block takes exactly
  // its bytes. 80 MiB make the next mapping an eighth of that, 10 MiB, of
  // which the small block leaves nearly all unused; the last block does not
  // fit there and maps a range of its own.
  constexpr std::size_t kLarge = (std::size_t{80} << 20) + 64;
  constexpr std::size_t kSmall = (std::size_t{64} << 10) + 64;
  constexpr std::size_t kLonger = (std::size_t{12} << 20) + 64;
  void* large = allocate_histogram_storage(kLarge);
  const std::uint64_t mapped_before_small = histogram_storage_mapped_bytes();
  void* small = allocate_histogram_storage(kSmall);
  const std::uint64_t mapped_with_small = histogram_storage_mapped_bytes();
  const std::uint64_t unused_end = mapped_with_small - mapped_before_small - kSmall;
  ASSERT_GE(unused_end, std::uint64_t{9} << 20);
  const std::uint64_t free_with_small = histogram_storage_free_bytes();
  ASSERT_GE(free_with_small, unused_end);  // the newest mapping's end serves the next blocks

  void* longer = allocate_histogram_storage(kLonger);
  const std::uint64_t new_mapping = histogram_storage_mapped_bytes() - mapped_with_small;
  EXPECT_EQ(histogram_storage_free_bytes(), free_with_small - unused_end + (new_mapping - kLonger));

  free_histogram_storage(longer, kLonger);
  free_histogram_storage(small, kSmall);
  free_histogram_storage(large, kLarge);
  EXPECT_TRUE(release_histogram_storage());
  expect_released();
}

// A freed fit block is listed as a free range in two indexes, joined with the
// free ranges beside it. Where the indexes' entries cannot be allocated, no
// range is lost while counted free: a block between two in use is not
// counted, one beside a free range joins it all the same, and the release
// still unmaps everything.
TEST(HistogramStorage, AFitBlockFreedWithoutMemoryForItsEntriesLosesNoRange) {
  if (!kFailsAllocations) GTEST_SKIP() << "the sanitizer runtime supplies the allocator";
  constexpr std::size_t kList = std::size_t{60} << 10;
  const auto free_failing_the_first_allocation = [](void* block) {
    g_allocations_until_failure = 1;
    free_fit_block(block, kList);
    g_allocations_until_failure = 0;
  };
  release_histogram_storage();
  expect_released();
  // Three lists side by side at the start of a quarter-megabyte mapping,
  // whose rest, 76 KiB, is a free range after them.
  char* a = static_cast<char*>(allocate_fit_block(kList));
  char* b = static_cast<char*>(allocate_fit_block(kList));
  char* c = static_cast<char*>(allocate_fit_block(kList));
  ASSERT_TRUE(b == a + kList && c == b + kList);
  const std::uint64_t mapped = histogram_storage_mapped_bytes();
  const std::uint64_t free_before = histogram_storage_free_bytes();

  free_failing_the_first_allocation(b);
  EXPECT_EQ(histogram_storage_free_bytes(), free_before);
  free_failing_the_first_allocation(c);
  EXPECT_EQ(histogram_storage_free_bytes(), free_before + kList);
  // A list longer than `c` and than the rest of the mapping comes from the
  // two joined.
  constexpr std::size_t kLonger = kList + (std::size_t{20} << 10);
  void* longer = allocate_fit_block(kLonger);
  EXPECT_EQ(longer, c);
  EXPECT_EQ(histogram_storage_mapped_bytes(), mapped);

  free_fit_block(longer, kLonger);
  free_fit_block(a, kList);
  EXPECT_TRUE(release_histogram_storage());
  expect_released();
}

TEST(HistogramStorage, ThreadsShareTheBlocksAndNoneOverlapsAnother) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2'000;
  struct Block {
    unsigned char* data;
    std::size_t bytes;
    bool fit_block;
  };
  const auto free_block = [](const Block& block) {
    if (block.fit_block) {
      free_fit_block(block.data, block.bytes);
    } else {
      free_histogram_storage(block.data, block.bytes);
    }
  };
  std::vector<std::vector<Block>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        // Histograms of a few lines, and row lists of 16 to 80 KiB, cut
        // from and joined into ranges of every length.
        const bool fit_block = i % 2 == 1;
        const std::size_t bytes = fit_block ? 4 * static_cast<std::size_t>(4'000 + 97 * ((i * 7 + t) % 167))
                                            : 16 * static_cast<std::size_t>(1 + (i + t) % 7);
        auto* data =
            static_cast<unsigned char*>(fit_block ? allocate_fit_block(bytes) : allocate_histogram_storage(bytes));
        std::memset(data, t + 1, bytes);
        if (i % 3 == 0) {
          free_block({data, bytes, fit_block});  // taken again by any thread
        } else {
          taken[static_cast<std::size_t>(t)].push_back({data, bytes, fit_block});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A block handed out twice, or overlapping another, would hold another
  // thread's bytes.
  for (int t = 0; t < kThreads; ++t) {
    for (const Block& block : taken[static_cast<std::size_t>(t)]) {
      for (std::size_t k = 0; k < block.bytes; ++k) ASSERT_EQ(block.data[k], t + 1);
    }
  }
  for (const auto& blocks : taken) {
    for (const Block& block : blocks) free_block(block);
  }
  EXPECT_TRUE(release_histogram_storage());
  expect_released();
}

#if defined(__SANITIZE_ADDRESS__)
// Histograms keep AddressSanitizer's checks: a byte past the slots asked for,
// or of a freed block, is poisoned.
TEST(HistogramStorageDeathTest, AddressSanitizerSeesPastTheSlotsAndIntoFreedBlocks) {
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(allocate_histogram_storage(3 * 16));
        block[3 * 16] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(allocate_histogram_storage(4 * 16));
        free_histogram_storage(const_cast<char*>(block), 4 * 16);
        block[32] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace quorlane
