/*
 * Reports AVX2 and AVX-512F support, asking the CPU once through function-local statics. Builds
 * for other architectures always report false.
 */
#include "core/cpu_features.h"

namespace quorlane {

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

bool cpu_has_avx512f() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
#else
  return false;
#endif
}

}  // namespace quorlane
