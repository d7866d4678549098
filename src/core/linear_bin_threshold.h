// The feature value at which a bin of linear (equal-width) binning ends, as
// the predictor's threshold conversion and the SHAP binning contexts compute
// it: a row goes left of bin `bin` when its value lies below it.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

namespace quorlane {

// lo + range * ((bin + 0.5) / max_data_bin), range = hi - lo, each step
// rounded to f32 in this order.
//
// A range of at most FLT_EPSILON (a constant column, also a negative range)
// gives lo + FLT_EPSILON. Binning puts every present value of such a column in
// bin 0, so lo itself must go left: where the f32 sum rounds back to lo (the
// spacing of f32 values at lo is 2^-22 or more from |lo| = 2 on, and the tie
// at 2^-23 goes to lo's even mantissa), the threshold is the next f32 above
// lo instead. A lo of +inf keeps +inf, which has nothing above it.
inline float linear_bin_threshold(float lo, float hi, float bin, float max_data_bin) noexcept {
  const float range = hi - lo;
  if (range <= FLT_EPSILON) {
    const float above = lo + FLT_EPSILON;
    return above == lo ? std::nextafter(lo, std::numeric_limits<float>::infinity()) : above;
  }
  const float fraction = (bin + 0.5f) / max_data_bin;
  return lo + range * fraction;
}

}  // namespace quorlane
