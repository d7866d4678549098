/*
 * Tests the target encoder, which encodes each category as its mean target blended toward the
 * overall mean (the prior) by a smoothing weight, with rare or unseen categories falling back to
 * the prior. Fitting returns a state sorted by category bytes that transform_target_encoder
 * reuses, and fit_transform also returns the encoded training column. In time-aware mode each row
 * is encoded only from rows with strictly earlier stamps, which a brute-force reference checks on
 * random data, while the returned state still comes from all rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "categorical/target_encoder.h"

namespace quorlane {
namespace {

using Strings = std::vector<std::string>;

// Positional order follows TargetEncoderConfig's fields: smoothing, min_samples_leaf, time_aware.
TargetEncoderConfig config(double smoothing, std::uint32_t min_samples_leaf = 1, bool time_aware = false) {
  return TargetEncoderConfig{smoothing, min_samples_leaf, time_aware};
}

TEST(TargetEncoderTest, SmoothedMeansAgainstThePrior) {
  struct Case {
    const char* name;
    TargetEncoderConfig config;
    Strings categories;
    std::vector<float> targets;
    std::vector<float> expected;
  };
  // A weight of count / (count + smoothing) goes on the category mean and the rest on the prior:
  // in the weighted blend the prior is (1+3+5)/3 = 3 and "a" has count 1, so w = 1/5 and the
  // result is 3*0.8 + 1*0.2; in the smoothing-1 case the prior is 2 and each count-1 category
  // moves halfway, giving 1.5 and 2.5.
  const Case cases[] = {
      {"one category, plain mean", config(0.0), {"a", "a"}, {1, 3}, {2, 2}},
      {"prior equals the mean", config(2.0), {"a", "a"}, {1, 3}, {2, 2}},
      {"two categories, smoothing 1", config(1.0), {"a", "b"}, {1, 3}, {1.5f, 2.5f}},
      {"negative zero smoothing means plain means", config(-0.0), {"a", "b", "b"}, {1, 3, 5}, {1, 4, 4}},
      // c = 2 for "b": w = 2 / 6, prior 3: 3 * (4/6) + 4 * (2/6)
      {"weighted blend", config(4.0), {"a", "b", "b"}, {1, 3, 5}, {static_cast<float>(3.0 * 0.8 + 1.0 * 0.2),
                                                                   static_cast<float>(3.0 * (4.0 / 6.0) + 4.0 * (2.0 / 6.0)),
                                                                   static_cast<float>(3.0 * (4.0 / 6.0) + 4.0 * (2.0 / 6.0))}},
      {"below min_samples_leaf gets the prior", config(0.0, 2), {"a", "b", "b"}, {1, 3, 5}, {3, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [state, encoded] = fit_transform_target_encoder(c.config, c.categories, c.targets, std::nullopt);
    EXPECT_EQ(encoded, c.expected);
    // Outside time-aware mode, transforming the training categories with the fitted state
    // reproduces the fit-time encoding exactly.
    EXPECT_EQ(transform_target_encoder(state, c.categories), c.expected);
  }
}

TEST(TargetEncoderTest, StateIsSortedByBytesAndUnseenCategoriesGetThePrior) {
  // "\xff" is expected last, so categories are compared as unsigned bytes, and "A" (0x41) comes
  // before "a".
  const Strings categories = {"b", "a", "ab", "\xff", "A", "a"};
  const std::vector<float> targets = {1, 2, 3, 4, 5, 6};
  const TargetEncoderState state = fit_target_encoder(config(0.0), categories, targets, std::nullopt);
  ASSERT_EQ(state.stats.size(), 5u);
  const Strings order = {"A", "a", "ab", "b", "\xff"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(state.stats[i].category, order[i]);
  // "a" appears at rows 1 and 5, so count 2 and mean (2 + 6) / 2 = 4; the prior is 21 / 6 = 3.5.
  EXPECT_EQ(state.stats[1].count, 2u);
  EXPECT_FLOAT_EQ(state.stats[1].mean, 4.0f);
  EXPECT_FLOAT_EQ(state.prior, 3.5f);

  // Lookup is case-sensitive: "B" and "zz" are unseen and get the prior, while "ab" keeps its own
  // mean 3 because smoothing is 0.
  const auto encoded = transform_target_encoder(state, Strings{"B", "ab", "zz"});
  EXPECT_EQ(encoded, (std::vector<float>{3.5f, 3.0f, 3.5f}));
}

TEST(TargetEncoderTest, RefusesBadInputInCheckOrder) {
  const Strings two = {"a", "b"};
  const std::vector<float> targets = {1, 2};
  const std::vector<std::int64_t> one_stamp = {0};
  struct Case {
    TargetEncoderConfig config;
    Strings categories;
    std::vector<float> targets;
    std::optional<std::span<const std::int64_t>> time_index;
    const char* display;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Read top to bottom, the cases fix the check order: smoothing before min_samples_leaf (NaN
  // smoothing wins over a leaf size of 0), then emptiness, length match, the first non-finite
  // target by index, and only then the presence and length of the time index.
  const Case cases[] = {
      {config(std::numeric_limits<double>::quiet_NaN(), 0), {}, {}, std::nullopt,
       "invalid input: smoothing must be finite and >= 0"},
      {config(-1.0), two, targets, std::nullopt, "invalid input: smoothing must be finite and >= 0"},
      {config(std::numeric_limits<double>::infinity()), two, targets, std::nullopt,
       "invalid input: smoothing must be finite and >= 0"},
      {config(1.0, 0), {}, {}, std::nullopt, "invalid input: min_samples_leaf must be greater than 0"},
      {config(1.0), {}, {}, std::nullopt, "invalid input: values cannot be empty"},
      {config(1.0), two, {1}, std::nullopt, "invalid input: values and targets must have matching lengths"},
      {config(1.0, 1, true), two, {1, nan}, std::nullopt, "invalid input: target at index 1 must be finite"},
      {config(1.0), two, {inf, nan}, std::nullopt, "invalid input: target at index 0 must be finite"},
      {config(1.0, 1, true), two, targets, std::nullopt, "invalid input: time_aware target encoding requires time_index"},
      {config(1.0, 1, true), two, targets, std::span<const std::int64_t>(one_stamp),
       "invalid input: time_index length 1 does not match row count 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    try {
      fit_transform_target_encoder(c.config, c.categories, c.targets, c.time_index);
      ADD_FAILURE() << "expected an error";
    } catch (const CategoricalError& e) {
      EXPECT_EQ(e.kind(), CategoricalError::Kind::InvalidInput);
      EXPECT_STREQ(e.what(), c.display);
    }
  }
  // Without time-aware mode the time index is not looked at.
  EXPECT_NO_THROW(fit_target_encoder(config(1.0), two, targets, std::span<const std::int64_t>(one_stamp)));
  // A default state holds no fitted categories or prior, and transforming even an empty input with
  // it throws.
  TargetEncoderState empty_state;
  EXPECT_THROW(transform_target_encoder(empty_state, Strings{}), CategoricalError);
}

// Row i sees exactly the rows with a strictly earlier stamp, summed in
// (stamp, row) order.
std::vector<float> time_aware_reference(const TargetEncoderConfig& cfg, const Strings& categories,
                                        const std::vector<float>& targets, const std::vector<std::int64_t>& stamps) {
  const std::size_t n = targets.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // stable_sort keeps rows with equal stamps in row order, giving the (stamp, row) summation
  // order.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return stamps[a] < stamps[b]; });
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0, sum = 0.0;
    std::uint32_t total_count = 0, count = 0;
    for (const std::size_t j : order) {
      // Equal stamps are skipped as well, so rows sharing a stamp never see each other.
      if (stamps[j] >= stamps[i]) continue;
      total += targets[j];
      ++total_count;
      if (categories[j] == categories[i]) {
        sum += targets[j];
        ++count;
      }
    }
    // With no earlier rows the prior is 0, and target_encoded_value blends against that 0.
    const double prior = total_count == 0 ? 0.0 : total / total_count;
    out[i] = target_encoded_value(cfg, sum, count, prior);
  }
  return out;
}

TEST(TargetEncoderTest, TimeAwareMatchesBruteForce) {
  // A fixed seed makes every run see the same 20 trials.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 1 + rng() % 60;
    Strings categories(n);
    std::vector<float> targets(n);
    std::vector<std::int64_t> stamps(n);
    for (std::size_t i = 0; i < n; ++i) {
      categories[i] = std::string(1, static_cast<char>('a' + rng() % 4));
      // Targets are multiples of 1/8 between -12.5 and 12.375, and stamps range over -4..4, so
      // ties and negative stamps are frequent.
      targets[i] = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 8.0f;
      stamps[i] = static_cast<std::int64_t>(rng() % 9) - 4;
    }
    // Smoothing goes 0, 3.5, 3.5 and min_samples_leaf cycles through 1, 2, 3 across trials.
    const TargetEncoderConfig cfg = config(trial % 3 == 0 ? 0.0 : 3.5, 1 + trial % 3, true);
    const auto [state, encoded] = fit_transform_target_encoder(cfg, categories, targets, stamps);
    EXPECT_EQ(encoded, time_aware_reference(cfg, categories, targets, stamps));

    // The returned state is the full-data one.
    TargetEncoderConfig plain = cfg;
    // Turning time_aware off gives the all-rows fit that the returned state is compared against.
    plain.time_aware = false;
    const TargetEncoderState full = fit_target_encoder(plain, categories, targets, std::nullopt);
    ASSERT_EQ(state.stats.size(), full.stats.size());
    EXPECT_EQ(state.prior, full.prior);
    for (std::size_t k = 0; k < full.stats.size(); ++k) {
      EXPECT_EQ(state.stats[k].category, full.stats[k].category);
      EXPECT_EQ(state.stats[k].encoded, full.stats[k].encoded);
    }
  }
}

TEST(TargetEncoderTest, TimeAwareEarliestStampAndTiesSeeNothingOfEachOther) {
  const Strings categories = {"a", "a", "a", "a"};
  const std::vector<float> targets = {10, 20, 30, 40};
  const std::vector<std::int64_t> stamps = {5, -2, 5, -2};
  // Rows at stamp 5 see rows 1 and 3 but not each other, giving (20 + 40) / 2 = 30; rows at stamp
  // -2 have prior 0 and encode to 0.
  const auto [state, encoded] = fit_transform_target_encoder(config(0.0, 1, true), categories, targets, stamps);
  // Stamp -2 (rows 1 and 3) comes first and sees nothing; stamp 5 sees both.
  EXPECT_EQ(encoded, (std::vector<float>{30, 0, 30, 0}));
}

}  // namespace
}  // namespace quorlane
