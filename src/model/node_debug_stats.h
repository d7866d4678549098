// Per-split statistics kept on request, and the NodeDebugStats section:
//   u32 format_version (1), u32 count n, n x 40-byte records:
//    0 u32 node_id   4 u32 feature_index   8 u16 threshold_bin
//   10 u16 default_left (0 or 1; readers take bit 0 of byte 10)   12 f32 gain
//   16 f32 left sum_gradient   20 f32 left sum_hessian   24 u32 left count
//   28 f32 right sum_gradient  32 f32 right sum_hessian  36 u32 right count
// The payload drops sum_gradient_sq; decoded records hold 0.0 there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"
#include "core/histogram.h"

namespace quorlane {

struct NodeDebugStat {
  std::uint32_t node_id = 0;
  std::uint32_t feature_index = 0;
  float gain = 0.0f;
  HistogramBin left_stats;
  HistogramBin right_stats;
  std::uint16_t threshold_bin = 0;
  bool default_left = false;
};

inline constexpr std::size_t kNodeDebugStatRecordSize = 40;

ByteVector encode_node_debug_stats_payload(std::span<const NodeDebugStat> stats);
// Absent without a NodeDebugStats section; errors are ContractViolation.
std::optional<std::vector<NodeDebugStat>> decode_optional_node_debug_stats_section(ModelSections sections);

}  // namespace quorlane
