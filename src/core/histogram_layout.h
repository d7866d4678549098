// Compact histogram slots: per feature, the bins that occur in its column.
//
// A full-width feature histogram has one slot per bin value, max(max_bin,
// missing_bin) + 1 of them, whatever the rows hold: with 16-bit bins up to
// 65,536 slots (1 MiB) per feature and node, while a column of n rows holds
// at most n distinct bins. A compact histogram keeps a slot for bin 0 and for
// every bin that occurs in the feature's column, in ascending bin order. A bin
// that occurs in no row holds zero sums in the histogram of every node (built
// or subtracted), and the sums that read it start at +0 and never become -0,
// so adding its +0 changes nothing: leaving its slot out changes no sum. The
// split searches visit the kept slots only; split_numeric.h says why they
// choose the same split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/binned_matrix.h"

namespace quorlane {

struct HistogramLayout {
  std::size_t row_count = 0;
  std::size_t bin_count = 0;           // slots of a full-width histogram
  std::size_t widest = 0;              // most slots of one feature
  std::vector<std::size_t> offsets;  // feature f's slots are [offsets[f], offsets[f + 1])
  std::vector<std::uint16_t> slot_bins;
  // The histogram builds' column layout: the slot of row r's bin within
  // feature f's slots at f * row_count + r.
  std::vector<std::uint16_t> slot_columns;

  std::size_t feature_count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint16_t> feature_slots(std::size_t feature) const noexcept {
    return std::span<const std::uint16_t>(slot_bins).subspan(offsets[feature], offsets[feature + 1] - offsets[feature]);
  }
  // Slots over every feature.
  std::size_t slot_total() const noexcept { return slot_bins.size(); }
};

// The matrix's compact layout when it has one that fits its shape, else null
// (full-width histograms).
inline const HistogramLayout* compact_histogram_layout(const BinnedMatrix& matrix) noexcept {
  const HistogramLayout* layout = matrix.histogram_layout.get();
  if (layout == nullptr || layout->row_count != matrix.row_count || layout->feature_count() != matrix.feature_count ||
      layout->slot_columns.size() != matrix.row_count * matrix.feature_count) {
    return nullptr;
  }
  return layout;
}

// The compact layout of the matrix's histograms: bin 0 and the bins of each
// column (a bin past the full width counts as the last bin, where a
// full-width build puts it). Reads the column layout; the matrix must have
// one (`column_major` of row_count * feature_count cells).
HistogramLayout make_histogram_layout(const BinnedMatrix& matrix);

// Gives a 16-bit matrix compact histograms when their slots come to at most
// half of the full width over all features; an 8-bit matrix and a column set
// that fills its bins keep full width (the 256-slot histograms of 8-bit bins
// are the fast path: they index the bins directly). Returns whether it did.
bool attach_histogram_layout(BinnedMatrix& matrix);

// Tests only: while alive, attach_histogram_layout gives every matrix its
// compact layout (`compact`, 8-bit matrices and full columns too) or none,
// whatever the widths.
class ScopedHistogramLayoutChoice {
 public:
  explicit ScopedHistogramLayoutChoice(bool compact);
  ~ScopedHistogramLayoutChoice();
  ScopedHistogramLayoutChoice(const ScopedHistogramLayoutChoice&) = delete;
  ScopedHistogramLayoutChoice& operator=(const ScopedHistogramLayoutChoice&) = delete;

 private:
  int previous_;
};

}  // namespace quorlane
