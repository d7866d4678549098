#include "core/binned_matrix.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "core/huge_pages.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

// The product row_count * feature_count, or nothing when it overflows.
bool cell_count(std::size_t row_count, std::size_t feature_count, std::size_t& out) noexcept {
  return !__builtin_mul_overflow(row_count, feature_count, &out);
}

// Cells per task of the passes over a whole matrix; a matrix of fewer than
// two such blocks stays on the calling thread.
constexpr std::size_t kPoolCells = std::size_t{1} << 20;

std::size_t pool_threads_for(std::size_t cells) noexcept { return cells >= 2 * kPoolCells ? region_threads() : 1; }

template <class Bin>
std::vector<Bin> transpose(std::span<const Bin> bins, std::size_t row_count, std::size_t feature_count) {
  std::size_t cells = 0;
  if (!cell_count(row_count, feature_count, cells) || cells == 0 || bins.size() != cells) return {};
  std::vector<Bin> out(cells);
  // Rows go in blocks: the block's rows stay in cache while every feature
  // writes one contiguous run of the block's length, instead of one scattered
  // write per cell (about 1.5x faster on 1M x 50 bins). Blocks write
  // disjoint runs, so a large matrix's blocks go to the pool.
  constexpr std::size_t kRowBlock = 256;
  const std::size_t blocks = (row_count + kRowBlock - 1) / kRowBlock;
  parallel_for(blocks, pool_threads_for(cells), [&](std::size_t b) {
    const std::size_t block = b * kRowBlock;
    const std::size_t end = std::min(row_count, block + kRowBlock);
    for (std::size_t f = 0; f < feature_count; ++f) {
      Bin* column = out.data() + f * row_count;
      const Bin* cell = bins.data() + block * feature_count + f;
      for (std::size_t r = block; r < end; ++r, cell += feature_count) column[r] = *cell;
    }
  });
  return out;
}

std::vector<std::uint8_t> saturate_to_u8(std::span<const std::uint16_t> bins) {
  std::vector<std::uint8_t> out(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::min<std::uint16_t>(bins[i], 255));
  }
  return out;
}

// Number of bins above max_bin that are not the missing bin; a branch-free
// loop the compiler vectorises.
template <class Bin>
std::size_t count_bad_bins(const Bin* bins, std::size_t count, std::uint16_t max_bin,
                           std::uint16_t missing_bin) noexcept {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t b = bins[i];
    bad += static_cast<std::size_t>((b > max_bin) & (b != missing_bin));
  }
  return bad;
}

template <class Bin>
void check_bins(std::span<const Bin> bins, std::uint16_t max_bin, std::uint16_t missing_bin) {
  // Blocks (on the pool for a large matrix) and then their chunks are
  // counted without an early exit; only a chunk holding a bad bin is scanned
  // again for the first one in storage order.
  const std::size_t blocks = (bins.size() + kPoolCells - 1) / kPoolCells;
  auto clean = [&](std::size_t begin, std::size_t end) {
    return count_bad_bins(bins.data() + begin, end - begin, max_bin, missing_bin) == 0;
  };
  const std::size_t first_bad = first_block_not_holding(bins.size(), kPoolCells, pool_threads_for(bins.size()), clean);
  if (first_bad == blocks) return;
  constexpr std::size_t kChunk = 4096;
  const std::size_t block_end = std::min(bins.size(), (first_bad + 1) * kPoolCells);
  for (std::size_t start = first_bad * kPoolCells; start < block_end; start += kChunk) {
    const std::size_t end = std::min(block_end, start + kChunk);
    if (count_bad_bins(bins.data() + start, end - start, max_bin, missing_bin) == 0) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (bins[i] > max_bin && bins[i] != missing_bin) {
        throw CoreError::validation("bin value " + std::to_string(bins[i]) + " exceeds max_bin " +
                                    std::to_string(max_bin));
      }
    }
  }
}

// The two layouts are read at random row indices by every tree.
void advise_layouts_huge_pages(const BinnedMatrix& matrix) noexcept {
  for (const BinStorage* storage : {&matrix.row_major, &matrix.column_major}) {
    storage->visit([](auto bins) { advise_huge_pages(bins.data(), bins.size_bytes()); });
  }
}

}  // namespace

std::vector<std::uint8_t> transpose_bins_to_column_major_u8(std::span<const std::uint8_t> bins,
                                                             std::size_t row_count, std::size_t feature_count) {
  return transpose<std::uint8_t>(bins, row_count, feature_count);
}

void validate_binned_matrix(const BinnedMatrix& matrix) {
  if (matrix.row_count == 0) throw CoreError::validation("row_count must be greater than 0");
  if (matrix.feature_count == 0) throw CoreError::validation("feature_count must be greater than 0");
  if (matrix.max_bin == 0) throw CoreError::validation("max_bin must be greater than 0");
  std::size_t cells = 0;
  const bool exact = cell_count(matrix.row_count, matrix.feature_count, cells);
  if (!exact || matrix.row_major.size() != cells) {
    throw CoreError::validation("bins length " + std::to_string(matrix.row_major.size()) +
                                " does not match row_count * feature_count " +
                                format_product(matrix.row_count, matrix.feature_count));
  }
  matrix.row_major.visit([&](auto bins) { check_bins(bins, matrix.max_bin, matrix.missing_bin); });
}

BinnedMatrix BinnedMatrix::create(std::size_t row_count, std::size_t feature_count, std::uint16_t max_bin,
                                  std::vector<std::uint8_t> bins) {
  BinnedMatrix matrix;
  matrix.row_count = row_count;
  matrix.feature_count = feature_count;
  matrix.max_bin = max_bin;
  matrix.missing_bin = 255;
  matrix.column_major = BinStorage::from_u8(transpose<std::uint8_t>(bins, row_count, feature_count));
  matrix.row_major = BinStorage::from_u8(std::move(bins));
  validate_binned_matrix(matrix);
  advise_layouts_huge_pages(matrix);
  return matrix;
}

BinnedMatrix BinnedMatrix::new_u16(std::size_t row_count, std::size_t feature_count, std::uint16_t max_bin,
                                   std::uint16_t missing_bin, std::vector<std::uint16_t> bins) {
  BinnedMatrix matrix;
  matrix.row_count = row_count;
  matrix.feature_count = feature_count;
  matrix.max_bin = max_bin;
  matrix.missing_bin = missing_bin;
  matrix.column_major = BinStorage::from_u16(transpose<std::uint16_t>(bins, row_count, feature_count));
  matrix.row_major_u8_copy = saturate_to_u8(bins);
  matrix.column_major_u8_copy = transpose<std::uint8_t>(matrix.row_major_u8_copy, row_count, feature_count);
  matrix.row_major = BinStorage::from_u16(std::move(bins));
  validate_binned_matrix(matrix);
  advise_layouts_huge_pages(matrix);
  return matrix;
}

void BinnedMatrix::set_bin(std::size_t row, std::size_t feature, std::uint16_t bin) noexcept {
  // A cell outside the matrix is skipped as a whole: with a feature index at or
  // beyond feature_count the row-major position would alias another row's cell.
  if (row >= row_count || feature >= feature_count) return;
  histogram_layout.reset();
  const auto bin8 = static_cast<std::uint8_t>(std::min<std::uint16_t>(bin, 255));
  std::size_t cells = 0;
  if (!cell_count(row_count, feature_count, cells)) return;  // no storage can be that large
  const std::size_t row_pos = row * feature_count + feature;  // < cells, no wrap
  const std::size_t col_pos = feature * row_count + row;
  // Layouts shorter than the shape (a 16-bit matrix built from a bins vector
  // of the wrong length) are skipped where they end.
  auto write = [&](BinStorage& storage, std::size_t pos) {
    if (pos >= storage.size()) return;
    if (storage.is_u8()) {
      storage.u8[pos] = bin8;
    } else {
      storage.u16[pos] = bin;
    }
  };
  write(row_major, row_pos);
  write(column_major, col_pos);
  // The 8-bit layouts of an 8-bit matrix are the storages written above.
  if (row_pos < row_major_u8_copy.size()) row_major_u8_copy[row_pos] = bin8;
  if (col_pos < column_major_u8_copy.size()) column_major_u8_copy[col_pos] = bin8;
}

}  // namespace quorlane
