/*
 * Builds the per-fit iteration controls (round count, leaf size, split-gain floor, loss-based
 * stopping, row and column subsampling) from the training parameters. Manual policy, or the
 * forced-manual switch, returns the parameters as checked by default_iteration_controls. Auto
 * policy starts from those same controls and then tightens them from the row count, feature count,
 * target variance and binned density. Ranking objectives take a separate branch that disables
 * loss-based stopping.
 */
#include "engine/trainer/policy.h"

#include <algorithm>
#include <limits>

#include "core/numeric.h"
#include "core/training_parameters.h"
#include "engine/trainer/switches.h"
#include "engine/trainer/trainer.h"
#include "engine/trainer/validate.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Row-count boundaries of the automatic policy.
constexpr std::size_t kSmallDataRows = 1024;
constexpr std::size_t kLossStopRows = 4096;
// At or above this many rows, a row_subsample left at 1.0 becomes 0.9. At or above
// kLargeRowSubsampleRows it becomes 0.8 instead.
constexpr std::size_t kRowSubsampleRows = 2048;
constexpr std::size_t kLargeRowSubsampleRows = 16384;

// Small data: many rounds on few rows per feature and noisy targets overfit,
// so the round count is cut to this.
constexpr std::size_t kSmallNoisyRounds = 96;

// Minimum rows per leaf grows with the data. For example, 5000 rows fall in the second tier and
// give 8.
std::size_t leaf_rows_tier(std::size_t rows) {
  if (rows < 2048) return 4;
  if (rows < 8192) return 8;
  return 16;
}

// True when rows * features >= 65536; a product beyond size_t counts as large.
bool has_many_cells(std::size_t rows, std::size_t features) {
  constexpr std::size_t kManyCells = 65536;
  // If rows exceeds max / features, rows * features would wrap around, so the product is treated
  // as large without multiplying.
  if (features != 0 && rows > std::numeric_limits<std::size_t>::max() / features) return true;
  return rows * features >= kManyCells;
}

// Fewer columns are kept as the feature count grows. For example, 300 features give 0.5.
float auto_col_subsample(std::size_t features) {
  if (features >= 256) return 0.5f;
  if (features >= 128) return 0.65f;
  return 0.8f;
}

}  // namespace

std::string_view training_policy_name(TrainingPolicy policy) noexcept {
  return policy == TrainingPolicy::Auto ? "auto" : "manual";
}

// Every range check throws EngineError on failure. The early-stopping fields are copied only when
// early_stopping_rounds is set, so otherwise they keep the values from create.
IterationControls Trainer::default_iteration_controls(const TrainParams& params, std::size_t rounds) {
  namespace check = parameter_checks;
  IterationControls controls = IterationControls::create(rounds, params.min_data_in_leaf, 0, params.min_split_gain,
                                                         kTrainingMinAbsLeafValue, kTrainingMaxAbsLeafValue, 0.0f);
  require_config(check::row_subsample, params.row_subsample);
  require_config(check::col_subsample, params.col_subsample);
  if (params.early_stopping_rounds) {
    // The parameters' ranges; the controls name the failures their own way.
    if (!check::early_stopping_rounds.valid(params.early_stopping_rounds)) {
      throw EngineError::invalid_config("early_stopping_rounds must be greater than 0");
    }
    require_config(check::min_validation_improvement, params.min_validation_improvement);
    controls.early_stopping_rounds = *params.early_stopping_rounds;
    controls.min_validation_improvement = params.min_validation_improvement;
  }
  if (!check::max_leaves.valid(params.max_leaves)) throw EngineError::invalid_config("max_leaves must be >= 2 when set");
  controls.max_leaves = params.max_leaves;
  controls.row_subsample = params.row_subsample;
  controls.col_subsample = params.col_subsample;
  return controls;
}

IterationControls Trainer::iteration_controls_for_policy(const TrainParams& params, const TrainingDataset& dataset,
                                                         const BinnedMatrix& binned, std::size_t rounds,
                                                         TrainingPolicy policy, bool ranking_objective) {
  // The switch is read on every call, whatever the policy.
  const bool force_manual = experiment_force_manual_policy_enabled();
  // The forced-manual path returns before the alignment check, so a mismatched dataset is not
  // rejected at this point.
  if (force_manual || policy == TrainingPolicy::Manual) return default_iteration_controls(params, rounds);

  validate_training_alignment(dataset, binned);
  IterationControls controls = default_iteration_controls(params, rounds);
  const float variance = target_variance(dataset.targets, dataset_weights(dataset));

  const std::size_t rows = dataset.row_count();
  const std::size_t features = binned.feature_count;

  // Small data returns here, keeping every other default. For example, 500 rows and 20 features
  // give 25 rows per feature, so with variance 2 and 300 rounds the round count drops to 96.
  if (rows < kSmallDataRows) {
    const float rows_per_feature = static_cast<float>(rows) / static_cast<float>(std::max<std::size_t>(features, 1));
    if (rows_per_feature < 64.0f && variance > 1.0f && features >= 8 && rounds > 256) {
      controls.rounds = kSmallNoisyRounds;
    }
    return controls;
  }

  const float density = binned_feature_density(binned);
  // The tier and the parameter are capped at half the rows. For example, 3000 rows with
  // min_data_in_leaf 2 give min(max(8, 2), 1500) = 8.
  controls.min_rows_per_leaf =
      std::min(std::max<std::size_t>(leaf_rows_tier(rows), params.min_data_in_leaf), rows / 2);

  if (ranking_objective) {
    // Ranking keeps the user's gain only if it is positive, and turns off loss-improvement
    // stopping.
    controls.min_split_gain = max_ignoring_nan(params.min_split_gain, 0.0f);
    controls.loss_improvement_patience = 0;
    controls.min_loss_improvement = 0.0f;
  } else {
    float gain_floor = 0.0f;
    // Sparse binned data gets the larger floor. max_ignoring_nan still lets a larger user value
    // win.
    if (density < 0.1f) {
      gain_floor = 0.001f;
    } else if (has_many_cells(rows, features)) {
      gain_floor = 1e-4f;
    }
    controls.min_split_gain = max_ignoring_nan(params.min_split_gain, gain_floor);
    if (rows >= kLossStopRows) {
      controls.loss_improvement_patience = rounds >= 65 ? 3 : 1;
      // A NaN variance counts as the 1e-6 floor.
      controls.min_loss_improvement = std::min(max_ignoring_nan(variance, 1e-6f) * 1e-5f, 0.01f);
    } else {
      controls.loss_improvement_patience = 0;
      controls.min_loss_improvement = 0.0f;
    }
  }

  // Only a value exactly at 1.0 is replaced, so any explicitly lowered subsample is kept.
  if (rows >= kRowSubsampleRows && params.row_subsample == 1.0f) {
    controls.row_subsample = rows < kLargeRowSubsampleRows ? 0.9f : 0.8f;
  }
  if (features >= 32 && params.col_subsample == 1.0f) {
    controls.col_subsample = auto_col_subsample(features);
  }
  return controls;
}

}  // namespace quorlane
