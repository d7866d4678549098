#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorlane {
namespace {

// The hint never changes what an array holds, whether the kernel collapses
// its pages now (touched memory), marks them for later faults (reserved
// memory) or refuses; ranges too small or without a whole huge page inside
// are left alone.
TEST(HugePages, AdviceKeepsTheContents) {
  std::vector<std::uint32_t> values(5u << 20);  // 20 MiB
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i * 2654435761u);
  advise_huge_pages(values.data(), values.size() * sizeof(std::uint32_t));
  advise_huge_pages(reinterpret_cast<const char*>(values.data()) + 12345, (3u << 20) + 7);  // unaligned, 3 MiB
  advise_huge_pages(values.data(), 100);
  advise_huge_pages(nullptr, 1u << 30);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
  }

  std::vector<std::uint64_t> reserved;
  reserved.reserve(1u << 20);  // 8 MiB, untouched
  advise_huge_pages(reserved.data(), reserved.capacity() * sizeof(std::uint64_t));
  for (std::size_t i = 0; i < reserved.capacity(); ++i) reserved.push_back(i ^ 0x5555);
  for (std::size_t i = 0; i < reserved.size(); ++i) ASSERT_EQ(reserved[i], i ^ 0x5555) << i;
}

}  // namespace
}  // namespace quorlane
