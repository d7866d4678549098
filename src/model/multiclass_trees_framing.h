// The framing of a MultiClassTrees payload, read once for every decoder of
// it (the trained-model loader and the predictor):
//   u32 format_version (1), u32 K, u32 feature_count, K x f32 baselines,
//   K x u32 stump counts c_k, then the 32-byte stump records class after
//   class; the payload is exactly 12 + 8K + 32 * sum(c) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/artifact/byte_io.h"
#include "model/stump_record.h"

namespace quorlane {

inline constexpr std::uint32_t kMultiClassTreesVersion = 1;
inline constexpr std::size_t kMultiClassTreesHeaderSize = 12;

struct MultiClassTreesFraming {
  std::uint32_t feature_count = 0;
  std::vector<float> baselines;  // one per class
  // K + 1 entries: the global (class-major) index of each class's first
  // record, then the record total. Classes without records share their
  // offset with the next class.
  std::vector<std::size_t> class_offsets;
  // Byte offset of record 0; record i starts at records_start + 32 * i.
  std::size_t records_start = 0;
};

// Checks the header, the baselines, the counts and the exact length, so that
// every record the offsets name is present. Throws
// EngineError::ContractViolation ("multiclass trees payload too small", "...
// too small for baselines", "... too small for stump counts", "multiclass
// trees payload length {} does not match expected {}", "unsupported
// multiclass trees format version {}").
MultiClassTreesFraming read_multiclass_trees_framing(ByteSpan payload);

// One list per class, filled in record order by `append(list, record)`,
// where `record` points at the 32 bytes of the record (present by the
// framing's length check).
template <typename Stump, typename Append>
std::vector<std::vector<Stump>> read_class_records(ByteSpan payload, const MultiClassTreesFraming& framing,
                                                   Append&& append) {
  const std::size_t classes = framing.class_offsets.size() - 1;  // K + 1 offsets
  std::vector<std::vector<Stump>> class_stumps(classes);
  for (std::size_t k = 0; k < classes; ++k) {
    auto& stumps = class_stumps[k];
    stumps.reserve(framing.class_offsets[k + 1] - framing.class_offsets[k]);
    for (std::size_t i = framing.class_offsets[k]; i < framing.class_offsets[k + 1]; ++i) {
      append(stumps, payload.data() + framing.records_start + kStumpRecordSize * i);
    }
  }
  return class_stumps;
}

}  // namespace quorlane
