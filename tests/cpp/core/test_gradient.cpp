#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "core/capture_core_error.h"
#include "core/gradient.h"

namespace quorlane {
namespace {

using testing::capture_core_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(GradientTest, ConstructorsRefuseInvalidValues) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;  // nullptr: succeeds
  };
  const std::vector<Case> cases = {
      {"pair ok", [] { GradientPair::create(-3.0f, 1e-30f); }, nullptr},
      {"pair NaN gradient", [] { GradientPair::create(kNaN, 1.0f); }, "gradient and hessian must be finite"},
      {"pair infinite hessian", [] { GradientPair::create(1.0f, kInf); }, "gradient and hessian must be finite"},
      {"finiteness before sign", [] { GradientPair::create(kInf, -1.0f); }, "gradient and hessian must be finite"},
      {"pair zero hessian", [] { GradientPair::create(1.0f, 0.0f); }, "hessian must be greater than 0"},
      {"pair negative zero hessian", [] { GradientPair::create(1.0f, -0.0f); }, "hessian must be greater than 0"},
      {"pair negative hessian", [] { GradientPair::create(1.0f, -2.0f); }, "hessian must be greater than 0"},
      {"tile of one feature", [] { FeatureTile::create(4, 5); }, nullptr},
      {"empty tile", [] { FeatureTile::create(4, 4); }, "feature tile must satisfy start_feature < end_feature"},
      {"reversed tile", [] { FeatureTile::create(5, 4); }, "feature tile must satisfy start_feature < end_feature"},
      {"empty slice", [] { NodeSlice::create(7, {}); }, "node row_indices cannot be empty"},
      {"slice in bounds", [] { NodeSlice::create(7, {0, 4, 2}).validate_bounds(5); }, nullptr},
      {"first out-of-bounds row", [] { NodeSlice::create(7, {0, 9, 5}).validate_bounds(5); },
       "row index 9 is out of bounds for row_count 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = capture_core_error(c.call);
    if (c.message == nullptr) {
      EXPECT_FALSE(error.has_value()) << error->what();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), CoreError::Kind::Validation);
      EXPECT_EQ(error->message(), c.message);
    }
  }
  const auto tile = FeatureTile::create(4, 5);
  EXPECT_EQ(tile.size(), 1u);
  const auto slice = NodeSlice::create(7, {3, 1});
  EXPECT_EQ(slice.node_id, 7u);
  EXPECT_EQ(slice.row_indices, (std::vector<std::uint32_t>{3, 1}));
}

}  // namespace
}  // namespace quorlane
