// The binning context of the SHAP functions' _with_binning forms, built
// from their Python-level optional arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shap/binning_context.h"

namespace quorlane::module {

struct BinningArguments {
  std::string_view binning_kind;
  std::optional<std::vector<float>> feature_mins;
  std::optional<std::vector<float>> feature_maxs;
  std::optional<std::uint16_t> max_data_bin;
  std::optional<std::vector<std::vector<float>>> feature_cuts;
  std::optional<std::vector<std::optional<std::vector<float>>>> linear_rank_per_feature;
};

// binning_kind is matched byte for byte against "linear", "quantile",
// "prebinned" and "linear_rank"; the kind's required arguments are tested
// for presence in a fixed order and moved into the context unchecked (their
// lengths are checked against the model when the context is used); the
// others are ignored. A refusal is ShapError::InvalidInput naming the first
// absent argument, or the unknown kind.
BinningContext build_binning_context(BinningArguments arguments);

}  // namespace quorlane::module
