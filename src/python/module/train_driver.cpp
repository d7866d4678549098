/*
 * Runs one native training call, from bridge inputs to artifact bytes and a summary. prepare_data
 * bins the dense training values and, when asked, neutralizes the targets. It encodes each
 * categorical spec either as native ids written into the bins or by target encoding, and prepares
 * a validation set binned with the training binning metadata. The entry point then loads and
 * checks an optional warm-start artifact, picks the objective by name, and runs either the
 * single-output or the multiclass fit on a CpuBackend, timing preparation and training separately.
 * It returns the serialized model with the continuous binning metadata and the native category
 * mappings.
 */
#include "python/module/train_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "backend_cpu/cpu_backend.h"
#include "binning/categorical_encoding.h"
#include "binning/training_matrices.h"
#include "core/error.h"
#include "core/format.h"
#include "engine/objectives/objectives.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_build/histogram_spares.h"
#include "engine/warm_start.h"
#include "model/error.h"
#include "model/multiclass_model.h"
#include "model/trained_model.h"
#include "python/module/callbacks.h"
#include "python/module/train_summary.h"
#include "python/prep/pre_target_neutralization.h"

namespace quorlane::module {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds as a double; used for the preparation and training durations that go
// into the summary.
double seconds_between(Clock::time_point start, Clock::time_point stop) {
  return std::chrono::duration<double>(stop - start).count();
}

// Most input refusals in this file go through here, so they reach the caller as an EngineError
// contract violation; configuration errors use invalid_config instead.
[[noreturn]] void contract_violation(std::string message) { throw EngineError::contract_violation(std::move(message)); }

// A DatasetMatrix of a copy of the values; its CoreError becomes EngineError::Core.
DatasetMatrix raw_matrix(std::span<const float> values, std::size_t row_count, std::size_t feature_count) {
  try {
    // create takes its own vector, so the span's values are copied. The caller's values stay
    // intact for later use, such as the validation matrix.
    return DatasetMatrix::create(row_count, feature_count, std::vector<float>(values.begin(), values.end()));
  } catch (const CoreError& error) {
    // Rewraps the core error so that callers of the driver only have to catch EngineError.
    throw EngineError(error);
  }
}

// The training data after preparation, and what the later stages need of it.
struct PreparedData {
  // Binned rows, dataset and continuous binning metadata; replaced as a whole when target encoding
  // runs.
  PreparedTrainingMatrices training;
  // Set only when all three validation inputs were given.
  std::optional<PreparedTrainingMatrices> validation;
  std::vector<CategoricalFeature> categorical_features;  // natively split, spec order
  // For each natively split feature index, its string-to-id map. Used to bin the validation
  // strings and returned to the caller.
  NativeCategoryMappings native_cat_mappings;
  // Set only when at least one spec fell back to target encoding; it is then attached to the
  // trained model.
  std::optional<CategoricalStatePayloadV1> categorical_state;
};

// Native ids of one spec: the distinct strings in byte-wise order.
std::vector<std::string> distinct_sorted(const std::vector<std::string>& values) {
  // Sorting must come before unique, which drops only adjacent duplicates. For example,
  // {"b","a","b"} becomes {"a","b"}, so "a" gets id 0 and "b" gets id 1.
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Moves the time index, weights, groups, exposures and the validation extras out of in, so in must
// not be read for those afterwards. When pre-target neutralization is applied, it also clears
// in.params.neutralization_config.
PreparedData prepare_data(TrainingDriverInputs& in) {
  PreparedData out;
  const bool keep_raw_values = !in.categorical_specs.empty();
  out.training = prepare_training_matrices_from_dense_values(
      in.values, in.row_count, in.feature_count, in.targets, std::move(in.time_index), std::move(in.sample_weights),
      std::move(in.group_id), in.continuous_binning_strategy, in.continuous_binning_max_bins, keep_raw_values);
  TrainingDataset& dataset = out.training.dataset;
  dataset.factor_exposures = std::move(in.factor_exposures);
  // Linear leaves read raw feature values, so the dataset gets an unbinned copy of the input next
  // to the bins.
  if (in.params.leaf_model == LeafModel::Linear) dataset.matrix = raw_matrix(in.values, in.row_count, in.feature_count);

  if (in.params.neutralization_config && in.params.neutralization_config->kind == NeutralizationKind::PreTarget) {
    validate_bridge_pre_target_neutralization_support(in.params, in.objective, in.custom_objective_fn.has_value(),
                                                      in.validation_targets.has_value());
    apply_bridge_pre_target_neutralization(out.training, *in.params.neutralization_config);
    // Neutralization has already been applied to the prepared targets; clearing the config means
    // the params handed to the trainer no longer carry it.
    in.params.neutralization_config.reset();
  }

  // Copies are taken here because out.training may be moved into target encoding below. The
  // validation target encoding later needs these training targets and this time index.
  const std::vector<float> training_targets = dataset.targets;
  const std::optional<std::vector<std::int64_t>> training_time_index = dataset.time_index;

  // Native categorical encoding: ids in byte-wise order of the distinct
  // training strings, written straight into the bins.
  std::vector<CategoricalTargetEncodingSpec> target_encoded_specs;
  std::vector<std::map<std::string, std::uint32_t>> native_ids;  // per natively split feature, spec order
  BinnedMatrix& binned = out.training.binned;
  for (const CategoricalTargetEncodingSpec& spec : in.categorical_specs) {
    // A threshold of 0 turns native splitting off, so every spec is target encoded.
    if (in.max_cat_threshold == 0) {
      target_encoded_specs.push_back(spec);
      continue;
    }
    const std::vector<std::string> categories = distinct_sorted(spec.values);
    const std::size_t k = categories.size();
    // Fewer than two categories, or more than the threshold, falls back to target encoding. For
    // example, a threshold of 8 with 12 distinct strings is target encoded.
    if (k < 2 || k > in.max_cat_threshold) {
      target_encoded_specs.push_back(spec);
      continue;
    }
    // An index past the last feature would write into the next row's cells.
    if (spec.feature_index >= in.feature_count) {
      contract_violation("categorical feature index " + std::to_string(spec.feature_index) +
                         " is out of bounds for feature_count " + std::to_string(in.feature_count));
    }
    // Ids run from 0 to k-1 and must stay below the missing bin. With missing_bin 255, up to 255
    // categories fit, using ids 0 to 254.
    if (k > binned.missing_bin) {
      contract_violation("Native categorical feature " + std::to_string(spec.feature_index) + " has " +
                         std::to_string(k) + " categories which would collide with the missing-value sentinel (bin " +
                         std::to_string(binned.missing_bin) +
                         "). Reduce max_cat_threshold or increase continuous_binning_max_bins.");
    }
    std::map<std::string, std::uint32_t> ids;
    for (std::size_t i = 0; i < k; ++i) ids.emplace(categories[i], static_cast<std::uint32_t>(i));
    // Only rows present in both the spec and the binned matrix are written. ids.at cannot miss,
    // since every id key comes from spec.values itself.
    const std::size_t rows = std::min(spec.values.size(), binned.row_count);
    for (std::size_t r = 0; r < rows; ++r) {
      binned.set_bin(r, spec.feature_index, static_cast<std::uint16_t>(ids.at(spec.values[r])));
    }
    // Raises max_bin so it covers the largest id; for example, 40 categories need max_bin of at
    // least 39.
    if (k - 1 > binned.max_bin) binned.max_bin = static_cast<std::uint16_t>(k - 1);
    // Records the feature index and its category count, in spec order, for the trainer and for the
    // model's list of native features.
    out.categorical_features.emplace_back(static_cast<std::size_t>(spec.feature_index), k);
    out.native_cat_mappings.emplace(static_cast<std::size_t>(spec.feature_index), std::move(ids));
  }
  // Target encoding runs after the native ids are written and replaces the whole training bundle,
  // so those bins are carried into the encoded result.
  if (!target_encoded_specs.empty()) {
    auto [encoded, state] = apply_categorical_encoding_to_training_matrices_multi(std::move(out.training),
                                                                                  target_encoded_specs);
    out.training = std::move(encoded);
    out.categorical_state = std::move(state);
  }

  // The validation set.
  const int given = static_cast<int>(in.validation_values.has_value()) +
                    static_cast<int>(in.validation_targets.has_value()) +
                    static_cast<int>(in.validation_row_count.has_value());
  // If no validation input is given, training runs without validation.
  if (given == 0) return out;
  // A partial validation set, such as values and targets without row_count, is refused.
  if (given != 3) contract_violation("validation rows, targets, and row_count must be provided together");
  if (in.feature_count == 0) contract_violation("validation feature_count must be greater than 0");
  const std::size_t validation_rows = *in.validation_row_count;
  // Validation values are binned with the training binning metadata, so the same raw value lands
  // in the same bin in both sets.
  PreparedTrainingMatrices validation = prepare_validation_matrices_from_dense_values(
      *in.validation_values, validation_rows, in.feature_count, *in.validation_targets,
      std::move(in.validation_time_index), std::move(in.validation_sample_weights), std::move(in.validation_group_id),
      in.continuous_binning_strategy, out.training.continuous_binning_metadata, keep_raw_values,
      in.continuous_binning_max_bins);
  // Linear leaves see the raw validation values too, so that validation
  // losses and early stopping score the same leaves as training.
  if (in.params.leaf_model == LeafModel::Linear) {
    validation.dataset.matrix = raw_matrix(*in.validation_values, validation_rows, in.feature_count);
  }
  if (!in.categorical_specs.empty()) {
    if (in.validation_categorical_values.size() != in.categorical_specs.size()) {
      contract_violation("validation categorical values list length " +
                         std::to_string(in.validation_categorical_values.size()) +
                         " does not match categorical specs count " + std::to_string(in.categorical_specs.size()));
    }
    BinnedMatrix& validation_binned = validation.binned;
    // validation_categorical_values runs parallel to categorical_specs: entry i holds the
    // validation strings for spec i.
    for (std::size_t i = 0; i < in.categorical_specs.size(); ++i) {
      const std::size_t feature = static_cast<std::size_t>(in.categorical_specs[i].feature_index);
      const auto mapping = out.native_cat_mappings.find(feature);
      // Specs that were target encoded have no native mapping; they are handled by the validation
      // target encoding below.
      if (mapping == out.native_cat_mappings.end()) continue;
      const std::vector<std::string>& strings = in.validation_categorical_values[i];
      if (strings.size() != validation_rows) {
        contract_violation("categorical values length " + std::to_string(strings.size()) +
                           " does not match row_count " + std::to_string(validation_rows));
      }
      const std::size_t k = mapping->second.size();
      // The validation max_bin is widened the same way as training, so it covers every category
      // id.
      if (k - 1 > validation_binned.max_bin) validation_binned.max_bin = static_cast<std::uint16_t>(k - 1);
      for (std::size_t r = 0; r < validation_rows; ++r) {
        const auto id = mapping->second.find(strings[r]);
        const std::uint16_t bin =
            id == mapping->second.end() ? validation_binned.missing_bin : static_cast<std::uint16_t>(id->second);
        validation_binned.set_bin(r, feature, bin);
      }
    }
    // Validation target encoding uses the training targets and time index copied before the
    // training bundle was moved.
    if (!target_encoded_specs.empty()) {
      const std::vector<CategoricalTargetEncodingSpec> validation_specs = validation_target_encoding_specs(
          target_encoded_specs, in.categorical_specs, in.validation_categorical_values);
      std::optional<std::span<const std::int64_t>> time_view;
      if (training_time_index) time_view = std::span<const std::int64_t>(*training_time_index);
      validation = apply_categorical_encoding_to_validation_matrices_multi(
          std::move(validation), target_encoded_specs, validation_specs, training_targets, time_view);
    }
  }
  out.validation = std::move(validation);
  return out;
}

// Refuses prior stumps that split on a feature the current data lacks: the
// replay would read bins past the end of a row.
void check_prior_stump_features(std::span<const TrainedStump> stumps, std::size_t feature_count,
                                std::size_t first_position) {
  for (std::size_t i = 0; i < stumps.size(); ++i) {
    if (stumps[i].feature_index >= feature_count) {
      // first_position offsets the reported stump number, so multiclass messages count stumps
      // across all classes in order.
      contract_violation("warm-start: prior stump " + std::to_string(first_position + i) + " references feature_index " +
                         std::to_string(stumps[i].feature_index) + " which is >= the current feature_count " +
                         std::to_string(feature_count) +
                         ". The init_model appears to have been trained on a wider feature set than the current X; "
                         "either pad X to match the prior schema or fit fresh without `init_artifact_bytes`.");
    }
  }
}

// Refuses prior stumps whose values would turn every score non-finite, and
// linear leaves that read a feature the current data lacks (the predictor
// skips such a term, so the continued fit would not score what it learnt
// from). The trainer never writes either; a damaged or hand-made artifact can.
void check_prior_stump_values(std::span<const TrainedStump> stumps, std::size_t feature_count,
                              std::size_t first_position) {
  for (std::size_t i = 0; i < stumps.size(); ++i) {
    const TrainedStump& stump = stumps[i];
    const auto fail = [&](const std::string& what) {
      contract_violation("warm-start: prior stump " + std::to_string(first_position + i) + " has a " + what);
    };
    // side carries its own trailing space: an empty side reads "non-finite tree weight", a set one
    // reads "non-finite left value".
    const auto require_finite = [&](float value, const char* side, const char* what) {
      if (!std::isfinite(value)) fail(std::string("non-finite ") + side + what + " " + format_f32(value));
    };
    require_finite(stump.weight, "", "tree weight");
    // Both sides are checked the same way. A value that is not linear is read as a constant.
    for (const auto& [value, side] : {std::pair{&stump.left_value, "left "}, std::pair{&stump.right_value, "right "}}) {
      const LinearLeaf* leaf = value->as_linear();
      if (leaf == nullptr) {
        require_finite(*value->as_constant(), side, "value");
        continue;
      }
      require_finite(leaf->intercept, side, "linear leaf intercept");
      for (const float coefficient : leaf->coefficients) require_finite(coefficient, side, "linear leaf coefficient");
      for (const std::uint32_t feature : leaf->feature_indices) {
        if (feature >= feature_count) {
          fail(std::string(side) + "linear leaf on feature_index " + std::to_string(feature) +
               " which is >= the current feature_count " + std::to_string(feature_count));
        }
      }
    }
  }
}

void check_prior_baseline(float baseline, const std::string& what) {
  if (!std::isfinite(baseline)) {
    contract_violation("warm-start: init_model " + what + " " + format_f32(baseline) + " is not finite");
  }
}

[[noreturn]] void feature_count_mismatch(std::size_t model_count, std::size_t training_count) {
  contract_violation("init_model feature_count " + std::to_string(model_count) +
                     " does not match training data feature_count " + std::to_string(training_count));
}

// Parses the prior artifact and refuses it unless the feature count, the stump features, the stump
// values and the base score all pass. It then fills the warm-start state with the stumps,
// baseline, completed rounds, EMA stats and DART weights.
WarmStartState single_output_warm_start(std::span<const std::uint8_t> bytes, std::size_t feature_count) {
  TrainedModel model = TrainedModel::from_artifact_bytes(bytes);
  if (model.feature_count != feature_count) feature_count_mismatch(model.feature_count, feature_count);
  check_prior_stump_features(model.stumps, feature_count, 0);
  check_prior_stump_values(model.stumps, feature_count, 0);
  check_prior_baseline(model.base_score, "base_score");
  WarmStartState state;
  state.initial_rounds_completed = model.rounds_completed();
  state.baseline = model.base_score;
  // EMA stats are copied only when present and non-empty; otherwise the state's optional stays
  // unset.
  if (model.morph_metadata && !model.morph_metadata->ema_stats.empty()) {
    state.initial_ema_stats = model.morph_metadata->ema_stats;
  }
  // Weights are read from the stumps before they are moved out of the model on the next line.
  state.initial_dart_tree_weights = warm_start_tree_weights(model.stumps);
  state.stumps = std::move(model.stumps);
  return state;
}

// DART weights of the earlier class trees, round-major (entry p * K + c):
// the weight of the first stump of class c's tree with tree index p, 1.0
// for a tree the class does not have. Aligning by tree index keeps every
// weight on its own tree also when a round left a class without a tree.
std::optional<std::vector<float>> multiclass_tree_weights(const MultiClassTrainedModel& model, std::size_t rounds) {
  bool any = false;
  for (const auto& stumps : model.class_stumps) any = any || stump_weights_need_section(stumps);
  // If no class's stumps need a weight section, there is no DART weight table.
  if (!any) return std::nullopt;
  const std::size_t k = model.num_classes;
  std::vector<float> weights(rounds * k, 1.0f);
  for (std::size_t c = 0; c < k && c < model.class_stumps.size(); ++c) {
    const auto& stumps = model.class_stumps[c];
    for (std::size_t i = 0; i < stumps.size(); ++i) {
      // The tree index is the node id shifted right by 20 bits. Consecutive stumps that share it
      // form one tree, and the weight comes from the first stump of each run. For example, with
      // K=2, class 1's tree 2 fills entry 2*2+1=5.
      const std::size_t tree = stumps[i].node_id >> 20;
      const bool run_start = i == 0 || (stumps[i - 1].node_id >> 20) != tree;
      // Trees at or beyond rounds are skipped, which keeps writes inside the rounds*K vector.
      if (run_start && tree < rounds) weights[tree * k + c] = stumps[i].weight;
    }
  }
  return weights;
}

MultiClassWarmStartState multiclass_warm_start(std::span<const std::uint8_t> bytes, std::size_t feature_count,
                                               std::size_t num_classes) {
  MultiClassTrainedModel model = MultiClassTrainedModel::from_artifact_bytes(bytes);
  if (model.feature_count != feature_count) feature_count_mismatch(model.feature_count, feature_count);
  std::size_t position = 0;
  for (const auto& stumps : model.class_stumps) {
    check_prior_stump_features(stumps, feature_count, position);
    check_prior_stump_values(stumps, feature_count, position);
    // position accumulates so that the stump numbers in messages continue across classes.
    position += stumps.size();
  }
  for (std::size_t c = 0; c < model.class_baselines.size(); ++c) {
    check_prior_baseline(model.class_baselines[c], "class " + std::to_string(c) + " baseline");
  }
  // The class count is checked only after all stumps and baselines pass, so a damaged artifact is
  // reported before a class mismatch.
  if (model.num_classes != num_classes) {
    contract_violation("init_model num_classes " + std::to_string(model.num_classes) +
                       " does not match training num_classes " + std::to_string(num_classes));
  }
  MultiClassWarmStartState state;
  state.initial_rounds_completed = model.rounds_completed();
  if (model.morph_metadata && !model.morph_metadata->ema_stats.empty()) {
    state.initial_ema_stats = model.morph_metadata->ema_stats;
  }
  // rounds_completed sizes the weight table and is read before the class stumps are moved out.
  state.initial_dart_tree_weights = multiclass_tree_weights(model, state.initial_rounds_completed);
  state.baselines = std::move(model.class_baselines);
  state.class_stumps = std::move(model.class_stumps);
  return state;
}

bool is_ranking_objective(std::string_view name) {
  return name == "queryrmse" || name == "rank_ndcg" || name == "rank_pairwise" || name == "rank_xendcg" ||
         name == "yetirank";
}

// The single-output objective of a name (never "multiclass_softmax").
std::unique_ptr<ObjectiveOps> single_output_objective(const TrainingDriverInputs& in, const PreparedData& data,
                                                      float tweedie_variance_power, float quantile_alpha,
                                                      std::uint64_t seed) {
  // Names other than the six listed first fall through to the ranking branch, where any unmatched
  // name builds YetiRank. The caller rejects unknown names and handles multiclass separately
  // before calling this.
  const std::string_view name = in.objective;
  if (name == "squared_error") return std::make_unique<SquaredErrorObjective>();
  if (name == "binary_crossentropy") return std::make_unique<BinaryCrossEntropyObjective>();
  if (name == "poisson") return std::make_unique<PoissonObjective>();
  if (name == "gamma") return std::make_unique<GammaObjective>();
  if (name == "tweedie") return std::make_unique<TweedieObjective>(TweedieObjective::create(tweedie_variance_power));
  if (name == "quantile") return std::make_unique<QuantileObjective>(quantile_alpha);
  if (name == "custom") {
    if (!in.custom_objective_fn) contract_violation("objective 'custom' requires a custom_objective_fn to be provided");
    return std::make_unique<CustomPythonObjective>(*in.custom_objective_fn, in.custom_loss_fn);
  }
  const auto& groups = data.training.dataset.group_id;
  // Every ranking objective needs query groups on the training dataset.
  if (!groups) contract_violation("objective '" + std::string(name) + "' requires group_id to be provided");
  std::unique_ptr<RankingObjective> ranking;
  if (name == "queryrmse") {
    ranking = std::make_unique<QueryRMSEObjective>(*groups);
  } else if (name == "rank_ndcg") {
    ranking = std::make_unique<LambdaMARTObjective>(*groups);
  } else if (name == "rank_pairwise") {
    ranking = std::make_unique<PairwiseRankingObjective>(*groups);
  } else if (name == "rank_xendcg") {
    ranking = std::make_unique<XeNDCGObjective>(*groups);
  } else {
    // Only "yetirank" reaches here, because is_known_objective has already filtered the name.
    ranking = std::make_unique<YetiRankObjective>(*groups, 10, seed);
  }
  // Validation groups are passed on only when a validation set with groups exists.
  if (data.validation && data.validation->dataset.group_id) {
    ranking->set_validation_group(*data.validation->dataset.group_id);
  }
  return ranking;
}

// Must list every name that single_output_objective or the multiclass path handles; any other name
// is refused before fitting.
bool is_known_objective(std::string_view name) {
  return name == "squared_error" || name == "binary_crossentropy" || name == "multiclass_softmax" ||
         name == "custom" || is_ranking_objective(name) || name == "poisson" || name == "gamma" || name == "tweedie" ||
         name == "quantile";
}

}  // namespace

NativeTrainingResult train_regression_artifact_with_summary_dense_impl(TrainingDriverInputs in) {
  // Constructed first, so its lifetime covers preparation and both fit paths.
  const HistogramSparesScope release_histograms_after_fit;
  const Clock::time_point prepare_start = Clock::now();
  PreparedData data = prepare_data(in);
  const bool multiclass = in.objective == "multiclass_softmax";

  std::optional<WarmStartState> warm_start;
  // The multiclass warm start is loaded later, after num_classes is checked; it falls inside the
  // training time instead of the preparation time.
  if (in.init_artifact_bytes && !multiclass) warm_start = single_output_warm_start(*in.init_artifact_bytes, in.feature_count);
  const Clock::time_point prepare_stop = Clock::now();

  // Read before params are moved into the Trainer on the next lines.
  const float tweedie_variance_power = in.params.tweedie_variance_power;
  const float quantile_alpha = in.params.quantile_alpha;
  const std::uint64_t seed = in.params.seed;
  const Trainer trainer = Trainer::create(std::move(in.params)).with_categorical_features(data.categorical_features);
  const Clock::time_point train_start = Clock::now();

  std::optional<CustomPythonMetricCallback> metric;
  // The metric callback is passed only to the single-output fit.
  if (in.custom_metric_fn) metric = CustomPythonMetricCallback::create(std::move(*in.custom_metric_fn));

  if (!is_known_objective(in.objective)) {
    throw EngineError::invalid_config("unknown objective '" + std::string(in.objective) +
                                      "', expected one of: squared_error, binary_crossentropy, multiclass_softmax, "
                                      "custom, queryrmse, rank_pairwise, rank_ndcg, rank_xendcg, yetirank, poisson, "
                                      "gamma, tweedie, quantile");
  }
  const CpuBackend backend{};
  const TrainingDataset& dataset = data.training.dataset;
  const BinnedMatrix& binned = data.training.binned;
  const TrainingDataset* validation = data.validation ? &data.validation->dataset : nullptr;
  const BinnedMatrix* validation_binned = data.validation ? &data.validation->binned : nullptr;

  NativeTrainingResult result;
  if (!multiclass) {
    const std::unique_ptr<ObjectiveOps> objective =
        single_output_objective(in, data, tweedie_variance_power, quantile_alpha, seed);
    const IterationControls controls = Trainer::iteration_controls_for_policy_ext(
        trainer.params(), dataset, binned, in.rounds, in.training_policy, is_ranking_objective(in.objective));
    IterationRunSummary run = trainer.fit(SingleOutputFitRequest{.dataset = dataset,
                                                                 .binned = binned,
                                                                 .backend = backend,
                                                                 .objective = *objective,
                                                                 .controls = controls,
                                                                 .validation = validation,
                                                                 .validation_binned = validation_binned,
                                                                 .warm_start = std::move(warm_start),
                                                                 .metric = metric ? &*metric : nullptr});
    const Clock::time_point train_stop = Clock::now();

    TrainedModel model = std::move(run.model);
    if (in.store_node_stats) model = std::move(model).with_node_debug_stats_from_stumps();
    if (data.categorical_state) model = std::move(model).with_categorical_state(std::move(data.categorical_state));
    // The list is rebuilt from scratch in spec order, so the artifact names exactly the natively
    // split features.
    model.native_categorical_feature_indices.clear();
    for (const CategoricalFeature& feature : data.categorical_features) {
      model.native_categorical_feature_indices.push_back(static_cast<std::uint32_t>(feature.first));
    }
    result.artifact_bytes = model.to_artifact_bytes();
    // The finished model, with node stats and categorical state, is moved back into run so the
    // summary describes it.
    run.model = std::move(model);
    result.summary = build_native_training_summary(run, in.objective, seconds_between(prepare_start, prepare_stop),
                                                   seconds_between(train_start, train_stop));
  } else {
    // Multiclass needs an explicit class count of at least 2; for example, num_classes 1 is
    // refused.
    if (!in.num_classes) throw EngineError::invalid_config("multiclass_softmax objective requires num_classes to be specified");
    if (*in.num_classes < 2) {
      throw EngineError::invalid_config("multiclass_softmax requires num_classes >= 2, got " +
                                        std::to_string(*in.num_classes));
    }
    const MultiClassSoftmaxObjective objective = MultiClassSoftmaxObjective::create(*in.num_classes);
    const IterationControls controls =
        Trainer::iteration_controls_for_policy(trainer.params(), dataset, binned, in.rounds, in.training_policy);
    std::optional<MultiClassWarmStartState> class_warm_start;
    if (in.init_artifact_bytes) {
      class_warm_start = multiclass_warm_start(*in.init_artifact_bytes, in.feature_count, *in.num_classes);
    }
    MultiClassIterationRunSummary run = trainer.fit(MultiClassFitRequest{.dataset = dataset,
                                                                         .binned = binned,
                                                                         .backend = backend,
                                                                         .objective = objective,
                                                                         .controls = controls,
                                                                         .validation = validation,
                                                                         .validation_binned = validation_binned,
                                                                         .warm_start = std::move(class_warm_start)});
    const Clock::time_point train_stop = Clock::now();

    // The summary is built before the model is moved out of run.
    result.summary = build_native_training_summary_from_multiclass(
        run, in.objective, seconds_between(prepare_start, prepare_stop), seconds_between(train_start, train_stop));
    MultiClassTrainedModel model = std::move(run.model);
    if (data.categorical_state) model = std::move(model).with_categorical_state(std::move(data.categorical_state));
    result.artifact_bytes = model.to_artifact_bytes();
  }
  // Both paths return the training binning metadata, which is needed to bin raw values at scoring
  // time.
  result.continuous_binning_metadata = native_binning_metadata(data.training.continuous_binning_metadata);
  result.native_cat_mappings = std::move(data.native_cat_mappings);
  return result;
}

}  // namespace quorlane::module
