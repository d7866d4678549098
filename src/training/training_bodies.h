// The bodies behind the five training functions: parse the text-valued and
// optional parameters in the form's fixed order (first failure wins), check
// and cap the rounds, fill TrainParams, resolve the categorical features,
// flatten rows and call the training driver. The driver's errors about an
// input get the name of the argument at fault (argument_hints.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "training/training_arguments.h"
#include "training/training_result.h"

namespace quorlane {

// The most rounds one call trains; larger requests are cut to it silently.
inline constexpr std::uint64_t kMaxTrainingRounds = 4096;

// Little-endian f32 values, bit for bit. A length that is not a multiple of
// 4 throws EngineError::invalid_config "values_bytes length must be a
// multiple of 4 (f32)" (the same text for every byte input).
std::vector<float> bytes_to_f32_vec(std::span<const std::uint8_t> bytes);

// The same values without a copy where the bytes can be read as f32 in place
// (a little-endian host and 4-byte aligned data, as a bytes object's buffer
// is); otherwise decoded into `storage`. The bytes must outlive the view.
std::span<const float> f32_values_of(std::span<const std::uint8_t> bytes, std::vector<float>& storage);

// train_regression_artifact / train_regression_artifact_dense: the artifact bytes.
std::vector<std::uint8_t> train_short_form(TrainingArguments& arguments, TrainingForm form);

// The three summary forms: the whole result.
NativeTrainingResult train_summary_form(TrainingArguments& arguments, TrainingForm form);

}  // namespace quorlane
