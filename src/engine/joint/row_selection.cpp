/*
 * Picks the rows a joint round trains on: GOSS over every output's gradients, or a per-row
 * xorshift subsample. Each result depends only on its inputs, and an empty choice comes back as
 * none, so every row takes part.
 */
#include "engine/joint/row_selection.h"

#include <algorithm>

#include "engine/sampling.h"

namespace quorlane {

std::optional<std::vector<std::uint32_t>> select_joint_row_indices_for_round(
    const BoostingMode& mode, std::size_t row_count, std::uint64_t seed, std::uint64_t iteration,
    std::span<std::vector<GradientPair>> gradients) {
  // Outside GOSS mode there is no GOSS selection.
  if (mode.goss() == nullptr) return std::nullopt;
  if (!gradients.empty()) {
    return select_row_indices_for_round_multiclass(mode, row_count, seed, iteration, gradients, 1.0f);
  }
  // Without outputs every score is 0 and nothing is amplified.
  const std::vector<float> scores(row_count, 0.0f);
  const GossSample sample =
      goss_sample_indices(scores, seed, iteration, mode.goss()->top_rate, mode.goss()->other_rate);
  // Top and other rows come back as separate lists; sorting restores the ascending order callers
  // expect.
  std::vector<std::uint32_t> rows = sample.top_rows;
  rows.insert(rows.end(), sample.other_rows.begin(), sample.other_rows.end());
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::optional<std::vector<std::uint32_t>> joint_row_subsample(float row_subsample, std::uint64_t seed,
                                                              std::uint64_t iteration, std::size_t row_count) {
  if (!(row_subsample < 1.0f)) return std::nullopt;
  std::uint64_t x = iteration * 0xbf58476d1ce4e5b9ULL ^ seed * 0x9e3779b97f4a7c15ULL;
  // Xorshift maps 0 to 0, so a zero state would draw 0 for every row.
  if (x == 0) x = 0xdeadbeefcafebabeULL;
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < row_count; ++r) {
    if (row_subsample > joint_xorshift_draw(x)) rows.push_back(static_cast<std::uint32_t>(r));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace quorlane
