// The options every split search of a fit reads.
#pragma once

#include <cstddef>
#include <optional>

namespace quorlane {

// Built once per fit and passed unchanged to every split search.
struct SplitSearchOptions {
  // The DRO radius when the robust leaf solver runs with a positive radius:
  // adds coefficient * sqrt(n) * std(g) to the soft threshold of every
  // effective gradient, routes numeric features to the general scan and
  // changes the categorical sort key.
  std::optional<float> uncertainty_coefficient;
  std::size_t missing_bin = 0;      // index of the missing-value bin in every histogram
  float lambda_l2 = 0.0f;           // added to every hessian sum in a denominator
  float lambda_l1 = 0.0f;           // soft threshold of every gradient sum
  float min_child_hessian = 0.0f;   // both sides' hessian sums must exceed it
  float min_abs_leaf_value = 0.0f;  // when positive, one side's |G'| / leaf_denominator(H, lambda_l2) must reach it
};

}  // namespace quorlane
