// The unique path of path-dependent TreeSHAP and its three operations:
// extend (add the split just passed), unwind (remove the element of a feature
// met again) and the unwound sum (the total permutation weight with one
// element removed).
//
// Arithmetic order is part of the result: every expression below is written
// in the order in which it must round, integer factors converted to f64
// exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlane {

struct PathElement {
  std::int64_t feature_index = -1;  // -1 for the root element
  double zero_fraction = 0.0;       // share of the parent's cover flowing this way
  double one_fraction = 0.0;        // 1 when the row's value leads this way, else 0
  double pweight = 0.0;             // permutation weight
};

// Sets path[d] for the split just passed (feature, incoming zero and one
// fractions) and updates the permutation weights of path[0 .. d].
inline void extend_path(PathElement* path, std::size_t d, double zero_fraction, double one_fraction,
                        std::int64_t feature) noexcept {
  path[d] = {feature, zero_fraction, one_fraction, d == 0 ? 1.0 : 0.0};
  const double depth_plus_one = static_cast<double>(d + 1);
  for (std::size_t i = d; i-- > 0;) {
    const double w = path[i].pweight;
    path[i + 1].pweight = (static_cast<double>(i + 1) * (one_fraction * w)) / depth_plus_one + path[i + 1].pweight;
    path[i].pweight = (static_cast<double>(d - i) * (w * zero_fraction)) / depth_plus_one;
  }
}

// Removes element k of path[0 .. d]: restores the weights as if it had never
// been added, then shifts the later elements down (their weights stay).
inline void unwind_path(PathElement* path, std::size_t d, std::size_t k) noexcept {
  if (d == 0) return;
  const double z = path[k].zero_fraction;
  const double o = path[k].one_fraction;
  const double depth_plus_one = static_cast<double>(d + 1);
  if (o != 0.0) {
    double n = path[d].pweight;
    for (std::size_t j = d; j-- > 0;) {
      const double t = path[j].pweight;
      path[j].pweight = (n * depth_plus_one) / (static_cast<double>(j + 1) * o);
      n = t - (static_cast<double>(d - j) * (path[j].pweight * z)) / depth_plus_one;
    }
  } else {
    for (std::size_t j = d; j-- > 0;) {
      path[j].pweight = (path[j].pweight * depth_plus_one) / (static_cast<double>(d - j) * z);
    }
  }
  for (std::size_t m = k; m < d; ++m) {
    path[m].feature_index = path[m + 1].feature_index;
    path[m].zero_fraction = path[m + 1].zero_fraction;
    path[m].one_fraction = path[m + 1].one_fraction;
  }
}

// The total permutation weight of path[0 .. d] with element k unwound.
inline double unwound_path_sum(const PathElement* path, std::size_t d, std::size_t k) noexcept {
  const double z = path[k].zero_fraction;
  const double o = path[k].one_fraction;
  const double depth_plus_one = static_cast<double>(d + 1);
  double total = 0.0;
  if (o != 0.0) {
    double n = path[d].pweight;
    for (std::size_t j = d; j-- > 0;) {
      const double t = (n * depth_plus_one) / (static_cast<double>(j + 1) * o);
      total += t;
      n = path[j].pweight - (static_cast<double>(d - j) * (t * z)) / depth_plus_one;
    }
  } else if (z != 0.0) {
    for (std::size_t j = d; j-- > 0;) {
      total += path[j].pweight / ((static_cast<double>(d - j) / depth_plus_one) * z);
    }
  }
  return total;
}

// Position of `feature` among path[1 .. d], or 0 when it is not there.
inline std::size_t find_path_feature(const PathElement* path, std::size_t d, std::int64_t feature) noexcept {
  for (std::size_t k = 1; k <= d; ++k) {
    if (path[k].feature_index == feature) return k;
  }
  return 0;
}

}  // namespace quorlane
