// The hyper-parameter record of one training run and its validation.
//
// TrainParams has no constructor: the caller fills every field, and the
// trainer checks the record once with validate_train_params.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlane {

enum class TreeGrowth : std::uint8_t { Level = 0, Leaf = 1 };
enum class LeafModel : std::uint8_t { Constant = 0, Linear = 1 };
enum class LeafSolver : std::uint8_t { Standard = 0, Dro = 1 };

struct DroConfig {
  float radius = 0.0f;
};

enum class NeutralizationKind : std::uint8_t { None = 0, PreTarget = 1, PerRoundGradient = 2, SplitPenalty = 3 };

// "None", "PreTarget", "PerRoundGradient", "SplitPenalty".
std::string_view neutralization_kind_name(NeutralizationKind kind) noexcept;

struct NeutralizationConfig {
  float ridge_lambda = 0.0f;   // parameter factor_neutralization_lambda
  float split_penalty = 0.0f;  // parameter factor_penalty
  NeutralizationKind kind = NeutralizationKind::None;
};

// Learning-rate schedule of the adaptive state: constant, or a warm-up
// followed by a cosine decay.
struct LrSchedule {
  struct Constant {};
  struct WarmupCosine {
    float warmup_frac = 0.0f;
  };

  std::variant<Constant, WarmupCosine> kind;

  LrSchedule() = default;
  LrSchedule(Constant c) : kind(c) {}
  LrSchedule(WarmupCosine w) : kind(w) {}

  bool is_constant() const noexcept { return std::holds_alternative<Constant>(kind); }
  const WarmupCosine* warmup_cosine() const noexcept { return std::get_if<WarmupCosine>(&kind); }
};

struct MorphConfig {
  LrSchedule lr_schedule;
  float morph_rate = 0.0f;
  float evolution_pressure = 0.0f;
  std::uint32_t morph_warmup_iters = 0;
  float info_score_weight = 0.0f;
  float depth_penalty_base = 0.0f;
  bool balance_penalty = false;
};

enum class DartNormalizeType : std::uint8_t { Tree = 0, Forest = 1 };
enum class DartSampleType : std::uint8_t { Uniform = 0, Weighted = 1 };

struct BoostingMode {
  struct Standard {};
  struct Goss {
    float top_rate = 0.0f;    // parameter goss_top_rate
    float other_rate = 0.0f;  // parameter goss_other_rate
  };
  struct Dart {
    float drop_rate = 0.0f;  // parameter dart_drop_rate
    std::size_t max_drop = 0;
    DartNormalizeType normalize_type = DartNormalizeType::Tree;
    DartSampleType sample_type = DartSampleType::Uniform;
  };

  std::variant<Standard, Goss, Dart> kind;

  BoostingMode() = default;
  BoostingMode(Standard s) : kind(s) {}
  BoostingMode(Goss g) : kind(g) {}
  BoostingMode(Dart d) : kind(d) {}

  bool is_standard() const noexcept { return std::holds_alternative<Standard>(kind); }
  const Goss* goss() const noexcept { return std::get_if<Goss>(&kind); }
  const Dart* dart() const noexcept { return std::get_if<Dart>(&kind); }
};

struct TrainParams {
  float learning_rate = 0.0f;
  std::uint16_t max_depth = 0;
  float row_subsample = 0.0f;
  float col_subsample = 0.0f;
  std::optional<std::uint16_t> early_stopping_rounds;
  float min_validation_improvement = 0.0f;
  std::uint32_t min_data_in_leaf = 0;
  float lambda_l1 = 0.0f;
  float lambda_l2 = 0.0f;
  float min_child_hessian = 0.0f;
  std::vector<std::int8_t> monotone_constraints;
  std::vector<float> feature_weights;
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::optional<std::size_t> max_leaves;
  TreeGrowth tree_growth = TreeGrowth::Level;
  std::optional<NeutralizationConfig> neutralization_config;
  LeafSolver leaf_solver = LeafSolver::Standard;
  std::optional<DroConfig> dro_config;
  LeafModel leaf_model = LeafModel::Constant;
  std::optional<MorphConfig> morph_config;
  BoostingMode boosting_mode;
  std::uint64_t seed = 0;
  bool deterministic = false;
  float min_split_gain = 0.0f;
  float tweedie_variance_power = 0.0f;
  float quantile_alpha = 0.0f;
};

// Throws CoreError::invalid_config with the message of the first failed
// check; never changes the record.
void validate_train_params(const TrainParams& params);

// The checks validate_train_params runs on single settings, in its order and
// with its messages, for a trainer that reads only some fields of the record
// (the joint trainer).
void validate_learning_rate(float learning_rate);
void validate_subsample_rates(float row_subsample, float col_subsample);
void validate_regularisation(float lambda_l1, float lambda_l2, float min_child_hessian);
void validate_interaction_constraints(const std::vector<std::vector<std::uint32_t>>& groups);
// "max_leaves must be >= 2 when set"; leaf-wise growth without max_leaves is
// checked by validate_train_params alone.
void validate_max_leaves(const std::optional<std::size_t>& max_leaves);
void validate_neutralization_config(const NeutralizationConfig& config, LeafModel leaf_model);
void validate_leaf_solver(LeafSolver leaf_solver, LeafModel leaf_model, const std::optional<DroConfig>& dro_config);
void validate_morph_config(const MorphConfig& config);
void validate_boosting_mode(const BoostingMode& mode);

}  // namespace quorlane
