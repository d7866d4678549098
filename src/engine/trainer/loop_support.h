// Pieces shared by the single-output and the multiclass boosting loops: the
// per-objective rules, the training-loss improvement rule, the validation
// trackers, the cut-back round count and the rows a round did not sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/dataset.h"
#include "core/gradient.h"
#include "core/training_parameters.h"
#include "engine/morph.h"
#include "engine/objectives/objective.h"
#include "engine/trainer/diagnostics.h"
#include "engine/tree_apply.h"
#include "engine/tree_runs.h"
#include "engine/tree_build/controls.h"
#include "model/tree.h"

namespace quorlane {

// What distinguishes one single-output objective's fit from another's.
struct ObjectiveLoopRules {
  bool requires_group_id = false;       // ranking objectives, training and validation
  bool per_round_quantile_refinement = false;
  float quantile_alpha = parameter_defaults::quantile_alpha;  // read with per_round_quantile_refinement
  bool refine_after_training = false;   // squared error, binary, Poisson, Gamma, Tweedie
  bool supports_pre_target = false;     // squared error only
  bool custom = false;                  // a Python objective: its pairs are checked every round
  bool binary_labels = false;           // binary cross-entropy: targets in [0, 1]
};

ObjectiveLoopRules objective_loop_rules(const ObjectiveOps& objective);

// Refuses, before the first round, targets that would train or judge a fit
// on garbage: the first non-finite training target, whatever the objective
// (validate_targets_finite); with binary labels the first training or
// validation target outside [0, 1] (its loss falls without bound); the first
// non-finite validation target (its NaN loss would stop the fit at once with
// an empty model). Throws EngineError::contract_violation naming the row and
// value.
void check_fit_targets(std::span<const float> targets, const ObjectiveLoopRules& rules, bool validation);

// The ascending rows of 0 .. row_count - 1 that are not in `selected`
// (ascending), written into `out` (its capacity is reused).
void unsampled_rows(std::span<const std::uint32_t> selected, std::size_t row_count, std::vector<std::uint32_t>& out);

// Square root of the f64 sum of the squared finite gradients, as f32.
float finite_gradient_norm(std::span<const GradientPair> pairs) noexcept;

// The morph schedule's rate for global round g: its entry at g, the last
// entry past the end, 0.1 for an empty schedule.
float morph_round_learning_rate(const MorphState& morph, std::size_t global_round) noexcept;

// What the training-loss test makes of a round whose tree is not empty.
enum class LossDecision : std::uint8_t { Accept, Discard, Stop };

// The low-improvement streak and total of a fit. A rising loss stops the fit
// (discards the round in warm-up). Outside warm-up an improvement below
// min_loss_improvement x scale is tolerated `loss_improvement_patience` times
// in a row. NaN never counts as a rise nor as small.
struct LossImprovementRule {
  std::size_t streak = 0;
  std::size_t low_rounds = 0;

  LossDecision judge(float previous_loss, float loss, bool in_warmup, float threshold_scale,
                     const IterationControls& controls);
};

// The best-round trackers of a fit with a validation set. Round numbers are
// those of the round being accepted (rounds completed before it + 1).
struct ValidationTracker {
  std::optional<float> best_loss;
  std::size_t best_round = 0;
  std::size_t loss_misses = 0;

  bool higher_is_better = false;
  std::optional<float> best_metric;
  std::optional<std::size_t> best_metric_round;
  std::size_t metric_misses = 0;

  // Without a metric the loss decides: a new best needs best - loss >
  // min_validation_improvement. Returns true on a plateau.
  bool observe_loss(float loss, std::size_t round_number, const IterationControls& controls);
  // With a metric the metric decides (the first evaluation is always a new
  // best) and the loss is only recorded: a strictly lower loss replaces the
  // best, and an equal one moves the best round forward. Returns true on a
  // plateau.
  bool observe_metric(float metric, float loss, std::size_t round_number, const IterationControls& controls);
};

// What both loops record for each accepted round, handed whole to the run
// summary at the end of the fit.
struct RoundHistory {
  std::vector<float> train_loss;
  std::vector<float> validation_loss;
  std::vector<std::size_t> sampled_row_counts;
  std::vector<std::size_t> active_feature_counts;
  std::vector<IterationDiagnostics> diagnostics;

  template <class Summary>
  void move_into(Summary& summary) {
    summary.train_loss = std::move(train_loss);
    summary.validation_loss = std::move(validation_loss);
    summary.sampled_row_counts = std::move(sampled_row_counts);
    summary.active_feature_counts = std::move(active_feature_counts);
    summary.diagnostics_per_round = std::move(diagnostics);
  }
};

// validate_training_dataset, its CoreError passed up inside an EngineError.
void validate_dataset_as_engine_error(const TrainingDataset& dataset);

// The raw feature values of a dataset as the tree walks read them.
RawFeatureView raw_view(const TrainingDataset& dataset);

// How many accepted rounds a cut-back to round number b keeps: those whose
// recorded round number (ascending) is at most b.
std::size_t kept_round_count(std::span<const std::size_t> round_numbers, std::size_t best_round) noexcept;

// Cuts a history to its first `count` entries (a shorter one stays).
template <class T>
void truncate_history(std::vector<T>& history, std::size_t count) {
  if (history.size() > count) history.resize(count);
}

}  // namespace quorlane
