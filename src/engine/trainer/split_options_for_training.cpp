#include "engine/trainer/split_options_for_training.h"

#include "engine/trainer/switches.h"

namespace quorlane {

SplitSearchOptions split_selection_options_from_env() {
  const SplitEnvOverrides env = read_split_env_overrides();
  SplitSearchOptions options;
  options.uncertainty_coefficient = std::nullopt;
  options.missing_bin = 255;
  options.lambda_l2 = env.lambda_l2;
  options.lambda_l1 = env.lambda_l1;
  options.min_child_hessian = env.min_child_hessian;
  options.min_abs_leaf_value = env.min_abs_leaf_value;
  return options;
}

SplitSearchOptions split_selection_options_for_training(const TrainParams& params, const BinnedMatrix& binned) {
  SplitSearchOptions options = split_selection_options_from_env();

  // The environment regularises only a run that set none of the three; the
  // choice is made for the three together (-0.0 counts as 0.0, NaN does not).
  const bool parameters_unregularised =
      params.lambda_l2 == 0.0f && params.lambda_l1 == 0.0f && params.min_child_hessian == 0.0f;
  if (!parameters_unregularised) {
    options.lambda_l2 = params.lambda_l2;
    options.lambda_l1 = params.lambda_l1;
    options.min_child_hessian = params.min_child_hessian;
  }

  if (params.leaf_solver == LeafSolver::Dro && params.dro_config && params.dro_config->radius > 0.0f) {
    options.uncertainty_coefficient = params.dro_config->radius;
  }
  options.missing_bin = binned.missing_bin;
  return options;
}

}  // namespace quorlane
