#include "training/warm_start_loading.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/format.h"
#include "engine/tree_runs.h"
#include "model/error.h"
#include "model/multiclass_model.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

[[noreturn]] void contract_violation(std::string message) { throw EngineError::contract_violation(std::move(message)); }

// What the messages that name init_model add: the argument it stands for.
constexpr const char* kInitModelHint = "; init_model is the model passed as `init_artifact_bytes`";

// Refuses prior stumps that split on a feature the current data lacks: the
// replay would read bins past the end of a row.
void check_prior_stump_features(std::span<const TrainedStump> stumps, std::size_t feature_count,
                                std::size_t first_position) {
  for (std::size_t i = 0; i < stumps.size(); ++i) {
    if (stumps[i].feature_index >= feature_count) {
      contract_violation("warm-start: prior stump " + std::to_string(first_position + i) + " references feature_index " +
                         std::to_string(stumps[i].feature_index) + " which is >= the current feature_count " +
                         std::to_string(feature_count) +
                         ". The init_model appears to have been trained on a wider feature set than the current X; "
                         "either pad X to match the prior schema or fit fresh without `init_artifact_bytes`. The "
                         "init_model is the model passed as `init_artifact_bytes`.");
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
    const auto require_finite = [&](float value, const char* side, const char* what) {
      if (!std::isfinite(value)) fail(std::string("non-finite ") + side + what + " " + format_f32(value));
    };
    require_finite(stump.weight, "", "tree weight");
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
    contract_violation("warm-start: init_model " + what + " " + format_f32(baseline) + " is not finite" +
                       kInitModelHint);
  }
}

void check_feature_count(std::size_t model_count, std::size_t training_count) {
  if (model_count == training_count) return;
  contract_violation("init_model feature_count " + std::to_string(model_count) +
                     " does not match training data feature_count " + std::to_string(training_count) +
                     kInitModelHint);
}

// DART weights of the earlier class trees, round-major (entry p * K + c):
// the weight of the first stump of class c's tree with tree index p, 1.0
// for a tree the class does not have. Aligning by tree index keeps every
// weight on its own tree also when a round left a class without a tree.
std::optional<std::vector<float>> multiclass_tree_weights(const MultiClassTrainedModel& model, std::size_t rounds) {
  bool any = false;
  for (const auto& stumps : model.class_stumps) any = any || stump_weights_need_section(stumps);
  if (!any) return std::nullopt;
  const std::size_t k = model.num_classes;
  std::vector<float> weights(rounds * k, 1.0f);
  for (std::size_t c = 0; c < k && c < model.class_stumps.size(); ++c) {
    const auto& stumps = model.class_stumps[c];
    for (const TreeRun& run : tree_runs(stumps)) {
      if (run.tree_index < rounds) weights[run.tree_index * k + c] = stumps[run.first].weight;
    }
  }
  return weights;
}

}  // namespace

std::optional<std::vector<float>> warm_start_tree_weights(std::span<const TrainedStump> stumps) {
  if (!stump_weights_need_section(stumps)) return std::nullopt;
  std::vector<float> weights;
  weights.reserve(stumps.size());
  for (const TrainedStump& stump : stumps) weights.push_back(stump.weight);
  return weights;
}

WarmStartState load_warm_start(std::span<const std::uint8_t> artifact_bytes, std::size_t feature_count) {
  TrainedModel model = TrainedModel::from_artifact_bytes(artifact_bytes);
  check_feature_count(model.feature_count, feature_count);
  check_prior_stump_features(model.stumps, feature_count, 0);
  check_prior_stump_values(model.stumps, feature_count, 0);
  check_prior_baseline(model.base_score, "base_score");
  WarmStartState state;
  state.initial_rounds_completed = model.rounds_completed();
  state.baseline = model.base_score;
  if (model.morph_metadata && !model.morph_metadata->ema_stats.empty()) {
    state.initial_ema_stats = model.morph_metadata->ema_stats;
  }
  state.initial_dart_tree_weights = warm_start_tree_weights(model.stumps);
  state.stumps = std::move(model.stumps);
  return state;
}

MultiClassWarmStartState load_multiclass_warm_start(std::span<const std::uint8_t> artifact_bytes,
                                                    std::size_t feature_count, std::size_t num_classes) {
  MultiClassTrainedModel model = MultiClassTrainedModel::from_artifact_bytes(artifact_bytes);
  check_feature_count(model.feature_count, feature_count);
  std::size_t position = 0;
  for (const auto& stumps : model.class_stumps) {
    check_prior_stump_features(stumps, feature_count, position);
    check_prior_stump_values(stumps, feature_count, position);
    position += stumps.size();
  }
  for (std::size_t c = 0; c < model.class_baselines.size(); ++c) {
    check_prior_baseline(model.class_baselines[c], "class " + std::to_string(c) + " baseline");
  }
  if (model.num_classes != num_classes) {
    contract_violation("init_model num_classes " + std::to_string(model.num_classes) +
                       " does not match training num_classes " + std::to_string(num_classes) + kInitModelHint);
  }
  MultiClassWarmStartState state;
  state.initial_rounds_completed = model.rounds_completed();
  if (model.morph_metadata && !model.morph_metadata->ema_stats.empty()) {
    state.initial_ema_stats = model.morph_metadata->ema_stats;
  }
  state.initial_dart_tree_weights = multiclass_tree_weights(model, state.initial_rounds_completed);
  state.baselines = std::move(model.class_baselines);
  state.class_stumps = std::move(model.class_stumps);
  return state;
}

}  // namespace quorlane
