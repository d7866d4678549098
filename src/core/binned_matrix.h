// The quantised feature matrix.
//
// The same bins are seen in four layouts: row-major and column-major in their
// native width (8 or 16 bits), and both again at 8 bits with every bin above
// 255 stored as 255. An 8-bit matrix's own storages are its 8-bit layouts (no
// copy is kept); a 16-bit matrix keeps saturated copies. Histogram building
// and the row partition read the column-major layouts, the tree walks and
// linear leaves the row-major ones; each layout is a single contiguous vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorlane {

struct HistogramLayout;

// The bins of a whole matrix in one width. Exactly one of the two vectors is
// used, chosen by `width`; the other stays empty.
struct BinStorage {
  enum class Width : std::uint8_t { U8 = 0, U16 = 1 };

  Width width = Width::U8;
  std::vector<std::uint8_t> u8;
  std::vector<std::uint16_t> u16;

  static BinStorage from_u8(std::vector<std::uint8_t> bins) {
    BinStorage s;
    s.width = Width::U8;
    s.u8 = std::move(bins);
    return s;
  }
  static BinStorage from_u16(std::vector<std::uint16_t> bins) {
    BinStorage s;
    s.width = Width::U16;
    s.u16 = std::move(bins);
    return s;
  }

  bool is_u8() const noexcept { return width == Width::U8; }
  bool is_u16() const noexcept { return width == Width::U16; }
  std::size_t size() const noexcept { return is_u8() ? u8.size() : u16.size(); }
  bool empty() const noexcept { return size() == 0; }
  // Unchecked read; callers keep index < size().
  std::uint16_t operator[](std::size_t index) const noexcept { return is_u8() ? u8[index] : u16[index]; }

  // Calls f with a typed span of the bins (std::span<const uint8_t> or
  // std::span<const uint16_t>) so that hot loops branch on the width once.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (is_u8()) return f(std::span<const std::uint8_t>(u8));
    return f(std::span<const std::uint16_t>(u16));
  }
};

struct BinnedMatrix {
  BinStorage row_major;                     // bin of (r, f) at r * feature_count + f
  BinStorage column_major;                  // bin of (r, f) at f * row_count + r
  // The saturated copies of a 16-bit matrix; empty for an 8-bit one.
  std::vector<std::uint8_t> row_major_u8_copy;
  std::vector<std::uint8_t> column_major_u8_copy;
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  std::uint16_t max_bin = 0;      // largest bin a data value may take
  std::uint16_t missing_bin = 0;  // bin of a missing value; may be above max_bin
  // The compact slots of the feature histograms (histogram_layout.h), or null
  // for full-width histograms. Shared by copies; set_bin drops it.
  std::shared_ptr<const HistogramLayout> histogram_layout;

  // 8-bit bins in row-major order; missing_bin is 255. Throws the first failed
  // check of validate_binned_matrix.
  static BinnedMatrix create(std::size_t row_count, std::size_t feature_count, std::uint16_t max_bin,
                             std::vector<std::uint8_t> bins);
  // 16-bit bins in row-major order with an explicit missing bin.
  static BinnedMatrix new_u16(std::size_t row_count, std::size_t feature_count, std::uint16_t max_bin,
                              std::uint16_t missing_bin, std::vector<std::uint16_t> bins);

  // Writes one bin into all four layouts (8-bit layouts saturate at 255) and
  // drops the histogram layout. A position beyond the end of a layout is
  // skipped for that layout.
  void set_bin(std::size_t row, std::size_t feature, std::uint16_t bin) noexcept;

  // row_major and column_major saturated at 255.
  std::span<const std::uint8_t> row_major_u8() const noexcept {
    return row_major.is_u8() ? std::span<const std::uint8_t>(row_major.u8) : row_major_u8_copy;
  }
  std::span<const std::uint8_t> column_major_u8() const noexcept {
    return column_major.is_u8() ? std::span<const std::uint8_t>(column_major.u8) : column_major_u8_copy;
  }

  // Unchecked row-major read of (row, feature).
  std::uint16_t bin(std::size_t row, std::size_t feature) const noexcept {
    return row_major[row * feature_count + feature];
  }
};

void validate_binned_matrix(const BinnedMatrix& matrix);

// out[f * row_count + r] = bins[r * feature_count + f]; empty when the length
// is not row_count * feature_count or that product is 0.
std::vector<std::uint8_t> transpose_bins_to_column_major_u8(std::span<const std::uint8_t> bins,
                                                             std::size_t row_count, std::size_t feature_count);

}  // namespace quorlane
