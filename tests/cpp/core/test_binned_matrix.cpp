#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "core/binned_matrix.h"
#include "core/capture_core_error.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

using testing::capture_core_error;

// Reads every layout of (r, f) and checks it against the expected bin.
void expect_cell(const BinnedMatrix& m, std::size_t r, std::size_t f, std::uint16_t bin) {
  const std::size_t row_pos = r * m.feature_count + f;
  const std::size_t col_pos = f * m.row_count + r;
  const auto bin8 = static_cast<std::uint8_t>(std::min<std::uint16_t>(bin, 255));
  const bool wide = m.row_major.is_u16();
  EXPECT_EQ(m.row_major[row_pos], wide ? bin : bin8) << r << "," << f;
  EXPECT_EQ(m.column_major[col_pos], wide ? bin : bin8) << r << "," << f;
  EXPECT_EQ(m.row_major_u8()[row_pos], bin8) << r << "," << f;
  EXPECT_EQ(m.column_major_u8()[col_pos], bin8) << r << "," << f;
  EXPECT_EQ(m.bin(r, f), wide ? bin : bin8);
}

TEST(BinnedMatrixTest, EightBitLayoutsMatchRowMajorInput) {
  const std::size_t rows = 7, features = 3;
  std::mt19937 rng(3);
  std::vector<std::uint8_t> bins(rows * features);
  for (auto& b : bins) b = static_cast<std::uint8_t>(rng() % 12);
  bins[4] = 255;  // the missing bin passes although it is above max_bin
  const auto m = BinnedMatrix::create(rows, features, 11, bins);
  EXPECT_EQ(m.missing_bin, 255);
  EXPECT_EQ(m.max_bin, 11);
  EXPECT_TRUE(m.row_major.is_u8());
  EXPECT_TRUE(m.column_major.is_u8());
  // The 8-bit layouts are the storages themselves, not copies.
  EXPECT_TRUE(m.row_major_u8_copy.empty() && m.column_major_u8_copy.empty());
  EXPECT_EQ(m.row_major_u8().data(), m.row_major.u8.data());
  EXPECT_EQ(m.column_major_u8().data(), m.column_major.u8.data());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) expect_cell(m, r, f, bins[r * features + f]);
  }
}

TEST(BinnedMatrixTest, SixteenBitLayoutsSaturateTheEightBitCopies) {
  const std::size_t rows = 3, features = 2;
  const std::vector<std::uint16_t> bins = {0, 300, 255, 256, 1023, 299};
  const auto m = BinnedMatrix::new_u16(rows, features, 300, 1023, bins);
  EXPECT_TRUE(m.row_major.is_u16());
  EXPECT_TRUE(m.column_major.is_u16());
  EXPECT_EQ(m.missing_bin, 1023);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) expect_cell(m, r, f, bins[r * features + f]);
  }
}

TEST(BinnedMatrixTest, ValidationChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rows before everything", [] { BinnedMatrix::create(0, 0, 0, {1, 2, 3}); }, "row_count must be greater than 0"},
      {"features", [] { BinnedMatrix::create(1, 0, 0, {1}); }, "feature_count must be greater than 0"},
      {"max bin", [] { BinnedMatrix::create(1, 1, 0, {200}); }, "max_bin must be greater than 0"},
      {"length before values", [] { BinnedMatrix::create(2, 2, 10, {11, 0, 0}); },
       "bins length 3 does not match row_count * feature_count 4"},
      {"first bad bin in storage order", [] { BinnedMatrix::create(2, 2, 10, {0, 255, 12, 11}); },
       "bin value 12 exceeds max_bin 10"},
      {"u16 rows", [] { BinnedMatrix::new_u16(0, 2, 1, 1, {}); }, "row_count must be greater than 0"},
      {"u16 length", [] { BinnedMatrix::new_u16(2, 2, 300, 301, {1, 2}); },
       "bins length 2 does not match row_count * feature_count 4"},
      {"u16 bin above max that is not the missing bin", [] { BinnedMatrix::new_u16(1, 3, 300, 1023, {300, 1023, 301}); },
       "bin value 301 exceeds max_bin 300"},
      {"u16 8-bit style 255 is not special", [] { BinnedMatrix::new_u16(1, 1, 100, 1023, {255}); },
       "bin value 255 exceeds max_bin 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = capture_core_error(c.call);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CoreError::Kind::Validation);
    EXPECT_EQ(error->message(), c.message);
  }
  // The missing bin may equal max_bin.
  EXPECT_FALSE(capture_core_error([] { BinnedMatrix::new_u16(1, 2, 300, 300, {300, 0}); }).has_value());
  // The validator reads the public fields, so a matrix shrunk after building fails too.
  auto m = BinnedMatrix::create(2, 2, 10, {0, 1, 2, 3});
  m.row_major.u8.pop_back();
  EXPECT_EQ(capture_core_error([&] { validate_binned_matrix(m); })->message(),
            "bins length 3 does not match row_count * feature_count 4");
}

TEST(BinnedMatrixTest, ReportsTheFirstBadBinOfALargeMatrix) {
  // Bad bins in several places of a matrix far larger than one scan chunk;
  // the first in storage order is reported.
  const std::size_t rows = 3, features = 5000;
  for (const std::size_t first : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{9000},
                                  rows * features - 1}) {
    std::vector<std::uint16_t> bins(rows * features, 7);
    bins[rows * features / 2 + 7] = 255;  // missing bins are fine anywhere
    bins[first] = 20;
    if (first + 1 < bins.size()) bins.back() = 30;
    const auto narrow = capture_core_error(
        [&] { BinnedMatrix::create(rows, features, 10, std::vector<std::uint8_t>(bins.begin(), bins.end())); });
    ASSERT_TRUE(narrow.has_value()) << first;
    EXPECT_EQ(narrow->message(), "bin value 20 exceeds max_bin 10") << first;
    const auto wide = capture_core_error([&] { BinnedMatrix::new_u16(rows, features, 10, 255, bins); });
    ASSERT_TRUE(wide.has_value()) << first;
    EXPECT_EQ(wide->message(), "bin value 20 exceeds max_bin 10") << first;
  }
}

// A matrix the pool checks and transposes in blocks: the column layout equals
// a plain transpose and the first bad bin in storage order is reported, in a
// later block than other bad bins' blocks or in the first, at every pool size.
TEST(BinnedMatrixTest, PooledChecksAndTransposeMatchTheSerialOnes) {
  const std::size_t rows = 30011, features = 97;  // about 2.9M cells, several blocks
  std::vector<std::uint8_t> bins(rows * features);
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<std::uint8_t>((i * 7 + i / 13) % 11);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    const ScopedPoolSizeOverride pool(threads);
    const BinnedMatrix m = BinnedMatrix::create(rows, features, 10, bins);
    for (std::size_t r = 0; r < rows; r += 1009) {
      for (std::size_t f = 0; f < features; ++f) {
        ASSERT_EQ(m.column_major.u8[f * rows + r], bins[r * features + f]) << r << " " << f;
      }
    }
    ASSERT_EQ(m.column_major.u8[features * rows - 1], bins.back());
    for (const std::size_t first : {std::size_t{5}, std::size_t{1} << 20, bins.size() - 3}) {
      std::vector<std::uint8_t> bad = bins;
      bad[first] = 40;
      if (first + 1 < bad.size()) bad.back() = 50;
      const auto error = capture_core_error([&] { BinnedMatrix::create(rows, features, 10, bad); });
      ASSERT_TRUE(error.has_value()) << first;
      EXPECT_EQ(error->message(), "bin value 40 exceeds max_bin 10") << first << " threads " << threads;
    }
  }
}

TEST(BinnedMatrixTest, SetBinWritesAllLayoutsAndSkipsOutside) {
  auto m = BinnedMatrix::new_u16(3, 2, 600, 601, {0, 1, 2, 3, 4, 5});
  m.set_bin(2, 1, 500);
  expect_cell(m, 2, 1, 500);
  expect_cell(m, 1, 0, 2);  // neighbours untouched

  // Cells outside the matrix change nothing: a feature index past the end
  // would otherwise alias the next row's cell in the row-major layouts.
  const auto before = m;
  m.set_bin(3, 0, 7);
  m.set_bin(0, 2, 7);
  m.set_bin(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1), 9);
  EXPECT_EQ(m.row_major.u16, before.row_major.u16);
  EXPECT_EQ(m.column_major.u16, before.column_major.u16);
  EXPECT_EQ(m.row_major_u8_copy, before.row_major_u8_copy);
  EXPECT_EQ(m.column_major_u8_copy, before.column_major_u8_copy);

  auto small = BinnedMatrix::create(2, 2, 10, {0, 1, 2, 3});
  small.set_bin(1, 1, 300);  // 8-bit storage receives the saturated bin
  expect_cell(small, 1, 1, 255);
}

TEST(BinnedMatrixTest, TransposeToColumnMajor) {
  const std::vector<std::uint8_t> bins = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(transpose_bins_to_column_major_u8(bins, 2, 3), (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(transpose_bins_to_column_major_u8(bins, 3, 2), (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
  EXPECT_TRUE(transpose_bins_to_column_major_u8(bins, 2, 2).empty());
  EXPECT_TRUE(transpose_bins_to_column_major_u8({}, 0, 3).empty());
}

TEST(BinStorageTest, VisitHandsOutTheTypedBins) {
  const auto narrow = BinStorage::from_u8({1, 2});
  const auto wide = BinStorage::from_u16({300, 2, 1});
  const auto total = [](auto bins) {
    std::size_t sum = 0;
    for (auto b : bins) sum += b;
    return sum;
  };
  EXPECT_EQ(narrow.visit(total), 3u);
  EXPECT_EQ(wide.visit(total), 303u);
  EXPECT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0], 300);
}

}  // namespace
}  // namespace quorlane
