/*
 * Formats numbers with std::to_chars into the caller's buffer, adding no terminating null; the
 * returned end is where the next write starts.
 */
#include "pairscan/table_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace gwas::pairscan {

char* put_fixed(char* at, double v, int width, int precision) {
  char text[kMaxFixedText];
  char* end = text;
  if (std::isfinite(v)) {
    end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, precision).ptr;
  } else {
    // glibc's spelling, the sign of a NaN included.
    if (std::signbit(v)) *end++ = '-';
    end = std::copy_n(std::isnan(v) ? "nan" : "inf", 3, end);
  }
  const auto length = static_cast<int>(end - text);
  // Width is a minimum: "1.50" at width 6 gets two spaces in front, and a longer text is written
  // whole.
  if (length < width) at = std::fill_n(at, width - length, ' ');
  std::memcpy(at, text, static_cast<std::size_t>(length));
  return at + length;
}

char* put_int(char* at, int32_t v) {
  // 11 characters hold every int32_t.
  return std::to_chars(at, at + 11, v).ptr;
}

}  // namespace gwas::pairscan
