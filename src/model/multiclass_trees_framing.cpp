#include "model/multiclass_trees_framing.h"

#include <string>

#include "core/format.h"
#include "model/error.h"
#include "model/payload_readers.h"
#include "model/stump_record.h"

namespace quorlane {

MultiClassTreesFraming read_multiclass_trees_framing(ByteSpan payload) {
  constexpr std::uint64_t header = kMultiClassTreesHeaderSize;
  if (payload.size() < header) throw EngineError::contract_violation("multiclass trees payload too small");
  const std::uint32_t version = read_u32_le(payload, 0);
  if (version != kMultiClassTreesVersion) {
    throw EngineError::contract_violation("unsupported multiclass trees format version " + std::to_string(version));
  }
  const std::uint32_t num_classes = read_u32_le(payload, 4);
  MultiClassTreesFraming framing;
  framing.feature_count = read_u32_le(payload, 8);
  // K is a u32, so these sums cannot wrap in 64 bits.
  if (payload.size() < header + 4ull * num_classes) {
    throw EngineError::contract_violation("multiclass trees payload too small for baselines");
  }
  framing.baselines.reserve(num_classes);  // bounded: the baselines are present
  for (std::uint32_t k = 0; k < num_classes; ++k) {
    framing.baselines.push_back(read_f32_le(payload, header + 4ull * k));
  }
  const std::uint64_t counts_start = header + 4ull * num_classes;
  if (payload.size() < header + 8ull * num_classes) {
    throw EngineError::contract_violation("multiclass trees payload too small for stump counts");
  }
  // K counts of up to 2^32 - 1 each: the total and its byte size can exceed
  // 64 bits, so they are computed in 128.
  unsigned __int128 total = 0;
  for (std::uint32_t k = 0; k < num_classes; ++k) total += read_u32_le(payload, counts_start + 4ull * k);
  const unsigned __int128 expected = header + 8ull * num_classes + total * kStumpRecordSize;
  if (expected != payload.size()) {
    throw EngineError::contract_violation("multiclass trees payload length " + std::to_string(payload.size()) +
                                          " does not match expected " + format_u128(expected));
  }
  // The length matches exactly, so every count is backed by its records and
  // the running offsets fit in size_t.
  framing.class_offsets.reserve(static_cast<std::size_t>(num_classes) + 1);
  std::size_t running = 0;
  for (std::uint32_t k = 0; k < num_classes; ++k) {
    framing.class_offsets.push_back(running);
    running += read_u32_le(payload, counts_start + 4ull * k);
  }
  framing.class_offsets.push_back(running);
  framing.records_start = header + 8ull * num_classes;
  return framing;
}

}  // namespace quorlane
