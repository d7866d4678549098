// The threshold folds of the joint numeric scan: for every evaluated
// threshold and every lane, the fold of the occupied bins at or below it
// (left) and the fold of those above it (right), each started at 0 and taken
// in ascending bin order, as the split gains read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane {

// Thresholds per lane row of the fold buffers: a multiple of every build's
// group of thresholds, so that whole groups are stored.
inline constexpr std::size_t kJointFoldStride = 16;

// Lane l's left and right folds of threshold i (the i-th of `evaluated`) at
// l * stride + i of `left` and `right`, both zeroed by the caller; stride is
// a multiple of kJointFoldStride of at least evaluated.size(). `occupied`
// lists the bins to add, ascending; `histogram` holds kJointBins bins of
// `lanes` floats.
void joint_side_folds(const float* histogram, std::size_t lanes, std::span<const std::uint16_t> evaluated,
                      std::span<const std::uint16_t> occupied, float* left, float* right, std::size_t stride);

// Tests: the widest instruction set the folds may use (by default the widest
// the CPU has). Every build gives the same bits. Returns the previous
// setting.
enum class JointFoldBuild { Widest, Avx2, Base };
JointFoldBuild set_joint_fold_build(JointFoldBuild build) noexcept;

}  // namespace quorlane
