// Per-round gradient statistics of a fit and their per-class aggregate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/gradient.h"

namespace quorlane {

struct IterationDiagnostics {
  float gradient_l2_norm = 0.0f;   // norm of the round's finite gradients
  float gradient_variance = 0.0f;  // population variance of the finite gradients, >= 0
  float hessian_l2_norm = 0.0f;    // norm of the round's finite hessians
  // Present only when the round's gradients were projected against the
  // factor exposures.
  std::optional<float> original_gradient_l2_norm;
  std::optional<float> projected_gradient_l2_norm;
  // Share of the norm that the projection removed, in [0, 1]; present only
  // when projected and the pre-projection norm is > 0.
  std::optional<float> neutralization_effectiveness;
  std::size_t n_active_rows = 0;      // rows the round sampled
  std::size_t n_active_features = 0;  // feature tiles of the round

  // Statistics of the gradients a round trains on (after projection when
  // `projected`). `pre_projection_norm` is the norm measured before the
  // projection and is ignored when `projected` is false. NaN and infinite
  // components are skipped, each on its own. One pass, no allocation.
  static IterationDiagnostics from_gradient_snapshot(std::span<const GradientPair> pairs, bool projected,
                                                     std::size_t n_active_rows, std::size_t n_active_features,
                                                     float pre_projection_norm);

  // The same with the pre-projection norm present exactly when the round's
  // gradients were projected.
  static IterationDiagnostics from_gradient_snapshot(std::span<const GradientPair> pairs,
                                                     std::optional<float> pre_projection_norm,
                                                     std::size_t n_active_rows, std::size_t n_active_features) {
    return from_gradient_snapshot(pairs, pre_projection_norm.has_value(), n_active_rows, n_active_features,
                                  pre_projection_norm.value_or(0.0f));
  }

  // Merges the per-class records of one multiclass round (class order): the
  // three norms are means, each optional field the NaN-ignoring maximum over
  // the classes that have it, the active counts those of the first class.
  static IterationDiagnostics aggregate_per_class(std::span<const IterationDiagnostics> per_class);

  bool operator==(const IterationDiagnostics&) const = default;
};

}  // namespace quorlane
