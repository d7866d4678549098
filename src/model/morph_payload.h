// The MorphMetadata section: the adaptive learning-rate configuration, two
// round counts and the per-output gradient statistics at the end of training.
// Version 2 as written (packed, little-endian):
//    0 u16 version   2 f32 morph_rate   6 f32 evolution_pressure
//   10 u32 morph_warmup_iters   14 f32 info_score_weight   18 f32 depth_penalty_base
//   22 u8 balance_penalty   23 u8 lr_schedule (0 constant, 1 warmup_cosine)
//   24 f32 lr_warmup_frac   28 u32 rounds_completed   32 u32 total_rounds
//   36 u32 n   40 n x {f32 mean, f32 std, f32 decay}
// Version 1 is the first 36 bytes without EMA records. Reader errors are
// CoreError::Validation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"
#include "core/train_params.h"
#include "model/morph_context.h"

namespace quorlane {

struct MorphMetadata {
  std::vector<GradientEmaStats> ema_stats;  // one per model output
  MorphConfig config;
  std::uint32_t rounds_completed = 0;  // of the fit that built the model
  std::uint32_t total_rounds = 0;      // the round count the schedule was sized for

  bool operator==(const MorphMetadata& other) const;
};

ByteVector encode_morph_metadata_payload(const MorphMetadata& metadata);
// Decodes one MorphMetadata payload (version 1 or 2).
MorphMetadata decode_optional_morph_metadata_section(ByteSpan payload);
std::optional<MorphMetadata> decode_optional_morph_metadata_artifact_section(ModelSections sections);

}  // namespace quorlane
