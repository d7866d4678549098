/*
 * Fits per-category target statistics and turns category strings into floats. Fitting validates
 * the inputs, gives each distinct string a dense id in first-seen order, sums targets per id in
 * f64, and stores the statistics sorted by category bytes, with the global target mean as prior.
 * Transforming looks each string up in those statistics and falls back to the prior. In time-aware
 * fit_transform the training column is instead encoded run by run in time order from running sums,
 * while the returned state still comes from all rows.
 */
#include "categorical/target_encoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace quorlane {
namespace {

// Rejects, in this order: non-finite or negative smoothing (NaN fails isfinite, -0.0 passes), a
// zero min_samples_leaf, empty input, a target length differing from the row count, the first
// non-finite target by index, and, only in time-aware mode, a missing or wrongly sized time_index;
// outside that mode time_index is ignored.
void validate_inputs(const TargetEncoderConfig& config, std::span<const std::string> categories,
                     std::span<const float> targets, std::optional<std::span<const std::int64_t>> time_index) {
  if (!std::isfinite(config.smoothing) || config.smoothing < 0.0) {
    throw CategoricalError::invalid_input("smoothing must be finite and >= 0");
  }
  if (config.min_samples_leaf == 0) throw CategoricalError::invalid_input("min_samples_leaf must be greater than 0");
  if (categories.empty()) throw CategoricalError::invalid_input("values cannot be empty");
  if (targets.size() != categories.size()) {
    throw CategoricalError::invalid_input("values and targets must have matching lengths");
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!std::isfinite(targets[i])) {
      throw CategoricalError::invalid_input("target at index " + std::to_string(i) + " must be finite");
    }
  }
  if (config.time_aware) {
    if (!time_index) throw CategoricalError::invalid_input("time_aware target encoding requires time_index");
    if (time_index->size() != categories.size()) {
      throw CategoricalError::invalid_input("time_index length " + std::to_string(time_index->size()) +
                                            " does not match row count " + std::to_string(categories.size()));
    }
  }
}

// Dense category ids in first-seen order, with the per-row id.
struct CategoryIds {
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> row_ids;
};

CategoryIds assign_category_ids(std::span<const std::string> categories) {
  CategoryIds ids;
  ids.row_ids.resize(categories.size());
  std::unordered_map<std::string_view, std::uint32_t> lookup;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    // try_emplace leaves a repeated string's existing id untouched, so ids count up by first
    // appearance: ["b","a","b"] gives names [b,a] and row_ids [0,1,0]. Keys and names are views
    // into `categories`, which must outlive the returned ids.
    const auto [it, inserted] = lookup.try_emplace(categories[i], static_cast<std::uint32_t>(ids.names.size()));
    if (inserted) ids.names.push_back(categories[i]);
    ids.row_ids[i] = it->second;
  }
  return ids;
}

struct FittedEncoder {
  TargetEncoderState state;
  CategoryIds ids;
};

FittedEncoder fit_with_ids(const TargetEncoderConfig& config, std::span<const std::string> categories,
                           std::span<const float> targets, std::optional<std::span<const std::int64_t>> time_index) {
  validate_inputs(config, categories, targets, time_index);
  FittedEncoder fitted;
  fitted.ids = assign_category_ids(categories);
  const std::size_t category_count = fitted.ids.names.size();

  // Sums run in row order, globally and per category.
  std::vector<double> sums(category_count, 0.0);
  std::vector<std::uint32_t> counts(category_count, 0);
  double total = 0.0;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const double y = static_cast<double>(targets[i]);
    total += y;
    sums[fitted.ids.row_ids[i]] += y;
    ++counts[fitted.ids.row_ids[i]];
  }
  // Validation has ruled out empty input, so the prior never divides by zero.
  const double prior = total / static_cast<double>(categories.size());

  std::vector<std::uint32_t> order(category_count);
  std::iota(order.begin(), order.end(), 0u);
  // Statistics are emitted in byte order of the names rather than first-seen order, which gives
  // the state its sorted stats vector.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return fitted.ids.names[a] < fitted.ids.names[b]; });

  fitted.state.config = config;
  fitted.state.prior = static_cast<float>(prior);
  fitted.state.stats.reserve(category_count);
  for (const std::uint32_t id : order) {
    CategoryTargetStats stats;
    stats.category = std::string(fitted.ids.names[id]);
    stats.count = counts[id];
    // Every id was created from at least one row, so counts[id] is at least 1 and the mean is
    // always defined.
    stats.mean = static_cast<float>(sums[id] / static_cast<double>(counts[id]));
    stats.encoded = target_encoded_value(config, sums[id], counts[id], prior);
    fitted.state.stats.push_back(std::move(stats));
  }
  return fitted;
}

// Time-ordered encoding: rows sharing a time stamp are encoded from the
// statistics of strictly earlier stamps only, then added together.
std::vector<float> encode_time_aware(const TargetEncoderConfig& config, const CategoryIds& ids,
                                     std::span<const float> targets, std::span<const std::int64_t> time_index) {
  const std::size_t n = targets.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps rows with equal stamps in their original row order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return time_index[a] < time_index[b]; });

  std::vector<double> sums(ids.names.size(), 0.0);
  std::vector<std::uint32_t> counts(ids.names.size(), 0);
  double running_sum = 0.0;
  std::uint32_t running_count = 0;
  std::vector<float> encoded(n, 0.0f);
  std::size_t begin = 0;
  // Each pass takes the maximal run of equal stamps [begin, end), first encodes every row of it
  // from the sums of earlier runs, then folds its targets in, so rows sharing a stamp never see
  // each other's targets.
  while (begin < n) {
    std::size_t end = begin + 1;
    while (end < n && time_index[order[end]] == time_index[order[begin]]) ++end;
    // The first run has no history: prior 0.0 and all counts 0, and since min_samples_leaf > 0
    // those rows get 0.0. Example: stamps [2,1,1] give order rows 1, 2, 0; rows 1 and 2 get 0.0,
    // then row 0 is encoded against the mean of rows 1 and 2.
    const double prior = running_count == 0 ? 0.0 : running_sum / static_cast<double>(running_count);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t row = order[k];
      const std::uint32_t id = ids.row_ids[row];
      encoded[row] = target_encoded_value(config, sums[id], counts[id], prior);
    }
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t row = order[k];
      const double y = static_cast<double>(targets[row]);
      running_sum += y;
      ++running_count;
      sums[ids.row_ids[row]] += y;
      ++counts[ids.row_ids[row]];
    }
    begin = end;
  }
  return encoded;
}

}  // namespace

float target_encoded_value(const TargetEncoderConfig& config, double sum, std::uint32_t count, double prior) {
  // Fewer than min_samples_leaf rows fall back to the prior. Otherwise the mean is blended with
  // weight count/(smoothing+count): smoothing 10, count 5, sum 4, prior 0.5 give w = 1/3 and
  // 0.5*2/3 + 0.8/3 = 0.6.
  if (count < config.min_samples_leaf) return static_cast<float>(prior);
  const double c = static_cast<double>(count);
  const double mean = sum / c;
  // Zero smoothing, -0.0 included since it compares equal, returns the raw mean and skips the
  // blend.
  if (config.smoothing == 0.0) return static_cast<float>(mean);
  const double w = c / (config.smoothing + c);
  return static_cast<float>(prior * (1.0 - w) + mean * w);
}

TargetEncoderState fit_target_encoder(const TargetEncoderConfig& config, std::span<const std::string> categories,
                                      std::span<const float> targets,
                                      std::optional<std::span<const std::int64_t>> time_index) {
  return fit_with_ids(config, categories, targets, time_index).state;
}

// Empty input throws as in fitting. The map's keys view strings owned by `state`; a string not
// among them gets state.prior.
std::vector<float> transform_target_encoder(const TargetEncoderState& state, std::span<const std::string> categories) {
  if (categories.empty()) throw CategoricalError::invalid_input("values cannot be empty");
  std::unordered_map<std::string_view, float> lookup;
  lookup.reserve(state.stats.size());
  for (const auto& stats : state.stats) lookup.emplace(stats.category, stats.encoded);
  std::vector<float> encoded;
  encoded.reserve(categories.size());
  for (const auto& category : categories) {
    const auto it = lookup.find(category);
    encoded.push_back(it == lookup.end() ? state.prior : it->second);
  }
  return encoded;
}

std::pair<TargetEncoderState, std::vector<float>> fit_transform_target_encoder(
    const TargetEncoderConfig& config, std::span<const std::string> categories, std::span<const float> targets,
    std::optional<std::span<const std::int64_t>> time_index) {
  // validate_inputs has already run inside fit_with_ids, so in time-aware mode *time_index is
  // present and sized to the rows. Outside that mode each row is encoded from statistics that
  // include its own target.
  FittedEncoder fitted = fit_with_ids(config, categories, targets, time_index);
  std::vector<float> encoded = config.time_aware
                                   ? encode_time_aware(config, fitted.ids, targets, *time_index)
                                   : transform_target_encoder(fitted.state, categories);
  return {std::move(fitted.state), std::move(encoded)};
}

}  // namespace quorlane
