// The table writers' numbers against printf, byte for byte, on values that
// stress the conversion: ties at the last decimal, values that round to a
// signed zero, the ends of the double range, the texts of inf and NaN.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pairscan/pair_results.h"
#include "pairscan/table_text.h"

namespace {

using namespace gwas::pairscan;

// The 512-byte buffer covers the longest case here: the largest negative double under "%30.20f"
// takes a sign, 309 digits, a point and 20 decimals, 331 characters. snprintf's return value,
// which leaves out the terminator, becomes the string's length.
std::string printf_text(const char* format, double v) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, format, v);
  return std::string(text, static_cast<std::size_t>(n));
}

// The string is bounded by what put_fixed returns, so the comparison covers exactly the bytes it
// reports, and no terminator is needed.
std::string fixed_text(double v, int width, int precision) {
  char text[kMaxFixedText + 16];
  return std::string(text, put_fixed(text, v, width, precision));
}

// Returns 25 hand-picked values, 60000 exact ties and 100000 random draws. The fixed seed repeats
// the same sequence on each run, so a mismatch can be reproduced.
std::vector<double> stress_values() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v = {0.0,
                           -0.0,
                           inf,
                           -inf,
                           nan,
                           std::copysign(nan, -1.0),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           1e-300,
                           -1e-20,  // "-0.0000000000000000"
                           1e20,
                           1e300,
                           9007199254740993.0,
                           0.5,
                           1.5,
                           2.5,
                           -2.5,
                           0.99999999999999995,
                           9.99999999999999995,
                           1.0,
                           0.1,
                           1.0 / 3.0};
  std::mt19937_64 gen(20270101);
  // Exact ties at the 17th and the 7th decimal: odd multiples of 2^-17
  // and of 2^-7 end in a 5 there.
  for (int k = 0; k < 20000; ++k) {
    // Setting the low bit makes the number odd, and staying below 2^30 keeps it exact in a double,
    // so ldexp only moves the exponent. With odd = 1, 2^-7 is 0.0078125, exactly halfway between
    // 0.007812 and 0.007813 at the six decimals of "%f".
    const auto odd = static_cast<double>((gen() % (uint64_t{1} << 30)) | 1);
    v.push_back(std::ldexp(odd, -17));
    v.push_back(-std::ldexp(odd, -17));
    v.push_back(std::ldexp(odd, -7));
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0), statistic(0.0, 100.0);
  for (int k = 0; k < 25000; ++k) {
    v.push_back(unit(gen));
    v.push_back(statistic(gen));
    v.push_back(std::ldexp(unit(gen), -static_cast<int>(gen() % 60)));  // small p-values
    // Copying 64 random bits into a double reaches subnormals, infinities and NaNs that the
    // uniform draws above practically never give.
    uint64_t bits = gen();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    v.push_back(any);  // every exponent, NaN payloads included
  }
  return v;
}

TEST(TableText, FixedMatchesPrintf) {
  const std::vector<double> values = stress_values();
  struct Format {
    const char* text;
    int width, precision;
  };
  // Each text must agree with the width and precision beside it; a bare "%f" means six decimals.
  // With 16 decimals a finite value has at least 18 characters, so width 10 pads only inf and NaN,
  // while width 30 also pads finite values: 0.0 with 20 decimals has 22 characters and gets 8
  // blanks.
  const Format formats[] = {{"%10.16f", 10, 16}, {"%1.16f", 1, 16}, {"%.0f", 0, 0}, {"%f", 0, 6}, {"%30.20f", 30, 20}};
  for (const Format& f : formats) {
    int differ = 0;
    for (const double v : values) {
      const std::string want = printf_text(f.text, v);
      const std::string got = fixed_text(v, f.width, f.precision);
      if (got == want) continue;
      // Every mismatch is counted, but only the first five per format are printed. Hexfloat shows
      // the exact value, which a rounded decimal could hide.
      if (++differ <= 5) ADD_FAILURE() << f.text << " of " << std::hexfloat << v << ": \"" << got << "\", printf \""
                                       << want << "\"";
    }
    EXPECT_EQ(differ, 0) << f.text << " over " << values.size() << " values";
  }
}

TEST(TableText, IntMatchesPrintf) {
  std::mt19937 gen(7);
  // INT32_MIN has no positive counterpart in 32 bits, so a conversion that simply negates its
  // input would fail on it. Its 11 characters are the longest text here and fit the 16-byte
  // buffers.
  std::vector<int32_t> values = {0, -1, 1, 9, 10, -10, INT32_MAX, INT32_MIN};
  for (int k = 0; k < 10000; ++k) values.push_back(static_cast<int32_t>(gen()));
  for (const int32_t v : values) {
    char want[16], got[16];
    const int n = std::snprintf(want, sizeof want, "%i", v);
    EXPECT_EQ(std::string(got, put_int(got, v)), std::string(want, static_cast<std::size_t>(n)));
  }
}

// Whole rows of both layouts against the printf formats they replace, with
// names of every length up to the record's 12 unterminated bytes.
TEST(TableText, RowsMatchPrintf) {
  std::mt19937_64 gen(11);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), -1.0, 1e300};
  for (int k = 0; k < 3000; ++k) {
    gwas::common::MarkerRecord a{}, b{};
    // Any 169 consecutive k pair each length 0 to 12 of one name with each of the other; k = 30
    // gives 4 and 2.
    const std::size_t la = static_cast<std::size_t>(k % 13), lb = static_cast<std::size_t>((k / 13) % 13);
    std::memset(a.name, 'a' + k % 26, la);
    std::memset(b.name, 'A' + k % 26, lb);
    a.chromosome = static_cast<int16_t>(gen() % 27);
    b.chromosome = static_cast<int16_t>(-static_cast<int>(gen() % 3));
    a.position = static_cast<int32_t>(gen());
    b.position = static_cast<int32_t>(gen() % 300000000);
    // About one draw in eight is a special value. The rest scale a 53-bit integer into [0, 1) and
    // then down by up to 2^39, which gives both ordinary and tiny p-values.
    auto draw = [&](int at) {
      if (static_cast<int>(gen() % 8) == at % 8) return specials[gen() % 6];
      return std::ldexp(static_cast<double>(gen() >> 11), -53 - static_cast<int>(gen() % 40));
    };
    PairResult r;
    // The row prints z squared, so a special 1e300 overflows there and tests "inf" in the
    // statistic column.
    r.z = draw(0) * 40.0;
    r.coefficient = -draw(1) * 3.0;
    r.p = draw(2);
    r.bonf = draw(3);
    r.holm = draw(4);
    r.fdr_bh = draw(5);
    const double emp1 = draw(6), emp2 = 1.0;
    // A 12-byte name has no terminator, so %s can't read it from the record; these copies take the
    // known length and add one.
    const std::string na(a.name, la), nb(b.name, lb);
    char want[4096];
    int n = std::snprintf(want, sizeof want,
                          "%i,%i,%i,%i,%s,%s,%10.16f,%10.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f\n",
                          static_cast<int>(a.chromosome), static_cast<int>(b.chromosome), a.position, b.position,
                          na.c_str(), nb.c_str(), r.coefficient, r.z * r.z, r.p, emp1, emp2, r.bonf, r.holm, r.fdr_bh);
    std::string got;
    append_pair_csv_row(got, a, b, r, emp1, emp2);
    ASSERT_EQ(got, std::string(want, static_cast<std::size_t>(n)));
    // The ratio layout has no coefficient column: seven numbers follow the names instead of eight.
    n = std::snprintf(want, sizeof want, "%i,%i,%i,%i,%s,%s,%10.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f\n",
                      static_cast<int>(a.chromosome), static_cast<int>(b.chromosome), a.position, b.position,
                      na.c_str(), nb.c_str(), r.z * r.z, r.p, emp1, emp2, r.bonf, r.holm, r.fdr_bh);
    // Without this the first layout's row would still stand in front of the second.
    got.clear();
    append_ratio_pair_csv_row(got, a, b, r, emp1, emp2);
    ASSERT_EQ(got, std::string(want, static_cast<std::size_t>(n)));
  }
}

}  // namespace
