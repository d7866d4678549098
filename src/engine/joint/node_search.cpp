#include "engine/joint/node_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/parallel.h"
#include "engine/joint/histogram.h"
#include "engine/joint/histogram_build.h"
#include "engine/joint/threshold_folds.h"

namespace quorlane {

namespace {

constexpr std::size_t kBins = kJointBins;
// Histogram bytes of one task's feature block (kept within a core's L2).
constexpr std::size_t kBlockBytes = 256 * 1024;

bool admissible_from_empty_numeric(float gain) noexcept { return !(gain <= 0.0f); }

void offer_numeric(JointFeatureSummary& summary, bool& seen_admissible, const JointSplitChoice& candidate) {
  const float gain = candidate.gain;
  if (!seen_admissible && admissible_from_empty_numeric(gain)) {
    seen_admissible = true;
    if (std::isnan(gain)) summary.nan_first = candidate;
  }
  if (!std::isnan(gain) && gain > 0.0f && (!summary.best || gain > summary.best->gain)) summary.best = candidate;
}

// Scans the numeric thresholds of one feature histogram.
//
// The gain of threshold t reads the fold of bins 0..t (left) and the fold of
// bins t+1.. (right), each started at 0 and taken in ascending bin order. An
// empty bin holds +0 and adding +0 changes no sum, so threshold t with an
// empty bin t scores exactly as t - 1 and can never win: only threshold 0 and
// the thresholds at occupied bins are evaluated, and only occupied bins are
// added (threshold_folds.h).
[[gnu::target_clones("avx512f", "avx2", "default")]] void scan_numeric_feature(
    const JointSearchSetup& setup, std::uint32_t feature, const float* histogram, const std::uint8_t* bin_flags,
    std::span<const std::uint32_t> rows, JointNodeSearch::Scratch& s, JointFeatureSummary& summary) {
  const std::size_t outputs = setup.gradients->n_outputs;
  const std::size_t lanes = outputs * 2;
  const std::size_t thresholds = setup.threshold_count;
  if (thresholds == 0) return;

  // Without flags, a bin is taken as occupied when any of its lanes is not
  // +0: a bin whose rows all add up to +0 in every lane changes no fold and
  // scores exactly as the threshold below it, so leaving it out is exact
  // (sums start at +0 and never become -0).
  // The lists are written without branches: each bin's index is stored and
  // the count moves on only for a bin that is kept.
  s.occupied.resize(kBins);
  std::size_t occupied_count = 0;
  for (std::size_t b = 0; b < kBins; ++b) {
    bool kept;
    if (bin_flags != nullptr) {
      kept = bin_flags[b] != 0;
    } else {
      const float* bin = histogram + b * lanes;
      std::uint32_t any = 0;
      for (std::size_t l = 0; l < lanes; ++l) any |= std::bit_cast<std::uint32_t>(bin[l]);
      kept = any != 0;
    }
    s.occupied[occupied_count] = static_cast<std::uint16_t>(b);
    occupied_count += kept;
  }
  s.occupied.resize(occupied_count);
  s.evaluated.resize(occupied_count + 1);
  s.evaluated[0] = 0;
  std::size_t evaluated_count = 1;
  for (const std::uint16_t b : s.occupied) {
    s.evaluated[evaluated_count] = b;
    evaluated_count += b != 0 && b < thresholds;
  }
  s.evaluated.resize(evaluated_count);
  const std::size_t m = s.evaluated.size();
  const std::size_t stride = (m + kJointFoldStride - 1) / kJointFoldStride * kJointFoldStride;

  s.left.assign(lanes * stride, 0.0f);
  s.right.assign(lanes * stride, 0.0f);
  joint_side_folds(histogram, lanes, s.evaluated, s.occupied, s.left.data(), s.right.data(), stride);

  const float lambda_l2 = setup.values.lambda_l2;
  s.gains.assign(m, 0.0f);
  if (setup.morph == nullptr) {
    for (std::size_t k = 0; k < outputs; ++k) {
      const float* lg = s.left.data() + (2 * k) * stride;
      const float* lh = lg + stride;
      const float* rg = s.right.data() + (2 * k) * stride;
      const float* rh = rg + stride;
      for (std::size_t i = 0; i < m; ++i) {
        s.gains[i] += plain_gain_per_output(lg[i], lh[i], rg[i], rh[i], lambda_l2);
      }
    }
  } else {
    // Count estimates: saturating sums of non-negative terms equal the exact
    // sum clamped once, so prefix and suffix come from one 64-bit total.
    const JointMorphContext& morph = *setup.morph;
    s.left_counts.resize(m);
    s.right_counts.resize(m);
    for (std::size_t k = 0; k < outputs; ++k) {
      std::uint64_t total = 0;
      for (const std::uint16_t b : s.occupied) total += estimate_row_count(histogram[b * lanes + 2 * k + 1]);
      std::uint64_t prefix = 0;
      std::size_t next = 0;
      for (std::size_t i = 0; i < m; ++i) {
        for (; next < s.occupied.size() && s.occupied[next] <= s.evaluated[i]; ++next) {
          prefix += estimate_row_count(histogram[s.occupied[next] * lanes + 2 * k + 1]);
        }
        s.left_counts[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(prefix, UINT32_MAX));
        s.right_counts[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - prefix, UINT32_MAX));
      }
      const float* lg = s.left.data() + (2 * k) * stride;
      const float* lh = lg + stride;
      const float* rg = s.right.data() + (2 * k) * stride;
      const float* rh = rg + stride;
      for (std::size_t i = 0; i < m; ++i) {
        s.gains[i] += morph_gain_per_output(s.left_counts[i], s.right_counts[i], morph.precomputed, morph.iteration,
                                            morph.total_rounds, lg[i], lh[i], rg[i], rh[i], lambda_l2,
                                            morph.config.evolution_pressure, morph.ema_means[k], morph.ema_stds[k]);
      }
    }
  }

  if (setup.penalty_exposures != nullptr) {
    // Factor sums of every evaluated threshold in one pass over the rows: a
    // row with bin b is left of every threshold >= b, right of the others;
    // each sum still takes its rows in node-row order.
    const FactorExposureMatrix& exposures = *setup.penalty_exposures;
    const std::size_t factors = exposures.factor_count;
    s.factor_left.assign(m * factors, 0.0f);
    s.factor_right.assign(m * factors, 0.0f);
    const std::uint8_t* column =
        setup.binned->column_major_u8().data() + static_cast<std::size_t>(feature) * setup.binned->row_count;
    for (const std::uint32_t r : rows) {
      const std::uint8_t bin = column[r];
      if (bin == 255) continue;
      const float* exposure = exposures.values.data() + static_cast<std::size_t>(r) * factors;
      const std::size_t first_left =
          static_cast<std::size_t>(std::lower_bound(s.evaluated.begin(), s.evaluated.end(), bin) - s.evaluated.begin());
      for (std::size_t i = 0; i < first_left; ++i) {
        float* sums = s.factor_right.data() + i * factors;
        for (std::size_t f = 0; f < factors; ++f) sums[f] += exposure[f];
      }
      for (std::size_t i = first_left; i < m; ++i) {
        float* sums = s.factor_left.data() + i * factors;
        for (std::size_t f = 0; f < factors; ++f) sums[f] += exposure[f];
      }
    }
    const float node_rows = static_cast<float>(rows.size());
    s.left_values.resize(outputs);
    s.right_values.resize(outputs);
    const JointValueOptions& v = setup.values;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < outputs; ++k) {
        s.left_values[k] = estimated_side_value(s.left[(2 * k) * stride + i], s.left[(2 * k + 1) * stride + i],
                                                v.dro_coefficient, v.lambda_l2, v.lambda_l1);
        s.right_values[k] = estimated_side_value(s.right[(2 * k) * stride + i], s.right[(2 * k + 1) * stride + i],
                                                 v.dro_coefficient, v.lambda_l2, v.lambda_l1);
      }
      const float loading = factor_penalty_loading(
          s.left_values, s.right_values, std::span<const float>(s.factor_left).subspan(i * factors, factors),
          std::span<const float>(s.factor_right).subspan(i * factors, factors));
      s.gains[i] = penalised_gain(s.gains[i], loading, setup.split_penalty, node_rows);
    }
  }

  // Without a NaN gain the candidate rules come down to the first largest
  // gain above 0, found with two plain passes.
  // Eight partial maxima, for eight independent chains (the largest of
  // non-NaN values does not depend on the order they are compared in).
  bool any_nan = false;
  float partial[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    for (std::size_t c = 0; c < 8; ++c) {
      const float gain = s.gains[i + c];
      any_nan |= gain != gain;
      partial[c] = gain > partial[c] ? gain : partial[c];
    }
  }
  for (; i < m; ++i) {
    any_nan |= s.gains[i] != s.gains[i];
    partial[0] = s.gains[i] > partial[0] ? s.gains[i] : partial[0];
  }
  float largest = 0.0f;
  for (const float value : partial) largest = value > largest ? value : largest;
  if (!any_nan) {
    if (!(largest > 0.0f)) return;
    std::size_t first = 0;
    while (s.gains[first] != largest) ++first;
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.threshold_bin = s.evaluated[first];
    candidate.gain = largest;
    summary.best = candidate;
    return;
  }
  bool seen_admissible = false;
  for (std::size_t i = 0; i < m; ++i) {
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.threshold_bin = s.evaluated[i];
    candidate.gain = s.gains[i];
    offer_numeric(summary, seen_admissible, candidate);
  }
}

void scan_categorical_feature(const JointSearchSetup& setup, std::uint32_t feature, std::size_t category_count,
                              const float* histogram, std::span<const std::uint32_t> rows, JointNodeSearch::Scratch& s,
                              JointFeatureSummary& summary) {
  const std::size_t outputs = setup.gradients->n_outputs;
  const std::span<const float> bins(histogram, kBins * outputs * 2);
  const std::optional<MultiOutputCategoricalSplit> split = best_multi_output_categorical_split(
      bins, outputs, category_count, setup.values.lambda_l2, setup.morph, s.categorical);
  if (!split) return;
  float gain = split->gain;
  if (setup.penalty_exposures != nullptr) {
    const JointValueOptions& v = setup.values;
    const auto [left_values, right_values] =
        derive_kvec_leaves_from_categorical_histogram(bins, outputs, split->category_bitset, split->category_count,
                                                      v.dro_coefficient, v.lambda_l2, v.lambda_l1);
    const auto [left_sums, right_sums] = accumulate_factor_sums_for_threshold(
        *setup.binned, *setup.penalty_exposures, rows, feature, 0, true, split->category_bitset);
    gain = penalised_gain(gain, factor_penalty_loading(left_values, right_values, left_sums, right_sums),
                          setup.split_penalty, static_cast<float>(rows.size()));
  }
  if (gain > 0.0f) {
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.is_categorical = true;
    candidate.category_bitset = split->category_bitset;
    candidate.gain = gain;
    summary.best = candidate;
  }
}

// Features of one task's block: as many as keep its histograms within
// kBlockBytes, at least one.
std::size_t block_features(std::size_t lanes) noexcept {
  return std::max<std::size_t>(1, kBlockBytes / (kBins * std::max<std::size_t>(lanes, 1) * 4));
}

}  // namespace

std::uint64_t joint_search_histogram_bytes(std::size_t feature_count, std::size_t n_outputs, std::size_t threads,
                                           std::size_t factor_count) {
  const std::uint64_t lanes = 2 * std::uint64_t{n_outputs};
  const std::uint64_t width = std::min<std::uint64_t>(std::max<std::size_t>(feature_count, 1), block_features(lanes));
  const std::uint64_t block = width * kBins * (lanes * sizeof(float) + 1) + kJointGatherRows * width + kJointGatherPadding;
  // Per evaluated threshold (at most kBins, padded to the fold stride): the
  // left and right folds of every lane, the gain, two count estimates per
  // output and two factor sums per factor; beside them the two side values
  // of every output.
  const std::uint64_t thresholds = kBins + kJointFoldStride;
  const std::uint64_t per_threshold = 2 * lanes * sizeof(float) + sizeof(float) + 2 * n_outputs * 4 +
                                      2 * std::uint64_t{factor_count} * sizeof(float);
  const std::uint64_t per_thread = block + thresholds * per_threshold + 2 * n_outputs * sizeof(float);
  return std::max<std::size_t>(threads, 1) * per_thread;
}

void JointCandidateFold::add(const JointFeatureSummary& summary) noexcept {
  if (absorbed_) return;
  if (!best_) {
    if (summary.nan_first) {
      best_ = summary.nan_first;
      absorbed_ = true;
    } else {
      best_ = summary.best;
    }
    return;
  }
  if (summary.best && summary.best->gain > best_->gain) best_ = summary.best;
}

std::size_t JointNodeSearch::plan(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes,
                                  std::size_t threads) {
  setup_ = &setup;
  nodes_ = nodes;
  const std::size_t lanes = setup.gradients->lanes();
  const std::size_t node_count = nodes.size();

  node_features_.resize(std::max(node_features_.size(), node_count));
  summary_offsets_.assign(node_count + 1, 0);
  std::size_t cells = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    std::vector<std::uint32_t>& features = node_features_[n];
    features.clear();
    for (const std::uint32_t f : setup.selected_features) {
      if (setup.feature_allowed(f, nodes[n].constrained, nodes[n].interaction_mask)) features.push_back(f);
    }
    summary_offsets_[n + 1] = summary_offsets_[n] + features.size();
    cells += features.size() * nodes[n].rows.size();
  }
  summaries_.assign(summary_offsets_[node_count], JointFeatureSummary{});

  // Feature blocks: small enough for the block's histograms to stay in
  // cache, and every block reads each of its node's rows once more, so a
  // node's features go in as few blocks as keep the pool busy. One thread
  // takes as many features per block as the cache allows (one thread, 1M x
  // 100 x 1 at depth 6: one block of 100 features against two of 50, 0.60 to
  // 0.48 s a round). On the pool each node takes its share of about two
  // tasks a worker, in proportion to its cells: narrow blocks at the root,
  // wide ones on a level of many nodes. The largest tasks go first.
  const std::size_t cache_block = block_features(lanes);
  const std::size_t target_tasks = 2 * threads;
  tasks_.clear();
  for (std::size_t n = 0; n < node_count; ++n) {
    const std::size_t count = node_features_[n].size();
    std::size_t block = cache_block;
    if (threads > 1 && cells > 0) {
      const std::size_t node_cells = count * nodes[n].rows.size();
      const std::size_t node_tasks = std::max<std::size_t>(1, (node_cells * target_tasks + cells - 1) / cells);
      block = std::min(block, (count + node_tasks - 1) / node_tasks);
    }
    block = std::max<std::size_t>(block, 1);
    for (std::size_t first = 0; first < count; first += block)
      tasks_.push_back({n, first, std::min(count, first + block)});
  }
  if (threads > 1) {
    const auto task_cells = [&](const Task& task) { return (task.last - task.first) * nodes[task.node].rows.size(); };
    // Ties in list order; std::sort keeps the planning free of allocation.
    std::sort(tasks_.begin(), tasks_.end(), [&](const Task& a, const Task& b) {
      const std::size_t cells_a = task_cells(a);
      const std::size_t cells_b = task_cells(b);
      return cells_a != cells_b ? cells_a > cells_b : std::pair(a.node, a.first) < std::pair(b.node, b.first);
    });
  }
  if (scratch_.size() < threads) scratch_.resize(threads);
  return cells;
}

void JointNodeSearch::run_task(std::size_t t, std::size_t slot) {
  const JointSearchSetup& setup = *setup_;
  const std::size_t lanes = setup.gradients->lanes();
  const Task& task = tasks_[t];
  Scratch& s = scratch_[slot];
  const std::span<const std::uint32_t> rows = nodes_[task.node].rows;
  const std::vector<std::uint32_t>& features = node_features_[task.node];
  const std::size_t width = task.last - task.first;
  s.histograms.assign(width * kBins * lanes, 0.0f);
  // The factor penalty moves a threshold's rows between sides even when
  // their gradients add nothing, so it needs to know which bins have rows.
  const bool flags = setup.penalty_exposures != nullptr;
  const bool consecutive = features[task.last - 1] - features[task.first] == width - 1;
  if (flags) s.bin_flags.assign(width * kBins, 0);
  const JointNodeRequest& node = nodes_[task.node];
  // A node without bins of its own reads the matrix's row layout by row.
  JointBlockRows block_rows =
      node.bins != nullptr
          ? JointBlockRows{node.lanes, node.bins, nullptr, rows.size(), setup.binned->feature_count,
                           rows.size() * setup.binned->feature_count}
          : JointBlockRows{node.lanes, setup.binned->row_major_u8().data(), rows.data(), rows.size(),
                           setup.binned->feature_count, setup.binned->row_major_u8().size()};
  // With one output, a narrow block of a dense node reads the column layout:
  // its columns' cache lines (width of them per 64 matrix rows) against at
  // least one line per row of the row layout. Only the root's bins lie in
  // matrix order (every row, node order equal to matrix order); other nodes
  // read by row index.
  const std::size_t matrix_rows = setup.binned->row_count;
  const bool in_matrix_order =
      node.bins == nullptr || (node.bins == setup.binned->row_major_u8().data() && rows.size() == matrix_rows);
  if (lanes == 2 && !flags && in_matrix_order && rows.size() * 64 > width * matrix_rows) {
    block_rows.columns = setup.binned->column_major_u8().data();
    block_rows.column_rows = matrix_rows;
  }
  if (block_rows.index != nullptr || block_rows.columns != nullptr) {
    s.gathered.resize(kJointGatherRows * width + kJointGatherPadding);
  }
  joint_accumulate_block(block_rows, lanes,
                         JointBlockTarget{features.data() + task.first, width, s.histograms.data(),
                                          flags ? s.bin_flags.data() : nullptr,
                                          consecutive ? features[task.first] : SIZE_MAX, s.gathered.data()});
  for (std::size_t j = 0; j < width; ++j) {
    const std::uint32_t feature = features[task.first + j];
    JointFeatureSummary& summary = summaries_[summary_offsets_[task.node] + task.first + j];
    const float* histogram = s.histograms.data() + j * kBins * lanes;
    const std::uint64_t categorical = setup.categorical_table[feature];
    if (categorical != 0) {
      scan_categorical_feature(setup, feature, static_cast<std::size_t>(categorical - 1), histogram, rows, s, summary);
    } else {
      scan_numeric_feature(setup, feature, histogram, flags ? s.bin_flags.data() + j * kBins : nullptr, rows, s,
                           summary);
    }
  }
}

void JointNodeSearch::finish(std::span<std::optional<JointSplitChoice>> out) const {
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    JointCandidateFold fold;
    for (std::size_t i = summary_offsets_[n]; i < summary_offsets_[n + 1]; ++i) fold.add(summaries_[i]);
    const std::optional<JointSplitChoice>& best = fold.best();
    // A gain equal to min_split_gain still splits.
    out[n] = best && !(setup_->min_split_gain > best->gain) ? best : std::nullopt;
  }
}

void JointNodeSearch::search(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes,
                             std::span<std::optional<JointSplitChoice>> out) {
  // Nodes without lanes of their own get copies gathered by row.
  const std::size_t lanes = setup.gradients->lanes();
  gathered_.assign(nodes.begin(), nodes.end());
  gathered_lanes_.resize(nodes.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    JointNodeRequest& node = gathered_[n];
    if (node.lanes != nullptr) continue;
    gathered_lanes_[n].resize(node.rows.size() * lanes);
    for (std::size_t i = 0; i < node.rows.size(); ++i) {
      std::copy_n(setup.gradients->row(node.rows[i]), lanes, gathered_lanes_[n].data() + i * lanes);
    }
    node.lanes = gathered_lanes_[n].data();
  }
  const std::size_t threads = region_threads();
  const std::size_t cells = plan(setup, gathered_, threads);
  const std::size_t workers = cells >= kJointSearchPoolCells ? threads : 1;
  parallel_for_dynamic(task_count(), workers, [&](std::size_t t) { run_task(t, workers > 1 ? worker_slot() : 0); });
  finish(out);
}

}  // namespace quorlane
