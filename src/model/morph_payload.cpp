/*
 * Encodes and decodes the MorphMetadata section. The encoder always writes version 2: the fixed
 * 40-byte header, then 12 bytes per gradient statistics record. The decoder accepts version 1 or 2
 * and reads the 36 shared bytes. It builds the learning-rate schedule from its kind byte and, for
 * version 2 only, reads the record count and checks that the declared records fit before reading
 * them. Equality compares schedules by kind and, for warm-up cosine, by its fraction.
 */
#include "model/morph_payload.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::size_t kVersion1Size = 36;
constexpr std::size_t kVersion2HeaderSize = 40;
constexpr std::uint64_t kEmaRecordSize = 12;
constexpr std::uint8_t kScheduleConstant = 0;
constexpr std::uint8_t kScheduleWarmupCosine = 1;

// Two constant schedules match, two warm-up cosine schedules match only on equal warm-up
// fractions, and mixed kinds never match. The float fields compare with ==, so a NaN in any field
// makes the configs unequal.
bool same_config(const MorphConfig& a, const MorphConfig& b) {
  const auto* wa = a.lr_schedule.warmup_cosine();
  const auto* wb = b.lr_schedule.warmup_cosine();
  const bool same_schedule = (wa == nullptr && wb == nullptr) ||
                             (wa != nullptr && wb != nullptr && wa->warmup_frac == wb->warmup_frac);
  return same_schedule && a.morph_rate == b.morph_rate && a.evolution_pressure == b.evolution_pressure &&
         a.morph_warmup_iters == b.morph_warmup_iters && a.info_score_weight == b.info_score_weight &&
         a.depth_penalty_base == b.depth_penalty_base && a.balance_penalty == b.balance_penalty;
}

}  // namespace

bool MorphMetadata::operator==(const MorphMetadata& other) const {
  return ema_stats == other.ema_stats && same_config(config, other.config) &&
         rounds_completed == other.rounds_completed && total_rounds == other.total_rounds;
}

ByteVector encode_morph_metadata_payload(const MorphMetadata& metadata) {
  const std::uint32_t count = u32_count(metadata.ema_stats.size(), "morph metadata ema count exceeds u32::MAX");
  ByteVector out;
  out.reserve(kVersion2HeaderSize + kEmaRecordSize * count);
  ByteWriter writer(out);
  const MorphConfig& config = metadata.config;
  const auto* warmup = config.lr_schedule.warmup_cosine();
  writer.u16(2);
  writer.f32(config.morph_rate);
  writer.f32(config.evolution_pressure);
  writer.u32(config.morph_warmup_iters);
  writer.f32(config.info_score_weight);
  writer.f32(config.depth_penalty_base);
  writer.u8(config.balance_penalty ? 1 : 0);
  writer.u8(warmup != nullptr ? kScheduleWarmupCosine : kScheduleConstant);
  // A constant schedule still writes a zero fraction, so the header keeps its fixed 40 bytes.
  writer.f32(warmup != nullptr ? warmup->warmup_frac : 0.0f);
  writer.u32(metadata.rounds_completed);
  writer.u32(metadata.total_rounds);
  writer.u32(count);
  for (const auto& stats : metadata.ema_stats) {
    writer.f32(stats.mean);
    writer.f32(stats.std);
    writer.f32(stats.decay);
  }
  return out;
}

MorphMetadata decode_optional_morph_metadata_section(ByteSpan payload) {
  // This one length check covers every fixed read below up to total_rounds, so those reads need no
  // checks of their own.
  if (payload.size() < kVersion1Size) throw CoreError::validation("morph metadata section too short");
  ByteReader reader(payload);
  const std::uint16_t version = reader.u16();
  if (version != 1 && version != 2) {
    throw CoreError::validation("unsupported morph metadata version: " + std::to_string(version));
  }
  MorphMetadata metadata;
  MorphConfig& config = metadata.config;
  config.morph_rate = reader.f32();
  config.evolution_pressure = reader.f32();
  config.morph_warmup_iters = reader.u32();
  config.info_score_weight = reader.f32();
  config.depth_penalty_base = reader.f32();
  config.balance_penalty = reader.u8() != 0;
  const std::uint8_t schedule = reader.u8();
  // The fraction is read for both kinds, but only a warm-up cosine schedule keeps it.
  const float warmup_frac = reader.f32();
  if (schedule == kScheduleConstant) {
    config.lr_schedule = LrSchedule::Constant{};
  } else if (schedule == kScheduleWarmupCosine) {
    config.lr_schedule = LrSchedule::WarmupCosine{warmup_frac};
  } else {
    throw CoreError::validation("unknown lr_schedule kind: " + std::to_string(schedule));
  }
  metadata.rounds_completed = reader.u32();
  metadata.total_rounds = reader.u32();
  // A version 2 payload shorter than 40 bytes is decoded like version 1, with no statistics.
  if (version == 2 && payload.size() >= kVersion2HeaderSize) {
    const std::uint32_t count = reader.u32();
    // needed is computed in 64 bits so that 12 × count cannot wrap; with count 3 it is 36, and at
    // least 36 bytes must follow the header.
    const std::uint64_t needed = kEmaRecordSize * count;
    const std::uint64_t available = payload.size() - kVersion2HeaderSize;
    if (needed > available) {
      throw CoreError::validation("morph metadata ema tail truncated: expected " + std::to_string(needed) +
                                  " bytes after header, got " + std::to_string(available));
    }
    // The reserve comes only after the length check, so its size is bounded by the bytes present.
    metadata.ema_stats.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      GradientEmaStats stats;
      stats.mean = reader.f32();
      stats.std = reader.f32();
      stats.decay = reader.f32();
      metadata.ema_stats.push_back(stats);
    }
  }
  return metadata;
}

std::optional<MorphMetadata> decode_optional_morph_metadata_artifact_section(ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::MorphMetadata);
  if (section == nullptr) return std::nullopt;
  return decode_optional_morph_metadata_section(section->payload);
}

}  // namespace quorlane
