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

// unwound_path_sum(path, d, i) for every i = 1 .. d into sums[i], for one
// or two paths of the same length (b may be null), with the same operations
// per sum. The sums share their path's weights and differ only in the
// unwound element's fractions, so they are advanced together, one step of j
// for all of them at a time: one sum's chain of dependent divisions is long,
// while the sums are independent of each other, and side by side they keep
// the divider busy instead of waiting on it. Two sibling leaves' paths double
// the sums in flight.
inline void unwound_path_sums(const PathElement* a, const PathElement* b, std::size_t d, double* sums_a,
                              double* sums_b) noexcept {
  constexpr std::size_t kMaxLanes = 64;  // local ids stay below 2^20, so a path holds at most 21 elements
  constexpr std::size_t kMaxDepth = 24;
  double next[kMaxLanes];
  double total[kMaxLanes];
  double zero[kMaxLanes];
  double one[kMaxLanes];
  double* out[kMaxLanes];
  double weight[kMaxDepth][kMaxLanes];  // weight[j][lane]: the pweight of element j of the lane's path
  std::size_t hot = 0;                  // sums with a nonzero one fraction, from the front
  std::size_t cold_begin = kMaxLanes;   // sums with a zero one fraction and a nonzero zero fraction, from the back
  const PathElement* paths[2] = {a, b};
  double* sums[2] = {sums_a, sums_b};
  for (int p = 0; p < 2 && paths[p] != nullptr; ++p) {
    const PathElement* path = paths[p];
    for (std::size_t i = 1; i <= d; ++i) {
      sums[p][i] = 0.0;
      std::size_t lane;
      if (path[i].one_fraction != 0.0) {
        lane = hot++;
        one[lane] = path[i].one_fraction;
        next[lane] = path[d].pweight;
      } else if (path[i].zero_fraction != 0.0) {
        lane = --cold_begin;
      } else {
        continue;
      }
      zero[lane] = path[i].zero_fraction;
      total[lane] = 0.0;
      out[lane] = &sums[p][i];
      for (std::size_t j = 0; j < d; ++j) weight[j][lane] = path[j].pweight;
    }
  }
  const double depth_plus_one = static_cast<double>(d + 1);
  for (std::size_t j = d; j-- > 0;) {
    const double* w = weight[j];
    const double j_plus_one = static_cast<double>(j + 1);
    const double d_minus_j = static_cast<double>(d - j);
    for (std::size_t m = 0; m < hot; ++m) {
      const double t = (next[m] * depth_plus_one) / (j_plus_one * one[m]);
      total[m] += t;
      next[m] = w[m] - (d_minus_j * (t * zero[m])) / depth_plus_one;
    }
    for (std::size_t m = cold_begin; m < kMaxLanes; ++m) {
      total[m] += w[m] / ((d_minus_j / depth_plus_one) * zero[m]);
    }
  }
  for (std::size_t m = 0; m < hot; ++m) *out[m] = total[m];
  for (std::size_t m = cold_begin; m < kMaxLanes; ++m) *out[m] = total[m];
}

// Position of `feature` among path[1 .. d], or 0 when it is not there.
inline std::size_t find_path_feature(const PathElement* path, std::size_t d, std::int64_t feature) noexcept {
  for (std::size_t k = 1; k <= d; ++k) {
    if (path[k].feature_index == feature) return k;
  }
  return 0;
}

}  // namespace quorlane
