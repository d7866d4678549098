// What a fit returns: the trained model with the per-round histories and
// counters of the run, and the state a multiclass fit continues from.
//
// Round numbers count the rounds of one fit that ran to their end (accepted
// rounds and rounds discarded in the adaptive learning-rate warm-up), from 1;
// round 0 stands for the starting predictions. Warm-start rounds are not
// counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/morph.h"
#include "engine/trainer/diagnostics.h"
#include "model/multiclass_model.h"
#include "model/trained_model.h"
#include "model/tree.h"

namespace quorlane {

// The result of a fit whose trained model is a `Model`. Every list holds
// one entry per kept round (an accepted round that survived the cut-back to
// the best round); validation_loss is empty without a validation set,
// custom_metric_values without a metric callback or without a validation set.
template <class Model>
struct FitRunSummary {
  // Round of the lowest validation loss (0: the starting model); absent
  // without a validation set. With a metric it still follows the loss.
  std::optional<std::size_t> best_validation_round;
  Model model;
  std::vector<float> train_loss;
  std::vector<float> validation_loss;
  std::vector<std::size_t> sampled_row_counts;
  std::vector<std::size_t> active_feature_counts;  // features kept by the column sampling
  std::vector<float> custom_metric_values;
  std::vector<IterationDiagnostics> diagnostics_per_round;  // per-class aggregates in a multiclass fit
  std::optional<std::string> custom_metric_name;  // present whenever a callback was given
  std::optional<float> initial_validation_loss;
  std::optional<float> best_validation_loss;
  std::optional<float> final_validation_loss;  // of the returned model
  std::size_t rounds_requested = 0;
  std::size_t rounds_budget = 0;  // always rounds_requested
  std::size_t rounds_completed = 0;
  std::size_t low_improvement_rounds = 0;
  float initial_train_loss = 0.0f;
  float final_train_loss = 0.0f;  // of the returned model
  IterationStopReason stop_reason = IterationStopReason::CompletedRequestedRounds;
};

// The result of a single-output fit.
struct IterationRunSummary : FitRunSummary<TrainedModel> {};

// The result of a multiclass fit. custom_metric_values stays empty and
// custom_metric_name absent (the multiclass fit takes no metric).
struct MultiClassIterationRunSummary : FitRunSummary<MultiClassTrainedModel> {};

// What a multiclass fit continues from, built from a stored multiclass model.
struct MultiClassWarmStartState {
  std::vector<float> baselines;                        // one per class
  std::vector<std::vector<TrainedStump>> class_stumps;  // one list per class, stored order
  std::optional<std::vector<GradientEmaStats>> initial_ema_stats;  // one per class
  // DART weight of every earlier class tree, round-major: entry p * K + c is
  // the tree of class c with tree index p.
  std::optional<std::vector<float>> initial_dart_tree_weights;
  std::size_t initial_rounds_completed = 0;
};

}  // namespace quorlane
