/*
 * Checks IterationDiagnostics with hand-worked tables. from_gradient_snapshot takes the norms and
 * the population variance over the finite components only, and fills the three projection fields
 * only when the snapshot is marked as projected. aggregate_per_class merges one record per class:
 * it averages the norms and the variance, keeps a NaN-aware running maximum of the pre-projection
 * norm and takes the row and feature counts from the records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/trainer/diagnostics.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every hessian is 1, so the expected hessian norm of n pairs is sqrt(n), e.g. sqrt(3) for three
// gradients.
std::vector<GradientPair> pairs_with_unit_hessian(const std::vector<float>& gradients) {
  std::vector<GradientPair> pairs;
  for (float g : gradients) pairs.push_back({g, 1.0f});
  return pairs;
}

TEST(IterationDiagnosticsTest, NormsAndVarianceOfFiniteComponents) {
  struct Case {
    const char* name;
    std::vector<GradientPair> pairs;
    double norm;      // over finite gradients
    double variance;  // population variance of the finite gradients
    double hess_norm;
  };
  // Worked cases: gradients 1, 2, 3 give a sum of squares of 14, a mean of 2 and a variance of
  // 14/3 - 4 = 2/3. With hessians NaN, inf and 2, all three gradients 1, 3, 5 still count (35,
  // mean 3, variance 35/3 - 9 = 8/3), but only the hessian 2 does. In the large-offset case the
  // deviations of ±8 around 1e8 give a variance of 64.
  const Case cases[] = {
      {"three gradients", pairs_with_unit_hessian({1, 2, 3}), std::sqrt(14.0), 14.0 / 3.0 - 4.0, std::sqrt(3.0)},
      {"single gradient", pairs_with_unit_hessian({5}), 5.0, 0.0, 1.0},
      {"empty", {}, 0.0, 0.0, 0.0},
      {"NaN gradient skipped", {{1, 1}, {kNaN, 1}, {3, 1}}, std::sqrt(10.0), 1.0, std::sqrt(3.0)},
      {"infinite gradient skipped, its hessian kept", {{2, 1}, {-kInf, 2}}, 2.0, 0.0, std::sqrt(5.0)},
      {"non-finite hessians skipped alone", {{1, kNaN}, {3, kInf}, {5, 2}}, std::sqrt(35.0), 8.0 / 3.0, 2.0},
      // 1e8 + 1 and 1e8 - 1 are exact in f32; the f64 sums keep the spread of 1.
      {"large offset", {{1e8f + 8, 1}, {1e8f - 8, 1}}, std::sqrt(2.0 * (1e8 + 8) * (1e8 + 8) - 32e8), 64.0,
       std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    // The snapshot is not marked projected, so the 123.0f pre-projection norm must leave no trace;
    // 11 and 3 must come back unchanged as the active row and feature counts.
    const auto d = IterationDiagnostics::from_gradient_snapshot(c.pairs, false, 11, 3, 123.0f);
    // Exact equality: the float result must equal the double reference rounded once to float.
    EXPECT_EQ(d.gradient_l2_norm, static_cast<float>(c.norm)) << c.name;
    // The tolerance is absolute (1e-5) for small variances and relative for large ones such as 64.
    EXPECT_NEAR(d.gradient_variance, c.variance, 1e-5 * std::max(1.0, c.variance)) << c.name;
    EXPECT_GE(d.gradient_variance, 0.0f) << c.name;
    EXPECT_EQ(d.hessian_l2_norm, static_cast<float>(c.hess_norm)) << c.name;
    EXPECT_FALSE(d.original_gradient_l2_norm) << c.name;
    EXPECT_FALSE(d.projected_gradient_l2_norm) << c.name;
    EXPECT_FALSE(d.neutralization_effectiveness) << c.name;
    EXPECT_EQ(d.n_active_rows, 11u) << c.name;
    EXPECT_EQ(d.n_active_features, 3u) << c.name;
  }
}

TEST(IterationDiagnosticsTest, ProjectionFields) {
  // Gradients (0, 4): norm 4 after the projection.
  const auto pairs = pairs_with_unit_hessian({0, 4});
  struct Case {
    float pre_norm;
    std::optional<float> effectiveness;
  };
  // Effectiveness is 1 - projected/pre with a projected norm of 4. A pre-norm of 10 gives 0.6, and
  // 3 gives 1 - 4/3, clamped to 0. Zero, negative or NaN pre-norms give no value. An infinite one
  // gives 4/inf = 0, so 1.
  const Case cases[] = {
      {10.0f, 1.0f - 4.0f / 10.0f},
      {3.0f, 0.0f},   // the norm grew: clamped at 0
      {0.0f, std::nullopt},
      {-1.0f, std::nullopt},
      {kInf, 1.0f},
      {kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto d = IterationDiagnostics::from_gradient_snapshot(pairs, true, 2, 1, c.pre_norm);
    ASSERT_TRUE(d.original_gradient_l2_norm);
    // NaN never compares equal, so a NaN pre-norm is checked with isnan instead.
    EXPECT_TRUE(std::isnan(c.pre_norm) ? std::isnan(*d.original_gradient_l2_norm)
                                       : *d.original_gradient_l2_norm == c.pre_norm);
    ASSERT_TRUE(d.projected_gradient_l2_norm);
    EXPECT_EQ(*d.projected_gradient_l2_norm, 4.0f);
    EXPECT_EQ(d.neutralization_effectiveness, c.effectiveness) << "pre-projection norm " << c.pre_norm;
  }

  // The optional-norm form: present means projected.
  EXPECT_EQ(IterationDiagnostics::from_gradient_snapshot(pairs, std::optional<float>(10.0f), 2, 1),
            IterationDiagnostics::from_gradient_snapshot(pairs, true, 2, 1, 10.0f));
  EXPECT_EQ(IterationDiagnostics::from_gradient_snapshot(pairs, std::nullopt, 2, 1),
            IterationDiagnostics::from_gradient_snapshot(pairs, false, 2, 1, 0.0f));
}

// Builds a class record by hand. The projected norm is filled only when an original norm is given,
// and the feature count is rows + 1, so the merged counts can be traced back to the records.
IterationDiagnostics record(float norm, float variance, float hess, std::optional<float> original,
                            std::optional<float> effectiveness, std::size_t rows) {
  IterationDiagnostics d;
  d.gradient_l2_norm = norm;
  d.gradient_variance = variance;
  d.hessian_l2_norm = hess;
  d.original_gradient_l2_norm = original;
  d.projected_gradient_l2_norm = original ? std::optional<float>(norm) : std::nullopt;
  d.neutralization_effectiveness = effectiveness;
  d.n_active_rows = rows;
  d.n_active_features = rows + 1;
  return d;
}

TEST(IterationDiagnosticsTest, AggregatePerClass) {
  const IterationDiagnostics empty = IterationDiagnostics::aggregate_per_class({});
  // An empty class list must give a default-constructed record.
  EXPECT_EQ(empty, IterationDiagnostics{});

  const std::vector<IterationDiagnostics> two = {record(2, 1, 6, std::nullopt, std::nullopt, 7),
                                                 record(4, 2, 3, 5.0f, 0.25f, 9)};
  const IterationDiagnostics merged = IterationDiagnostics::aggregate_per_class(two);
  // The norms, variance and hessian norm are means over the two classes: (2+4)/2 = 3, (1+2)/2 =
  // 1.5, (6+3)/2 = 4.5. The optional fields come from the second record, the only one that has
  // them.
  EXPECT_EQ(merged.gradient_l2_norm, 3.0f);
  EXPECT_EQ(merged.gradient_variance, 1.5f);
  EXPECT_EQ(merged.hessian_l2_norm, 4.5f);
  EXPECT_EQ(merged.original_gradient_l2_norm, 5.0f);
  EXPECT_EQ(merged.projected_gradient_l2_norm, 4.0f);
  EXPECT_EQ(merged.neutralization_effectiveness, 0.25f);
  // Rows 7 and features 8 are those of the first record, which also hold the smaller counts.
  EXPECT_EQ(merged.n_active_rows, 7u);
  EXPECT_EQ(merged.n_active_features, 8u);

  // The running maximum ignores a NaN candidate and replaces a NaN kept so far.
  struct Case {
    std::vector<std::optional<float>> originals;
    std::optional<float> expected;
  };
  // nullopt entries are skipped. Only when every entry is nullopt does the result stay nullopt.
  const Case cases[] = {
      {{1.0f, 3.0f, 2.0f}, 3.0f},
      {{kNaN, 3.0f}, 3.0f},
      {{3.0f, kNaN}, 3.0f},
      {{kNaN, std::nullopt, 2.0f, 1.0f}, 2.0f},
      {{std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<IterationDiagnostics> classes;
    for (const auto& o : c.originals) classes.push_back(record(1, 0, 1, o, std::nullopt, 1));
    const auto got = IterationDiagnostics::aggregate_per_class(classes).original_gradient_l2_norm;
    EXPECT_EQ(got, c.expected);
  }

  // Three classes: the mean divides an f32 sum by the class count.
  const std::vector<IterationDiagnostics> three = {record(1, 0, 0, std::nullopt, std::nullopt, 1),
                                                   record(1, 0, 0, std::nullopt, std::nullopt, 1),
                                                   record(2, 0, 0, std::nullopt, std::nullopt, 1)};
  // 1 + 1 + 2 summed in float is 4, and 4.0f / 3 is compared exactly.
  EXPECT_EQ(IterationDiagnostics::aggregate_per_class(three).gradient_l2_norm, 4.0f / 3.0f);
}

}  // namespace
}  // namespace quorlane
