#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dart.h"
#include "engine/dart_ledger.h"

namespace quorlane {
namespace {

BoostingMode::Dart dart_settings(DartNormalizeType normalize, float drop_rate = 0.6f, std::size_t max_drop = 3) {
  BoostingMode::Dart dart;
  dart.drop_rate = drop_rate;
  dart.max_drop = max_drop;
  dart.normalize_type = normalize;
  return dart;
}

// A fit of `lanes` trees a round played on the ledger the way the boosting
// loop plays it: each round draws its drops, rescales them and records the
// round; every lane's tree of a round has `stumps_per_tree` stumps, appended
// to that lane's list. The weights after each round are kept as the
// reference a cut-back must reproduce.
struct PlayedFit {
  DartLedger ledger;
  std::vector<std::size_t> lane_sizes;
  std::vector<std::size_t> positions;             // per recorded round
  std::vector<std::vector<float>> weights_after;  // per recorded round

  PlayedFit(const BoostingMode::Dart& settings, std::size_t lanes) : ledger(settings, lanes), lane_sizes(lanes, 0) {}

  void play(const std::vector<std::size_t>& round_positions, std::size_t stumps_per_tree) {
    for (const std::size_t position : round_positions) {
      const std::vector<std::size_t> dropped = ledger.draw(7, position);
      const DartRoundFactors factors = ledger.factors(dropped.size());
      std::vector<float> dropped_weights;
      for (const std::size_t unit : dropped) dropped_weights.push_back(ledger.weight(unit) * factors.dropped);
      std::vector<StumpRange> trees;
      for (std::size_t& size : lane_sizes) {
        trees.push_back(StumpRange{size, stumps_per_tree});
        size += stumps_per_tree;
      }
      ledger.record_round(position, dropped, dropped_weights, factors.new_tree, trees);
      positions.push_back(position);
      weights_after.push_back(ledger.state().tree_weights);
    }
  }
};

TEST(DartLedger, RoundFactorsFollowTheNormalizeType) {
  struct Case {
    DartNormalizeType normalize;
    std::size_t dropped;
    float new_tree;
    float dropped_factor;
  };
  for (const Case c : {Case{DartNormalizeType::Tree, 3, 0.25f, 0.75f}, Case{DartNormalizeType::Forest, 3, 0.25f, 0.25f},
                       Case{DartNormalizeType::Tree, 0, 1.0f, 0.0f}, Case{DartNormalizeType::Forest, 1, 0.5f, 0.5f}}) {
    const DartLedger ledger(dart_settings(c.normalize), 1);
    const DartRoundFactors factors = ledger.factors(c.dropped);
    EXPECT_EQ(factors.new_tree, c.new_tree) << c.dropped;
    EXPECT_EQ(factors.dropped, c.dropped_factor) << c.dropped;
  }
}

TEST(DartLedger, DrawIsTheDropChoiceOverEveryUnit) {
  PlayedFit fit(dart_settings(DartNormalizeType::Tree, 0.5f, 2), 3);
  fit.play({0, 1, 2}, 1);
  ASSERT_EQ(fit.ledger.unit_count(), 9u);
  for (std::uint64_t round = 3; round < 20; ++round) {
    EXPECT_EQ(fit.ledger.draw(7, round), select_dropouts(9, 2, false, fit.ledger.state().tree_weights, 0.5f, 7, round));
  }
}

// A round's position owns one unit per lane; they share the new-tree weight
// and each holds its lane's new stumps. Positions skipped before it are
// filled with weight 1.0 and no stumps.
TEST(DartLedger, RecordedRoundsOwnOneUnitPerLane) {
  DartLedger ledger(dart_settings(DartNormalizeType::Forest), 3);
  ledger.record_round(0, {}, {}, 1.0f, std::vector<StumpRange>{{0, 2}, {0, 0}, {0, 1}});
  const std::vector<std::size_t> dropped = {0, 2};
  const std::vector<float> dropped_weights = {0.25f, 0.5f};
  ledger.record_round(2, dropped, dropped_weights, 0.5f, std::vector<StumpRange>{{2, 1}, {0, 3}, {1, 1}});

  EXPECT_EQ(ledger.position_count(), 3u);
  EXPECT_EQ(ledger.state().tree_weights, (std::vector<float>{0.25f, 1, 0.5f, 1, 1, 1, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(ledger.state().dropped_rounds, (std::vector<std::vector<std::size_t>>{{}, {}, {0, 2}}));
  EXPECT_EQ(ledger.lane_of(7), 1u);
  EXPECT_TRUE(ledger.ranges(1).empty());  // a lane that grew no tree
  EXPECT_TRUE(ledger.ranges(4).empty());  // a skipped position
  ASSERT_EQ(ledger.ranges(7).size(), 1u);
  EXPECT_EQ(ledger.ranges(7)[0].first, 0u);
  EXPECT_EQ(ledger.ranges(7)[0].count, 3u);

  std::vector<std::vector<float>> stump_weights = {std::vector<float>(3, 0.0f), std::vector<float>(3, 0.0f),
                                                   std::vector<float>(2, 0.0f)};
  ledger.for_each_stump_weight([&](std::size_t lane, std::size_t i, float w) { stump_weights[lane][i] = w; });
  EXPECT_EQ(stump_weights[0], (std::vector<float>{0.25f, 0.25f, 0.5f}));
  EXPECT_EQ(stump_weights[1], (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(stump_weights[2], (std::vector<float>{0.5f, 0.5f}));
}

// Cutting back to the first b rounds gives exactly the weights held right
// after round b, for one lane and for several, with both normalize types,
// and drops the stump ranges of the later rounds.
TEST(DartLedger, CutBackReplaysTheKeptRoundsWeights) {
  struct Case {
    std::size_t lanes;
    DartNormalizeType normalize;
  };
  for (const Case c : {Case{1, DartNormalizeType::Tree}, Case{1, DartNormalizeType::Forest},
                       Case{3, DartNormalizeType::Tree}, Case{3, DartNormalizeType::Forest}}) {
    for (std::size_t kept = 0; kept <= 6; ++kept) {
      PlayedFit fit(dart_settings(c.normalize), c.lanes);
      fit.ledger.mark_warm();
      fit.play({0, 1, 3, 4, 5, 7}, 2);  // rounds 2 and 6 grew no tree
      std::vector<std::size_t> sizes(c.lanes, 2 * kept);
      fit.ledger.cut_back(std::span<const std::size_t>(fit.positions).first(kept), sizes);
      const std::vector<float> expected = kept > 0 ? fit.weights_after[kept - 1] : std::vector<float>{};
      EXPECT_EQ(fit.ledger.state().tree_weights, expected) << c.lanes << " lanes, kept " << kept;
      std::size_t stumps = 0;
      fit.ledger.for_each_stump_weight([&](std::size_t, std::size_t i, float) {
        EXPECT_LT(i, 2 * kept);
        ++stumps;
      });
      EXPECT_EQ(stumps, 2 * kept * c.lanes);
    }
  }
}

// Warm units survive a cut-back to no round and restart from the weights
// they were loaded with; a cut-back to the first round replays it over them.
TEST(DartLedger, CutBackKeepsWarmUnitsWithTheirLoadedWeights) {
  const std::vector<float> loaded = {0.5f, 0.75f, 0.25f, 1.0f};
  auto played = [&] {
    PlayedFit fit(dart_settings(DartNormalizeType::Tree, 0.9f, 2), 2);
    fit.ledger.extend_to(2);
    for (std::size_t unit = 0; unit < loaded.size(); ++unit) {
      fit.ledger.set_weight(unit, loaded[unit]);
      fit.ledger.add_range(unit, StumpRange{unit / 2, 1});
    }
    fit.ledger.mark_warm();
    fit.lane_sizes = {2, 2};
    fit.play({2, 3}, 1);
    // Both rounds dropped units (warm ones in the first), so the weights moved.
    EXPECT_FALSE(fit.ledger.state().dropped_rounds[2].empty());
    EXPECT_FALSE(fit.ledger.state().dropped_rounds[3].empty());
    return fit;
  };

  PlayedFit none = played();
  none.ledger.cut_back({}, std::vector<std::size_t>{2, 2});
  EXPECT_EQ(none.ledger.state().tree_weights, loaded);
  EXPECT_EQ(none.ledger.position_count(), 2u);

  PlayedFit first = played();
  first.ledger.cut_back(std::span<const std::size_t>(first.positions).first(1), std::vector<std::size_t>{3, 3});
  EXPECT_EQ(first.ledger.state().tree_weights, first.weights_after.front());
}

}  // namespace
}  // namespace quorlane
