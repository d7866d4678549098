#include "engine/sampling.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "core/numeric.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

struct KeyedIndex {
  std::uint64_t key;
  std::uint64_t index;
};

bool keyed_before(const KeyedIndex& a, const KeyedIndex& b) noexcept {
  return a.key < b.key || (a.key == b.key && a.index < b.index);
}

// Appends to `out`, in ascending index order, the `wanted` candidates whose
// (key, index) pairs are smallest. `for_each_candidate(emit)` calls
// emit(key, index) for every candidate in ascending index order; it is walked
// three times instead of keeping n keys in memory.
//
// Keys hold `key_bits` significant bits. A histogram of their top bits finds
// the bucket that holds the wanted-th smallest key; only that bucket's pairs
// are ordered exactly (few of them for hash keys, which are uniform), and the
// last walk emits the chosen indices already in ascending order, so the sample
// is never sorted.
template <typename Index, typename ForEachCandidate>
void append_smallest_keys(std::size_t universe, std::size_t wanted, int key_bits, ForEachCandidate&& for_each_candidate,
                          std::vector<Index>& out) {
  if (wanted == 0) return;
  out.reserve(out.size() + std::min(wanted, universe));
  if (wanted >= universe) {
    for_each_candidate([&](std::uint64_t, std::uint64_t index) { out.push_back(static_cast<Index>(index)); });
    return;
  }
  // About one bucket per 16 candidates, at most 2^16 buckets.
  const int bucket_bits = std::clamp(static_cast<int>(std::bit_width(universe)) - 4, 1, 16);
  const int shift = key_bits - bucket_bits;
  std::vector<std::size_t> counts(std::size_t{1} << bucket_bits, 0);
  for_each_candidate([&](std::uint64_t key, std::uint64_t) { ++counts[key >> shift]; });

  std::size_t below = 0;
  std::uint64_t boundary_bucket = 0;
  while (below + counts[boundary_bucket] < wanted) below += counts[boundary_bucket++];
  const std::size_t from_boundary = wanted - below;  // 1 .. counts[boundary_bucket]

  std::vector<KeyedIndex> boundary;
  boundary.reserve(counts[boundary_bucket]);
  for_each_candidate([&](std::uint64_t key, std::uint64_t index) {
    if ((key >> shift) == boundary_bucket) boundary.push_back({key, index});
  });
  std::nth_element(boundary.begin(), boundary.begin() + static_cast<std::ptrdiff_t>(from_boundary - 1),
                   boundary.end(), keyed_before);
  const KeyedIndex last = boundary[from_boundary - 1];

  for_each_candidate([&](std::uint64_t key, std::uint64_t index) {
    const std::uint64_t bucket = key >> shift;
    if (bucket < boundary_bucket || (bucket == boundary_bucket && !keyed_before(last, {key, index}))) {
      out.push_back(static_cast<Index>(index));
    }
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

// Fills `out` (its storage kept) with the hashed sample of [0, n).
template <typename Index>
void hashed_subsample(std::size_t n, std::uint64_t seed, std::uint64_t round, float fraction, std::vector<Index>& out) {
  if (n == 0) {
    out.clear();
    return;
  }
  // A fraction of 1.0 or more keeps every index: no f32 rounding of n may drop
  // any (f32 holds integers exactly only up to 2^24).
  const std::size_t k = fraction >= 1.0f ? n : sample_size(n, fraction);
  if (k >= n) {
    out.resize(n);  // every entry is written below: only new ones are zeroed first
    if constexpr (std::is_same_v<Index, std::uint32_t>) {
      fill_row_sequence(out, region_threads());
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Index>(i);
    }
    return;
  }
  out.clear();
  const std::uint64_t rseed = sampling_hash::round_seed(seed, round);
  append_smallest_keys(
      n, k, 64,
      [&](auto&& emit) {
        for (std::size_t i = 0; i < n; ++i) emit(sampling_hash::index_key(rseed, i), i);
      },
      out);
}

void require_u32_rows(std::size_t rows) {
  if (rows > static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()) + 1) {
    throw EngineError::contract_violation("row_count " + std::to_string(rows) +
                                          " exceeds the u32 row index range");
  }
}

// Rank of a score for the GOSS top rows as a 33-bit key where smaller ranks
// first: larger absolute scores first (the bit pattern of a non-negative f32
// orders like its value), NaN after every number so that the order stays
// total (a NaN comparing equal to everything would not be a strict order).
constexpr int kMagnitudeKeyBits = 33;
std::uint64_t magnitude_rank_key(float score) noexcept {
  constexpr std::uint64_t kLast = (std::uint64_t{1} << kMagnitudeKeyBits) - 1;
  const float magnitude = std::fabs(score);
  if (std::isnan(magnitude)) return kLast;
  return kLast - 1 - std::bit_cast<std::uint32_t>(magnitude);
}

std::size_t goss_count(float rate, std::size_t n) {
  return saturating_cast<std::size_t>(std::ceil(rate * static_cast<float>(n)));
}

// Scales the gradient and hessian of the sample's rest rows by its
// amplification, only when that differs from 1 by more than the f32 machine
// epsilon.
void amplify_rest_rows(const GossSample& sample, std::span<GradientPair> pairs) {
  if (!(std::fabs(sample.amplification - 1.0f) > std::numeric_limits<float>::epsilon())) return;
  for (const std::uint32_t r : sample.other_rows) {
    pairs[r].gradient *= sample.amplification;
    pairs[r].hessian *= sample.amplification;
  }
}

// The plain hashed row subsample of a round.
void subsampled_rows(std::size_t row_count, std::uint64_t seed, std::uint64_t round, float row_subsample,
                     std::vector<std::uint32_t>& rows) {
  require_u32_rows(row_count);
  hashed_subsample<std::uint32_t>(row_count, seed, round, row_subsample, rows);
}

void merged_rows(const GossSample& sample, std::vector<std::uint32_t>& rows) {
  rows.resize(sample.top_rows.size() + sample.other_rows.size());
  std::merge(sample.top_rows.begin(), sample.top_rows.end(), sample.other_rows.begin(), sample.other_rows.end(),
             rows.begin());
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
  std::vector<std::size_t> out;
  hashed_subsample<std::size_t>(n, seed, round, fraction, out);
  return out;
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

  append_smallest_keys(
      n, top_k, kMagnitudeKeyBits,
      [&](auto&& emit) {
        for (std::size_t r = 0; r < n; ++r) emit(magnitude_rank_key(scores[r]), r);
      },
      sample.top_rows);

  if (other_k > 0) {
    const std::vector<std::uint32_t>& top = sample.top_rows;
    append_smallest_keys(
        n - top_k, other_k, 64,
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

void select_row_indices_for_round(const BoostingMode& mode, std::size_t row_count, std::uint64_t seed,
                                  std::uint64_t round, std::span<GradientPair> gradients, float row_subsample,
                                  std::vector<std::uint32_t>& rows) {
  if (const auto* goss = mode.goss()) {
    std::vector<float> scores(gradients.size());
    for (std::size_t r = 0; r < gradients.size(); ++r) scores[r] = std::fabs(gradients[r].gradient);
    const GossSample sample = goss_sample_indices(scores, seed, round, goss->top_rate, goss->other_rate);
    amplify_rest_rows(sample, gradients);
    merged_rows(sample, rows);
    return;
  }
  subsampled_rows(row_count, seed, round, row_subsample, rows);
}

void select_row_indices_for_round_multiclass(const BoostingMode& mode, std::size_t row_count, std::uint64_t seed,
                                             std::uint64_t round, std::span<std::vector<GradientPair>> class_gradients,
                                             float row_subsample, std::vector<std::uint32_t>& rows) {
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
    for (std::vector<GradientPair>& pairs : class_gradients) amplify_rest_rows(sample, pairs);
    merged_rows(sample, rows);
    return;
  }
  subsampled_rows(row_count, seed, round, row_subsample, rows);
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
