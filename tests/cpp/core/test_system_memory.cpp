#include "core/system_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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

TEST(SystemMemory, TheMachineReportsSomeMemory) {
  const std::optional<std::uint64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
}

TEST(SystemMemory, SizesReadInGigabytesMegabytesOrBytes) {
  EXPECT_EQ(format_memory_size(std::uint64_t{31} * (1u << 30) + (std::uint64_t{1} << 28)), "31.2 GB");
  EXPECT_EQ(format_memory_size(std::uint64_t{512} << 20), "512.0 MB");
  EXPECT_EQ(format_memory_size(123456), "123456 bytes");
}

}  // namespace
}  // namespace quorlane
