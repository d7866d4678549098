/*
 * Implements the helpers both boosting loops call. They re-raise dataset validation errors as
 * EngineError, read an objective's loop rules from its dynamic type and name, and check targets
 * before the first round. They also list the rows a round left out of its sample, take a gradient
 * norm and look up the morph learning rate. LossImprovementRule and ValidationTracker keep their
 * fields across the rounds of one fit, and the loop consults them once per round that reaches the
 * loss or validation test, in round order. kept_round_count later reads the ascending round
 * numbers of accepted rounds to size a cut-back.
 */
#include "engine/trainer/loop_support.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "core/format.h"
#include "engine/objectives/quantile.h"
#include "engine/objectives/ranking_groups.h"
#include "engine/trainer/validate.h"
#include "model/error.h"

namespace quorlane {

void validate_dataset_as_engine_error(const TrainingDataset& dataset) {
  try {
    validate_training_dataset(dataset);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
}

RawFeatureView raw_view(const TrainingDataset& dataset) {
  return RawFeatureView{dataset.matrix.values, dataset.matrix.feature_count};
}

ObjectiveLoopRules objective_loop_rules(const ObjectiveOps& objective) {
  ObjectiveLoopRules rules;
  const std::string_view name = objective.name();
  // Ranking and quantile objectives are recognised by their dynamic type. The remaining flags
  // below are recognised by the objective's name.
  rules.requires_group_id = dynamic_cast<const RankingObjective*>(&objective) != nullptr;
  if (const auto* quantile = dynamic_cast<const QuantileObjective*>(&objective)) {
    rules.per_round_quantile_refinement = true;
    rules.quantile_alpha = quantile->alpha;
  }
  rules.refine_after_training = name == "squared_error" || name == "binary_crossentropy" || name == "poisson" ||
                                name == "gamma" || name == "tweedie";
  rules.supports_pre_target = name == "squared_error";
  // custom is the leftover case: for example, a ranking objective has custom false even though
  // refine_after_training is false.
  rules.custom = !rules.requires_group_id && !rules.per_round_quantile_refinement && !rules.refine_after_training;
  rules.binary_labels = name == "binary_crossentropy";
  return rules;
}

void check_fit_targets(std::span<const float> targets, const ObjectiveLoopRules& rules, bool validation) {
  // Training targets get the finiteness check on the whole span here. The isfinite branch in the
  // loop therefore only ever fires for validation targets.
  if (!validation) validate_targets_finite(targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float t = targets[i];
    const char* expected = nullptr;
    // NaN fails both comparisons, so with binary labels a NaN target is reported as outside [0, 1]
    // rather than as non-finite.
    if (rules.binary_labels && !(t >= 0.0f && t <= 1.0f)) {
      expected = "a value in [0, 1] for binary_crossentropy";
    } else if (validation && !std::isfinite(t)) {
      expected = "a finite value";
    }
    if (expected != nullptr) {
      throw EngineError::contract_violation(std::string(validation ? "validation " : "") + "target at index " +
                                            std::to_string(i) + " is " + format_f32(t) + ", expected " + expected);
    }
  }
}

void unsampled_rows(std::span<const std::uint32_t> selected, std::size_t row_count, std::vector<std::uint32_t>& out) {
  out.clear();
  std::size_t next = 0;
  for (std::size_t row = 0; row < row_count; ++row) {
    // This is a two-pointer merge that relies on `selected` being strictly ascending: next only
    // advances when the current row equals selected[next]. For example, selected [1, 3] with
    // row_count 5 gives out [0, 2, 4].
    if (next < selected.size() && selected[next] == row) {
      ++next;
      continue;
    }
    out.push_back(static_cast<std::uint32_t>(row));
  }
}

float finite_gradient_norm(std::span<const GradientPair> pairs) noexcept {
  double sum = 0.0;
  for (const GradientPair& pair : pairs) {
    // Squares are summed in double so that large f32 gradients do not overflow before the root. An
    // empty span or an all-non-finite span yields 0.
    if (std::isfinite(pair.gradient)) sum += static_cast<double>(pair.gradient) * static_cast<double>(pair.gradient);
  }
  return static_cast<float>(std::sqrt(sum));
}

float morph_round_learning_rate(const MorphState& morph, std::size_t global_round) noexcept {
  if (morph.learning_rates.empty()) return 0.1f;
  // The index is clamped to the last entry. For example, with 3 rates and global_round 7 this
  // reads index 2.
  return morph.learning_rates[std::min(global_round, morph.learning_rates.size() - 1)];
}

LossDecision LossImprovementRule::judge(float previous_loss, float loss, bool in_warmup, float threshold_scale,
                                        const IterationControls& controls) {
  const float improvement = previous_loss - loss;
  // A NaN improvement fails both this test and the threshold test below, so it resets the streak
  // and is accepted.
  if (improvement < 0.0f) return in_warmup ? LossDecision::Discard : LossDecision::Stop;
  if (in_warmup) return LossDecision::Accept;
  const float threshold = controls.min_loss_improvement * threshold_scale;
  if (threshold > improvement) {
    // The patience check comes before the increment. With patience 2, two low rounds in a row are
    // accepted (streak 1, then 2), and the third returns Stop without being counted in low_rounds.
    if (streak >= controls.loss_improvement_patience) return LossDecision::Stop;
    ++streak;
    ++low_rounds;
  } else {
    streak = 0;
  }
  return LossDecision::Accept;
}

bool ValidationTracker::observe_loss(float loss, std::size_t round_number, const IterationControls& controls) {
  // The first observation always becomes the best. For example, with best 0.50 and
  // min_validation_improvement 0.01, a loss of 0.495 gains only 0.005 and counts as a miss.
  if (!best_loss || *best_loss - loss > controls.min_validation_improvement) {
    best_round = round_number;
    best_loss = loss;
    loss_misses = 0;
  } else if (controls.early_stopping_rounds) {
    ++loss_misses;
  }
  return controls.early_stopping_rounds && loss_misses >= *controls.early_stopping_rounds;
}

bool ValidationTracker::observe_metric(float metric, float loss, std::size_t round_number,
                                       const IterationControls& controls) {
  bool new_best = !best_metric.has_value();
  if (!new_best) {
    // The gain is oriented so that a positive value means better, whichever way the metric points.
    const float gain = higher_is_better ? metric - *best_metric : *best_metric - metric;
    new_best = gain > controls.min_validation_improvement;
  }
  if (new_best) {
    best_metric_round = round_number;
    best_metric = metric;
    metric_misses = 0;
  } else if (controls.early_stopping_rounds) {
    ++metric_misses;
  }
  // best_loss and best_round follow the loss independently of the metric's best round,
  // best_metric_round.
  if (!best_loss || loss < *best_loss) best_loss = loss;
  if (*best_loss == loss) best_round = round_number;
  return controls.early_stopping_rounds && metric_misses >= *controls.early_stopping_rounds;
}

std::size_t kept_round_count(std::span<const std::size_t> round_numbers, std::size_t best_round) noexcept {
  // The round numbers must be ascending. For example, [1, 2, 4, 5] with best_round 3 keeps 2
  // rounds.
  return static_cast<std::size_t>(std::upper_bound(round_numbers.begin(), round_numbers.end(), best_round) -
                                  round_numbers.begin());
}

}  // namespace quorlane
