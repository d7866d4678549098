#include "core/histogram_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorlane {
namespace {

std::vector<std::uint16_t> listed(std::span<const std::uint16_t> slots) { return {slots.begin(), slots.end()}; }

// 6 rows x 3 features of 16-bit bins, missing bin 1000: feature 0 holds bins
// 7 and 900 and the missing bin, feature 1 only bin 0, feature 2 bins 5 and
// 999 (max_bin).
BinnedMatrix sparse_u16_matrix() {
  const std::vector<std::uint16_t> bins = {
      7, 0, 5,  900, 0, 5,  1000, 0, 999,  7, 0, 999,  900, 0, 5,  1000, 0, 5,
  };
  return BinnedMatrix::new_u16(6, 3, 999, 1000, bins);
}

TEST(HistogramLayout, KeepsBinZeroAndTheBinsOfEachColumnWithEachRowsSlot) {
  const BinnedMatrix matrix = sparse_u16_matrix();
  const HistogramLayout layout = make_histogram_layout(matrix);
  EXPECT_EQ(layout.bin_count, 1001u);
  EXPECT_EQ(listed(layout.feature_slots(0)), (std::vector<std::uint16_t>{0, 7, 900, 1000}));
  EXPECT_EQ(listed(layout.feature_slots(1)), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(listed(layout.feature_slots(2)), (std::vector<std::uint16_t>{0, 5, 999}));
  EXPECT_EQ(layout.slot_total(), 8u);
  EXPECT_EQ(layout.widest, 4u);
  // Every row's slot holds its bin.
  for (std::size_t f = 0; f < 3; ++f) {
    for (std::size_t r = 0; r < 6; ++r) {
      EXPECT_EQ(layout.feature_slots(f)[layout.slot_columns[f * 6 + r]], matrix.bin(r, f)) << r << " " << f;
    }
  }
}

TEST(HistogramLayout, AttachesOnlyWhereCompactHistogramsAreAtMostHalfTheWidth) {
  BinnedMatrix sparse = sparse_u16_matrix();
  EXPECT_TRUE(attach_histogram_layout(sparse));
  ASSERT_NE(compact_histogram_layout(sparse), nullptr);

  // Every bin of a 4-bin 16-bit matrix occurs: nothing to gain.
  BinnedMatrix full = BinnedMatrix::new_u16(4, 1, 2, 3, {0, 1, 2, 3});
  EXPECT_FALSE(attach_histogram_layout(full));
  EXPECT_EQ(full.histogram_layout, nullptr);

  // 8-bit bins keep their full-width histograms, however sparse.
  BinnedMatrix narrow = BinnedMatrix::create(2, 1, 254, {0, 3});
  EXPECT_FALSE(attach_histogram_layout(narrow));

  // The test override decides either way.
  {
    const ScopedHistogramLayoutChoice compact(true);
    EXPECT_TRUE(attach_histogram_layout(narrow));
    EXPECT_TRUE(attach_histogram_layout(full));
  }
  {
    const ScopedHistogramLayoutChoice full_width(false);
    EXPECT_FALSE(attach_histogram_layout(sparse));
    EXPECT_EQ(sparse.histogram_layout, nullptr);
  }
}

TEST(HistogramLayout, IsDroppedByAWriteAndIgnoredWhenTheShapeDiffers) {
  BinnedMatrix matrix = sparse_u16_matrix();
  ASSERT_TRUE(attach_histogram_layout(matrix));
  BinnedMatrix copy = matrix;
  copy.set_bin(0, 0, 8);  // a bin the layout has no slot for
  EXPECT_EQ(copy.histogram_layout, nullptr);
  EXPECT_NE(compact_histogram_layout(matrix), nullptr);  // the original keeps it

  BinnedMatrix other = BinnedMatrix::new_u16(5, 3, 999, 1000, std::vector<std::uint16_t>(15, 0));
  other.histogram_layout = matrix.histogram_layout;  // laid out for 6 rows
  EXPECT_EQ(compact_histogram_layout(other), nullptr);
}

}  // namespace
}  // namespace quorlane
