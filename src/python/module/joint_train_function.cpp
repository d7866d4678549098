#include "python/module/joint_train_function.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binning/training_matrices.h"
#include "core/error.h"
#include "engine/joint/error.h"
#include "engine/joint/fit.h"
#include "engine/joint/objective.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/binding/to_python.h"
#include "python/module/joint_categorical_features.h"
#include "python/module/joint_warm_start.h"
#include "python/module/params.h"
#include "python/module/predict_common.h"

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

// The converted arguments, in parameter order.
struct JointArguments {
  std::vector<float> x_values;
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  std::vector<std::vector<float>> targets_per_output;
  std::size_t n_outputs = 0;
  std::vector<std::string> per_output_objective_names;
  std::optional<std::vector<std::uint32_t>> group_id;
  std::size_t n_estimators = 0;
  float learning_rate = 0.0f;
  std::uint64_t seed = 0;
  std::uint16_t max_depth = 0;
  std::uint32_t min_data_in_leaf = 0;
  float lambda_l2 = 0.0f;
  std::size_t max_bin = 0;
  float min_split_gain = 0.0f;
  float row_subsample = 1.0f;
  float col_subsample = 1.0f;
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::string_view tree_growth = "level";
  std::optional<std::size_t> max_leaves;
  std::vector<std::size_t> categorical_feature_indices;
  std::size_t max_cat_threshold = 0;
  BoostingModeArguments boosting{"standard", {}, {}, {}, {}, {}, {}};
  std::optional<std::vector<std::uint8_t>> init_artifact_bytes;
  std::optional<std::vector<float>> init_baselines;
  std::optional<std::size_t> init_rounds_completed;
  std::optional<py::PyRef> morph_config;
  std::string_view leaf_solver = "standard";
  float dro_radius = 0.05f;
  std::string_view dro_metric = "wasserstein";
  std::optional<std::vector<float>> factor_exposure_values;
  std::optional<std::uint64_t> factor_exposure_row_count;
  std::optional<std::uint64_t> factor_exposure_factor_count;
  std::string_view neutralization = "none";
  float factor_neutralization_lambda = 1e-6f;
  float factor_penalty = 0.0f;
  std::optional<float> tweedie_variance_power;
  std::optional<float> quantile_alpha;
};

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
  t.morph_config = a.optional(32, py::to_dict);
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

using py::value_error;

std::string text(std::size_t value) { return std::to_string(value); }

// Steps 1 to 4: the output lists against n_outputs and row_count.
void check_output_lists(const JointArguments& t) {
  if (t.targets_per_output.size() != t.n_outputs) {
    value_error("targets_per_output length " + text(t.targets_per_output.size()) + " != n_outputs " +
                text(t.n_outputs));
  }
  if (t.per_output_objective_names.size() != t.n_outputs) {
    value_error("per_output_objective_names length " + text(t.per_output_objective_names.size()) + " != n_outputs " +
                text(t.n_outputs));
  }
  if (t.n_outputs == 0) value_error("n_outputs must be > 0");
  for (std::size_t i = 0; i < t.targets_per_output.size(); ++i) {
    if (t.targets_per_output[i].size() != t.row_count) {
      value_error("targets[" + text(i) + "] length " + text(t.targets_per_output[i].size()) + " != row_count " +
                  text(t.row_count));
    }
  }
}

// Step 5: this function's own power and alpha for "tweedie" and "quantile";
// the other names go to the objective parser.
std::vector<JointObjective> parse_objectives(const JointArguments& t) {
  std::vector<JointObjective> objectives;
  for (const std::string& name : t.per_output_objective_names) {
    if (name == "gamma") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Gamma));
    } else if (name == "poisson") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Poisson));
    } else if (name == "tweedie") {
      objectives.push_back(JointObjective::tweedie(t.tweedie_variance_power.value_or(1.5f)));
    } else if (name == "quantile") {
      objectives.push_back(JointObjective::quantile(t.quantile_alpha.value_or(0.5f)));
    } else {
      try {
        objectives.push_back(JointObjective::parse(name));
      } catch (const JointTrainingError& error) {
        value_error("invalid objective " + debug_quote(name) + ": " + error.what());
      }
    }
  }
  return objectives;
}

// Bins above 255 cannot reach the joint trainer: its builders read 8-bit
// bins with 255 as the missing bin, while the predictor compares stored bin
// numbers, so the two would disagree on every bin from 255 on. Checked before
// any binning work; the trainer checks the other settings with the
// single-output trainer's checks.
void check_max_bin(const JointArguments& t) {
  if (t.max_bin > 255) {
    value_error("max_bin must be at most 255 (the joint trainer reads 8-bit bins), got " + text(t.max_bin));
  }
}

// Parses the morph dictionary, dropping the reference right after, also
// when the parse fails.
std::optional<MorphConfig> take_morph_config(JointArguments& t) {
  if (!t.morph_config) return std::nullopt;
  py::PyRef dict = std::move(*t.morph_config);
  t.morph_config.reset();
  return parse_morph_config_from_pydict(dict.get());
}

// Steps 8 to 16: the option groups and the training-parameter record.
struct JointSettings {
  TrainParams params;
  std::optional<FactorExposureMatrix> factor_exposures;
};

JointSettings parse_settings(JointArguments& t) {
  JointSettings s;
  TrainParams& p = s.params;
  p.tree_growth = parse_joint_tree_growth(t.tree_growth);
  p.boosting_mode = parse_boosting_mode(t.boosting);
  p.morph_config = take_morph_config(t);
  p.leaf_solver = parse_leaf_solver(t.leaf_solver);
  p.dro_config = parse_dro_config(p.leaf_solver, t.dro_radius, t.dro_metric);
  s.factor_exposures = parse_factor_exposure_matrix(std::move(t.factor_exposure_values), t.factor_exposure_row_count,
                                                    t.factor_exposure_factor_count);
  p.neutralization_config =
      parse_neutralization_config(t.neutralization, t.factor_neutralization_lambda, t.factor_penalty);

  const bool active = p.neutralization_config && p.neutralization_config->kind != NeutralizationKind::None;
  if (active && !s.factor_exposures) value_error("factor_exposures are required when neutralization is active");
  if (s.factor_exposures && !active) value_error("factor_exposures were provided but neutralization='none'");
  if (s.factor_exposures && s.factor_exposures->row_count != t.row_count) {
    value_error("factor_exposures row_count " + text(s.factor_exposures->row_count) + " does not match X row_count " +
                text(t.row_count));
  }

  p.max_leaves = t.max_leaves;
  p.interaction_constraints = std::move(t.interaction_constraints);
  p.seed = t.seed;
  p.learning_rate = t.learning_rate;
  p.row_subsample = t.row_subsample;
  p.col_subsample = t.col_subsample;
  p.min_validation_improvement = 0.0f;
  p.min_data_in_leaf = t.min_data_in_leaf;
  p.lambda_l1 = 0.0f;
  p.lambda_l2 = t.lambda_l2;
  p.min_child_hessian = 0.0f;
  p.min_split_gain = t.min_split_gain;
  p.tweedie_variance_power = t.tweedie_variance_power.value_or(1.5f);
  p.quantile_alpha = t.quantile_alpha.value_or(0.5f);
  p.max_depth = t.max_depth;
  p.deterministic = true;
  p.leaf_model = LeafModel::Constant;
  return s;
}

PyObject* train_joint_multi_label_ranker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    py::BoundArgs bound(kSignature, args, nargs, kwnames);
    JointArguments t = convert_arguments(bound);

    check_output_lists(t);
    const std::vector<JointObjective> objectives = parse_objectives(t);
    const bool ranking = std::any_of(objectives.begin(), objectives.end(),
                                     [](const JointObjective& o) { return o.requires_group_ids(); });
    if (ranking && !t.group_id) value_error("at least one ranking objective requires group_id");
    check_max_bin(t);

    // Linear binning; the group ids move into the dataset, which keeps them
    // for the fit below.
    PreparedTrainingMatrices prepared = prepare_training_matrices_from_dense_values(
        t.x_values, t.row_count, t.feature_count, t.targets_per_output.front(), std::nullopt, std::nullopt,
        std::move(t.group_id), ContinuousBinningStrategy::Linear, t.max_bin, false);

    JointSettings settings = parse_settings(t);
    const std::vector<JointCategoricalFeature> categorical = resolve_joint_categorical_features(
        t.x_values, t.row_count, t.feature_count, t.categorical_feature_indices, t.max_cat_threshold, prepared.binned);

    std::optional<JointWarmStartState> warm_start;
    if (t.init_artifact_bytes) {
      warm_start = joint_warm_start_state(*t.init_artifact_bytes, std::move(t.init_baselines), t.init_rounds_completed,
                                          settings.params.neutralization_config);
    }

    // The loop only compares ids for equality, so the unsigned ids pass as
    // signed ones of the same bits.
    JointGroupIds group_ids;
    if (const auto& ids = prepared.dataset.group_id) {
      group_ids = std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(ids->data()), ids->size());
    }
    JointTrainingSummary summary;
    try {
      summary = fit_joint_multi_output_with_warm_start(
          settings.params, t.feature_count, prepared.binned, t.targets_per_output, group_ids, objectives,
          t.n_estimators, categorical, std::move(warm_start),
          settings.factor_exposures ? &*settings.factor_exposures : nullptr);
    } catch (const JointTrainingError& error) {
      value_error(error.what());
    }
    const std::vector<std::uint8_t> artifact = summary.model.to_artifact_bytes();
    return py::py_tuple(py::py_bytes(artifact), float_list(summary.baselines), py::py_int(t.feature_count),
                        py::py_int(summary.rounds_completed))
        .release();
  });
}

}  // namespace

PyMethodDef* train_joint_multi_label_ranker_def() {
  static PyMethodDef def = py::fastcall_def(kSignature, train_joint_multi_label_ranker);
  return &def;
}

}  // namespace quorlane::module
