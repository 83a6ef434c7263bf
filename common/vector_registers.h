#pragma once
// Doubles in one vector register of the machine the build targets: the lane
// count of kernels that keep their sums in registers (a vector value wider
// than the registers is split through the stack).

namespace gwas::common {

#if defined(__AVX512F__)
inline constexpr int kRegisterDoubles = 8;
#elif defined(__AVX__)
inline constexpr int kRegisterDoubles = 4;
#else
inline constexpr int kRegisterDoubles = 2;
#endif

}  // namespace gwas::common
