// The per-output losses of the joint multi-output trainer.
//
// A JointObjective names one output's loss and forwards every computation to
// the single-output objective of the same kind, always without sample
// weights. The ranking kinds rebuild their query groups from the group ids on
// every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gradient.h"

namespace quorlane {

// Tags 1 to 4 are the ranking kinds, which need group ids.
enum class JointObjectiveKind : std::uint32_t {
  SquaredError = 0,
  QueryRmse = 1,
  RankPairwise = 2,
  RankNdcg = 3,
  RankXendcg = 4,
  Poisson = 5,
  Gamma = 6,
  Tweedie = 7,
  Quantile = 8,
};

// Optional per-row query group ids, borrowed; only equality between
// neighbouring rows matters.
using JointGroupIds = std::optional<std::span<const std::int32_t>>;

// A small copyable value: the kind and one payload, the variance power of
// Tweedie or the alpha of Quantile (0 for the other kinds).
struct JointObjective {
  JointObjectiveKind kind = JointObjectiveKind::SquaredError;
  float parameter = 0.0f;

  static constexpr JointObjective of(JointObjectiveKind kind) noexcept { return {kind, 0.0f}; }
  static constexpr JointObjective tweedie(float variance_power) noexcept {
    return {JointObjectiveKind::Tweedie, variance_power};
  }
  static constexpr JointObjective quantile(float alpha) noexcept { return {JointObjectiveKind::Quantile, alpha}; }

  // Exact, case-sensitive match with a canonical name; "tweedie" and
  // "quantile" take the default variance power and alpha of the training
  // parameters (parameter_defaults). Any other text throws
  // JointTrainingError "joint multi-output trainer does not support objective
  // {:?}; supported: ...".
  static JointObjective parse(std::string_view name);

  // "squared_error", "queryrmse", "rank:pairwise", "rank:ndcg",
  // "rank:xendcg", "poisson", "gamma", "tweedie" or "quantile".
  std::string_view name() const noexcept;

  // The variant name ("QueryRmse"), or with a payload
  // "Tweedie { variance_power: 1.5 }" / "Quantile { alpha: 0.5 }".
  std::string debug() const;

  bool requires_group_ids() const noexcept;

  // The alpha of a Quantile output; none for every other kind.
  std::optional<float> quantile_alpha() const noexcept {
    if (kind == JointObjectiveKind::Quantile) return parameter;
    return std::nullopt;
  }

  // One pair per row. A ranking kind without group ids throws "<name>
  // objective requires group identifiers"; a failure of the single-output
  // objective throws its display text (prefix included). Both as
  // JointTrainingError.
  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              JointGroupIds group_ids) const;

  // The same pairs written into `out`, a buffer the rounds reuse, with the
  // rows shared out over the pool in fixed blocks; a failure throws the same
  // text as compute_gradients (the first failing row's), and `out` is then
  // unspecified.
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              JointGroupIds group_ids, std::vector<GradientPair>& out) const;

  // The output's start value; any failure of the single-output objective
  // (empty or out-of-domain targets, an invalid Tweedie power) gives 0.0. A
  // memory shortage throws std::bad_alloc.
  float initial_prediction(std::span<const float> targets) const;

  // The single-output objectives' checks of the payload: a Tweedie power
  // outside (1, 2) throws the Tweedie objective's display text, a quantile
  // alpha outside (0, 1) "quantile_alpha must be finite and in (0.0, 1.0)";
  // both as JointTrainingError.
  void validate_parameter() const;

  // The first target the single-output objective of this kind refuses
  // (Poisson and Tweedie: negative, Gamma: not above 0), with the wording
  // of its rule; none for the kinds without a target domain.
  struct TargetFault {
    std::size_t row = 0;
    float value = 0.0f;
    std::string_view rule;
  };
  std::optional<TargetFault> first_target_outside_domain(std::span<const float> targets) const noexcept;

  bool operator==(const JointObjective&) const = default;
};

}  // namespace quorlane
