/*
 * Checks three text-to-number parsers with tables of input text and expected optional value, where
 * nullopt means the text must be refused. A failing row prints its text in quotes, so blanks
 * around a number stay visible.
 */
#include "common/option_values.h"

#include <gtest/gtest.h>

#include <optional>

namespace gc = gwas::common;

TEST(OptionValues, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<int32_t> expected;
  };
  // Both ends of int32_t are accepted and the next value beyond each is refused. The minimum is
  // spelled as a subtraction because 2147483648 does not fit a 32-bit int literal.
  const Case cases[] = {
      {"0", 0},           {"17", 17},         {"-3", -3},        {"+5", 5},           {" 42 ", 42},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},  {"99999999999", std::nullopt}, {"-2147483649", std::nullopt},
      {"", std::nullopt}, {"abc", std::nullopt}, {"12abc", std::nullopt}, {"1.5", std::nullopt},
      {"NaN", std::nullopt}, {"-", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::parse_int_option(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(gc::parse_int_option(nullptr), std::nullopt);
}

TEST(OptionValues, RealNumbers) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Underflow and overflow differ: 1e-400 is accepted as 0.0, but 1e999 is refused.
  const Case cases[] = {
      {"0.05", 0.05}, {"1e-8", 1e-8}, {"-2.5", -2.5}, {".5", 0.5}, {"3", 3.0}, {" 0.1 ", 0.1},
      {"1e-400", 0.0}, {"nan", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
      {"-infinity", std::nullopt}, {"1e999", std::nullopt}, {"0.05x", std::nullopt}, {"", std::nullopt},
      {"x", std::nullopt}, {"0x1p3", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::parse_real_option(c.text), c.expected) << '"' << c.text << '"';
}

TEST(OptionValues, Seeds) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  // Negative text wraps modulo 2^32, so -5 gives 4294967296 - 5 = 4294967291, the same seed as
  // that number written out.
  const Case cases[] = {
      {"-5", 4294967291u}, {"4294967291", 4294967291u}, {"0", 0u}, {"-2147483648", 2147483648u},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-2147483649", std::nullopt},
      {"12x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::parse_seed_option(c.text), c.expected) << '"' << c.text << '"';
}
