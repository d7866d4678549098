// The objectives a training call names, and how each is made.
//
//   "squared_error", "binary_crossentropy", "poisson", "gamma"   plain
//   "tweedie", "quantile"      with the variance power or alpha of the parameters
//   "custom"                   the caller's own objective
//   "queryrmse", "rank_ndcg", "rank_pairwise", "rank_xendcg", "yetirank"
//                              ranking, on the training set's query groups
//   "multiclass_softmax"       with num_classes (the multiclass fit)
//
// Names are matched exactly and case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dataset.h"
#include "engine/objectives/multiclass.h"
#include "engine/objectives/objective.h"

namespace quorlane {

// The ranking objectives, whose iteration controls take the ranking policy.
bool is_ranking_objective(std::string_view name);

// Throws EngineError::invalid_config "unknown objective '{}', expected one
// of: ..." for a name of none of the objectives above.
void check_objective_known(std::string_view name);

// The refusal of an objective whose parameter the call lacks:
// "multiclass_softmax objective requires num_classes to be specified",
// "objective '{}' requires group_id to be provided" (a ranking name) or
// "objective 'custom' requires a custom_objective_fn to be provided"; empty
// for an objective that needs no parameter.
std::string missing_objective_input_message(std::string_view objective);

// Throws EngineError::contract_violation when the call gives its own
// objective function (custom_objective_fn) but names another objective,
// which would train without ever calling it.
void check_custom_objective_used(std::string_view objective, bool has_custom_objective);

// What the single-output objectives read of the training parameters.
struct ObjectiveSettings {
  float tweedie_variance_power = 0.0f;
  float quantile_alpha = 0.0f;
  std::uint64_t seed = 0;  // YetiRank's sampling
};

// The objective of a known single-output name. "custom" needs
// `custom_objective`, a ranking name the training set's group ids (each
// EngineError::contract_violation otherwise); a ranking objective takes the
// validation set's group ids when it has them. The Tweedie power is checked
// here (TweedieObjective::create), alpha by the fit.
std::shared_ptr<const ObjectiveOps> single_output_objective(std::string_view name, const ObjectiveSettings& settings,
                                                            std::shared_ptr<const ObjectiveOps> custom_objective,
                                                            const TrainingDataset& dataset,
                                                            const TrainingDataset* validation);

// "multiclass_softmax" needs num_classes of at least 2
// (EngineError::invalid_config otherwise).
MultiClassSoftmaxObjective multiclass_objective(std::optional<std::size_t> num_classes);

}  // namespace quorlane
