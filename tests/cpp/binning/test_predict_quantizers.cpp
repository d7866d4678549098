/*
 * Exercises the prediction-time quantizers that turn a dense row-major float matrix into bin
 * numbers stored as floats. They are a linear rule between per-feature minima and maxima with a
 * chosen top bin, a variant that bins flagged features by rank among sorted values, and a
 * byte-input variant whose top bin is 254. Missing values stay NaN. Results are compared with
 * exact bins, with quantize_value from the training path, across thread counts and single-row
 * calls, and each quantizer is checked for refused shapes and for stopping with Interrupted at its
 * per-block interrupt checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binning/binning_strategy.h"
#include "binning/predict_quantizers.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copies the floats' bytes in host order, four per value, into the buffer the byte quantizer
// reads.
std::vector<std::uint8_t> to_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// NaN-aware equality of bin outputs.
void expect_bins(const std::vector<float>& got, const std::vector<float>& expected) {
  // ASSERT ends the test on a size mismatch before the loop could index past the end of got.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN never equals itself, so an expected NaN is matched with isnan.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], expected[i]) << i;
    }
  }
}

TEST(PredictQuantizersTest, LinearScaleAndMissingValues) {
  const std::vector<float> values = {5, 10, 11, kNaN, kInf, -kInf};
  const std::vector<float> mins = {0}, maxs = {10};
  // With bounds 0 and 10 and top 254, 5 is halfway and gives 127; 10, 11 and +inf clamp to 254,
  // -inf to 0, and NaN stays NaN. Top 1022 scales the same way, 5 giving 511.
  expect_bins(quantize_dense_values_linear_inplace_wide(values, 6, 1, mins, maxs, 254), {127, 254, 254, kNaN, 254, 0});
  expect_bins(quantize_dense_values_linear_inplace_wide(values, 6, 1, mins, maxs, 1022), {511, 1022, 1022, kNaN, 1022, 0});
  // The byte form takes no top argument and matches top 254.
  expect_bins(quantize_dense_bytes_linear(to_bytes(values), 6, 1, mins, maxs), {127, 254, 254, kNaN, 254, 0});

  // Degenerate spans: equal bounds, and a span within 1e-6.
  // Rows (feature 0, feature 1); feature 0 spans [3, 3], feature 1 [1, 1.0000005].
  const std::vector<float> near = {3, 2, 4, 1.0000002f, 1.0000005f, 1};
  // Neither span is scaled: values at or below the bounds, and 1.0000002 inside feature 1's tiny
  // span, give 0, while values above the maximum, 4 and 2, give 254.
  expect_bins(quantize_dense_values_linear_inplace_wide(near, 3, 2, std::vector<float>{3, 1},
                                                        std::vector<float>{3, 1.0000005f}, 254),
              {0, 254, 254, 0, 0, 0});
}

TEST(PredictQuantizersTest, RankMemberFollowsTheFlags) {
  const std::vector<float> values = {2, 2, 9, 0.5f, kNaN, 7};  // 2 rows x 3 features
  const std::vector<float> mins = {0, 0, 0}, maxs = {10, 10, 10};
  const std::vector<bool> flags = {true, false, true};
  const std::vector<std::vector<float>> sorted = {{1, 2, 2, 3}, {1, 2, 2, 3}, {5}};
  // Feature 1 is linear: 2 of a span of 10 is 50.8, giving 51. Features 0 and 2 use their sorted
  // lists: 2 among {1, 2, 2, 3} gives 169, 0.5 below every entry gives 0, and a one-entry list
  // gives 0 for both 9 and 7.
  expect_bins(quantize_dense_values_linear_rank_inplace_wide(values, 2, 3, mins, maxs, flags, sorted, 254),
              {169, 51, 0, 0, kNaN, 0});
}

TEST(PredictQuantizersTest, AgreesWithTheTrainingRuleAndDoesNotDependOnChunking) {
  const std::size_t rows = 100000, features = 7;
  std::mt19937 rng(2);
  std::vector<float> values(rows * features);
  for (auto& v : values) v = rng() % 50 == 0 ? kNaN : std::normal_distribution<float>(0.0f, 3.0f)(rng);
  ContinuousBinningMetadataInternal metadata;
  // Bounds cover ordinary spans, equal bounds, infinite bounds and reversed infinite bounds;
  // features 1 and 4 are rank-flagged, feature 4 with an empty sorted list.
  metadata.feature_mins = std::vector<float>{-1, -2, -3, 0, 5, -kInf, kInf};
  metadata.feature_maxs = std::vector<float>{1, 2, 3, 0, 5, kInf, -kInf};
  metadata.feature_linear_rank_flags = std::vector<bool>{false, true, false, false, true, false, false};
  metadata.feature_sorted_values = std::vector<std::vector<float>>{{}, {-1, 0, 0, 2}, {}, {}, {}, {}, {}};
  const auto& m = metadata;

  std::vector<float> linear, rank, bytes;
  {
    // Eight pool threads split the 100000 rows, so chunk boundaries fall inside the batch.
    ScopedPoolSizeOverride threads(8);
    linear = quantize_dense_values_linear_inplace_wide(values, rows, features, *m.feature_mins, *m.feature_maxs, 1000);
    rank = quantize_dense_values_linear_rank_inplace_wide(values, rows, features, *m.feature_mins, *m.feature_maxs,
                                                          *m.feature_linear_rank_flags, *m.feature_sorted_values, 1000);
    bytes = quantize_dense_bytes_linear(to_bytes(values), rows, features, *m.feature_mins, *m.feature_maxs);
  }
  // With the rank flags cleared, quantize_value applies the plain linear rule that the two
  // non-rank quantizers are compared against.
  ContinuousBinningMetadataInternal plain = metadata;
  plain.feature_linear_rank_flags.reset();
  // A stride of 37 is coprime with 7 features, so the sampled cells reach every feature.
  for (std::size_t i = 0; i < values.size(); i += 37) {
    const std::size_t f = i % features;
    if (std::isnan(values[i])) {
      ASSERT_TRUE(std::isnan(linear[i]) && std::isnan(rank[i]) && std::isnan(bytes[i]));
      continue;
    }
    // Top 1000 pairs with missing bin 1001; the byte quantizer is checked against top 254 and
    // missing 255.
    ASSERT_EQ(linear[i], quantize_value(values[i], f, ContinuousBinningStrategy::Linear, plain, 1000, 1001)) << i;
    ASSERT_EQ(rank[i], quantize_value(values[i], f, ContinuousBinningStrategy::Linear, metadata, 1000, 1001)) << i;
    ASSERT_EQ(bytes[i], quantize_value(values[i], f, ContinuousBinningStrategy::Linear, plain, 254, 255)) << i;
  }
  // One row at a time gives the same bins as the whole batch.
  for (const std::size_t r : {std::size_t{0}, std::size_t{4242}, rows - 1}) {
    // A span over one row of the same data; equal bins show the result does not depend on how rows
    // are chunked.
    const std::span<const float> row(values.data() + r * features, features);
    const auto single = quantize_dense_values_linear_inplace_wide(row, 1, features, *m.feature_mins, *m.feature_maxs, 1000);
    expect_bins(single, std::vector<float>(linear.begin() + r * features, linear.begin() + (r + 1) * features));
  }
}

TEST(PredictQuantizersTest, RefusesInputsTheyCannotCover) {
  const std::vector<float> values = {1, 2, 3};
  const std::vector<float> one = {0}, two = {0, 0};
  // Returns the text of a thrown EngineError, which carries the "contract violation: " prefix, or
  // "no error" when the call returns.
  const auto error_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A feature count of 0 is refused before the values length is compared.
  EXPECT_EQ(error_of([&] { quantize_dense_values_linear_inplace_wide(values, 3, 0, one, one, 254); }),
            "contract violation: feature_count must be greater than 0");
  EXPECT_EQ(error_of([&] { quantize_dense_values_linear_inplace_wide(values, 2, 2, two, two, 254); }),
            "contract violation: values length 3 is shorter than row_count * feature_count");
  // Minima of length 1 are refused even though the maxima have 2.
  EXPECT_EQ(error_of([&] { quantize_dense_values_linear_inplace_wide(values, 1, 2, one, two, 254); }),
            "contract violation: per-feature lists length 1 is shorter than feature_count 2");
  // Twelve bytes count as 3 values, short of 1 × 4.
  EXPECT_EQ(error_of([&] { quantize_dense_bytes_linear(to_bytes(values), 1, 4, one, one); }),
            "contract violation: values length 3 is shorter than row_count * feature_count");
  // Extra values are ignored.
  EXPECT_EQ(quantize_dense_values_linear_inplace_wide(values, 1, 2, two, two, 254).size(), 2u);
}

// Counts the interrupt checks the hook has answered; interrupt_at_check names the one that should
// report an interrupt.
std::size_t quantizer_checks = 0;
std::size_t interrupt_at_check = 0;  // 0: never

// Pre-increments, so the first check sees 1 and a target of 0 is never reached.
bool interrupt_at_quantizer_check() noexcept { return ++quantizer_checks == interrupt_at_check; }

// The calling thread looks for an interrupt before each block of rows it
// bins, in all three members; an interrupt stops the call with Interrupted.
TEST(PredictQuantizersTest, AnInterruptStopsTheQuantizersBetweenBlocks) {
  // Serially 8 chunks of 37500 rows, each in blocks of 32768 rows: 16 blocks.
  const std::size_t rows = 300000, features = 8;
  std::mt19937 rng(6);
  std::vector<float> values(rows * features);
  for (auto& v : values) v = std::normal_distribution<float>(0.0f, 3.0f)(rng);
  const std::vector<std::uint8_t> bytes = to_bytes(values);
  const std::vector<float> mins(features, -3.0f), maxs(features, 3.0f);
  // Every feature is rank-flagged, so the rank quantizer takes its rank path in all columns.
  const std::vector<bool> flags(features, true);
  const std::vector<std::vector<float>> sorted(features, {-1.0f, 0.0f, 2.0f});
  // Wraps the three quantizers so each one runs through the same interrupt checks.
  const std::function<std::vector<float>()> members[] = {
      [&] { return quantize_dense_values_linear_inplace_wide(values, rows, features, mins, maxs, 254); },
      [&] {
        return quantize_dense_values_linear_rank_inplace_wide(values, rows, features, mins, maxs, flags, sorted, 254);
      },
      [&] { return quantize_dense_bytes_linear(bytes, rows, features, mins, maxs); }};
  // The hook stays installed for the whole test and is removed when check leaves scope.
  const ScopedInterruptCheck check(&interrupt_at_quantizer_check);
  for (const auto& member : members) {
    interrupt_at_check = 0;
    // One thread makes the calling thread bin every block, so the count is exactly 16.
    ScopedPoolSizeOverride serial(1);
    quantizer_checks = 0;
    const std::vector<float> whole = member();
    EXPECT_EQ(quantizer_checks, 16u);
    // Firing at the first, second or last check throws Interrupted, and a count equal to at shows
    // no check ran after it.
    for (const std::size_t at : {1, 2, 16}) {
      quantizer_checks = 0;
      interrupt_at_check = at;
      EXPECT_THROW(member(), Interrupted) << at;
      EXPECT_EQ(quantizer_checks, at);
    }
    ScopedPoolSizeOverride pool(4);
    interrupt_at_check = 0;
    // Four threads with no interrupt give the same bins as the serial run.
    expect_bins(member(), whole);
    // On the pool the calling thread checks only the blocks it takes (on a
    // loaded machine the workers may take them all).
    quantizer_checks = 0;
    interrupt_at_check = 1;
    bool interrupted = false;
    try {
      member();
    } catch (const Interrupted&) {
      interrupted = true;
    }
    // The hook fires on the first check, so the call throws exactly when the calling thread made
    // at least one check.
    EXPECT_EQ(interrupted, quantizer_checks > 0);
  }
  // Reset so the hook never fires if it is installed again.
  interrupt_at_check = 0;
}

}  // namespace
}  // namespace quorlane
