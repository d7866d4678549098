/*
 * Turns a prior joint model's bytes, its baselines and an optional round count into the state the
 * joint trainer resumes from. The public function checks in a fixed order: baselines present,
 * bytes decode, the model's recorded neutralisation matches this call's, and the round count is
 * not below the model's own. Each failure throws JointTrainingError through refuse. The current
 * neutralisation is first reduced to the form the model records, so the two can be compared field
 * by field. The decoded model's stumps and any gradient statistics are then moved into the
 * returned state.
 */
#include "training/joint_warm_start.h"

#include <string>
#include <utility>

#include "core/format.h"
#include "engine/joint/error.h"
#include "model/error.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

// Every refusal in this file goes through this helper, so decode and contract failures alike reach
// the caller as JointTrainingError rather than as the model layer's EngineError.
[[noreturn]] void refuse(const std::string& message) { throw JointTrainingError(message); }

// Neutralisation as the round loop records it in the model's metadata: none
// for no config, kind None, or split penalty with a penalty of 0.
std::optional<NeutralizationConfig> recorded(const std::optional<NeutralizationConfig>& config) {
  if (!config || config->kind == NeutralizationKind::None) return std::nullopt;
  // A split-penalty config whose penalty compares equal to zero (including -0.0) is treated as
  // absent. A resume that passes split_penalty with penalty 0 therefore matches a prior fit that
  // recorded none.
  if (config->kind == NeutralizationKind::SplitPenalty && config->split_penalty == 0.0f) return std::nullopt;
  return config;
}

std::string kind_text(NeutralizationKind kind) { return std::string(neutralization_kind_name(kind)); }

void check_neutralization_contract(const std::optional<NeutralizationMetadata>& prior,
                                   const std::optional<NeutralizationConfig>& current_config) {
  // Only the current side needs reducing; the prior side is already metadata in its recorded form.
  const std::optional<NeutralizationConfig> current = recorded(current_config);
  // Neither fit neutralised: there is nothing to compare, and the resume proceeds.
  if (!prior && !current) return;
  if (!prior) {
    refuse(
        "warm-start neutralization contract violated: prior fit was unneutralized but current fit requests "
        "neutralization (kind=" +
        kind_text(current->kind) +
        "). Resuming raw-gradient trees in a residual space would silently mis-train. Either fit the prior "
        "model with the same neutralization, or fit fresh without init_artifact_bytes.");
  }
  if (!current) {
    refuse(
        "warm-start neutralization contract violated: prior fit used neutralization (kind=" + kind_text(prior->kind) +
        ") but current fit has neutralization='none'. Resuming an in-residual model in raw gradient space "
        "would silently mis-train. Pass the same neutralization config to the resume fit, or fit fresh "
        "without init_artifact_bytes.");
  }
  // Exact f32 comparisons: a NaN never matches.
  if (prior->kind == current->kind && prior->ridge_lambda == current->ridge_lambda &&
      prior->split_penalty == current->split_penalty) {
    return;
  }
  refuse(
      "warm-start neutralization contract violated: prior fit used neutralization (kind=" + kind_text(prior->kind) +
      ", ridge_lambda=" + format_f32(prior->ridge_lambda) + ", split_penalty=" + format_f32(prior->split_penalty) +
      ") but current fit uses (kind=" + kind_text(current->kind) +
      ", ridge_lambda=" + format_f32(current->ridge_lambda) + ", split_penalty=" + format_f32(current->split_penalty) +
      "). The prior trees were trained in a different residual / split-penalty space; resuming under a "
      "different config would produce inconsistent gradients. Use the same neutralization parameters for "
      "both fits, or fit fresh without init_artifact_bytes.");
}

}  // namespace

JointWarmStartState joint_warm_start_state(std::span<const std::uint8_t> artifact_bytes,
                                           std::optional<std::vector<float>> baselines,
                                           std::optional<std::size_t> rounds_completed,
                                           const std::optional<NeutralizationConfig>& neutralization) {
  // Checked before decoding, so a call that lacks baselines is refused for that reason even if its
  // bytes are also bad.
  if (!baselines) refuse("init_baselines is required when init_artifact_bytes is provided");
  TrainedModel model;
  try {
    // Decode failures from the model layer are caught and rethrown with the "init_artifact_bytes
    // decode: " prefix, keeping a single error type for the caller.
    model = TrainedModel::from_artifact_bytes(artifact_bytes);
  } catch (const EngineError& error) {
    refuse("init_artifact_bytes decode: " + error.debug());
  }
  // The contract check runs before the round check, so a neutralisation mismatch is reported even
  // when the round count is also too low.
  check_neutralization_contract(model.neutralization, neutralization);

  // New trees take the indices R0, R0 + 1, ...: below the model's own count
  // they would land in its trees and merge with them.
  const std::size_t prior_rounds = model.rounds_completed();
  // Example: the model's largest tree index is 9, so prior_rounds is 10. With no override, new
  // trees start at 10. An override of 12 is accepted and they start at 12. An override of 7 is
  // refused.
  const std::size_t rounds = rounds_completed.value_or(prior_rounds);
  if (rounds < prior_rounds) {
    refuse("init_rounds_completed " + std::to_string(rounds) + " is below the " + std::to_string(prior_rounds) +
                " rounds of the model in init_artifact_bytes (its largest tree index + 1); new trees would reuse "
                "its tree indices");
  }

  JointWarmStartState state;
  state.baselines = std::move(*baselines);
  // model is a local discarded on return, so its stumps and statistics are moved out rather than
  // copied.
  state.prior_stumps = std::move(model.stumps);
  // Missing or empty statistics leave initial_ema_stats default-constructed instead of holding an
  // empty list.
  if (model.morph_metadata && !model.morph_metadata->ema_stats.empty()) {
    state.initial_ema_stats = std::move(model.morph_metadata->ema_stats);
  }
  state.initial_rounds_completed = rounds;
  return state;
}

}  // namespace quorlane
