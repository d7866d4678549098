// The hyper-parameter record of one training run and its validation.
//
// The caller fills the fields it sets, and the trainer checks the record
// once with validate_train_params.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/training_parameters.h"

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

// The record's defaults make a valid record: every parameter of the table
// that the record holds has its table default, the parsed settings below
// theirs.
struct TrainParams {
  // The parameters the record holds as they are (training_parameters.h).
#define QUORLANE_RECORD_FIELD_RECORD(name, kind, default_value) QUORLANE_TYPE_##kind name = default_value;
#define QUORLANE_RECORD_FIELD_RECORD_VALUE(name, kind, default_value) QUORLANE_VALUE_TYPE_##kind name = default_value;
#define QUORLANE_RECORD_FIELD_ARGUMENT(name, kind, default_value)
#define QUORLANE_RECORD_FIELD_READER(name, kind, default_value)
#define QUORLANE_RECORD_FIELD_CALLABLE(name, kind, default_value)
#define QUORLANE_RECORD_FIELD(name, kind, default_value, holder, ...) \
  QUORLANE_RECORD_FIELD_##holder(name, kind, default_value)
  QUORLANE_TRAINING_PARAMETERS(QUORLANE_RECORD_FIELD)
#undef QUORLANE_RECORD_FIELD
#undef QUORLANE_RECORD_FIELD_RECORD
#undef QUORLANE_RECORD_FIELD_RECORD_VALUE
#undef QUORLANE_RECORD_FIELD_ARGUMENT
#undef QUORLANE_RECORD_FIELD_READER
#undef QUORLANE_RECORD_FIELD_CALLABLE

  // The settings parsed from several parameters (tree_growth, leaf_model,
  // leaf_solver with dro_radius and dro_metric, neutralization with its
  // lambda and penalty, morph_config, boosting_mode with its options).
  TreeGrowth tree_growth = TreeGrowth::Level;
  std::optional<NeutralizationConfig> neutralization_config;
  LeafSolver leaf_solver = LeafSolver::Standard;
  std::optional<DroConfig> dro_config;
  LeafModel leaf_model = LeafModel::Constant;
  std::optional<MorphConfig> morph_config;
  BoostingMode boosting_mode;
};

// Throws CoreError::invalid_config with the message of the first failed
// check; never changes the record.
void validate_train_params(const TrainParams& params);

// Groups of the checks of validate_train_params, in its order and with its
// messages, for a trainer that reads only some fields of the record (the
// joint trainer): the two subsampling rates; L1, L2 and the minimum child
// hessian; the interaction groups and max_leaves; the leaf solver with its
// DRO settings, the morph settings and the boosting mode.
void validate_subsample_rates(const TrainParams& params);
void validate_regularisation(const TrainParams& params);
void validate_tree_budgets(const TrainParams& params);
void validate_mode_settings(const TrainParams& params);
void validate_neutralization_config(const NeutralizationConfig& config, LeafModel leaf_model);
void validate_leaf_solver(LeafSolver leaf_solver, LeafModel leaf_model, const std::optional<DroConfig>& dro_config);
void validate_morph_config(const MorphConfig& config);
void validate_boosting_mode(const BoostingMode& mode);

}  // namespace quorlane
