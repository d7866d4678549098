#include "core/system_memory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "core/histogram_storage.h"

namespace quorlane {
namespace {

TEST(SystemMemory, ReadsMemAvailableInKilobytes) {
  const char* meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:   20630164 kB\n"
      "Buffers:               0 kB\n";
  EXPECT_EQ(meminfo_available_bytes(meminfo), std::uint64_t{20630164} * 1024);
  EXPECT_EQ(meminfo_available_bytes("MemTotal: 5 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_available_bytes("MemAvailable: many kB\n"), std::nullopt);
}

TEST(SystemMemory, CgroupRoomIsTheLimitLessTheUsage) {
  EXPECT_EQ(cgroup_room_bytes("8589934592\n", "1073741824\n"), std::uint64_t{7} << 30);
  EXPECT_EQ(cgroup_room_bytes("1000", "1500"), 0u);              // over the limit: no room
  EXPECT_EQ(cgroup_room_bytes("max\n", "1073741824\n"), std::nullopt);  // v2 without a limit
  EXPECT_EQ(cgroup_room_bytes("9223372036854771712\n", "5"), std::nullopt);  // v1 without a limit
  EXPECT_EQ(cgroup_room_bytes("", "5"), std::nullopt);
}

// The main heap's free blocks and top; the other heaps' and the totals are
// not the calling thread's to reuse.
TEST(SystemMemory, ReadsTheMainHeapsFreeBytes) {
  const char* info =
      "<malloc version=\"1\">\n<heap nr=\"0\">\n<sizes>\n</sizes>\n"
      "<total type=\"fast\" count=\"3\" size=\"96\"/>\n<total type=\"rest\" count=\"2\" size=\"16489713\"/>\n"
      "<system type=\"current\" size=\"16494592\"/>\n</heap>\n<heap nr=\"1\">\n"
      "<total type=\"fast\" count=\"0\" size=\"0\"/>\n<total type=\"rest\" count=\"1\" size=\"4000000\"/>\n</heap>\n"
      "<total type=\"fast\" count=\"3\" size=\"96\"/>\n<total type=\"rest\" count=\"3\" size=\"20489713\"/>\n</malloc>\n";
  EXPECT_EQ(main_heap_free_bytes(info), 96u + 16489713u);
  EXPECT_EQ(main_heap_free_bytes("<malloc version=\"1\">\n</malloc>\n"), 0u);
}

TEST(SystemMemory, TheMachineReportsSomeMemory) {
  const std::optional<std::uint64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
}

TEST(SystemMemory, TheResidentSizeCountsPagesOnceTouched) {
  // 64 MiB of fresh pages count once written, not once mapped.
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  const std::optional<std::uint64_t> before = resident_memory_bytes();
  ASSERT_TRUE(before.has_value());
  std::unique_ptr<char[]> pages(new char[kBytes]);
  const std::optional<std::uint64_t> mapped = resident_memory_bytes();
  std::memset(pages.get(), 1, kBytes);
  const std::optional<std::uint64_t> touched = resident_memory_bytes();
  ASSERT_TRUE(mapped.has_value() && touched.has_value());
  EXPECT_LT(*mapped, *before + kBytes / 4);
  EXPECT_GE(*touched, *mapped + kBytes * 3 / 4);
  EXPECT_EQ(pages[kBytes - 1], 1);
}

// Lowers the process's address-space limit to what it maps now and
// `headroom` more while in scope.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::uint64_t headroom) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages) || getrlimit(RLIMIT_AS, &saved_) != 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
    set_ = lowered.rlim_cur <= saved_.rlim_max && lowered.rlim_cur < saved_.rlim_cur &&
           setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() {
    if (set_) setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Under an address-space limit, what the histogram storage maps counts as
// used, also where no block uses it: a freed histogram block serves only a
// histogram of its size, and a free range only lists as long as it. Once
// unmapped, it is room again.
TEST(SystemMemory, FreeHistogramStorageLeavesNoMoreRoomUnderAnAddressSpaceLimit) {
  constexpr std::size_t kHistogram = (std::size_t{1} << 20) + 64;
  constexpr int kHistograms = 32;
  constexpr std::size_t kList = std::size_t{16} << 20;
  constexpr std::uint64_t kFreed = kHistograms * kHistogram + kList;
  // What the main heap holds free, which counts as room, moves a little
  // with the reads of the process's files.
  constexpr std::uint64_t kHeapNoise = std::uint64_t{4} << 20;
  release_histogram_storage();
  std::vector<void*> histograms;
  for (int h = 0; h < kHistograms; ++h) histograms.push_back(allocate_histogram_storage(kHistogram));
  void* list = allocate_fit_block(kList);

  const AddressSpaceLimit limit(std::uint64_t{256} << 20);
  ASSERT_TRUE(limit.set());
  const std::optional<std::uint64_t> in_use = address_space_room_bytes();
  for (void* histogram : histograms) free_histogram_storage(histogram, kHistogram);
  free_fit_block(list, kList);
  const std::optional<std::uint64_t> freed = address_space_room_bytes();
  ASSERT_TRUE(release_histogram_storage());
  const std::optional<std::uint64_t> unmapped = address_space_room_bytes();
  ASSERT_TRUE(in_use && freed && unmapped);
  EXPECT_LT(*freed, *in_use + kHeapNoise);
  EXPECT_GT(*unmapped, *freed + kFreed - kHeapNoise);
}

TEST(SystemMemory, SizesReadInGigabytesMegabytesOrBytes) {
  EXPECT_EQ(format_memory_size(std::uint64_t{31} * (1u << 30) + (std::uint64_t{1} << 28)), "31.2 GB");
  EXPECT_EQ(format_memory_size(std::uint64_t{512} << 20), "512.0 MB");
  EXPECT_EQ(format_memory_size(123456), "123456 bytes");
}

// Two sizes of one message take the decimals that tell them apart.
TEST(SystemMemory, TwoSizesGetTheDecimalsThatTellThemApart) {
  const std::uint64_t gb = std::uint64_t{1} << 30;
  const std::uint64_t mb = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t first, second;
    const char* first_text;
    const char* second_text;
  };
  for (const Case& c : {
           Case{26 * gb, 20 * gb + 900 * mb, "26.0 GB", "20.9 GB"},
           Case{3 * gb + 150 * mb, 3 * gb + 90 * mb, "3.15 GB", "3.09 GB"},
           Case{3 * gb + 103 * mb, 3 * gb + 100 * mb, "3.101 GB", "3.098 GB"},
           Case{gb + mb, 1023 * mb, "1.0 GB", "1023.0 MB"},
           Case{600 * mb + 1, 600 * mb, "600.000001 MB", "600.000000 MB"},
           Case{2 * mb, 2 * mb, "2.0 MB", "2.0 MB"},
           Case{5000, 4000, "5000 bytes", "4000 bytes"},
       }) {
    const auto [first, second] = format_memory_sizes_apart(c.first, c.second);
    EXPECT_EQ(first, c.first_text);
    EXPECT_EQ(second, c.second_text);
  }
}

}  // namespace
}  // namespace quorlane
