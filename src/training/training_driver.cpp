/*
 * Runs one training call end to end: it prepares and bins the data, loads a single-output warm
 * start, builds the trainer, then picks the single-output or multiclass fit by objective name, and
 * that fit serialises the model and builds the summary. A FitClock splits the elapsed time into
 * preparation and training, and a FitContext carries the trainer, the prepared data and the inputs
 * to whichever fit runs. Preparation and the fit each run under naming_failed_allocations with
 * their own shortage text. The prepared data is consumed: its categorical state goes into the
 * model, and its mappings go into the result.
 */
#include "training/training_driver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "backend_cpu/cpu_backend.h"
#include "core/out_of_memory.h"
#include "engine/trainer/trainer.h"
#include "model/multiclass_model.h"
#include "model/trained_model.h"
#include "training/memory_shortage.h"
#include "training/native_categories.h"
#include "training/objective_registry.h"
#include "training/prepared_data.h"
#include "training/training_summary.h"
#include "training/warm_start_loading.h"

namespace quorlane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point start, Clock::time_point stop) {
  // duration<double> with the default period counts seconds, so 1500 ms between the two points
  // gives 1.5.
  return std::chrono::duration<double>(stop - start).count();
}

// Whether some natively split categorical column holds more categories than
// 8-bit bins hold below their missing bin 255, for the text of binned data
// that could not be allocated. Counting allocates too: where that fails as
// well, the answer is yes, and the text offers no 8-bit bins.
bool categories_need_16_bit_bins(const TrainingDriverInputs& in) noexcept {
  try {
    return splits_natively_with_more_categories_than(in.categorical_specs, in.max_cat_threshold, 255);
  } catch (const std::bad_alloc&) {
    // Only bad_alloc is caught here; because the function is noexcept, any other exception from
    // the count ends in std::terminate.
    return true;
  }
}

// The two timings of the summary: preparation (binning to the single-output
// warm start) and training (from the configured trainer to the fit's return).
struct FitClock {
  Clock::time_point prepare_start;
  Clock::time_point prepare_stop;
  // There is no train_stop field because each fit reads the clock right after trainer.fit returns
  // and passes that time in, so model finishing and serialisation stay out of both timings.
  Clock::time_point train_start;

  double prepare_seconds() const { return seconds_between(prepare_start, prepare_stop); }
  double train_seconds(Clock::time_point train_stop) const { return seconds_between(train_start, train_stop); }
};

// What both fits read: the trainer, the prepared data, the inputs and the metric.
struct FitContext {
  const Trainer& trainer;
  PreparedData& data;
  // This is non-const even inside a const FitContext, because fit_single_output moves the custom
  // objective out of it, so one context serves one fit.
  TrainingDriverInputs& in;
  const PerRoundMetricCallback* metric;
  const FitClock& clock;

  // Both accessors return null when preparation built no validation set, and the fit requests
  // receive those nulls as they are.
  const TrainingDataset* validation() const { return data.validation ? &data.validation->dataset : nullptr; }
  const BinnedMatrix* validation_binned() const { return data.validation ? &data.validation->binned : nullptr; }
};

// Copies field by field because the internal metadata is only read; optional fields stay absent
// wherever the internal ones are.
NativeContinuousBinningMetadata native_binning_metadata(const ContinuousBinningMetadataInternal& metadata) {
  NativeContinuousBinningMetadata out;
  out.uses_continuous_binning = metadata.uses_continuous_binning;
  out.feature_mins = metadata.feature_mins;
  out.feature_maxs = metadata.feature_maxs;
  out.feature_sorted_values = metadata.feature_sorted_values;
  out.feature_quantile_cuts = metadata.feature_quantile_cuts;
  out.feature_linear_rank_flags = metadata.feature_linear_rank_flags;
  return out;
}

// The finished single-output model: node statistics when asked, the target
// encoding's state, the natively split features in the columns' order.
TrainedModel finished_model(TrainedModel model, const TrainingDriverInputs& in, PreparedData& data) {
  if (in.store_node_stats) model = std::move(model).with_node_debug_stats_from_stumps();
  // Moves the target-encoding state out of the prepared data, leaving data.categorical_state empty
  // for any later reader.
  if (data.categorical_state) model = std::move(model).with_categorical_state(std::move(data.categorical_state));
  // The list is cleared first so it holds only the prepared categorical columns, in their order;
  // for example, features at columns 3 and 7 give {3, 7}.
  model.native_categorical_feature_indices.clear();
  for (const CategoricalFeature& feature : data.categorical_features) {
    model.native_categorical_feature_indices.push_back(static_cast<std::uint32_t>(feature.first));
  }
  return model;
}

void fit_single_output(const FitContext& fit, const ObjectiveSettings& settings,
                       std::optional<WarmStartState> warm_start, NativeTrainingResult& result) {
  const TrainingDataset& dataset = fit.data.training.dataset;
  const BinnedMatrix& binned = fit.data.training.binned;
  const std::shared_ptr<const ObjectiveOps> objective = single_output_objective(
      fit.in.objective, settings, std::move(fit.in.custom_objective), dataset, fit.validation());
  // Only this call passes the ranking flag; the multiclass controls are built without it.
  const IterationControls controls = Trainer::iteration_controls_for_policy(
      fit.trainer.params(), dataset, binned, fit.in.rounds, fit.in.training_policy,
      is_ranking_objective(fit.in.objective));
  const CpuBackend backend{};
  IterationRunSummary run = fit.trainer.fit(SingleOutputFitRequest{.dataset = dataset,
                                                                   .binned = binned,
                                                                   .backend = backend,
                                                                   .objective = *objective,
                                                                   .controls = controls,
                                                                   .validation = fit.validation(),
                                                                   .validation_binned = fit.validation_binned(),
                                                                   .warm_start = std::move(warm_start),
                                                                   .metric = fit.metric});
  // Taken before the model is finished and serialised, so train_seconds covers only the fit
  // itself.
  const Clock::time_point train_stop = Clock::now();
  run.model = finished_model(std::move(run.model), fit.in, fit.data);
  result.artifact_bytes = run.model.to_artifact_bytes();
  result.summary = build_native_training_summary(run, fit.in.objective, fit.clock.prepare_seconds(),
                                                 fit.clock.train_seconds(train_stop));
}

// The multiclass fit takes no metric and writes no node statistics; its
// warm start is loaded inside the training time.
void fit_multiclass(const FitContext& fit, NativeTrainingResult& result) {
  const TrainingDataset& dataset = fit.data.training.dataset;
  const BinnedMatrix& binned = fit.data.training.binned;
  const MultiClassSoftmaxObjective objective = multiclass_objective(fit.in.num_classes);
  const IterationControls controls = Trainer::iteration_controls_for_policy(fit.trainer.params(), dataset, binned,
                                                                            fit.in.rounds, fit.in.training_policy);
  std::optional<MultiClassWarmStartState> warm_start;
  if (fit.in.init_artifact_bytes) {
    // Decoding and the checks throw EngineError before any round runs if the artifact's feature
    // count, stump values or class count do not match.
    warm_start = load_multiclass_warm_start(*fit.in.init_artifact_bytes, fit.in.feature_count, *fit.in.num_classes);
  }
  const CpuBackend backend{};
  MultiClassIterationRunSummary run = fit.trainer.fit(MultiClassFitRequest{.dataset = dataset,
                                                                           .binned = binned,
                                                                           .backend = backend,
                                                                           .objective = objective,
                                                                           .controls = controls,
                                                                           .validation = fit.validation(),
                                                                           .validation_binned = fit.validation_binned(),
                                                                           .warm_start = std::move(warm_start)});
  const Clock::time_point train_stop = Clock::now();
  // The summary is built from run before its model is moved out; it reads only the counts, loss
  // lists, metric values and diagnostics.
  result.summary = build_native_training_summary_from_multiclass(run, fit.in.objective, fit.clock.prepare_seconds(),
                                                                 fit.clock.train_seconds(train_stop));
  MultiClassTrainedModel model = std::move(run.model);
  // This is the same move of the target-encoding state as on the single-output path, but the
  // multiclass model gets no native categorical index list.
  if (fit.data.categorical_state) {
    model = std::move(model).with_categorical_state(std::move(fit.data.categorical_state));
  }
  result.artifact_bytes = model.to_artifact_bytes();
}

}  // namespace

NativeTrainingResult train_regression_artifact_with_summary_dense_impl(TrainingDriverInputs in) {
  FitClock clock;
  clock.prepare_start = Clock::now();
  // A failed allocation during preparation is named by the first callable's text, which sizes the
  // binned matrix from the row and feature counts, the maximum bin count and whether 16-bit bins
  // are needed.
  PreparedData data = naming_failed_allocations(
      [&] {
        return binned_data_shortage_text(in.row_count, in.feature_count, in.continuous_binning_max_bins,
                                         categories_need_16_bit_bins(in));
      },
      [&] { return prepare_data(in); });
  // Only the exact name "multiclass_softmax" takes the multiclass path; every other name goes to
  // the single-output fit.
  const bool multiclass = in.objective == "multiclass_softmax";
  std::optional<WarmStartState> warm_start;
  // A single-output warm start is decoded and checked within the preparation time, whereas a
  // multiclass one waits for fit_multiclass, which passes num_classes.
  if (in.init_artifact_bytes && !multiclass) warm_start = load_warm_start(*in.init_artifact_bytes, in.feature_count);
  clock.prepare_stop = Clock::now();

  // These settings are read before in.params is moved into the trainer on the next line; swapping
  // the two lines would read a moved-from object.
  const ObjectiveSettings settings{in.params.tweedie_variance_power, in.params.quantile_alpha, in.params.seed};
  const Trainer trainer = Trainer::create(std::move(in.params)).with_categorical_features(data.categorical_features);
  clock.train_start = Clock::now();
  // The metric is made (its probe call runs) also where no fit reads it:
  // without a validation set and on the multiclass path.
  std::unique_ptr<PerRoundMetricCallback> metric;
  // The metric is made before the objective checks, so its factory and probe run even when the
  // objective name is then refused.
  if (in.custom_metric) metric = in.custom_metric();
  // Both checks come after preparation and warm-start loading, so an unknown objective name is
  // reported only once those have succeeded.
  check_objective_known(in.objective);
  check_custom_objective_used(in.objective, in.custom_objective != nullptr);

  NativeTrainingResult result;
  // metric.get() is null when no custom metric was given; the unique_ptr outlives the fit, so the
  // pointer stays valid throughout.
  const FitContext fit{trainer, data, in, metric.get(), clock};
  // The fit names its own failed allocations; what is left is the model's.
  naming_failed_allocations(model_shortage_text, [&] {
    if (multiclass) {
      fit_multiclass(fit, result);
    } else {
      fit_single_output(fit, settings, std::move(warm_start), result);
    }
  });
  // Only the training rows' metadata is returned; data is still alive here, although its
  // categorical state now belongs to the model.
  result.continuous_binning_metadata = native_binning_metadata(data.training.continuous_binning_metadata);
  // Moved last because the prepared data is not used again after this line.
  result.native_cat_mappings = std::move(data.native_cat_mappings);
  return result;
}

}  // namespace quorlane
