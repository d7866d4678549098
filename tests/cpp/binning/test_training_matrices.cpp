/*
 * Tests prepare_training_matrices_from_dense_values and the quantizers behind it. Preparation
 * checks the bin count, the matrix shape, the target length and finite values, in that order. When
 * every value lies within 1e-6 of a non-negative integer below the layout's missing bin, the
 * values are used as bins; otherwise continuous binning metadata is derived for the chosen
 * strategy and the matrix is quantized into 8-bit or 16-bit row-major bins. Tests compare
 * whole-matrix quantizing with quantize_value cell by cell, show that serial and parallel pools
 * give identical bins, and count interrupt checks to show binning stops with Interrupted between
 * blocks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binning/binning_metadata.h"
#include "binning/dense_quantizer.h"
#include "binning/training_matrices.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using S = ContinuousBinningStrategy;

// Fills targets with 0.5, one per row unless target_count overrides it (the size_t maximum means
// unset), and passes no time index, sample weights or group ids.
PreparedTrainingMatrices prepare(const std::vector<float>& values, std::size_t rows, std::size_t features,
                                 S strategy = S::Linear, std::uint64_t max_bins = 255, bool keep_raw = false,
                                 std::size_t target_count = std::numeric_limits<std::size_t>::max()) {
  const std::vector<float> targets(target_count == std::numeric_limits<std::size_t>::max() ? rows : target_count, 0.5f);
  return prepare_training_matrices_from_dense_values(values, rows, features, targets, std::nullopt, std::nullopt,
                                                     std::nullopt, strategy, max_bins, keep_raw);
}

// Widens each bin to 16 bits so 8-bit and 16-bit layouts compare as the same vector.
std::vector<std::uint16_t> bins_of(const BinnedMatrix& m) {
  std::vector<std::uint16_t> out(m.row_major.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = m.row_major[i];
  return out;
}

// Fails if call returns; message() is compared as the bare text, without the kind prefix that
// what() shows elsewhere.
void expect_engine_error(const std::function<void()>& call, EngineError::Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(e.message(), message);
  }
}

TEST(TrainingMatricesTest, RefusesBadInputInCheckOrder) {
  using K = EngineError::Kind;
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  struct Case {
    std::function<void()> call;
    K kind;
    std::string message;
  };
  // Cases follow the check order: max_bins 1 and 65536 fall outside [2, 65535] before any shape is
  // read, row_count 0 comes back as a Core error, targets are compared next, and infinities come
  // last. In the 3 × 3 cases index 5 is row 1, feature 2, and -inf is refused like +inf.
  const Case cases[] = {
      {[&] { prepare(six, 3, 2, S::Linear, 1); }, K::InvalidConfig, "continuous_binning_max_bins must be in [2, 65535]"},
      {[&] { prepare(six, 3, 2, S::Linear, 65536); }, K::InvalidConfig,
       "continuous_binning_max_bins must be in [2, 65535]"},
      // A short values list fails on the shape before the targets are looked at.
      {[&] { prepare({1, 2, 3, 4, 5}, 3, 2, S::Linear, 255, false, 2); }, K::Core,
       "validation error: matrix values length 5 does not match row_count * feature_count 6"},
      {[&] { prepare(six, 0, 2); }, K::Core, "validation error: row_count must be greater than 0"},
      {[&] { prepare(six, 3, 2, S::Linear, 255, false, 2); }, K::ContractViolation,
       "rows length 3 does not match targets length 2"},
      {[&] { prepare({0.5f, 1, 2, 3, 4, kInf, 6, 7, 8}, 3, 3); }, K::ContractViolation,
       "row 1 feature 2 must not be infinite"},
      {[&] { prepare({1, 1, 2, 3, 4, -kInf, 6, 7, 8}, 3, 3); }, K::ContractViolation,
       "row 1 feature 2 must not be infinite"},
  };
  for (const auto& c : cases) expect_engine_error(c.call, c.kind, c.message);
}

TEST(TrainingMatricesTest, FirstInfiniteValueIsReportedAcrossChunks) {
  // Long enough to be scanned in several chunks; two infinities, the earlier wins.
  const std::size_t rows = 600000, features = 4;
  // Index 1'500'006 over 4 features is row 375001, feature 2; index 2'000'001 is row 500000,
  // feature 1, so the report must not depend on which chunk is scanned first.
  std::vector<float> values(rows * features, 0.25f);
  values[2'000'001] = -kInf;
  values[1'500'006] = kInf;
  // Eight threads split the scan across chunks.
  ScopedPoolSizeOverride threads(8);
  expect_engine_error([&] { prepare(values, rows, features); }, EngineError::Kind::ContractViolation,
                      "row 375001 feature 2 must not be infinite");
}

TEST(TrainingMatricesTest, PrebinnedDetection) {
  struct Case {
    const char* name;
    std::vector<float> values;
    bool prebinned;
  };
  // 2.0000005 is within 1e-6 of 2 and counts as an integer; one NaN, negative or fractional value
  // makes the whole matrix continuous, while -0.0 passes.
  const Case cases[] = {
      {"integers within 1e-6", {0, 1, 2.0000005f, 7}, true},
      {"a missing value", {0, 1, kNaN, 7}, false},
      {"a negative value", {0, 1, -1, 7}, false},
      {"a half", {0, 1, 0.5f, 7}, false},
      {"negative zero", {-0.0f, 1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare(c.values, 2, 2);
    EXPECT_EQ(prepared.continuous_binning_metadata.uses_continuous_binning, !c.prebinned);
    if (c.prebinned) {
      // Pre-binned input leaves the metadata at its defaults.
      EXPECT_EQ(prepared.continuous_binning_metadata, ContinuousBinningMetadataInternal{});
    }
  }
  // The strategy is ignored for pre-binned input: bins are the rounded values, 2.0000005 becoming
  // 2, and the kept raw copy holds the rounded values too.
  const auto prebinned = prepare({0, 1, 2.0000005f, 7}, 2, 2, S::Quantile, 255, true);
  EXPECT_EQ(bins_of(prebinned.binned), (std::vector<std::uint16_t>{0, 1, 2, 7}));
  EXPECT_EQ(prebinned.binned.max_bin, 7);
  EXPECT_EQ(prebinned.dataset.matrix.values, (std::vector<float>{0, 1, 2, 7}));
  // An all-zero matrix still reports max_bin 1.
  EXPECT_EQ(prepare({0, 0, 0, 0}, 2, 2).binned.max_bin, 1);

  // With max_bins 1024 the layout is 16-bit and its missing bin is 1023, so 300 and 1022 stay
  // pre-binned.
  const auto wide = prepare({300, 1, 2, 1022}, 2, 2, S::Linear, 1024);
  EXPECT_TRUE(wide.binned.row_major.is_u16());
  EXPECT_EQ(bins_of(wide.binned), (std::vector<std::uint16_t>{300, 1, 2, 1022}));
  EXPECT_EQ(wide.binned.missing_bin, 1023);
  EXPECT_EQ(wide.binned.max_bin, 1022);
}

// Integers on or above the missing bin are values, not bins: counts and years
// bin by the strategy, and a value equal to the missing bin is never trained
// as missing.
TEST(TrainingMatricesTest, IntegersFromTheMissingBinUpAreContinuous) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::uint64_t max_bins;
  };
  const Case cases[] = {
      {"the 8-bit missing bin", {0, 1, 255, 7}, 255},
      {"the 8-bit missing bin with a small max_bins", {0, 1, 255, 7}, 16},
      {"past the 8-bit layout", {300, 1, 2, 3}, 255},
      {"the 16-bit missing bin", {300, 1, 2, 1023}, 1024},
      {"past the 16-bit layout", {1, 2, 3, 70000}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is binned continuously with the same metadata that
    // derive_continuous_binning_metadata gives on those values, and no cell lands on the missing
    // bin.
    const auto prepared = prepare(c.values, 2, 2, S::Linear, c.max_bins);
    EXPECT_TRUE(prepared.continuous_binning_metadata.uses_continuous_binning);
    const auto continuous = derive_continuous_binning_metadata(c.values, 2, 2, S::Linear, c.max_bins);
    EXPECT_EQ(prepared.continuous_binning_metadata, continuous);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_NE(prepared.binned.row_major[i], prepared.binned.missing_bin) << i;
    }
  }
  // The largest data bin of each layout still reads as a bin.
  EXPECT_FALSE(prepare({0, 1, 254, 7}, 2, 2).continuous_binning_metadata.uses_continuous_binning);
  EXPECT_FALSE(prepare({0, 1, 1022, 7}, 2, 2, S::Linear, 1024).continuous_binning_metadata.uses_continuous_binning);
}

TEST(TrainingMatricesTest, ContinuousLayoutAndRawCopy) {
  const std::vector<float> values = {0.5f, 10, 1.5f, 20, 2.5f, 30};
  // Feature 0 spans 0.5 to 2.5 and feature 1 spans 10 to 30, so each column gives 0, 127, 254,
  // interleaved row by row; keep_raw stores those bins as floats, not the input values.
  const auto narrow = prepare(values, 3, 2, S::Linear, 255, true);
  EXPECT_TRUE(narrow.binned.row_major.is_u8());
  EXPECT_EQ(narrow.binned.missing_bin, 255);
  EXPECT_EQ(bins_of(narrow.binned), (std::vector<std::uint16_t>{0, 0, 127, 127, 254, 254}));
  EXPECT_EQ(narrow.binned.max_bin, 254);
  EXPECT_EQ(narrow.dataset.matrix.values, (std::vector<float>{0, 0, 127, 127, 254, 254}));
  EXPECT_EQ(narrow.dataset.targets, std::vector<float>(3, 0.5f));
  EXPECT_FALSE(narrow.dataset.factor_exposures.has_value());

  const auto without_raw = prepare(values, 3, 2, S::Linear, 255, false);
  // Without the raw copy the values are empty, but the row count is kept.
  EXPECT_TRUE(without_raw.dataset.matrix.values.empty());
  EXPECT_EQ(without_raw.dataset.matrix.row_count, 3u);

  // A NaN lands in the 8-bit missing bin 255, which then becomes max_bin.
  const auto with_missing = prepare({0.5f, kNaN, 1.5f, 20, 2.5f, 30}, 3, 2);
  EXPECT_EQ(with_missing.binned.max_bin, 255);
  EXPECT_EQ(with_missing.binned.row_major[1], 255);

  // 256 max_bins switches to 16-bit storage, yet the missing bin stays 255 and the bins are
  // unchanged.
  const auto wide = prepare(values, 3, 2, S::Linear, 256);
  EXPECT_TRUE(wide.binned.row_major.is_u16());
  EXPECT_EQ(wide.binned.missing_bin, 255);
  EXPECT_EQ(bins_of(wide.binned), (std::vector<std::uint16_t>{0, 0, 127, 127, 254, 254}));

  // With max_bins 2 the linear rule still spans 0..254; quantile gets one cut.
  EXPECT_EQ(bins_of(prepare(values, 3, 2, S::Linear, 2).binned), bins_of(narrow.binned));
  // The single quantile cut puts each column's smallest value in bin 0 and the other two in bin 1.
  EXPECT_EQ(bins_of(prepare(values, 3, 2, S::Quantile, 2).binned), (std::vector<std::uint16_t>{0, 0, 1, 1, 1, 1}));
}

TEST(TrainingMatricesTest, OptionalVectorsAreMovedIn) {
  const std::vector<float> values = {0.5f, 1.5f};
  const std::vector<float> targets = {1, 2};
  // Each optional vector reaches the dataset unchanged, and the targets are copied in as given.
  auto prepared = prepare_training_matrices_from_dense_values(
      values, 2, 1, targets, std::vector<std::int64_t>{5}, std::vector<float>{1, 2, 3}, std::vector<std::uint32_t>{7, 7},
      S::Rank, 255, false);
  EXPECT_EQ(prepared.dataset.time_index, (std::vector<std::int64_t>{5}));  // lengths are checked later
  EXPECT_EQ(prepared.dataset.sample_weights, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(prepared.dataset.group_id, (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(prepared.dataset.targets, targets);
}

// Random continuous data with missing values, duplicates and one constant column.
std::vector<float> random_values(std::size_t rows, std::size_t features, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> values(rows * features);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t f = i % features;
    if (f == 0) {
      values[i] = 3.5f;
    } else if (rng() % 17 == 0) {
      values[i] = kNaN;
    } else if (f % 3 == 0) {
      values[i] = static_cast<float>(rng() % 5) * 0.5f - 1.0f;
    } else {
      values[i] = std::normal_distribution<float>(0.0f, 10.0f)(rng);
    }
  }
  values[1] = -0.25f;  // never pre-binned
  return values;
}

TEST(TrainingMatricesTest, WholeMatrixQuantizerAgreesWithTheBinOfOneValue) {
  const std::size_t rows = 1500, features = 9;
  const auto values = random_values(rows, features, 5);
  for (const S strategy : {S::Linear, S::Rank, S::Quantile}) {
    for (const std::uint64_t max_bins : {std::uint64_t{16}, std::uint64_t{255}, std::uint64_t{300}, std::uint64_t{4000}}) {
      SCOPED_TRACE(std::string(continuous_binning_strategy_name(strategy)) + " " + std::to_string(max_bins));
      auto metadata = derive_continuous_binning_metadata(values, rows, features, strategy, max_bins);
      if (strategy == S::Linear && max_bins == 300) {
        // Mixed rules: a few features binned by rank.
        metadata.feature_sorted_values = derive_dense_sorted_feature_values(values, rows, features);
        metadata.feature_linear_rank_flags = std::vector<bool>{false, true, false, true, false, false, true, false, false};
      }
      const std::uint16_t top = max_data_bin_for(max_bins), missing = missing_bin_for(max_bins);
      std::vector<std::uint16_t> got;
      std::uint16_t got_max = 0;
      std::vector<float> raw;
      // The wide quantizer takes the top data bin as an argument; the narrow one is called without
      // it.
      if (uses_wide_bins(max_bins)) {
        auto q = quantize_dense_values_with_metadata_wide(values, rows, features, strategy, metadata, true, top);
        got.assign(q.bins.begin(), q.bins.end());
        got_max = q.max_bin;
        raw = q.raw;
      } else {
        auto q = quantize_dense_values_with_metadata(values, rows, features, strategy, metadata, true);
        got.assign(q.bins.begin(), q.bins.end());
        got_max = q.max_bin;
        raw = q.raw;
      }
      std::uint16_t expected_max = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        // quantize_value bins one cell from the same metadata, top and missing bin; the
        // whole-matrix bin, its raw copy and max_bin must all agree with it.
        const std::uint16_t expected = quantize_value(values[i], i % features, strategy, metadata, top, missing);
        ASSERT_EQ(got[i], expected) << "cell " << i << " value " << values[i];
        ASSERT_EQ(raw[i], static_cast<float>(expected));
        expected_max = std::max(expected_max, expected);
      }
      EXPECT_EQ(got_max, expected_max);
      // The random data holds NaNs, so the highest bin seen is the missing bin.
      EXPECT_EQ(got_max, missing);  // the data holds missing values
    }
  }
}

TEST(TrainingMatricesTest, LinearQuantizerOnExtremeBoundsAgreesWithTheBinOfOneValue) {
  // Bounds that overflow the f32 span, spans at and below 1e-6, signed
  // zeros, subnormals; 7 features so that vector and scalar columns both run.
  const std::vector<float> mins = {-3e38f, 0.0f, 1.0f, -1e-45f, -0.0f, 5.0f, -1.0f};
  const std::vector<float> maxs = {3e38f, 1.0f, 1.000001f, 1e-45f, 0.0f, 4.0f, 3e38f};
  const float pool[] = {0.0f,  -0.0f, 1.0f,  -1.0f, 1e-45f, -1e-45f, 0.5f,  3e38f, -3e38f, 1e30f,
                        -1e30f, 5.0f,  4.5f, 1.0000005f, 0.999f, kNaN,  2e38f, -2e38f, 0.25f, 1e-7f};
  std::mt19937 rng(17);
  const std::size_t rows = 700, features = mins.size();
  std::vector<float> values(rows * features);
  // Cells are drawn at random from pool, so each feature's bounds meet signed zeros, huge
  // magnitudes, subnormals and NaN.
  for (auto& v : values) v = pool[rng() % std::size(pool)];
  ContinuousBinningMetadataInternal metadata;
  metadata.uses_continuous_binning = true;
  metadata.feature_mins = mins;
  metadata.feature_maxs = maxs;
  const auto narrow = quantize_dense_values_with_metadata(values, rows, features, S::Linear, metadata, false);
  // Narrow bins are checked against top 254 and missing 255, wide ones against top 60000 and
  // missing 60001.
  const auto wide = quantize_dense_values_with_metadata_wide(values, rows, features, S::Linear, metadata, false, 60000);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(narrow.bins[i], quantize_value(values[i], i % features, S::Linear, metadata, 254, 255))
        << "value " << values[i] << " feature " << i % features;
    ASSERT_EQ(wide.bins[i], quantize_value(values[i], i % features, S::Linear, metadata, 60000, 60001))
        << "value " << values[i] << " feature " << i % features;
  }
}

TEST(TrainingMatricesTest, MissingMetadataListsAreRefused) {
  const std::vector<float> values = {1, 2};
  ContinuousBinningMetadataInternal linear;
  linear.uses_continuous_binning = true;
  // Required lists are reported in order: minima, then maxima, then the rank sorted values once
  // rank flags are set, for Linear and Rank alike.
  expect_engine_error([&] { quantize_dense_values_with_metadata(values, 2, 1, S::Linear, linear, false); },
                      EngineError::Kind::ContractViolation, "continuous linear minima are missing");
  linear.feature_mins = std::vector<float>{0};
  expect_engine_error([&] { quantize_dense_values_with_metadata(values, 2, 1, S::Linear, linear, false); },
                      EngineError::Kind::ContractViolation, "continuous linear maxima are missing");
  linear.feature_maxs = std::vector<float>{4};
  linear.feature_linear_rank_flags = std::vector<bool>{true};
  expect_engine_error([&] { quantize_dense_values_with_metadata(values, 2, 1, S::Linear, linear, false); },
                      EngineError::Kind::ContractViolation, "continuous rank sorted values are missing");
  expect_engine_error([&] { quantize_dense_values_with_metadata_wide(values, 2, 1, S::Rank, linear, false, 298); },
                      EngineError::Kind::ContractViolation, "continuous rank sorted values are missing");
  // The quantile strategy needs cuts; minima and maxima do not stand in for them.
  expect_engine_error([&] { quantize_dense_values_with_metadata(values, 2, 1, S::Quantile, linear, false); },
                      EngineError::Kind::ContractViolation, "continuous quantile cuts are missing");
  // Lists shorter than the matrix are as unusable as absent ones.
  ContinuousBinningMetadataInternal short_cuts;
  // Cuts for one feature in a two-feature matrix.
  short_cuts.feature_quantile_cuts = std::vector<std::vector<float>>{{1.0f}};
  expect_engine_error([&] { quantize_dense_values_with_metadata(values, 1, 2, S::Quantile, short_cuts, false); },
                      EngineError::Kind::ContractViolation, "continuous quantile cuts are missing");
}

TEST(TrainingMatricesTest, BinsDoNotDependOnThreadCount) {
  const std::size_t rows = 10000, features = 7;
  const auto values = random_values(rows, features, 9);
  for (const S strategy : {S::Linear, S::Rank, S::Quantile}) {
    for (const std::uint64_t max_bins : {std::uint64_t{255}, std::uint64_t{1000}}) {
      // One pool thread and 64 must give the same bins, max_bin, raw copy and metadata for every
      // strategy and both layouts.
      PreparedTrainingMatrices serial, parallel;
      {
        ScopedPoolSizeOverride one(1);
        serial = prepare(values, rows, features, strategy, max_bins, true);
      }
      {
        ScopedPoolSizeOverride many(64);
        parallel = prepare(values, rows, features, strategy, max_bins, true);
      }
      EXPECT_EQ(bins_of(serial.binned), bins_of(parallel.binned));
      EXPECT_EQ(serial.binned.max_bin, parallel.binned.max_bin);
      EXPECT_EQ(serial.dataset.matrix.values, parallel.dataset.matrix.values);
      EXPECT_EQ(serial.continuous_binning_metadata, parallel.continuous_binning_metadata);
    }
  }
}

// Counts the interrupt checks answered by the hook; interrupt_at_check names the one that reports
// an interrupt.
std::size_t binning_checks = 0;
std::size_t interrupt_at_check = 0;  // 0: never

// The first check counts 1, so interrupt_at_check 0 never fires.
bool interrupt_at_binning_check() noexcept { return ++binning_checks == interrupt_at_check; }

// The calling thread looks for an interrupt between blocks of each binning
// pass (the value scan, the metadata, the quantizer, the pre-binned
// rounding): wherever it comes, binning stops with Interrupted, on one
// thread or on the pool; a check that never fires changes no bin.
TEST(TrainingMatricesTest, AnInterruptStopsBinningBetweenBlocks) {
  const std::size_t rows = 40000, features = 16;
  const std::vector<float> continuous = random_values(rows, features, 4);
  std::vector<float> integers(rows * features);
  // Values cycle through 0 to 6, so this matrix takes the pre-binned path.
  for (std::size_t i = 0; i < integers.size(); ++i) integers[i] = static_cast<float>(i % 7);
  struct Case {
    const char* name;
    const std::vector<float>* values;
    S strategy;
  };
  const Case cases[] = {{"linear", &continuous, S::Linear},
                        {"rank", &continuous, S::Rank},
                        {"quantile", &continuous, S::Quantile},
                        {"pre-binned", &integers, S::Linear}};
  const ScopedInterruptCheck check(&interrupt_at_binning_check);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupt_at_check = 0;
    PreparedTrainingMatrices unchecked;
    {
      // With no hook installed, the reference result is built without any interrupt checks.
      const ScopedInterruptCheck none(nullptr);
      unchecked = prepare(*c.values, rows, features, c.strategy);
    }
    std::size_t serial_checks = 0;
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(threads);
      ScopedPoolSizeOverride pool(threads);
      binning_checks = 0;
      // The hook runs but never fires, and the result must match the unchecked one on both pool
      // sizes; the serial count sets the interrupt points tried below.
      const PreparedTrainingMatrices checked = prepare(*c.values, rows, features, c.strategy);
      EXPECT_EQ(bins_of(checked.binned), bins_of(unchecked.binned));
      EXPECT_EQ(checked.continuous_binning_metadata, unchecked.continuous_binning_metadata);
      if (threads == 1) serial_checks = binning_checks;
    }
    // Several checks per pass: the scan, and a block or chunk of each later pass.
    EXPECT_GE(serial_checks, 4u);
    ScopedPoolSizeOverride serial(1);
    // Firing at the first, second, middle and last serial check must each throw, and a count equal
    // to at shows binning stopped at that check.
    for (const std::size_t at : {std::size_t{1}, std::size_t{2}, serial_checks / 2, serial_checks}) {
      binning_checks = 0;
      interrupt_at_check = at;
      EXPECT_THROW(prepare(*c.values, rows, features, c.strategy), Interrupted) << at;
      EXPECT_EQ(binning_checks, at);
    }
    ScopedPoolSizeOverride pool(4);
    binning_checks = 0;
    interrupt_at_check = 1;
    // On four threads a hook that fires on its first check still throws, so the calling thread
    // makes at least one check per call here.
    EXPECT_THROW(prepare(*c.values, rows, features, c.strategy), Interrupted);
  }
  // Reset so the hook never fires if it is installed again.
  interrupt_at_check = 0;
}

}  // namespace
}  // namespace quorlane
