// XeNDCG ("rank_xendcg"), YetiRank ("yetirank") and QueryRMSE ("queryrmse")
// over query groups. XeNDCG and YetiRank accept sample weights and never read
// them; QueryRMSE uses them.
#pragma once

#include <cstdint>

#include "engine/objectives/pointwise.h"
#include "engine/objectives/ranking_groups.h"
#include "engine/sampling.h"

namespace quorlane {

// max + ln(sum exp(x - max)) in f32 over the non-NaN maximum; 0 when that
// maximum is infinite (or every value is NaN).
float log_sum_exp_f32(std::span<const float> values);

// Listwise soft-max cross-entropy per group: the target distribution is the
// soft-max of the labels, the model distribution the soft-max of the scores.
class XeNDCGObjective final : public RankingObjectiveBase<XeNDCGObjective> {
 public:
  static constexpr std::string_view kName = "rank_xendcg";

  explicit XeNDCGObjective(std::span<const std::uint32_t> group_ids) : RankingObjectiveBase(group_ids) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

// LambdaMART pair gradients averaged over `num_samples` rankings per group,
// each ranking taken from the scores plus a seeded uniform noise in
// [-0.5, 0.5]. The noise depends only on the seed, the group index, the
// sample index and the document's position, so every call draws the same
// perturbations.
class YetiRankObjective final : public RankingObjectiveBase<YetiRankObjective> {
 public:
  static constexpr std::string_view kName = "yetirank";

  std::size_t num_samples;
  std::uint64_t seed;

  YetiRankObjective(std::span<const std::uint32_t> group_ids, std::size_t num_samples_value,
                    std::uint64_t seed_value)
      : RankingObjectiveBase(group_ids), num_samples(num_samples_value), seed(seed_value) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

// Squared-error gradients and base score; the loss is the mean over groups
// of each group's root mean squared error (every group weighs the same).
class QueryRMSEObjective final : public RankingObjectiveBase<QueryRMSEObjective> {
 public:
  static constexpr std::string_view kName = "queryrmse";

  explicit QueryRMSEObjective(std::span<const std::uint32_t> group_ids) : RankingObjectiveBase(group_ids) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override {
    return SquaredErrorObjective().compute_gradients(predictions, targets, weights);
  }
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override {
    return SquaredErrorObjective().initial_prediction(targets, weights);
  }

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

// One SplitMix64 step: advances `state` and returns the mixed value
// (sampling_hash::mix is the output function of the advanced state).
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  const std::uint64_t value = sampling_hash::mix(state);
  state += sampling_hash::kGolden;
  return value;
}

}  // namespace quorlane
