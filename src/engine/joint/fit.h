// The joint multi-output trainer: K outputs on one binned matrix, one shared
// tree per boosting round, each output with its own objective, values and
// predictions.
//
// fit_joint_multi_output_with_warm_start checks its inputs, applies
// pre-target neutralisation, continues an earlier model when given a warm
// start, runs the rounds (round.h) and returns the model with its summary.
// Every failure throws JointTrainingError with one message text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/train_params.h"
#include "engine/joint/objective.h"
#include "engine/joint/tree_builder.h"
#include "model/joint_objective_text.h"
#include "model/trained_model.h"
#include "engine/morph.h"
#include "model/tree.h"

namespace quorlane {

// The model a fit continues from.
struct JointWarmStartState {
  std::vector<float> baselines;                                    // one start value per output
  std::vector<TrainedStump> prior_stumps;                          // node ids encoded with their tree index
  std::optional<std::vector<float>> initial_dart_tree_weights;     // one per earlier round
  std::optional<std::vector<GradientEmaStats>> initial_ema_stats;  // one per output
  std::size_t initial_rounds_completed = 0;                        // R0
};

struct JointTrainingSummary {
  std::vector<float> baselines;  // the warm start's, else each objective's initial prediction
  TrainedModel model;            // objective "joint_multi_output[K]", base score 0
  std::vector<std::string> objective_names;
  std::size_t rounds_completed = 0;  // R0 plus the rounds that added a tree now
};

// `feature_count` must equal the binned matrix's; `targets` holds one vector
// of row_count values per output; `group_ids` one id per row when given.
// Rounds run at global iterations R0, R0 + 1, ...; the loop ends early at
// the first round that finds no split.
JointTrainingSummary fit_joint_multi_output_with_warm_start(
    const TrainParams& params, std::size_t feature_count, const BinnedMatrix& binned,
    std::span<const std::vector<float>> targets, JointGroupIds group_ids, std::span<const JointObjective> objectives,
    std::size_t n_estimators, std::span<const JointCategoricalFeature> categorical_features,
    std::optional<JointWarmStartState> warm_start, const FactorExposureMatrix* factor_exposures);

}  // namespace quorlane
