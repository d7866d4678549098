// The LinearLeafCoefficients section: the linear models of split-node sides
// whose leaf is linear in raw feature values.
//   u32 version (1), u32 entry count,
//   entries: u32 stump_index, u8 sides (bit 0 left follows, bit 1 right follows),
//            per present side (left first): u8 k, f32 intercept, k x f32, k x u32
// Reader errors are CoreError::Validation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"
#include "model/tree.h"

namespace quorlane {

// The most terms one stored side keeps.
inline constexpr std::size_t kMaxStoredLinearTerms = 8;

struct LinearLeafEntry {
  // Position in the model's stump list (class-major over all classes in a
  // multiclass model).
  std::uint32_t stump_index = 0;
  std::optional<LinearLeaf> left;
  std::optional<LinearLeaf> right;
};

struct LinearLeafCoefficientsPayload {
  std::vector<LinearLeafEntry> entries;
};

// A side with more than eight coefficients keeps its first eight terms;
// missing feature indices are written as 0 and surplus ones dropped.
ByteVector encode_linear_leaf_coefficients_payload(const LinearLeafCoefficientsPayload& payload);
LinearLeafCoefficientsPayload decode_linear_leaf_coefficients_payload(ByteSpan payload);
std::optional<LinearLeafCoefficientsPayload> decode_optional_linear_leaf_coefficients_section(
    ModelSections sections);

// Lays the entries over `stumps`: a present side replaces that side with the
// linear leaf (a later entry for the same stump wins side by side); entries
// whose stump_index is not below the stump count are dropped without error.
void apply_linear_leaf_entries(std::span<TrainedStump> stumps, LinearLeafCoefficientsPayload payload);

}  // namespace quorlane
