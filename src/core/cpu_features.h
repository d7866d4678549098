// What the CPU the process runs on can do, for kernels built for wider
// instruction sets than the baseline.
#pragma once

namespace quorlane {

// Whether the CPU runs AVX2 instructions (asked once).
bool cpu_has_avx2() noexcept;

// Whether the CPU runs AVX-512 Foundation instructions (asked once).
bool cpu_has_avx512f() noexcept;

}  // namespace quorlane
