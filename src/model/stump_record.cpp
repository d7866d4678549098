/*
 * Converts stumps to and from the fixed 32-byte on-disk record. A stump is first reduced to a
 * StumpRecord, keeping only constant side values, counts and flags, which is then packed; decoding
 * unpacks a record and rebuilds a stump whose statistics are derived from the counts alone.
 */
#include "model/stump_record.h"

namespace quorlane {
namespace {

// Bits of the u16 flags field at bytes 10 and 11; both live in byte 10 because the field is
// little-endian.
constexpr std::uint16_t kDefaultLeftFlag = 1;
constexpr std::uint16_t kCategoricalFlag = 2;

HistogramBin stats_from_count(std::uint32_t count) noexcept {
  HistogramBin stats;
  stats.sum_gradient = 0.0f;
  // The hessian sum is replaced by the sample count, and the gradient sums are zero, since the
  // record keeps only counts.
  stats.sum_hessian = static_cast<float>(count);  // nearest f32 above 2^24
  stats.sum_gradient_sq = 0.0f;
  stats.count = count;
  return stats;
}

}  // namespace

float stored_side_value(const LeafValue& value) noexcept {
  if (const float* constant = value.as_constant()) return *constant;
  // A non-constant leaf contributes only its intercept to the record.
  return value.as_linear()->intercept;
}

StumpRecord stump_record_from_stump(const TrainedStump& stump) noexcept {
  StumpRecord record;
  record.node_id = stump.node_id;
  record.feature_index = stump.feature_index;
  record.threshold_bin = stump.threshold_bin;
  record.default_left = stump.default_left;
  record.is_categorical = stump.is_categorical;
  record.gain = stump.gain;
  record.left_value = stored_side_value(stump.left_value);
  record.right_value = stored_side_value(stump.right_value);
  // Only the counts of the side statistics are kept; gradient and hessian sums are dropped.
  record.left_count = stump.left_stats.count;
  record.right_count = stump.right_stats.count;
  return record;
}

void write_stump_record(ByteWriter& writer, const StumpRecord& record) {
  // Assembled in a local block and appended once: saving large models spends
  // its time here, and one append per record avoids ten capacity checks.
  std::uint8_t block[kStumpRecordSize];
  store_u32_le(block, record.node_id);
  store_u32_le(block + 4, record.feature_index);
  store_u16_le(block + 8, record.threshold_bin);
  // Both flags share one u16, so a categorical default-left split stores 3.
  store_u16_le(block + 10, static_cast<std::uint16_t>((record.default_left ? kDefaultLeftFlag : 0) |
                                                      (record.is_categorical ? kCategoricalFlag : 0)));
  store_f32_le(block + 12, record.gain);
  store_f32_le(block + 16, record.left_value);
  store_f32_le(block + 20, record.right_value);
  store_u32_le(block + 24, record.left_count);
  store_u32_le(block + 28, record.right_count);
  writer.bytes(block);
}

// Reads 32 bytes with no bounds check; the caller must guarantee they exist, as the framing's
// exact length check does for MultiClassTrees records.
StumpRecord read_stump_record(const std::uint8_t* record) noexcept {
  StumpRecord decoded;
  decoded.node_id = load_u32_le(record);
  decoded.feature_index = load_u32_le(record + 4);
  decoded.threshold_bin = load_u16_le(record + 8);
  // Only byte 10 is read for the flags; byte 11, the high half of the stored u16, is ignored.
  const std::uint8_t flags = record[10];
  decoded.default_left = (flags & kDefaultLeftFlag) != 0;
  decoded.is_categorical = (flags & kCategoricalFlag) != 0;
  decoded.gain = load_f32_le(record + 12);
  decoded.left_value = load_f32_le(record + 16);
  decoded.right_value = load_f32_le(record + 20);
  decoded.left_count = load_u32_le(record + 24);
  decoded.right_count = load_u32_le(record + 28);
  return decoded;
}

TrainedStump stump_from_record(const StumpRecord& record) {
  TrainedStump stump;
  fill_stump_from_record(stump, record);
  return stump;
}

void fill_stump_from_record(TrainedStump& stump, const StumpRecord& record) {
  stump.node_id = record.node_id;
  stump.feature_index = record.feature_index;
  stump.threshold_bin = record.threshold_bin;
  stump.default_left = record.default_left;
  stump.is_categorical = record.is_categorical;
  stump.gain = record.gain;
  // Side values always come back as constants, so a stump saved with linear leaves reloads with
  // just its intercepts here.
  stump.left_value = LeafValue::constant(record.left_value);
  stump.right_value = LeafValue::constant(record.right_value);
  stump.left_stats = stats_from_count(record.left_count);
  stump.right_stats = stats_from_count(record.right_count);
  // The record stores no weight, so every decoded stump starts at 1.0.
  stump.weight = 1.0f;
}

}  // namespace quorlane
