/*
 * Checks the kTrainingParameters table against the TrainParams record, the functions that take the
 * parameters, and the per-parameter checks. The record's defaults must equal the table's defaults
 * and pass validation. Each form bit must select a fixed number of parameters, with the required
 * ones before any defaulted one. The joint function's positions must cover 1 to 44 exactly once,
 * and default values must print both as Python writes them and as C++ text. The parameter_checks
 * entries must return the same messages that validate_train_params gives.
 */
#include "core/training_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/train_params.h"

namespace quorlane {
namespace {

// Linear search by name. An unknown name throws out_of_range carrying the name, so a misspelt row
// fails the test rather than reading some other row.
const TrainingParameter& row_of(std::string_view name) {
  for (const TrainingParameter& parameter : kTrainingParameters) {
    if (parameter.name == name) return parameter;
  }
  throw std::out_of_range(std::string(name));
}

// row_subsample is compared with the literal 1.0f. The optional fields must start unset and
// monotone_constraints must start empty.
TEST(TrainingParameters, TheRecordDefaultsAreTheTableDefaultsAndValid) {
  const TrainParams params;
  EXPECT_NO_THROW(validate_train_params(params));
  EXPECT_EQ(params.learning_rate, parameter_defaults::learning_rate);
  EXPECT_EQ(params.max_depth, parameter_defaults::max_depth);
  EXPECT_EQ(params.min_data_in_leaf, parameter_defaults::min_data_in_leaf);
  EXPECT_EQ(params.row_subsample, 1.0f);
  EXPECT_EQ(params.tweedie_variance_power, parameter_defaults::tweedie_variance_power);
  EXPECT_EQ(params.quantile_alpha, parameter_defaults::quantile_alpha);
  EXPECT_FALSE(params.early_stopping_rounds.has_value());
  EXPECT_FALSE(params.max_leaves.has_value());
  EXPECT_TRUE(params.monotone_constraints.empty());
  EXPECT_EQ(params.tree_growth, TreeGrowth::Level);
}

// How many parameters each function takes, and how many are required.
TEST(TrainingParameters, EachFunctionTakesItsParameters) {
  // form is a bit of the forms mask; count and required are the expected totals for that function.
  struct Case {
    std::uint8_t form;
    std::size_t count;
    std::size_t required;
  };
  for (const Case c : {Case{kRows, 42, 9}, Case{kDense, 44, 11}, Case{kRowsSummary, 69, 9},
                       Case{kDenseSummary, 72, 11}, Case{kBytesSummary, 72, 11}}) {
    std::size_t count = 0;
    std::size_t required = 0;
    bool required_block_ended = false;
    for (const TrainingParameter& parameter : kTrainingParameters) {
      // A parameter belongs to a form when its forms mask has that bit set.
      if ((parameter.forms & c.form) == 0) continue;
      ++count;
      const bool is_required = parameter.single_use == ParameterUse::Required;
      required += is_required ? 1 : 0;
      // Required parameters must form a leading block. required_block_ended turns true at the
      // first defaulted parameter, and any later required one is reported by name.
      EXPECT_FALSE(is_required && required_block_ended) << parameter.name << " follows a default";
      required_block_ended = required_block_ended || !is_required;
      // A parameter listed for a form must be used by it, either required or defaulted.
      EXPECT_NE(parameter.single_use, ParameterUse::Absent) << parameter.name;
      if (!is_required) {
        // Every defaulted parameter needs a documented meaning.
        EXPECT_NE(parameter.meaning, nullptr) << parameter.name << " has no documented meaning";
      }
    }
    EXPECT_EQ(count, c.count) << int(c.form);
    EXPECT_EQ(required, c.required) << int(c.form);
  }
}

// Position 0 marks a parameter the joint function does not take, and such a row must say Absent.
// Every other position must be unique, since insert returns false on a repeat. Required parameters
// sit at 1 to 14 and the rest above 14. Forty-four distinct positive positions whose largest is 44
// can only be 1 to 44.
TEST(TrainingParameters, TheJointFunctionHasFortyFourPlacesEachTakenOnce) {
  std::set<std::size_t> positions;
  std::size_t required = 0;
  for (const TrainingParameter& parameter : kTrainingParameters) {
    if (parameter.joint_position == 0) {
      EXPECT_EQ(parameter.joint_use, ParameterUse::Absent) << parameter.name;
      continue;
    }
    EXPECT_TRUE(positions.insert(parameter.joint_position).second) << parameter.name;
    if (parameter.joint_use == ParameterUse::Required) {
      EXPECT_LE(parameter.joint_position, 14u) << parameter.name;
      ++required;
    } else {
      EXPECT_GT(parameter.joint_position, 14u) << parameter.name;
      // A defaulted joint parameter may take its meaning from the joint field or fall back to the
      // shared one.
      EXPECT_TRUE(parameter.joint_meaning != nullptr || parameter.meaning != nullptr) << parameter.name;
    }
  }
  EXPECT_EQ(positions.size(), 44u);
  EXPECT_EQ(*positions.rbegin(), 44u);
  EXPECT_EQ(required, 14u);
}

// Each row pairs the Python spelling with the C++ text. They can differ: tweedie_variance_power
// prints None for Python but 1.5 as the value, a list is [] against {}, an unset optional is None
// against std::nullopt, and False pairs with false.
TEST(TrainingParameters, DefaultsPrintAsPythonWritesThem) {
  struct Case {
    const char* name;
    const char* python;
    const char* value;
  };
  for (const Case c : {Case{"dro_radius", "0.05", "0.05"}, Case{"factor_neutralization_lambda", "1e-6", "1e-6"},
                       Case{"categorical_smoothing", "20.0", "20.0"}, Case{"store_node_stats", "False", "false"},
                       Case{"objective", "\"squared_error\"", "\"squared_error\""}, Case{"rounds", "6", "6"},
                       Case{"tweedie_variance_power", "None", "1.5"}, Case{"quantile_alpha", "None", "0.5"},
                       Case{"monotone_constraints", "[]", "{}"}, Case{"max_leaves", "None", "std::nullopt"}}) {
    EXPECT_EQ(row_of(c.name).python_default(), c.python) << c.name;
    EXPECT_EQ(row_of(c.name).default_value_text(), c.value) << c.name;
  }
}

// fault returns nullopt for a value that passes, otherwise the message. The cases show that -0
// passes the dro_radius check while -1e-6 fails it. max_bin accepts 255 and rejects 256. An unset
// early_stopping_rounds passes. seed has no check, so any value passes it.
TEST(TrainingParameters, ChecksGiveTheirMessagesWithTheValue) {
  namespace check = parameter_checks;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(check::learning_rate.fault(1.0f), std::nullopt);
  EXPECT_EQ(check::learning_rate.fault(nan), "learning_rate must be in (0.0, 1.0]");
  EXPECT_EQ(check::dro_radius.fault(-0.0f), std::nullopt);
  EXPECT_EQ(check::dro_radius.fault(-1e-6f), "dro_radius must be finite and >= 0");
  EXPECT_EQ(check::goss_top_rate.fault(1.5f), "boosting_mode='goss' requires goss_top_rate in (0, 1), got 1.5");
  EXPECT_EQ(check::dart_max_drop.fault(std::size_t{0}), "boosting_mode='dart' requires dart_max_drop >= 1");
  EXPECT_EQ(check::max_bin.fault(std::uint64_t{255}), std::nullopt);
  EXPECT_EQ(check::max_bin.fault(std::uint64_t{256}),
            "max_bin must be at most 255 (the joint trainer reads 8-bit bins), got 256");
  EXPECT_EQ(check::early_stopping_rounds.fault(std::optional<std::uint16_t>()), std::nullopt);
  EXPECT_EQ(check::early_stopping_rounds.fault(std::optional<std::uint16_t>(0)),
            "early_stopping_rounds must be greater than 0 when set");
  EXPECT_EQ(check::interaction_constraints.fault(std::vector<std::vector<std::uint32_t>>{{1}, {2, 2}}),
            "interaction_constraints group 1 contains duplicate feature index 2");
  EXPECT_EQ(check::seed.fault(std::uint64_t{0}), std::nullopt) << "an unchecked parameter passes";
}

}  // namespace
}  // namespace quorlane
