/*
 * Converts a finished fit's run summary, whether single-output or multiclass, into the
 * NativeTrainingSummary a training call returns. Both public functions forward to one template
 * that reads identically named fields from either run type. Two helpers derive the rmse lists and
 * the per-round diagnostics; every other field is copied.
 */
#include "training/training_summary.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace quorlane {
namespace {

// Produces exactly one entry per loss, so each rmse list matches its loss list in length; for
// example, losses {4, -0.5, NaN} give {2, 0, 0}.
std::vector<float> rmse_of(const std::vector<float>& losses) {
  std::vector<float> out;
  out.reserve(losses.size());
  for (const float loss : losses) {
    // max(x, 0) that also turns NaN into 0: NaN > 0 is false.
    const float clamped = loss > 0.0f ? loss : 0.0f;
    out.push_back(std::sqrt(clamped));
  }
  return out;
}

std::vector<NativeIterationDiagnostics> native_diagnostics(std::span<const IterationDiagnostics> rounds) {
  std::vector<NativeIterationDiagnostics> out;
  out.reserve(rounds.size());
  for (const IterationDiagnostics& d : rounds) {
    // This is positional aggregate initialisation: the arguments follow
    // NativeIterationDiagnostics' field order, so reordering or inserting a field there would
    // shift values into the wrong members.
    out.push_back(NativeIterationDiagnostics{d.gradient_l2_norm, d.gradient_variance, d.hessian_l2_norm,
                                             d.original_gradient_l2_norm, d.projected_gradient_l2_norm,
                                             d.neutralization_effectiveness, d.n_active_rows, d.n_active_features});
  }
  return out;
}

// Both run summaries carry the same fields under the same names.
template <typename Run>
NativeTrainingSummary build_from(const Run& run, std::string_view objective, double bridge_prepare_seconds,
                                 double native_train_seconds) {
  NativeTrainingSummary summary;
  summary.rounds_requested = run.rounds_requested;
  summary.rounds_completed = run.rounds_completed;
  // The run summary's round is 1-based, so 3 becomes 2; a 0 has no 0-based counterpart and leaves
  // the field absent.
  if (run.best_validation_round && *run.best_validation_round >= 1) {
    summary.best_validation_round = *run.best_validation_round - 1;
  }
  summary.best_validation_loss = run.best_validation_loss;
  summary.train_rmse = rmse_of(run.train_loss);
  summary.validation_rmse = rmse_of(run.validation_loss);
  summary.train_loss = run.train_loss;
  summary.validation_loss = run.validation_loss;
  // Copied into an owned string because the objective arrives as a string_view that the summary
  // must not outlive.
  summary.objective = std::string(objective);
  summary.stop_reason = std::string(iteration_stop_reason_name(run.stop_reason));
  summary.bridge_prepare_seconds = bridge_prepare_seconds;
  summary.native_train_seconds = native_train_seconds;
  summary.custom_metric_values = run.custom_metric_values;
  summary.custom_metric_name = run.custom_metric_name;
  summary.diagnostics_per_round = native_diagnostics(run.diagnostics_per_round);
  return summary;
}

}  // namespace

NativeTrainingSummary build_native_training_summary(const IterationRunSummary& run, std::string_view objective,
                                                    double bridge_prepare_seconds, double native_train_seconds) {
  return build_from(run, objective, bridge_prepare_seconds, native_train_seconds);
}

NativeTrainingSummary build_native_training_summary_from_multiclass(const MultiClassIterationRunSummary& run,
                                                                    std::string_view objective,
                                                                    double bridge_prepare_seconds,
                                                                    double native_train_seconds) {
  return build_from(run, objective, bridge_prepare_seconds, native_train_seconds);
}

}  // namespace quorlane
