#pragma once
// Numbers given on the command line. A value that is not a whole decimal
// number (or, for real options, not a finite number), or that does not fit
// its 32-bit field, is refused rather than wrapped or read as 0: the run
// then exits -1. Range rules of each option (a value outside its range
// taking the default, say) apply after this, to numbers that parsed.

#include <cstdint>
#include <optional>

namespace gwas::common {

// Optional sign and decimal digits, nothing else (blanks around allowed);
// nullopt for an empty text, trailing text, or a value outside int32.
[[nodiscard]] std::optional<int32_t> parse_int_option(const char* text);

// A decimal or exponent number as strtod reads it, wholly consumed (blanks
// around allowed); nullopt for trailing text, "nan", "inf" or an overflow.
[[nodiscard]] std::optional<double> parse_real_option(const char* text);

// A seed: a whole decimal number from INT32_MIN to UINT32_MAX, taken as its
// low 32 bits, so the unsigned text that a seed file records (4294967291)
// and the signed one given first (-5) name the same seed.
[[nodiscard]] std::optional<uint32_t> parse_seed_option(const char* text);

}  // namespace gwas::common
