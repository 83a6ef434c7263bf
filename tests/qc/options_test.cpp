// Value rules of the quality-control options and the options that count
// toward the nine required ones only with certain values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "qc/run.h"

namespace gwas::qc {
namespace {

struct Parsed {
  common::ProgramContext ctx;
  QcOptions options;
  Parsed() { common::init_run_settings(ctx.settings); }
  bool apply(int letter, const char* arg) { return apply_qc_option(ctx, options, letter, arg); }
};

TEST(QcOptions, OutOfRangeValuesAreReplaced) {
  struct Case {
    int letter;
    const char* arg;
    double common::RunSettings::*field;
    double expect;
  } cases[] = {
      {'e', "0.05", &common::RunSettings::mind, 0.05},    {'e', "1.5", &common::RunSettings::mind, 1.0},
      {'g', "-0.1", &common::RunSettings::geno, 1.0},     {'g', "1e-3", &common::RunSettings::geno, 0.001},
      {'h', "2", &common::RunSettings::maf, 0.01},        {'h', "0", &common::RunSettings::maf, 0.0},
      {'a', "5", &common::RunSettings::hwe_limit, 0.001}, {'b', "0.2", &common::RunSettings::hwe_limit, 0.2},
  };
  for (const Case& c : cases) {
    Parsed p;
    ASSERT_TRUE(p.apply(c.letter, c.arg));
    EXPECT_EQ(p.ctx.settings.*c.field, c.expect) << char(c.letter) << " " << c.arg;
  }
  Parsed p;
  ASSERT_TRUE(p.apply('b', "0.01"));
  ASSERT_TRUE(p.apply('a', "0.02"));  // the last of hwe / hwe2 decides
  EXPECT_EQ(p.ctx.settings.hwe_on, 1);
  EXPECT_EQ(p.ctx.settings.hwe_chisq, 0);
  ASSERT_TRUE(p.apply('n', "-3"));
  EXPECT_EQ(p.ctx.settings.mpheno, 1);
  ASSERT_TRUE(p.apply('n', "0"));
  EXPECT_EQ(p.ctx.settings.mpheno, 0);
  ASSERT_TRUE(p.apply('W', "0"));
  EXPECT_EQ(p.ctx.settings.nperm, 10000);
  ASSERT_TRUE(p.apply('N', "0"));
  EXPECT_EQ(p.options.available_procs, 102);
  ASSERT_TRUE(p.apply('N', "-2"));
  EXPECT_EQ(p.options.available_procs, -2);
  // The seed is the low 32 bits: the unsigned text of ".rseed.txt" repeats
  // the run it records.
  const std::pair<const char*, int32_t> seeds[] = {{"-5", -5}, {"4294967291", -5}, {"77", 77}};
  for (const auto& [text, seed] : seeds) {
    ASSERT_TRUE(p.apply('S', text));
    EXPECT_EQ(p.options.seed, seed) << text;
  }
}

// A number that does not parse or does not fit its field refuses the run
// instead of wrapping (99999999999 rows) or falling back to a default.
TEST(QcOptions, NumbersThatDoNotParseOrFitAreRefused) {
  const std::pair<int, const char*> refused[] = {
      {'W', "99999999999"}, {'W', "NaN"},  {'W', "10x"},   {'W', ""},          {'N', "1e3"},
      {'n', "2147483648"},  {'M', "two"},  {'S', "4294967296"}, {'S', "-2147483649"}, {'g', "nan"},
      {'e', "inf"},         {'h', "0.1%"}, {'a', "x"},     {'b', "1e999"},
  };
  for (const auto& [letter, text] : refused) {
    Parsed p;
    EXPECT_FALSE(p.apply(letter, text)) << char(letter) << " " << text;
  }
  Parsed p;
  ASSERT_TRUE(p.apply('W', "2147483647"));
  EXPECT_EQ(p.ctx.settings.nperm, 2147483647);
  ASSERT_TRUE(p.apply('S', "-2147483648"));
  EXPECT_EQ(p.options.seed, INT32_MIN);
}

TEST(QcOptions, ConditionalCountsAndRefusedTexts) {
  Parsed p;
  const std::pair<int, const char*> given[] = {{'r', "x"}, {'r', "individual"}, {'r', "s"},
                                               {'M', "0"}, {'M', "4"},          {'M', "2"}};
  for (const auto& [letter, value] : given) ASSERT_TRUE(p.apply(letter, value));
  EXPECT_EQ(p.ctx.counted, 3);  // "individual", "s" and mode 2
  EXPECT_EQ(p.options.layout, PackedLayout::SnpMajor);
  EXPECT_EQ(p.options.mode, 2);
  EXPECT_FALSE(p.apply('i', std::string(80, 'x').c_str()));
  EXPECT_TRUE(p.apply('i', std::string(79, 'x').c_str()));
  EXPECT_FALSE(p.apply('d', std::string(256, 'x').c_str()));
  ASSERT_TRUE(p.apply('E', ""));
  EXPECT_TRUE(p.options.exclude_given);
  ASSERT_TRUE(p.apply('z', nullptr));
  EXPECT_FALSE(p.options.rng);
}

}  // namespace
}  // namespace gwas::qc
