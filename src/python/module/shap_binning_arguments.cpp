/*
 * Turns the Python-level optional arguments of the _with_binning SHAP forms into a BinningContext
 * for the chosen kind. It moves each required argument out of the argument record and throws
 * ShapError::invalid_input for the first one that is absent.
 */
#include "python/module/shap_binning_arguments.h"

#include <string>
#include <utility>

#include "shap/error.h"

namespace quorlane::module {
namespace {

// Moves the value out and leaves the optional engaged but moved-from; arguments is a by-value
// copy, so only that copy is affected. Example: kind "quantile" without feature_cuts throws
// "binning_kind='quantile' requires feature_cuts".
template <typename T>
T take_required(std::optional<T>& argument, std::string_view kind, const char* name) {
  if (!argument) {
    throw ShapError::invalid_input("binning_kind='" + std::string(kind) + "' requires " + name);
  }
  return std::move(*argument);
}

}  // namespace

BinningContext build_binning_context(BinningArguments arguments) {
  const std::string_view kind = arguments.binning_kind;
  // Only the exact kinds below are accepted, so "Linear" or "linear " falls through to the
  // unknown-kind error.
  if (kind == "linear") {
    BinningContext::Linear linear;
    linear.feature_mins = take_required(arguments.feature_mins, kind, "feature_mins");
    linear.feature_maxs = take_required(arguments.feature_maxs, kind, "feature_maxs");
    linear.max_data_bin = take_required(arguments.max_data_bin, kind, "max_data_bin");
    return BinningContext{std::move(linear)};
  }
  if (kind == "quantile") {
    return BinningContext{BinningContext::Quantile{take_required(arguments.feature_cuts, kind, "feature_cuts")}};
  }
  // prebinned takes no arguments; any supplied ones are dropped with arguments.
  if (kind == "prebinned") return BinningContext{BinningContext::Prebinned{}};
  // linear_rank checks linear_rank_per_feature first, so a call missing it and feature_mins is
  // told only about linear_rank_per_feature.
  if (kind == "linear_rank") {
    BinningContext::LinearRank rank;
    rank.per_feature = take_required(arguments.linear_rank_per_feature, kind, "linear_rank_per_feature");
    rank.feature_mins = take_required(arguments.feature_mins, kind, "feature_mins");
    rank.feature_maxs = take_required(arguments.feature_maxs, kind, "feature_maxs");
    rank.max_data_bin = take_required(arguments.max_data_bin, kind, "max_data_bin");
    return BinningContext{std::move(rank)};
  }
  throw ShapError::invalid_input("unknown binning_kind '" + std::string(kind) +
                                 "' (expected linear|quantile|prebinned|linear_rank)");
}

}  // namespace quorlane::module
