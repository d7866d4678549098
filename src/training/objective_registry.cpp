/*
 * Maps objective names to objective objects and to the texts that refuse missing inputs.
 * check_objective_known validates a name. single_output_objective then dispatches on it, reaching
 * the ranking builders only after every plain and custom name has been tried. multiclass_objective
 * handles softmax separately. The ranking names are listed once in is_ranking_objective, which the
 * known-name check and the missing-input message both reuse.
 */
#include "training/objective_registry.h"

#include <string>
#include <utility>

#include "engine/objectives/objectives.h"
#include "model/error.h"

namespace quorlane {
namespace {

[[noreturn]] void contract_violation(std::string message) { throw EngineError::contract_violation(std::move(message)); }

std::unique_ptr<RankingObjective> ranking_objective(std::string_view name, const std::vector<std::uint32_t>& groups,
                                                    std::uint64_t seed) {
  if (name == "queryrmse") return std::make_unique<QueryRMSEObjective>(groups);
  if (name == "rank_ndcg") return std::make_unique<LambdaMARTObjective>(groups);
  if (name == "rank_pairwise") return std::make_unique<PairwiseRankingObjective>(groups);
  if (name == "rank_xendcg") return std::make_unique<XeNDCGObjective>(groups);
  // Any name not matched above builds YetiRank, not only "yetirank", so names must pass
  // check_objective_known before reaching here.
  return std::make_unique<YetiRankObjective>(groups, 10, seed);
}

}  // namespace

bool is_ranking_objective(std::string_view name) {
  return name == "queryrmse" || name == "rank_ndcg" || name == "rank_pairwise" || name == "rank_xendcg" ||
         name == "yetirank";
}

void check_objective_known(std::string_view name) {
  // multiclass_softmax counts as known, but single_output_objective does not build it;
  // multiclass_objective does.
  const bool known = name == "squared_error" || name == "binary_crossentropy" || name == "multiclass_softmax" ||
                     name == "custom" || is_ranking_objective(name) || name == "poisson" || name == "gamma" ||
                     name == "tweedie" || name == "quantile";
  if (known) return;
  throw EngineError::invalid_config("unknown objective '" + std::string(name) +
                                    "', expected one of: squared_error, binary_crossentropy, multiclass_softmax, "
                                    "custom, queryrmse, rank_pairwise, rank_ndcg, rank_xendcg, yetirank, poisson, "
                                    "gamma, tweedie, quantile");
}

std::string missing_objective_input_message(std::string_view objective) {
  if (objective == "multiclass_softmax") return "multiclass_softmax objective requires num_classes to be specified";
  if (objective == "custom") return "objective 'custom' requires a custom_objective_fn to be provided";
  if (is_ranking_objective(objective)) {
    return "objective '" + std::string(objective) + "' requires group_id to be provided";
  }
  // Example: "poisson" needs no extra input and yields an empty string.
  return {};
}

void check_custom_objective_used(std::string_view objective, bool has_custom_objective) {
  // Giving no custom function never fails here; when one is given, only the name "custom" is
  // accepted.
  if (!has_custom_objective || objective == "custom") return;
  contract_violation("custom_objective_fn is given but objective is '" + std::string(objective) +
                     "', which does not use it; pass objective=\"custom\" to train with custom_objective_fn");
}

std::shared_ptr<const ObjectiveOps> single_output_objective(std::string_view name, const ObjectiveSettings& settings,
                                                            std::shared_ptr<const ObjectiveOps> custom_objective,
                                                            const TrainingDataset& dataset,
                                                            const TrainingDataset* validation) {
  if (name == "squared_error") return std::make_shared<SquaredErrorObjective>();
  if (name == "binary_crossentropy") return std::make_shared<BinaryCrossEntropyObjective>();
  if (name == "poisson") return std::make_shared<PoissonObjective>();
  if (name == "gamma") return std::make_shared<GammaObjective>();
  if (name == "tweedie") {
    return std::make_shared<TweedieObjective>(TweedieObjective::create(settings.tweedie_variance_power));
  }
  if (name == "quantile") return std::make_shared<QuantileObjective>(settings.quantile_alpha);
  if (name == "custom") {
    if (!custom_objective) contract_violation(missing_objective_input_message(name));
    // The caller's objective is returned as the same shared pointer, not copied.
    return custom_objective;
  }
  // Only ranking names remain at this point for a checked name. Their query groups come from the
  // training set, and a missing group_id reuses the same refusal text.
  if (!dataset.group_id) contract_violation(missing_objective_input_message(name));
  std::unique_ptr<RankingObjective> ranking = ranking_objective(name, *dataset.group_id, settings.seed);
  // Validation groups are optional; without them the ranking objective is given only the training
  // groups.
  if (validation != nullptr && validation->group_id) ranking->set_validation_group(*validation->group_id);
  return ranking;
}

MultiClassSoftmaxObjective multiclass_objective(std::optional<std::size_t> num_classes) {
  // Both a missing count and a count below 2 raise invalid_config, unlike the contract_violation
  // used for a missing custom function or missing groups. Example: num_classes 1 gives "...got 1".
  if (!num_classes) throw EngineError::invalid_config(missing_objective_input_message("multiclass_softmax"));
  if (*num_classes < 2) {
    throw EngineError::invalid_config("multiclass_softmax requires num_classes >= 2, got " +
                                      std::to_string(*num_classes));
  }
  return MultiClassSoftmaxObjective::create(*num_classes);
}

}  // namespace quorlane
