#include "engine/sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.h"
#include "core/parallel.h"
#include "engine/error.h"

namespace quorlane {
namespace {

struct KeyedIndex {
  std::uint64_t key;
  std::uint64_t index;
};

// Orders by (key, index) ascending, or by (key, index) descending when the
// complement is selected: the k smallest pairs of a total order are exactly
// what is left after removing the n - k largest.
template <bool kDescending>
bool keyed_before(const KeyedIndex& a, const KeyedIndex& b) noexcept {
  if constexpr (kDescending) {
    return a.key > b.key || (a.key == b.key && a.index > b.index);
  } else {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
  }
}

// Keys are uniform over the 64-bit range, so the `wanted` first ones in the
// selection order almost surely lie within a slice of the key range holding
// about wanted + margin items. Only keys inside that slice are kept, which
// bounds memory by the sample instead of by n; if too few fall inside (a
// vanishing chance) the caller retries without the bound. The outcome is the
// same either way: every pair outside the slice is preceded by all pairs
// inside it.
std::uint64_t key_slice_bound(std::size_t universe, std::size_t wanted) {
  const double expected = static_cast<double>(wanted) + 4.0 * std::sqrt(static_cast<double>(wanted)) + 64.0;
  if (expected >= static_cast<double>(universe)) return std::numeric_limits<std::uint64_t>::max();
  const double share = expected / static_cast<double>(universe);
  return static_cast<std::uint64_t>(share * 18446744073709551616.0);  // share * 2^64 < 2^64
}

// The `wanted` (key, index) pairs that come first in the selection order, as
// indices in ascending order. `for_each_candidate(emit)` calls emit(key, index)
// for every candidate in ascending index order.
template <bool kDescending, typename ForEachCandidate>
std::vector<std::uint64_t> first_in_key_order(std::size_t universe, std::size_t wanted,
                                              ForEachCandidate&& for_each_candidate) {
  std::vector<KeyedIndex> kept;
  const std::uint64_t slice = key_slice_bound(universe, wanted);
  const bool bounded = slice != std::numeric_limits<std::uint64_t>::max();
  kept.reserve(bounded ? static_cast<std::size_t>(static_cast<double>(wanted) * 1.1) + 128 : universe);
  auto collect = [&](bool use_slice) {
    kept.clear();
    for_each_candidate([&](std::uint64_t key, std::uint64_t index) {
      const std::uint64_t ordered_key = kDescending ? ~key : key;
      if (!use_slice || ordered_key < slice) kept.push_back({key, index});
    });
  };
  collect(bounded);
  if (kept.size() < wanted) collect(false);
  if (kept.size() > wanted) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(wanted), kept.end(),
                     keyed_before<kDescending>);
    kept.resize(wanted);
  }
  std::vector<std::uint64_t> indices(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) indices[i] = kept[i].index;
  std::sort(indices.begin(), indices.end());
  return indices;
}

// The `wanted` candidates with the smallest (key, index) pairs, appended to
// `out` in ascending index order. When more than half are wanted the smaller
// complement (the largest pairs) is found instead and skipped.
template <typename Index, typename ForEachCandidate>
void append_smallest_keys(std::size_t universe, std::size_t wanted, ForEachCandidate&& for_each_candidate,
                          std::vector<Index>& out) {
  if (wanted == 0) return;
  out.reserve(out.size() + wanted);
  if (wanted >= universe) {
    for_each_candidate([&](std::uint64_t, std::uint64_t index) { out.push_back(static_cast<Index>(index)); });
    return;
  }
  if (wanted <= universe - wanted) {
    for (std::uint64_t index : first_in_key_order<false>(universe, wanted, for_each_candidate)) {
      out.push_back(static_cast<Index>(index));
    }
    return;
  }
  const std::vector<std::uint64_t> excluded = first_in_key_order<true>(universe, universe - wanted, for_each_candidate);
  std::size_t next_excluded = 0;
  for_each_candidate([&](std::uint64_t, std::uint64_t index) {
    if (next_excluded < excluded.size() && excluded[next_excluded] == index) {
      ++next_excluded;
      return;
    }
    out.push_back(static_cast<Index>(index));
  });
}

// k = ceil(fraction * n) in f32, at least 1, at most n; NaN gives 1.
std::size_t sample_size(std::size_t n, float fraction) {
  const float n_f32 = static_cast<float>(n);
  float k = std::ceil(fraction * n_f32);
  if (std::isnan(k) || k < 1.0f) k = 1.0f;
  if (k > n_f32) k = n_f32;
  return saturating_cast<std::size_t>(k);
}

template <typename Index>
std::vector<Index> hashed_subsample(std::size_t n, std::uint64_t seed, std::uint64_t round, float fraction) {
  std::vector<Index> out;
  if (n == 0) return out;
  // A fraction of 1.0 or more keeps every index: no f32 rounding of n may drop
  // any (f32 holds integers exactly only up to 2^24).
  const std::size_t k = fraction >= 1.0f ? n : sample_size(n, fraction);
  if (k >= n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Index>(i);
    return out;
  }
  const std::uint64_t rseed = sampling_hash::round_seed(seed, round);
  append_smallest_keys(
      n, k,
      [&](auto&& emit) {
        for (std::size_t i = 0; i < n; ++i) emit(sampling_hash::index_key(rseed, i), i);
      },
      out);
  return out;
}

void require_u32_rows(std::size_t rows) {
  if (rows > static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()) + 1) {
    throw EngineError::contract_violation("row_count " + std::to_string(rows) +
                                          " exceeds the u32 row index range");
  }
}

// Absolute score as a sort key: NaN ranks below every number so that the
// order stays total (a NaN that compared equal to everything would not be).
float magnitude_key(float score) noexcept {
  const float magnitude = std::fabs(score);
  return std::isnan(magnitude) ? -1.0f : magnitude;
}

struct RankedRow {
  float magnitude;
  std::uint32_t row;
};

std::size_t goss_count(float rate, std::size_t n) {
  return saturating_cast<std::size_t>(std::ceil(rate * static_cast<float>(n)));
}

// The GOSS amplification is applied only when it differs from 1 by more than
// the f32 machine epsilon.
bool amplification_applies(float amplification) {
  return std::fabs(amplification - 1.0f) > std::numeric_limits<float>::epsilon();
}

std::vector<std::uint32_t> merged_rows(const GossSample& sample) {
  std::vector<std::uint32_t> rows(sample.top_rows.size() + sample.other_rows.size());
  std::merge(sample.top_rows.begin(), sample.top_rows.end(), sample.other_rows.begin(), sample.other_rows.end(),
             rows.begin());
  return rows;
}

}  // namespace

std::uint64_t sampling_seed_base(std::uint64_t seed, bool deterministic) {
  if (deterministic) return seed;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return seed;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::uint64_t clock =
      static_cast<std::uint64_t>(seconds.count()) * 1000000000ULL + static_cast<std::uint64_t>(nanos.count());
  return seed ^ clock;
}

std::vector<std::size_t> sampled_indices(std::size_t n, std::uint64_t seed, std::uint64_t round, float fraction) {
  return hashed_subsample<std::size_t>(n, seed, round, fraction);
}

GossSample goss_sample_indices(std::span<const float> scores, std::uint64_t seed, std::uint64_t round, float top_rate,
                               float other_rate) {
  GossSample sample;
  const std::size_t n = scores.size();
  if (n == 0) return sample;
  require_u32_rows(n);

  const std::size_t top_wanted = std::max<std::size_t>(goss_count(top_rate, n), 1);
  const std::size_t top_k = std::min(n, top_wanted);
  const std::size_t other_k = std::min(n - top_k, goss_count(other_rate, n));

  if (top_wanted >= n) {
    sample.top_rows.resize(n);
    for (std::size_t r = 0; r < n; ++r) sample.top_rows[r] = static_cast<std::uint32_t>(r);
    return sample;
  }

  std::vector<RankedRow> ranked(n);
  for (std::size_t r = 0; r < n; ++r) ranked[r] = {magnitude_key(scores[r]), static_cast<std::uint32_t>(r)};
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(top_k), ranked.end(),
                   [](const RankedRow& a, const RankedRow& b) {
                     return a.magnitude > b.magnitude || (a.magnitude == b.magnitude && a.row < b.row);
                   });
  sample.top_rows.resize(top_k);
  for (std::size_t i = 0; i < top_k; ++i) sample.top_rows[i] = ranked[i].row;
  std::vector<RankedRow>().swap(ranked);
  std::sort(sample.top_rows.begin(), sample.top_rows.end());

  if (other_k > 0) {
    const std::vector<std::uint32_t>& top = sample.top_rows;
    append_smallest_keys(
        n - top_k, other_k,
        [&](auto&& emit) {
          std::size_t next_top = 0;
          for (std::size_t r = 0; r < n; ++r) {
            if (next_top < top.size() && top[next_top] == r) {
              ++next_top;
              continue;
            }
            emit(sampling_hash::direct_key(seed, round, r), r);
          }
        },
        sample.other_rows);
    sample.amplification = static_cast<float>(n - top_k) / static_cast<float>(other_k);
  }
  return sample;
}

std::vector<std::uint32_t> select_row_indices_for_round(const BoostingMode& mode, std::size_t row_count,
                                                        std::uint64_t seed, std::uint64_t round,
                                                        std::span<GradientPair> gradients, float row_subsample) {
  if (const auto* goss = mode.goss()) {
    std::vector<float> scores(gradients.size());
    for (std::size_t r = 0; r < gradients.size(); ++r) scores[r] = std::fabs(gradients[r].gradient);
    const GossSample sample = goss_sample_indices(scores, seed, round, goss->top_rate, goss->other_rate);
    if (amplification_applies(sample.amplification)) {
      for (std::uint32_t r : sample.other_rows) {
        gradients[r].gradient *= sample.amplification;
        gradients[r].hessian *= sample.amplification;
      }
    }
    return merged_rows(sample);
  }
  require_u32_rows(row_count);
  return hashed_subsample<std::uint32_t>(row_count, seed, round, row_subsample);
}

std::vector<std::uint32_t> select_row_indices_for_round_multiclass(const BoostingMode& mode, std::size_t row_count,
                                                                   std::uint64_t seed, std::uint64_t round,
                                                                   std::span<std::vector<GradientPair>> class_gradients,
                                                                   float row_subsample) {
  if (const auto* goss = mode.goss()) {
    if (class_gradients.empty()) {
      throw EngineError::contract_violation("multiclass GOSS requires at least one class gradient buffer");
    }
    for (std::size_t c = 0; c < class_gradients.size(); ++c) {
      if (class_gradients[c].size() < row_count) {
        throw EngineError::contract_violation("class " + std::to_string(c) + " gradient buffer length " +
                                              std::to_string(class_gradients[c].size()) +
                                              " is shorter than row_count " + std::to_string(row_count));
      }
    }
    std::vector<float> scores(row_count, -0.0f);
    for (const std::vector<GradientPair>& pairs : class_gradients) {
      for (std::size_t r = 0; r < row_count; ++r) scores[r] += std::fabs(pairs[r].gradient);
    }
    const GossSample sample = goss_sample_indices(scores, seed, round, goss->top_rate, goss->other_rate);
    if (amplification_applies(sample.amplification)) {
      for (std::vector<GradientPair>& pairs : class_gradients) {
        for (std::uint32_t r : sample.other_rows) {
          pairs[r].gradient *= sample.amplification;
          pairs[r].hessian *= sample.amplification;
        }
      }
    }
    return merged_rows(sample);
  }
  require_u32_rows(row_count);
  return hashed_subsample<std::uint32_t>(row_count, seed, round, row_subsample);
}

std::size_t feature_tile_width_cap(std::size_t sampled_feature_count, std::size_t threads) {
  std::size_t width = sampled_feature_count;
  if (threads >= 2 && sampled_feature_count > 16) {
    const std::size_t per_two_threads = (sampled_feature_count + 2 * threads - 1) / (2 * threads);
    width = std::max<std::size_t>(16, per_two_threads);
  }
  return std::min<std::size_t>(width, 64);
}

std::vector<FeatureTile> cut_feature_tiles(std::span<const std::size_t> ascending_features, std::size_t cap) {
  std::vector<FeatureTile> tiles;
  std::size_t i = 0;
  while (i < ascending_features.size()) {
    const std::size_t start = ascending_features[i];
    std::size_t last = start;
    ++i;
    while (i < ascending_features.size() && ascending_features[i] == last + 1 && ascending_features[i] - start < cap) {
      last = ascending_features[i];
      ++i;
    }
    tiles.push_back(FeatureTile::create(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(last + 1)));
  }
  return tiles;
}

SampledFeatureTiles sampled_feature_tiles(std::size_t feature_count, std::uint64_t seed, std::uint64_t round,
                                          float col_subsample) {
  if (feature_count > std::numeric_limits<std::uint32_t>::max()) {
    throw EngineError::contract_violation("feature_count " + std::to_string(feature_count) +
                                          " exceeds the u32 feature index range");
  }
  const std::vector<std::size_t> selected = sampled_indices(feature_count, seed, round, col_subsample);
  if (selected.empty()) throw EngineError::contract_violation("feature subsampling produced no feature indices");
  SampledFeatureTiles result;
  result.sampled_feature_count = selected.size();
  result.tiles = cut_feature_tiles(selected, feature_tile_width_cap(selected.size(), region_threads()));
  return result;
}

}  // namespace quorlane
