#include "engine/joint/objective.h"

#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/training_parameters.h"
#include "engine/joint/error.h"
#include "engine/objectives/objectives.h"
#include "model/error.h"

namespace quorlane {

namespace {

constexpr std::array<std::string_view, 9> kCanonicalNames = {
    "squared_error", "queryrmse", "rank:pairwise", "rank:ndcg", "rank:xendcg",
    "poisson",       "gamma",     "tweedie",       "quantile",
};

constexpr std::array<std::string_view, 9> kVariantNames = {
    "SquaredError", "QueryRmse", "RankPairwise", "RankNdcg", "RankXendcg", "Poisson", "Gamma", "Tweedie", "Quantile",
};

std::size_t tag_of(JointObjectiveKind kind) noexcept { return static_cast<std::size_t>(kind); }

// The shortest decimal of a float with at least one digit after the point
// (2.0, 1.5), as a derived debug form prints an f32.
std::string debug_f32(float value) {
  std::string text = format_f32(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The ranking objectives take unsigned ids; only equality between
// neighbouring rows matters, so the 32-bit pattern carries over unchanged.
std::vector<std::uint32_t> unsigned_group_ids(std::span<const std::int32_t> ids) {
  std::vector<std::uint32_t> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<std::uint32_t>(ids[i]);
  return out;
}

template <typename Objective, typename... Args>
std::vector<GradientPair> forward_gradients(std::span<const float> predictions, std::span<const float> targets,
                                            Args&&... args) {
  try {
    return Objective(std::forward<Args>(args)...).compute_gradients(predictions, targets, std::nullopt);
  } catch (const JointTrainingError&) {
    throw;
  } catch (const std::exception& error) {
    throw JointTrainingError(error.what());
  }
}

// The first target that Objective's start value refuses, with its rule.
template <typename Objective>
std::optional<JointObjective::TargetFault> first_refused(std::span<const float> targets) noexcept {
  for (std::size_t row = 0; row < targets.size(); ++row) {
    if (!Objective::accepts_target(targets[row])) {
      return JointObjective::TargetFault{row, targets[row], Objective::kTargetRule};
    }
  }
  return std::nullopt;
}

}  // namespace

JointObjective JointObjective::parse(std::string_view name) {
  for (std::size_t tag = 0; tag < kCanonicalNames.size(); ++tag) {
    if (name != kCanonicalNames[tag]) continue;
    const auto kind = static_cast<JointObjectiveKind>(tag);
    if (kind == JointObjectiveKind::Tweedie) return tweedie(parameter_defaults::tweedie_variance_power);
    if (kind == JointObjectiveKind::Quantile) return quantile(parameter_defaults::quantile_alpha);
    return of(kind);
  }
  throw JointTrainingError("joint multi-output trainer does not support objective " + debug_quote(name) +
                           "; supported: squared_error, queryrmse, rank:pairwise, rank:ndcg, rank:xendcg, "
                           "poisson, gamma, tweedie, quantile");
}

std::string_view JointObjective::name() const noexcept {
  const std::size_t tag = tag_of(kind);
  return tag < kCanonicalNames.size() ? kCanonicalNames[tag] : std::string_view("unknown");
}

std::string JointObjective::debug() const {
  const std::size_t tag = tag_of(kind);
  const std::string variant(tag < kVariantNames.size() ? kVariantNames[tag] : std::string_view("Unknown"));
  if (kind == JointObjectiveKind::Tweedie) return variant + " { variance_power: " + debug_f32(parameter) + " }";
  if (kind == JointObjectiveKind::Quantile) return variant + " { alpha: " + debug_f32(parameter) + " }";
  return variant;
}

bool JointObjective::requires_group_ids() const noexcept {
  return kind == JointObjectiveKind::QueryRmse || kind == JointObjectiveKind::RankPairwise ||
         kind == JointObjectiveKind::RankNdcg || kind == JointObjectiveKind::RankXendcg;
}

std::vector<GradientPair> JointObjective::compute_gradients(std::span<const float> predictions,
                                                            std::span<const float> targets,
                                                            JointGroupIds group_ids) const {
  if (requires_group_ids() && !group_ids) {
    throw JointTrainingError(std::string(name()) + " objective requires group identifiers");
  }
  switch (kind) {
    case JointObjectiveKind::SquaredError:
    case JointObjectiveKind::QueryRmse:
      // Query RMSE takes the squared-error gradients whatever the groups.
      return forward_gradients<SquaredErrorObjective>(predictions, targets);
    case JointObjectiveKind::RankPairwise:
      return forward_gradients<PairwiseRankingObjective>(predictions, targets, unsigned_group_ids(*group_ids));
    case JointObjectiveKind::RankNdcg:
      return forward_gradients<LambdaMARTObjective>(predictions, targets, unsigned_group_ids(*group_ids));
    case JointObjectiveKind::RankXendcg:
      return forward_gradients<XeNDCGObjective>(predictions, targets, unsigned_group_ids(*group_ids));
    case JointObjectiveKind::Poisson:
      return forward_gradients<PoissonObjective>(predictions, targets);
    case JointObjectiveKind::Gamma:
      return forward_gradients<GammaObjective>(predictions, targets);
    case JointObjectiveKind::Tweedie:
      try {
        return TweedieObjective::create(parameter).compute_gradients(predictions, targets, std::nullopt);
      } catch (const std::exception& error) {
        throw JointTrainingError(error.what());
      }
    case JointObjectiveKind::Quantile:
      return forward_gradients<QuantileObjective>(predictions, targets, parameter);
  }
  throw JointTrainingError("unknown joint objective tag " + std::to_string(tag_of(kind)));
}

void JointObjective::validate_parameter() const {
  try {
    if (kind == JointObjectiveKind::Tweedie) (void)TweedieObjective::create(parameter);
    if (kind == JointObjectiveKind::Quantile) validate_quantile_alpha(parameter);
  } catch (const EngineError& error) {
    // The Tweedie text keeps its prefix, as a round's gradient failure
    // reports it; the alpha text is the quantile fit's message alone.
    throw JointTrainingError(kind == JointObjectiveKind::Tweedie ? error.display() : error.message());
  }
}

std::optional<JointObjective::TargetFault> JointObjective::first_target_outside_domain(
    std::span<const float> targets) const noexcept {
  switch (kind) {
    case JointObjectiveKind::Poisson: return first_refused<PoissonObjective>(targets);
    case JointObjectiveKind::Gamma: return first_refused<GammaObjective>(targets);
    case JointObjectiveKind::Tweedie: return first_refused<TweedieObjective>(targets);
    default: return std::nullopt;
  }
}

float JointObjective::initial_prediction(std::span<const float> targets) const noexcept {
  try {
    switch (kind) {
      case JointObjectiveKind::SquaredError: {
        if (targets.empty()) return 0.0f;
        const auto [sum, count] = weighted_target_sum(targets, std::nullopt);
        return sum / count;
      }
      case JointObjectiveKind::QueryRmse:
      case JointObjectiveKind::RankPairwise:
      case JointObjectiveKind::RankNdcg:
      case JointObjectiveKind::RankXendcg:
        return 0.0f;
      case JointObjectiveKind::Poisson:
        return PoissonObjective().initial_prediction(targets, std::nullopt);
      case JointObjectiveKind::Gamma:
        return GammaObjective().initial_prediction(targets, std::nullopt);
      case JointObjectiveKind::Tweedie:
        return TweedieObjective::create(parameter).initial_prediction(targets, std::nullopt);
      case JointObjectiveKind::Quantile:
        return weighted_quantile(targets, std::nullopt, parameter);
    }
  } catch (...) {
    // Every failure of the start value counts as 0.0.
  }
  return 0.0f;
}

}  // namespace quorlane
