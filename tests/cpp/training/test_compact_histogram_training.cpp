// Whole fits through the training driver with compact histograms against the
// same fits with full-width ones, at 255, 1,023 and 65,535 bins: columns of
// 700 rows hold a few hundred bins at most, so at 65,535 bins the compact
// histograms keep about one slot in a hundred. The artifacts must be equal
// byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/histogram_layout.h"
#include "training/training_driver.h"

namespace quorlane {
namespace {

// At most a few hundred distinct values per column in 700 rows is what makes 65,535-bin histograms
// mostly empty.
constexpr std::size_t kRows = 700;
constexpr std::size_t kFeatures = 6;

// exposures holds two values per row in row order, read later as a kRows by 2 matrix.
struct Data {
  std::vector<float> values;  // row-major
  std::vector<float> targets;
  std::vector<float> classes;
  std::vector<std::string> categories;
  std::vector<float> exposures;
};

// Normal columns with missing values; column 4 holds few distinct values and
// column 5 is replaced by category strings where a configuration asks.
Data make_data() {
  Data d;
  // The fixed seed and the fixed order of draws per cell make the data the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // About 4% of cells become NaN.
  std::bernoulli_distribution missing(0.04);
  d.values.resize(kRows * kFeatures);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      float v = normal(rng);
      // Rounding 3v to an integer leaves column 4 with only a handful of distinct values.
      if (f == 4) v = std::round(v * 3.0f);
      d.values[r * kFeatures + f] = missing(rng) ? std::numeric_limits<float>::quiet_NaN() : v;
    }
    // Missing cells count as 0 in the signal so the targets stay finite.
    const auto x = [&](std::size_t f) {
      const float v = d.values[r * kFeatures + f];
      return std::isnan(v) ? 0.0f : v;
    };
    // Category names run from c0 to c6.
    const int category = static_cast<int>(rng() % 7);
    std::string name = "c";
    name += std::to_string(category);
    d.categories.push_back(std::move(name));
    const float signal = 1.5f * x(0) + std::sin(2.0f * x(1)) + x(2) * x(3) + 0.3f * x(4) + (category % 2 ? 0.7f : -0.4f);
    d.targets.push_back(signal + 0.3f * normal(rng));
    // Signals below -0.5 give class 0, those below 0.8 class 1, and the rest class 2.
    d.classes.push_back(signal < -0.5f ? 0.0f : signal < 0.8f ? 1.0f : 2.0f);
    d.exposures.push_back(normal(rng));
    d.exposures.push_back(normal(rng));
  }
  return d;
}

struct Configuration {
  const char* name;
  // apply runs after the shared settings in train, so anything it sets overrides them.
  std::function<void(TrainingDriverInputs&, const Data&)> apply;
};

void leaf_wise(TrainingDriverInputs& in) {
  in.params.tree_growth = TreeGrowth::Leaf;
  in.params.max_leaves = 31;
}

const Configuration kConfigurations[] = {
    {"level-wise", [](TrainingDriverInputs&, const Data&) {}},
    {"leaf-wise regularised",
     [](TrainingDriverInputs& in, const Data&) {
       leaf_wise(in);
       in.params.lambda_l1 = 0.3f;
       in.params.lambda_l2 = 1.0f;
       in.params.min_child_hessian = 0.5f;
     }},
    {"linear leaves",
     [](TrainingDriverInputs& in, const Data&) {
       leaf_wise(in);
       in.params.leaf_model = LeafModel::Linear;
     }},
    {"native categorical",
     [](TrainingDriverInputs& in, const Data& d) {
       leaf_wise(in);
       CategoricalTargetEncodingSpec spec;
       spec.feature_index = 5;
       spec.values = d.categories;
       in.categorical_specs.push_back(spec);
       // A threshold of 16 is above the 7 distinct strings in column 5.
       in.max_cat_threshold = 16;
     }},
    {"split penalty",
     [](TrainingDriverInputs& in, const Data& d) {
       leaf_wise(in);
       in.params.neutralization_config = NeutralizationConfig{1e-6f, 0.5f, NeutralizationKind::SplitPenalty};
       // The exposure matrix takes two factors per row from d.exposures.
       in.factor_exposures = FactorExposureMatrix::create(kRows, 2, d.exposures);
     }},
    {"dro",
     [](TrainingDriverInputs& in, const Data&) {
       in.params.leaf_solver = LeafSolver::Dro;
       in.params.dro_config = DroConfig{0.1f};
     }},
    {"morph",
     [](TrainingDriverInputs& in, const Data&) {
       leaf_wise(in);
       MorphConfig morph;
       morph.morph_rate = 0.3f;
       morph.evolution_pressure = 0.2f;
       morph.morph_warmup_iters = 1;
       morph.info_score_weight = 0.3f;
       morph.depth_penalty_base = 0.9f;
       morph.balance_penalty = true;
       in.params.morph_config = morph;
     }},
    {"constraints",
     [](TrainingDriverInputs& in, const Data&) {
       leaf_wise(in);
       in.params.monotone_constraints = {1, 0, 0, 0, -1, 0};
       in.params.interaction_constraints = {{0, 1, 4}, {2, 3, 5}};
       in.params.feature_weights = {1.0f, 2.0f, 1.0f, 0.5f, 1.0f, 1.0f};
     }},
    {"multiclass",
     [](TrainingDriverInputs& in, const Data& d) {
       // Class labels 0, 1 and 2 replace the regression targets for three classes.
       in.targets = d.classes;
       in.objective = "multiclass_softmax";
       in.num_classes = 3;
     }},
};

std::vector<std::uint8_t> train(const Data& data, const Configuration& configuration, std::size_t max_bins,
                                bool compact) {
  // The layout choice is held for the whole call, so the fit below runs under it.
  const ScopedHistogramLayoutChoice choice(compact);
  TrainingDriverInputs in;
  in.values = data.values;
  in.row_count = kRows;
  in.feature_count = kFeatures;
  in.targets = data.targets;
  in.params.max_depth = 7;
  in.params.min_data_in_leaf = 2;
  in.params.seed = 3;
  in.rounds = 3;
  in.training_policy = TrainingPolicy::Manual;
  in.continuous_binning_max_bins = max_bins;
  in.objective = "squared_error";
  // The configuration is applied last, so its values win over the defaults above.
  configuration.apply(in, data);
  return train_regression_artifact_with_summary_dense_impl(std::move(in)).artifact_bytes;
}

TEST(CompactHistogramTraining, ArtifactsEqualTheFullWidthOnesAtEveryBinCount) {
  const Data data = make_data();
  for (const std::size_t max_bins : {std::size_t{255}, std::size_t{1023}, std::size_t{65535}}) {
    for (const Configuration& configuration : kConfigurations) {
      const std::vector<std::uint8_t> full = train(data, configuration, max_bins, false);
      const std::vector<std::uint8_t> compact = train(data, configuration, max_bins, true);
      // A non-empty artifact keeps the equality below from passing on two empty results.
      EXPECT_FALSE(full.empty());
      EXPECT_EQ(compact, full) << configuration.name << " at " << max_bins << " bins";
    }
  }
}

}  // namespace
}  // namespace quorlane
