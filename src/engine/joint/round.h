// One boosting round of the joint trainer and the state the rounds share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/loop_interrupt.h"
#include "core/train_params.h"
#include "engine/dart_ledger.h"
#include "engine/factor_projection.h"
#include "engine/joint/fit.h"
#include "engine/joint/objective.h"
#include "engine/joint/tree_builder.h"
#include "engine/morph.h"
#include "model/tree.h"

namespace quorlane {

// Built by start_joint_training, advanced by run_joint_round, turned into the
// result by finish_joint_training. Borrows the caller's inputs.
struct JointTrainingState {
  const TrainParams* params = nullptr;
  std::size_t feature_count = 0;
  const BinnedMatrix* binned = nullptr;
  JointGroupIds group_ids;
  std::span<const JointObjective> objectives;
  std::span<const JointCategoricalFeature> categorical_features;
  const FactorExposureMatrix* exposures = nullptr;

  // Per output: the targets the rounds fit (the caller's, or their
  // pre-target residuals) and the running training predictions.
  std::span<const std::vector<float>> targets;
  std::vector<std::vector<float>> residual_targets;  // owned by pre-target neutralisation
  std::vector<float> baselines;
  std::vector<std::vector<float>> predictions;
  // The model's stumps with encoded node ids; new trees are appended.
  std::vector<TrainedStump> stumps;

  // DART only: the tree table and the tree weights, one unit per tree
  // (unit = tree index = global iteration), each unit's stumps as ranges of
  // the stump list (the trees of a continued model may interleave in it).
  std::optional<DartLedger> dart;

  std::optional<MorphState> morph;
  std::optional<FactorProjector> projector;  // per-round gradient projection
  std::size_t initial_rounds = 0;            // R0
  std::uint32_t total_rounds = 0;            // T = R0 + n_estimators
  float total_rounds_f = 1.0f;               // max(T, 1)
  std::size_t rounds_completed_now = 0;

  // Reused across rounds.
  std::vector<std::vector<GradientPair>> gradients;
  JointTreeBuilder builder;
  // What the trees look at within their work (the rounds run the check
  // between them).
  LoopInterrupt interrupt{kFrequentLookPace};
};

// The checks and set-up before the first round, in their fixed order (see
// fit.h for the arguments); the warm start is consumed.
void start_joint_training(JointTrainingState& state, const TrainParams& params, std::size_t feature_count,
                          const BinnedMatrix& binned, std::span<const std::vector<float>> targets,
                          JointGroupIds group_ids, std::span<const JointObjective> objectives, std::size_t n_estimators,
                          std::span<const JointCategoricalFeature> categorical_features,
                          std::optional<JointWarmStartState> warm_start, const FactorExposureMatrix* factor_exposures);

// The model and summary of a state whose rounds have run; the state's stumps
// and baselines move into the result.
JointTrainingSummary finish_joint_training(JointTrainingState& state);

enum class JointRoundOutcome { TreeAdded, NoSplit };

// Runs global iteration `iteration`: DART drops, gradients, projection,
// morph statistics, rows, one shared tree, quantile refinement, shrinkage,
// prediction update, storage and DART normalisation. A round that finds no
// split returns NoSplit (its DART drops stay in the predictions, which the
// fit then discards); failures throw JointTrainingError.
JointRoundOutcome run_joint_round(JointTrainingState& state, std::uint64_t iteration);

// Per-stump scale of a new tree: the round rate times
// depth_penalty_base^(depth / 3) with the morph state, the learning rate
// without; none when nothing is scaled (learning rate 1 within 2^-23 and no
// morph state).
struct JointShrinkage {
  bool morph = false;
  float round_rate = 1.0f;
  float depth_penalty_base = 1.0f;

  float scale_for(std::uint64_t local_id) const noexcept;
};
std::optional<JointShrinkage> joint_round_shrinkage(const TrainParams& params, const MorphState* morph,
                                                    std::uint64_t iteration, float total_rounds_f);

}  // namespace quorlane
