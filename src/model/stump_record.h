// The 32-byte stored form of one trained split node, shared by the Trees and
// MultiClassTrees payloads:
//    0 u32 node_id   4 u32 feature_index   8 u16 threshold_bin
//   10 u16 flags (bit 0 default_left, bit 1 is_categorical; others 0, ignored)
//   12 f32 gain   16 f32 left_value   20 f32 right_value
//   24 u32 left_count   28 u32 right_count
// A linear side stores its intercept; bitsets, linear terms, per-output
// values, tree weights and the side sums travel in other sections or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/artifact/byte_io.h"
#include "model/tree.h"

namespace quorlane {

inline constexpr std::size_t kStumpRecordSize = 32;

struct StumpRecord {
  std::uint32_t node_id = 0;
  std::uint32_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  bool default_left = false;
  bool is_categorical = false;
  float gain = 0.0f;
  float left_value = 0.0f;
  float right_value = 0.0f;
  std::uint32_t left_count = 0;
  std::uint32_t right_count = 0;
};

// The stored value of a side: the constant, or a linear leaf's intercept.
float stored_side_value(const LeafValue& value) noexcept;

StumpRecord stump_record_from_stump(const TrainedStump& stump) noexcept;
void write_stump_record(ByteWriter& writer, const StumpRecord& record);

// Reads the record at `record` (32 bytes, proven present by the caller).
// Flags are taken from their low byte.
StumpRecord read_stump_record(const std::uint8_t* record) noexcept;

// The stump a record stands for: constant sides, no bitset, no per-output
// values, weight 1.0, side sums {0, count as f32, 0, count}.
TrainedStump stump_from_record(const StumpRecord& record);
// The same into a default-constructed stump (decoders fill their vectors in
// place rather than moving a temporary per record).
void fill_stump_from_record(TrainedStump& stump, const StumpRecord& record);

}  // namespace quorlane
