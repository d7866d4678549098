#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/format.h"
#include "shap/additivity.h"
#include "shap/brute_force.h"
#include "shap/tree_shap.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_shap_error;
using shap_testing::model_of;
using shap_testing::stump;

std::string failure(std::size_t row, float predicted, float reconstructed, float tolerance) {
  return "row " + std::to_string(row) + " additivity check failed: predicted=" + format_f32(predicted) +
         ", reconstructed=" + format_f32(reconstructed) + ", tolerance=" + format_f32(tolerance) +
         " (atol=0.00001, rtol=0.0001)";
}

TEST(VerifyAdditivity, ComparesThePredictionWithTheReconstruction) {
  const TrainedModel model = model_of(2, {stump(0, 0, 0, 4, 2.0f, -1.0f), stump(1, 0, 1, 4, 0.5f, 0.0f)}, 1.0f);
  const std::vector<float> row = {3.0f, 9.0f};  // predicted = 1 + 2 + 0 = 3
  EXPECT_NO_THROW(verify_additivity(model, row, std::vector<float>{1.0f, 0.5f}, 1.5f, 0, nullptr));
  // A difference of exactly the tolerance passes.
  const float tolerance = 3.0f * 1e-4f + 1e-5f;
  EXPECT_NO_THROW(verify_additivity(model, row, std::vector<float>{1.0f, 0.5f + tolerance}, 1.5f, 0, nullptr));
  expect_shap_error([&] { verify_additivity(model, row, std::vector<float>{1.0f, 0.25f}, 1.5f, 4, nullptr); },
                    ShapError::Kind::Runtime, failure(4, 3.0f, 2.75f, tolerance));
  // No trees: the base score against expected value plus nothing.
  const TrainedModel empty = model_of(2, {}, 0.75f);
  EXPECT_NO_THROW(verify_additivity(empty, row, std::vector<float>{0.0f, 0.0f}, 0.75f, 0, nullptr));
}

// Mended: the tolerance scaled with the prediction only, so contributions of
// 1e5 that cancel to a score near 0.5 failed on f32 rounding alone.
TEST(VerifyAdditivity, ToleranceScalesWithTheMagnitudeOfWhatIsSummed) {
  const TrainedModel model =
      model_of(2, {stump(0, 0, 0, 4, 100000.0f, 0.0f), stump(1, 0, 1, 4, -99999.5f, 0.0f)}, 0.0f);
  const std::vector<float> row = {1.0f, 1.0f};  // predicted = 100000 - 99999.5 = 0.5
  const auto tolerance = [](double predicted_terms, double reconstructed_terms) {
    return static_cast<float>(std::fmax(predicted_terms, reconstructed_terms)) * 1e-4f + 1e-5f;
  };
  // Off by 0.0078 (100000.01 as f32), far below 1e-4 of the 2e5 summed.
  EXPECT_NO_THROW(verify_additivity(model, row, std::vector<float>{100000.01f, -99999.5f}, 0.0f, 0, nullptr));
  EXPECT_NO_THROW(verify_additivity(model, row, std::vector<float>{100019.0f, -99999.5f}, 0.0f, 0, nullptr));
  // A real mismatch still fails: off by 21 where the tolerance is about 20.
  expect_shap_error(
      [&] { verify_additivity(model, row, std::vector<float>{100021.0f, -99999.5f}, 0.0f, 3, nullptr); },
      ShapError::Kind::Runtime, failure(3, 0.5f, 21.5f, tolerance(199999.5, 200020.5)));
  // The larger of the two magnitudes counts: here the prediction's terms.
  expect_shap_error([&] { verify_additivity(model, row, std::vector<float>{0.0f, 30.0f}, 0.0f, 1, nullptr); },
                    ShapError::Kind::Runtime, failure(1, 0.5f, 30.0f, tolerance(199999.5, 30.0)));
  // The expected value counts among the reconstruction's terms.
  const TrainedModel plain = model_of(1, {stump(0, 0, 0, 4, 1.0f, 0.0f)}, 0.0f);
  EXPECT_NO_THROW(verify_additivity(plain, row, std::vector<float>{-100000.0f}, 100001.005f, 0, nullptr));
  expect_shap_error([&] { verify_additivity(plain, row, std::vector<float>{-100000.0f}, 100031.0f, 0, nullptr); },
                    ShapError::Kind::Runtime, failure(0, 1.0f, 31.0f, tolerance(1.0, 200031.0)));
}

TEST(VerifyAdditivity, LinearSidesAreCheckedOnlyUnderAContextWithAWiderTolerance) {
  TrainedStump s = stump(0, 0, 0, 4, 0.0f, 0.0f);
  LinearLeaf leaf;
  leaf.coefficients = {1000.0f};
  leaf.feature_indices = {1};
  s.left_value = LeafValue::linear(leaf);
  const TrainedModel model = model_of(2, {s});
  const std::vector<float> row = {3.0f, 2000.0f};  // predicted = 2000000
  const std::vector<float> wrong = {0.0f, 0.0f};
  EXPECT_NO_THROW(verify_additivity(model, row, wrong, 0.0f, 0, nullptr));
  const BinningContext prebinned{BinningContext::Prebinned{}};
  const float base_tolerance = 2000000.0f * 1e-4f + 1e-5f;
  const float tolerance =
      static_cast<float>(1000.0 * 2000.0 * static_cast<double>(std::numeric_limits<float>::epsilon())) + base_tolerance;
  expect_shap_error([&] { verify_additivity(model, row, wrong, 0.0f, 0, &prebinned); }, ShapError::Kind::Runtime,
                    failure(0, 2000000.0f, 0.0f, tolerance));
  // Off by less than the slack but more than the plain tolerance: passes.
  EXPECT_NO_THROW(verify_additivity(model, row, std::vector<float>{0.0f, 2000000.0f - 200.1f}, 0.0f, 0, &prebinned));
}

// Mended: a NaN difference used to pass as success.
TEST(VerifyAdditivity, NaNFailsTheCheck) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TrainedModel model = model_of(1, {stump(0, 0, 0, 4, nan, -1.0f, 3, 1)}, 0.0f);
  const std::vector<std::vector<float>> rows = {{1.0f}};
  const std::string message = failure(0, nan, nan, nan);
  expect_shap_error([&] { explain_rows_tree_shap(model, rows, nullptr); }, ShapError::Kind::Runtime, message);
  expect_shap_error([&] { explain_rows_brute_force(model, rows, nullptr); }, ShapError::Kind::Runtime, message);
  const TrainedModel nan_base = model_of(1, {stump(0, 0, 0, 4, 1.0f, -1.0f, 3, 1)}, nan);
  expect_shap_error([&] { explain_rows_tree_shap(nan_base, rows, nullptr); }, ShapError::Kind::Runtime, message);
  const TrainedModel plain = model_of(1, {stump(0, 0, 0, 4, 1.0f, -1.0f, 3, 1)}, 0.0f);
  expect_shap_error([&] { verify_additivity(plain, rows[0], std::vector<float>{nan}, 0.5f, 2, nullptr); },
                    ShapError::Kind::Runtime, failure(2, 1.0f, nan, 1e-4f + 1e-5f));
}

}  // namespace
}  // namespace quorlane
