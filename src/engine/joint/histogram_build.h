// The histogram pass of the joint split search: one task adds a node's rows
// into the multi-output histograms of a block of features (every 8-bit bin
// value has a slot of 2K lanes), each bin taking its rows in node order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlane {

// Slots per feature: the builders read the 8-bit bins, in which every bin
// above 255 reads as 255.
inline constexpr std::size_t kJointBins = 256;

// Rows whose bins a task copies together when it reads them by row index,
// and the room it needs past them.
inline constexpr std::size_t kJointGatherRows = 2048;
inline constexpr std::size_t kJointGatherPadding = 64;

// The histograms of one task: `width` features, each kJointBins bins of `lanes`
// floats, and, when `occupied` is not null, a flag per (feature, bin) set
// when a row lands in the bin.
struct JointBlockTarget {
  const std::uint32_t* features;  // matrix features of the block
  std::size_t width;
  float* histograms;
  std::uint8_t* occupied;
  // features[0] when the block's features are consecutive, else SIZE_MAX.
  std::size_t first_feature;
  // Room for kJointGatherRows x width + kJointGatherPadding bins, used when
  // rows are read by index.
  std::uint8_t* gathered;
};

// Where a task finds row i of its node: its lanes at lanes + i * 2K (the
// node's own copy, in node order) and its bins at bins + i * feature_count,
// or at bins + index[i] * feature_count when `index` is given (the matrix's
// row layout, read by row index).
struct JointBlockRows {
  const float* lanes;
  const std::uint8_t* bins;
  const std::uint32_t* index;
  std::size_t count;
  std::size_t feature_count;
  std::size_t bin_bytes;  // readable bytes from `bins` on
  // When given (one output only), the block's bins are gathered from the
  // matrix's column layout instead (column_rows bytes a feature): row i of
  // the node is matrix row index[i], or row i when `index` is null.
  const std::uint8_t* columns = nullptr;
  std::size_t column_rows = 0;
};

// Adds rows[0 .. count) into the block's histograms (zeroed by the caller),
// and flags their bins when `occupied` is given. `lanes` is 2K.
void joint_accumulate_block(const JointBlockRows& rows, std::size_t lanes, const JointBlockTarget& target);

}  // namespace quorlane
