#include "engine/joint/objective.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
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

// Runs a step of a single-output objective; its failure becomes the joint
// trainer's error with the same text. A memory shortage is no failure of the
// objective: it passes unchanged, for the fit to say what it could not
// allocate.
template <typename Step>
decltype(auto) as_joint_error(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const JointTrainingError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw JointTrainingError(error.what());
  }
}

template <typename Objective, typename... Args>
std::vector<GradientPair> forward_gradients(std::span<const float> predictions, std::span<const float> targets,
                                            Args&&... args) {
  return as_joint_error([&] {
    return Objective(std::forward<Args>(args)...).compute_gradients(predictions, targets, std::nullopt);
  });
}

// Rows per task of the gradient step: every row's pair depends on that row
// alone, so fixed blocks give the same pairs on any number of threads.
constexpr std::size_t kGradientBlockRows = 32768;

std::size_t gradient_threads(std::size_t rows) noexcept {
  return rows >= 2 * kGradientBlockRows ? region_threads() : 1;
}

// Whether every pair passes GradientPair::create: both values finite, the
// hessian above 0. One flag per block, OR-ed without a branch so that the
// loop vectorises.
bool pairs_are_valid(std::span<const GradientPair> pairs) {
  constexpr float kLargest = 3.40282347e38f;
  const std::size_t blocks =
      first_block_not_holding(pairs.size(), kGradientBlockRows, gradient_threads(pairs.size()),
                              [&](std::size_t begin, std::size_t end) {
                                bool valid = true;
                                for (std::size_t i = begin; i < end; ++i) {
                                  const GradientPair pair = pairs[i];
                                  // fabs(NaN) <= x is false, as is NaN > 0.
                                  valid &= std::fabs(pair.gradient) <= kLargest;
                                  valid &= pair.hessian > 0.0f;
                                  valid &= pair.hessian <= kLargest;
                                }
                                return valid;
                              });
  return blocks == (pairs.size() + kGradientBlockRows - 1) / kGradientBlockRows;
}

// The checked pairs of blocks of rows, each block on its own task; the
// lowest failing block's error (that of the first failing row) is the one
// rethrown.
template <typename Objective, typename... Args>
void forward_gradients_by_blocks(std::span<const float> predictions, std::span<const float> targets,
                                 std::vector<GradientPair>& out, const Args&... args) {
  if (predictions.size() != targets.size()) {
    (void)forward_gradients<Objective>(predictions, targets, args...);  // throws the length message
  }
  const std::size_t rows = targets.size();
  out.resize(rows);
  const std::size_t blocks = (rows + kGradientBlockRows - 1) / kGradientBlockRows;
  parallel_for(blocks, gradient_threads(rows), [&](std::size_t block) {
    const std::size_t begin = block * kGradientBlockRows;
    const std::size_t count = std::min(rows, begin + kGradientBlockRows) - begin;
    const std::vector<GradientPair> pairs =
        forward_gradients<Objective>(predictions.subspan(begin, count), targets.subspan(begin, count), args...);
    std::copy(pairs.begin(), pairs.end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
  });
}

// Pairs of an objective whose compute_gradients_into writes them unchecked
// (on the pool): they are checked afterwards, and only a bad pair runs the
// checked computation, which then throws the first failing row's error.
template <typename Objective>
void unchecked_gradients_into(const Objective& objective, std::span<const float> predictions,
                              std::span<const float> targets, std::vector<GradientPair>& out) {
  as_joint_error([&] { objective.compute_gradients_into(predictions, targets, std::nullopt, out); });
  if (pairs_are_valid(out)) return;
  out = forward_gradients<Objective>(predictions, targets, objective);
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
      return as_joint_error([&] {
        return TweedieObjective::create(parameter).compute_gradients(predictions, targets, std::nullopt);
      });
    case JointObjectiveKind::Quantile:
      return forward_gradients<QuantileObjective>(predictions, targets, parameter);
  }
  throw JointTrainingError("unknown joint objective tag " + std::to_string(tag_of(kind)));
}

void JointObjective::compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                                            JointGroupIds group_ids, std::vector<GradientPair>& out) const {
  if (requires_group_ids() && !group_ids) {
    throw JointTrainingError(std::string(name()) + " objective requires group identifiers");
  }
  switch (kind) {
    case JointObjectiveKind::SquaredError:
    case JointObjectiveKind::QueryRmse:
      return unchecked_gradients_into(SquaredErrorObjective(), predictions, targets, out);
    case JointObjectiveKind::Quantile:
      return unchecked_gradients_into(QuantileObjective(parameter), predictions, targets, out);
    case JointObjectiveKind::Poisson:
      return forward_gradients_by_blocks<PoissonObjective>(predictions, targets, out);
    case JointObjectiveKind::Gamma:
      return forward_gradients_by_blocks<GammaObjective>(predictions, targets, out);
    case JointObjectiveKind::Tweedie: {
      const TweedieObjective objective = as_joint_error([&] { return TweedieObjective::create(parameter); });
      return forward_gradients_by_blocks<TweedieObjective>(predictions, targets, out, objective);
    }
    default:
      // The ranking objectives take whole query groups.
      out = compute_gradients(predictions, targets, group_ids);
  }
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

float JointObjective::initial_prediction(std::span<const float> targets) const {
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
  } catch (const std::bad_alloc&) {
    throw;  // a memory shortage, not a failure of the start value
  } catch (...) {
    // Every failure of the start value counts as 0.0.
  }
  return 0.0f;
}

}  // namespace quorlane
