#include "python/module/joint_train_function.h"

#include <optional>
#include <utility>

#include "engine/joint/error.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/binding/to_python.h"
#include "python/module/morph_config.h"
#include "python/module/predict_common.h"
#include "training/joint_training.h"

namespace quorlane::module {
namespace {

// The 44 parameters: the first 14 required (group_id may be None), the
// literal defaults as written, every other default printed as "...".
const py::Signature kSignature(
    "train_joint_multi_label_ranker",
    {{"x_values"},
     {"row_count"},
     {"feature_count"},
     {"targets_per_output"},
     {"n_outputs"},
     {"per_output_objective_names"},
     {"group_id"},
     {"n_estimators"},
     {"learning_rate"},
     {"seed"},
     {"max_depth"},
     {"min_data_in_leaf"},
     {"lambda_l2"},
     {"max_bin"},
     {"min_split_gain", "0.0"},
     {"row_subsample", "1.0"},
     {"col_subsample", "1.0"},
     {"interaction_constraints", "..."},
     {"tree_growth", "..."},
     {"max_leaves", "..."},
     {"categorical_feature_indices", "..."},
     {"max_cat_threshold", "0"},
     {"boosting_mode", "..."},
     {"goss_top_rate", "..."},
     {"goss_other_rate", "..."},
     {"dart_drop_rate", "..."},
     {"dart_max_drop", "..."},
     {"dart_normalize_type", "..."},
     {"dart_sample_type", "..."},
     {"init_artifact_bytes", "..."},
     {"init_baselines", "..."},
     {"init_rounds_completed", "..."},
     {"morph_config", "..."},
     {"leaf_solver", "..."},
     {"dro_radius", "0.05"},
     {"dro_metric", "..."},
     {"factor_exposure_values", "..."},
     {"factor_exposure_row_count", "..."},
     {"factor_exposure_factor_count", "..."},
     {"neutralization", "..."},
     {"factor_neutralization_lambda", "1e-6"},
     {"factor_penalty", "0.0"},
     {"tweedie_variance_power", "..."},
     {"quantile_alpha", "..."}},
    "Train a joint multi-output model that shares one tree structure per round across K outputs.\n"
    "\n"
    "The dense values are pre-binned with the training binning; the first output's targets serve as a\n"
    "throw-away target there, since binning does not depend on the target.\n"
    "\n"
    "Returns (artifact_bytes, baselines, feature_count, rounds_completed): the artifact carries the\n"
    "MultiOutputLeafValues section, and its bytes, the per-output baselines and the feature count are the\n"
    "arguments of the JointPredictorHandle constructor.\n"
    "\n"
    "Required: x_values, row_count, feature_count, targets_per_output (one target list per output), n_outputs,\n"
    "per_output_objective_names (\"squared_error\", \"quantile\", \"poisson\", \"gamma\", \"tweedie\", and with\n"
    "group_id \"queryrmse\", \"rank:pairwise\", \"rank:ndcg\", \"rank:xendcg\"), group_id (None, or one id per row),\n"
    "n_estimators, learning_rate, seed, max_depth (trees are at most 20 levels deep, as in the single-output\n"
    "functions), min_data_in_leaf, lambda_l2, max_bin (at most 255).\n"
    "\n"
    "Defaults (None: absent):\n"
    "  min_split_gain=0.0: smallest split gain\n"
    "  row_subsample=1.0: share of rows per round\n"
    "  col_subsample=1.0: share of features per round\n"
    "  interaction_constraints=[]: any features may share a branch; else lists of feature indices\n"
    "  tree_growth=\"level\": level by level; \"leaf\" grows best-first up to max_leaves\n"
    "  max_leaves=None: no leaf budget; tree_growth=\"leaf\" needs one\n"
    "  categorical_feature_indices=[]: no native categorical columns\n"
    "  max_cat_threshold=0: categorical_feature_indices is ignored; above 0 a listed column holding the ids 0 to\n"
    "    K-1, 2 <= K <= min(64, max_cat_threshold), is split natively\n"
    "  boosting_mode=\"standard\": also \"goss\" (with goss_top_rate and goss_other_rate) and \"dart\" (with\n"
    "    dart_drop_rate and dart_max_drop)\n"
    "  goss_top_rate=None: \"goss\" needs it\n"
    "  goss_other_rate=None: \"goss\" needs it\n"
    "  dart_drop_rate=None: \"dart\" needs it\n"
    "  dart_max_drop=None: \"dart\" needs it\n"
    "  dart_normalize_type=None: \"tree\" is used; also \"forest\"\n"
    "  dart_sample_type=None: \"uniform\" is used; also \"weighted\"\n"
    "  init_artifact_bytes=None: a fresh fit; else the joint artifact whose model the fit continues\n"
    "  init_baselines=None: init_artifact_bytes needs the baselines returned with it\n"
    "  init_rounds_completed=None: the continued model's own round count\n"
    "  morph_config=None: a constant learning rate; a dict turns the adaptive rate on\n"
    "  leaf_solver=\"standard\": also \"dro\" (with dro_radius)\n"
    "  dro_radius=0.05: radius of the \"dro\" leaf solver\n"
    "  dro_metric=\"wasserstein\": the only metric\n"
    "  factor_exposure_values=None: no factor exposures; neutralisation needs them (row-major)\n"
    "  factor_exposure_row_count=None: rows of the exposures\n"
    "  factor_exposure_factor_count=None: factors of the exposures\n"
    "  neutralization=\"none\": also \"pre_target\", \"per_round_gradient\" and \"split_penalty\"\n"
    "  factor_neutralization_lambda=1e-6: ridge lambda of the neutralisation\n"
    "  factor_penalty=0.0: split penalty of neutralization=\"split_penalty\"\n"
    "  tweedie_variance_power=None: 1.5 is used\n"
    "  quantile_alpha=None: 0.5 is used\n");

JointArguments convert_arguments(py::BoundArgs& a) {
  JointArguments t;
  t.x_values = a.required(0, py::to_list<py::to_f32>);
  t.row_count = a.required(1, py::to_usize);
  t.feature_count = a.required(2, py::to_usize);
  t.targets_per_output = a.required(3, py::to_list<py::to_list<py::to_f32>>);
  t.n_outputs = a.required(4, py::to_usize);
  t.per_output_objective_names = a.required(5, py::to_list<py::to_string>);
  t.group_id = a.required(6, py::or_none<py::to_list<py::to_u32>>);
  t.n_estimators = a.required(7, py::to_usize);
  t.learning_rate = a.required(8, py::to_f32);
  t.seed = a.required(9, py::to_u64);
  t.max_depth = a.required(10, py::to_u16);
  t.min_data_in_leaf = a.required(11, py::to_u32);
  t.lambda_l2 = a.required(12, py::to_f32);
  t.max_bin = a.required(13, py::to_usize);
  t.min_split_gain = a.value_or(14, py::to_f32, t.min_split_gain);
  t.row_subsample = a.value_or(15, py::to_f32, t.row_subsample);
  t.col_subsample = a.value_or(16, py::to_f32, t.col_subsample);
  t.interaction_constraints =
      a.value_or(17, py::to_list<py::to_list<py::to_u32>>, std::move(t.interaction_constraints));
  t.tree_growth = a.value_or(18, py::to_text, t.tree_growth);
  t.max_leaves = a.optional(19, py::to_usize);
  t.categorical_feature_indices = a.value_or(20, py::to_list<py::to_usize>, std::move(t.categorical_feature_indices));
  t.max_cat_threshold = a.value_or(21, py::to_usize, t.max_cat_threshold);
  t.boosting.boosting_mode = a.value_or(22, py::to_text, t.boosting.boosting_mode);
  t.boosting.goss_top_rate = a.optional(23, py::to_f32);
  t.boosting.goss_other_rate = a.optional(24, py::to_f32);
  t.boosting.dart_drop_rate = a.optional(25, py::to_f32);
  t.boosting.dart_max_drop = a.optional(26, py::to_u64);
  t.boosting.dart_normalize_type = a.optional(27, py::to_text);
  t.boosting.dart_sample_type = a.optional(28, py::to_text);
  t.init_artifact_bytes = a.optional(29, py::to_artifact_bytes);
  t.init_baselines = a.optional(30, py::to_list<py::to_f32>);
  t.init_rounds_completed = a.optional(31, py::to_usize);
  if (std::optional<py::PyRef> dict = a.optional(32, py::to_dict)) {
    t.morph_config = morph_config_reader(std::move(*dict));
  }
  t.leaf_solver = a.value_or(33, py::to_text, t.leaf_solver);
  t.dro_radius = a.value_or(34, py::to_f32, t.dro_radius);
  t.dro_metric = a.value_or(35, py::to_text, t.dro_metric);
  t.factor_exposure_values = a.optional(36, py::to_list<py::to_f32>);
  t.factor_exposure_row_count = a.optional(37, py::to_u64);
  t.factor_exposure_factor_count = a.optional(38, py::to_u64);
  t.neutralization = a.value_or(39, py::to_text, t.neutralization);
  t.factor_neutralization_lambda = a.value_or(40, py::to_f32, t.factor_neutralization_lambda);
  t.factor_penalty = a.value_or(41, py::to_f32, t.factor_penalty);
  t.tweedie_variance_power = a.optional(42, py::to_f32);
  t.quantile_alpha = a.optional(43, py::to_f32);
  return t;
}

PyObject* train_joint_multi_label_ranker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs bound(kSignature, args, nargs, kwnames);
    JointArguments t = convert_arguments(bound);
    // The joint trainer's refusals are ValueErrors carrying their text.
    JointTrainingResult result;
    try {
      result = train_joint_multi_output(t);
    } catch (const JointTrainingError& error) {
      py::value_error(error.what());
    }
    return py::py_tuple(py::py_bytes(result.artifact_bytes), float_list(result.baselines),
                        py::py_int(result.feature_count), py::py_int(result.rounds_completed))
        .release();
  });
}

}  // namespace

PyMethodDef* train_joint_multi_label_ranker_def() {
  static PyMethodDef def = py::fastcall_def(kSignature, train_joint_multi_label_ranker);
  return &def;
}

}  // namespace quorlane::module
