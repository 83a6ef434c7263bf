#pragma once
// Numbers of the pair scans' results tables written without printf: a
// table runs to tens of thousands of rows of seven or eight values with 16
// decimals, and printf's conversion of them took most of a report's time.
// Each function writes exactly the bytes of the printf conversion it names
// (std::to_chars rounds the decimal digits exactly as glibc does: to
// nearest, ties to even) and returns the end of what it wrote.

#include <cstddef>
#include <cstdint>

namespace gwas::pairscan {

// Room that one put_fixed needs with a precision of at most
// kMaxFixedPrecision: sign, 309 integer digits, point and decimals.
inline constexpr int kMaxFixedPrecision = 20;
inline constexpr std::size_t kMaxFixedText = 1 + 309 + 1 + kMaxFixedPrecision;

// printf("%<width>.<precision>f", v), width <= kMaxFixedText: "inf",
// "-inf", "nan" and "-nan" for the values that are not finite, padded on
// the left with spaces to the width like every other text.
char* put_fixed(char* at, double v, int width, int precision);
// printf("%i", v).
char* put_int(char* at, int32_t v);

}  // namespace gwas::pairscan
