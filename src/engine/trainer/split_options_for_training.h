// How a fit chooses the SplitSearchOptions its split searches read: the
// regularisation, minimum child hessian and minimum leaf magnitude from the
// parameters or the experiment environment, the robust solver's uncertainty
// penalty and the training matrix's missing-value bin.
#pragma once

#include "backend_cpu/split_search_options.h"
#include "core/binned_matrix.h"
#include "core/train_params.h"

namespace quorlane {

// The four experiment numbers (QUORLANE_EXPERIMENT_SPLIT_L2, _SPLIT_L1,
// _MIN_CHILD_HESS, _SPLIT_MIN_LEAF_MAGNITUDE, read in that order) with no
// uncertainty penalty and missing bin 255. Throws the first malformed
// variable's EngineError::InvalidConfig.
SplitSearchOptions split_selection_options_from_env();

// Built once per fit before the first round. The environment is read and
// checked on every call. When lambda_l2, lambda_l1 and min_child_hessian of
// the parameters are all 0.0, the three come from the environment, otherwise
// all three from the parameters; min_abs_leaf_value always comes from the
// environment; the uncertainty penalty is the DRO radius when the robust
// solver runs with a radius above 0.
SplitSearchOptions split_selection_options_for_training(const TrainParams& params, const BinnedMatrix& binned);

}  // namespace quorlane
