/*
 * Turns option text into an int32, a seed or a double, with nullopt for a refused text. The two
 * integer parsers share parse_whole_number, which works in long long, and then narrow its result
 * under their own range tests. The real parser checks the shape of the number itself before
 * calling strtod.
 */
#include "common/option_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace gwas::common {

namespace {

bool only_blanks(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

std::optional<long long> parse_whole_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  // A digit must follow the sign at once, so "", "-" and "- 5" end here.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  if (errno == ERANGE || end == p || !only_blanks(end)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int32_t> parse_int_option(const char* text) {
  const auto v = parse_whole_number(text);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<uint32_t> parse_seed_option(const char* text) {
  const auto v = parse_whole_number(text);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // For -5 the 64-bit value is 2^64 - 5, whose low 32 bits are 4294967291.
  return static_cast<uint32_t>(static_cast<unsigned long long>(*v));
}

std::optional<double> parse_real_option(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // strtod also takes hexadecimal floats; a user's number is decimal.
  const char* q = (*p == '+' || *p == '-') ? p + 1 : p;
  // Lets ".5" and "-2e3" through and stops ".", "nan" and "inf", which strtod would partly accept.
  if (!(std::isdigit(static_cast<unsigned char>(*q)) || (*q == '.' && std::isdigit(static_cast<unsigned char>(q[1])))))
    return std::nullopt;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p || !only_blanks(end)) return std::nullopt;
  // 1e999 comes back as infinity and ends here; 1e-400 also sets ERANGE but is tiny, so it passes
  // the next test.
  if (!std::isfinite(v)) return std::nullopt;
  // Underflow to a tiny value or 0 is still the number the user meant.
  if (errno == ERANGE && std::fabs(v) > 1.0) return std::nullopt;
  return v;
}

}  // namespace gwas::common
