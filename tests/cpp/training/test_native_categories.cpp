/*
 * Checks how string categorical columns are encoded: a column with 2 up to the threshold distinct
 * strings gets ids in byte-wise order that overwrite its bins, and any other column is left for
 * target encoding. The tests check the refusals for ids that would reach missing bin 255 and for
 * feature indices past the last. They also check that splits_natively_with_more_categories_than
 * agrees with the encoder's refusals. Validation strings reuse the training mappings, and unseen
 * strings take the missing bin. The spec_of and matrix helpers build one spec per column and a
 * two-feature matrix whose bins are all 7.
 */
#include "training/native_categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/error.h"
#include "error_text.h"

namespace quorlane {
namespace {

using testing::engine_error_message;

CategoricalTargetEncodingSpec spec_of(std::uint64_t feature, std::vector<std::string> values) {
  CategoricalTargetEncodingSpec spec;
  spec.feature_index = feature;
  spec.values = std::move(values);
  return spec;
}

// Two features, every bin 7.
BinnedMatrix matrix(std::size_t rows) { return BinnedMatrix::create(rows, 2, 7, std::vector<std::uint8_t>(rows * 2, 7)); }

TEST(NativeCategories, IdsFollowByteWiseOrderAndReplaceTheTrainingBins) {
  BinnedMatrix binned = matrix(4);
  const std::vector<CategoricalTargetEncodingSpec> specs{spec_of(1, {"b", "B", "a", "b"})};
  // The threshold is 3, and 2 is the matrix's feature count.
  const NativeCategoryEncoding encoding = encode_native_categories(specs, 3, 2, binned);
  EXPECT_EQ(encoding.features, (std::vector<CategoricalFeature>{{1, 3}}));
  EXPECT_TRUE(encoding.target_encoded_specs.empty());
  // Byte-wise, uppercase "B" sorts before "a", and "a" before "b".
  const std::map<std::string, std::uint32_t> ids{{"B", 0}, {"a", 1}, {"b", 2}};
  EXPECT_EQ(encoding.mappings.at(1), ids);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(binned.bin(r, 1), ids.at(specs[0].values[r])) << r;
    EXPECT_EQ(binned.bin(r, 0), 7) << "the other feature keeps its bins";
  }
  // Ids 0 to 2 stay below the existing max_bin of 7, so it is not lowered.
  EXPECT_EQ(binned.max_bin, 7) << "max_bin only grows";
}

// Which categorical columns are split natively: K distinct strings against the threshold.
TEST(NativeCategories, OnlyTwoToThresholdCategoriesAreSplitNatively) {
  struct Case {
    std::vector<std::string> values;
    std::size_t threshold;
    bool native;
  };
  const std::vector<Case> cases{
      {{"a", "b", "c", "a"}, 0, false},  // threshold 0: never native
      {{"a", "a", "a", "a"}, 8, false},  // one category
      {{"a", "b", "c", "a"}, 3, true},   // K equal to the threshold
      {{"a", "b", "c", "d"}, 3, false},  // K one above it
  };
  for (const Case& c : cases) {
    BinnedMatrix binned = matrix(4);
    const std::vector<CategoricalTargetEncodingSpec> specs{spec_of(0, c.values)};
    const NativeCategoryEncoding encoding = encode_native_categories(specs, c.threshold, 2, binned);
    EXPECT_EQ(encoding.features.size(), c.native ? 1u : 0u) << c.threshold;
    EXPECT_EQ(encoding.target_encoded_specs.size(), c.native ? 0u : 1u) << c.threshold;
    // A native column's row 0 holds "a", whose id is 0; a target-encoded column keeps bin 7.
    EXPECT_EQ(binned.bin(0, 0), c.native ? 0 : 7) << c.threshold;
  }
}

TEST(NativeCategories, RefusesCategoriesThatReachTheMissingBinAndFeaturesPastTheLast) {
  std::vector<std::string> many;
  for (int i = 0; i < 256; ++i) many.push_back(std::to_string(1000 + i));
  BinnedMatrix wide = matrix(256);
  const std::vector<CategoricalTargetEncodingSpec> too_many{spec_of(0, many)};
  // With threshold 300, all 256 strings are native, and ids 0 to 255 would reach the missing bin.
  EXPECT_EQ(engine_error_message([&] { encode_native_categories(too_many, 300, 2, wide); }),
            "Native categorical feature 0 has 256 categories which would collide with the missing-value sentinel "
            "(bin 255). Reduce max_cat_threshold or increase continuous_binning_max_bins.");
  many.pop_back();
  // With 255 strings the ids run from 0 to 254, which fits.
  EXPECT_NO_THROW(encode_native_categories(std::vector<CategoricalTargetEncodingSpec>{spec_of(0, many)}, 300, 2, wide));
  // max_bin rises from 7 to 254, the highest id.
  EXPECT_EQ(wide.max_bin, 254);

  BinnedMatrix binned = matrix(2);
  const std::vector<CategoricalTargetEncodingSpec> past{spec_of(2, {"a", "b"})};
  // Index 2 is past the last of 2 features.
  EXPECT_EQ(engine_error_message([&] { encode_native_categories(past, 4, 2, binned); }),
            "categorical feature index 2 is out of bounds for feature_count 2");
}

// A column split natively with more categories than 8-bit bins hold is what
// the missing bin 255 of 8-bit bins refuses: the count agrees with
// encode_native_categories on 8-bit bins.
TEST(NativeCategories, MoreNativeCategoriesThanEightBitBinsHoldAreThoseTheyRefuse) {
  struct Case {
    std::vector<int> categories;  // per column
    std::size_t threshold;
    bool more;
  };
  const std::vector<Case> cases{
      {{255}, 300, false},      // up to 255 ids below the missing bin
      {{256}, 300, true},
      {{256}, 256, true},       // K equal to the threshold is native
      {{256}, 255, false},      // target-encoded
      {{300}, 299, false},
      {{256}, 0, false},        // threshold 0: never native
      {{3, 800}, 1000, true},   // any column
      {{800, 3}, 500, false},
  };
  // 800 rows let every count up to 800 appear in full.
  constexpr std::size_t kRows = 800;
  for (const Case& c : cases) {
    std::vector<CategoricalTargetEncodingSpec> specs;
    for (std::size_t column = 0; column < c.categories.size(); ++column) {
      std::vector<std::string> values;
      // r % K gives exactly K distinct strings when K is at most 800.
      for (std::size_t r = 0; r < kRows; ++r) values.push_back(std::to_string(r % c.categories[column]));
      specs.push_back(spec_of(column, std::move(values)));
    }
    EXPECT_EQ(splits_natively_with_more_categories_than(specs, c.threshold, 255), c.more)
        << c.categories.back() << " categories, threshold " << c.threshold;
    BinnedMatrix binned = matrix(kRows);
    bool refused = false;
    try {
      // Catching the error turns the encoder's refusal into a flag, to compare with the count
      // function.
      encode_native_categories(specs, c.threshold, 2, binned);
    } catch (const EngineError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.more) << c.categories.back() << " categories, threshold " << c.threshold;
  }
}

TEST(NativeCategories, ValidationStringsTakeTheTrainingIdsAndUnseenOnesTheMissingBin) {
  BinnedMatrix binned = matrix(3);
  const std::vector<CategoricalTargetEncodingSpec> specs{spec_of(0, {"x", "y", "z"}), spec_of(1, {"p", "q", "p"})};
  // Feature 0 has 3 strings and is above threshold 2; feature 1 has 2 and is native.
  const NativeCategoryEncoding encoding = encode_native_categories(specs, 2, 2, binned);
  ASSERT_EQ(encoding.features, (std::vector<CategoricalFeature>{{1, 2}})) << "3 categories stay target-encoded";

  BinnedMatrix validation = matrix(3);
  const std::vector<std::vector<std::string>> strings{{"x", "x", "x"}, {"q", "new", "p"}};
  // 3 is the row count each column of strings must match.
  bin_native_validation_categories(specs, strings, encoding.mappings, 3, validation);
  // Training ids are p = 0 and q = 1.
  EXPECT_EQ(validation.bin(0, 1), 1);
  // "new" never appeared in training, so it takes the missing bin.
  EXPECT_EQ(validation.bin(1, 1), validation.missing_bin);
  EXPECT_EQ(validation.bin(2, 1), 0);
  EXPECT_EQ(validation.bin(0, 0), 7) << "a target-encoded feature is not touched here";

  const std::vector<std::vector<std::string>> short_list{{"x", "x", "x"}, {"q"}};
  EXPECT_EQ(engine_error_message([&] { bin_native_validation_categories(specs, short_list, encoding.mappings, 3, validation); }),
            "categorical values length 1 does not match row_count 3");
}

}  // namespace
}  // namespace quorlane
