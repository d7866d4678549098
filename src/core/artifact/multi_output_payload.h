// The MultiOutputLeafValues section: per-output side values of split nodes
// whose trees carry one value per output.
//   u32 version (1), u32 n_outputs, u32 stump count s,
//   s x {u32 count c, c x f32}
// Neither n_outputs nor a list length is checked against the other here;
// the model loader does that.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"

namespace quorlane {

struct MultiOutputLeafValuesPayload {
  std::uint32_t n_outputs = 0;
  // One list per stump in model order: the left values then the right
  // values, or empty for a stump without per-output values.
  std::vector<std::vector<float>> per_stump_values;

  bool operator==(const MultiOutputLeafValuesPayload&) const = default;
};

ByteVector encode_multi_output_leaf_values_payload(const MultiOutputLeafValuesPayload& payload);
MultiOutputLeafValuesPayload decode_multi_output_leaf_values_payload(ByteSpan payload);
std::optional<MultiOutputLeafValuesPayload> decode_optional_multi_output_leaf_values_section(ModelSections sections);

}  // namespace quorlane
