/*
 * Checks how categorical feature specs are resolved from parameters given in a single form (one
 * index with its values) or a list form (indices with a values list), each with optional
 * validation strings. The resolve helper fixes smoothing, min samples per leaf and time awareness,
 * and defaults the row count to 5, so each test varies only the categorical arguments. Tests cover
 * the fields a spec carries, how the list form orders specs and validation lists together, that it
 * overrides the single form, and the exact ContractViolation message for each inconsistent
 * combination.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binning/categorical_specs.h"
#include "model/error.h"

namespace quorlane {
namespace {

using Strings = std::vector<std::string>;
using Lists = std::vector<Strings>;
using Indices = std::vector<std::uint64_t>;

// Builds n distinct strings, each the prefix followed by its index: n_strings(3, "c") gives c0,
// c1, c2, and five of them match the default row count.
Strings n_strings(std::size_t n, const std::string& prefix) {
  Strings out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Every argument defaults to nullopt, so a designated initializer names only the ones a case sets,
// in the order the resolver takes them.
struct Args {
  std::optional<std::uint64_t> index = std::nullopt;
  std::optional<Strings> values = std::nullopt;
  std::optional<Indices> indices = std::nullopt;
  std::optional<Lists> values_list = std::nullopt;
  std::optional<Strings> validation_values = std::nullopt;
  std::optional<Lists> validation_values_list = std::nullopt;
};

// Passes smoothing 4.0, min samples 3 and time_aware true to every call; the Args are taken by
// value so their vectors can be moved in.
ResolvedCategoricalSpecs resolve(Args a, std::uint64_t rows = 5) {
  return resolve_categorical_specs_from_params(a.index, std::move(a.values), std::move(a.indices),
                                               std::move(a.values_list), 4.0, std::move(a.validation_values),
                                               std::move(a.validation_values_list), 3, true, rows);
}

TEST(CategoricalSpecTest, SingleForm) {
  const auto spec = resolve_categorical_spec(2, n_strings(5, "c"), 4.0, 3, true, 5);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->feature_index, 2u);
  EXPECT_EQ(spec->values, n_strings(5, "c"));
  EXPECT_EQ(spec->smoothing, 4.0);
  EXPECT_EQ(spec->min_samples_leaf, 3u);
  EXPECT_TRUE(spec->time_aware);
  // Neither index nor values yields an empty result rather than an error.
  EXPECT_FALSE(resolve_categorical_spec(std::nullopt, std::nullopt, 4.0, 3, true, 5));

  // No categorical argument, or only validation strings of the single form.
  auto none = resolve({});
  EXPECT_TRUE(none.specs.empty());
  EXPECT_TRUE(none.validation_values.empty());
  // Validation strings of the single form are kept as a one-entry list even though no spec is
  // built.
  auto only_validation = resolve({.validation_values = n_strings(2, "v")});
  EXPECT_TRUE(only_validation.specs.empty());
  EXPECT_EQ(only_validation.validation_values, Lists{n_strings(2, "v")});
}

TEST(CategoricalSpecTest, ListFormSortsSpecsAndValidationListsTogether) {
  // Indices 3 then 1 come out ascending, and each spec keeps its own values and validation list.
  const auto resolved = resolve({.indices = Indices{3, 1},
                                 .values_list = Lists{n_strings(5, "three"), n_strings(5, "one")},
                                 .validation_values_list = Lists{{"V3"}, {"V1"}}});
  ASSERT_EQ(resolved.specs.size(), 2u);
  EXPECT_EQ(resolved.specs[0].feature_index, 1u);
  EXPECT_EQ(resolved.specs[0].values, n_strings(5, "one"));
  EXPECT_EQ(resolved.specs[1].feature_index, 3u);
  EXPECT_EQ(resolved.specs[1].values, n_strings(5, "three"));
  EXPECT_EQ(resolved.validation_values, (Lists{{"V1"}, {"V3"}}));

  // A validation list count that does not match is returned as given.
  const auto uneven = resolve({.indices = Indices{3, 1},
                               .values_list = Lists{n_strings(5, "a"), n_strings(5, "b")},
                               .validation_values_list = Lists{{"x"}}});
  EXPECT_EQ(uneven.validation_values, Lists{{"x"}});

  // The list form ignores the single form entirely, its validation strings included.
  const auto mixed = resolve({.index = 7,
                              .values = Strings{"too", "short"},
                              .indices = Indices{0},
                              .values_list = Lists{n_strings(5, "z")},
                              .validation_values = Strings{"ignored"}});
  ASSERT_EQ(mixed.specs.size(), 1u);
  EXPECT_EQ(mixed.specs[0].feature_index, 0u);
  EXPECT_TRUE(mixed.validation_values.empty());
}

TEST(CategoricalSpecTest, RefusesInconsistentArguments) {
  struct Case {
    Args args;
    const char* message;
  };
  // Each case carries one inconsistency, and its message pins which check fires first.
  const Case cases[] = {
      {{.index = 2}, "categorical_feature_values must be provided when categorical_feature_index is set"},
      {{.index = 2, .values = n_strings(4, "c")}, "categorical_feature_values length 4 does not match row_count 5"},
      {{.values = n_strings(5, "c")}, "categorical_feature_index must be provided when categorical_feature_values is set"},
      {{.values_list = Lists{}}, "categorical_feature_indices must be provided when categorical_feature_values_list is set"},
      {{.indices = Indices{1}}, "categorical_feature_values_list must be provided when categorical_feature_indices is set"},
      {{.indices = Indices{1, 3}, .values_list = Lists{n_strings(5, "a")}},
       "categorical_feature_indices length 2 does not match categorical_feature_values_list length 1"},
      // Duplicates are found before any list length is looked at.
      {{.indices = Indices{1, 3, 1}, .values_list = Lists{{"a"}, {"b"}, {"c"}}}, "duplicate categorical_feature_index: 1"},
      {{.indices = Indices{4, 2}, .values_list = Lists{n_strings(5, "a"), n_strings(6, "b")}},
       "categorical_feature_values for feature 2 has length 6 but row_count is 5"},
  };
  // A call that returns instead of throwing reaches ADD_FAILURE; otherwise both the kind and the
  // exact text must match.
  for (const auto& c : cases) {
    try {
      resolve(c.args);
      ADD_FAILURE() << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace quorlane
