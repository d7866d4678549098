// The two f32-list sections of a single-output model: FeatureBaseline (one
// mean per feature) and DartTreeWeights (one weight per stump). Both use
//   u32 version (1), u32 count n, n x f32
// and differ only in how strictly the reader treats the payload length.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"

namespace quorlane {

ByteVector encode_feature_baseline_payload(std::span<const float> values);
inline ByteVector encode_dart_tree_weights_payload(std::span<const float> weights) {
  return encode_feature_baseline_payload(weights);
}

// Accepts trailing bytes after the n values.
std::vector<float> decode_feature_baseline_payload(ByteSpan payload);
// Requires the length to be exactly 8 + 4n.
std::vector<float> decode_dart_tree_weights_payload(ByteSpan payload);

std::optional<std::vector<float>> decode_optional_feature_baseline_section(ModelSections sections);
std::optional<std::vector<float>> decode_optional_dart_tree_weights_section(ModelSections sections);

}  // namespace quorlane
