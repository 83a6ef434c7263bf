/*
 * Compares the chi-square tail, the inverse normal and the normal CDF with reference values, then
 * probes their edges. Bad input shows up differently in each: a -9 result, errno, or a NaN passed
 * through.
 */
#include "common/distributions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace gc = gwas::common;

TEST(Distributions, ChiSquareUpperTail) {
  EXPECT_EQ(gc::chi_square_p_value(0.0, 1.0), 1.0);
  EXPECT_EQ(gc::chi_square_p_value(-0.0, 2.0), 1.0);
  EXPECT_NEAR(gc::chi_square_p_value(3.841458820694124, 1.0), 0.05, 1e-12);
  // With 2 degrees of freedom the tail is exp(-x/2), so x = 2 gives exp(-1).
  EXPECT_NEAR(gc::chi_square_p_value(2.0, 2.0), std::exp(-1.0), 1e-15);
  EXPECT_NEAR(gc::chi_square_p_value(10.0, 4.0), 0.040427681994512805, 1e-15);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pair {0, 0} shows that a bad df is refused even at x = 0, where a valid df gives 1.
  for (auto [x, df] : {std::pair{-0.5, 1.0}, {2.0, 0.0}, {2.0, -1.0}, {nan, 1.0}, {inf, 1.0}, {-inf, 1.0},
                       {0.0, 0.0}, {1.0, nan}}) {
    EXPECT_EQ(gc::chi_square_p_value(x, df), -9.0) << x << " " << df;
  }
  EXPECT_GE(gc::chi_square_p_value(2000.0, 1.0), 0.0);
}

TEST(Distributions, InverseNormal) {
  struct Case {
    double p, z;
  } cases[] = {{0.5, 0.0},
               {0.475, -0.06270677799691156},
               {0.975, 1.959963986120195},
               {0.025, -1.959963986120195},
               {0.02425, -1.9729610490848712}};
  for (const auto& c : cases) {
    // A stale error is planted first, to show that a successful call resets errno.
    errno = EDOM;
    EXPECT_NEAR(gc::inverse_normal_cdf(c.p), c.z, 1e-15) << c.p;
    EXPECT_EQ(errno, 0);
  }
  EXPECT_EQ(gc::inverse_normal_cdf(0.5), 0.0);
  // Tails: only the approximation's published bound applies.
  EXPECT_NEAR(gc::inverse_normal_cdf(1e-10), -6.361340902404056, 1e-8);
  EXPECT_NEAR(gc::inverse_normal_cdf(0.999), 3.090232306167813, 1e-8);

  EXPECT_EQ(gc::inverse_normal_cdf(0.0), -HUGE_VAL);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(gc::inverse_normal_cdf(1.0), HUGE_VAL);
  EXPECT_EQ(errno, ERANGE);
  for (double p : {-0.1, 1.5}) {
    // 0.0 is also the right answer for p = 0.5, so errno alone tells the two apart.
    EXPECT_EQ(gc::inverse_normal_cdf(p), 0.0);
    EXPECT_EQ(errno, EDOM);
  }
  EXPECT_TRUE(std::isnan(gc::inverse_normal_cdf(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(errno, 0);
}

TEST(Distributions, NormalCdf) {
  // The approximation misses 0.5 slightly, so the exact value is pinned. Negative zero must take
  // the same branch as zero: the mirrored one would give 1 minus this, just under 0.5.
  EXPECT_EQ(gc::normal_cdf(0.0), 0.5000000005246091);
  EXPECT_EQ(gc::normal_cdf(-0.0), 0.5000000005246091);
  EXPECT_NEAR(gc::normal_cdf(-3.0), 0.0013499672222357297, 1e-17);
  EXPECT_EQ(gc::normal_cdf(3.0), 1.0 - gc::normal_cdf(-3.0));
  EXPECT_EQ(gc::normal_cdf(40.0), 1.0);
  EXPECT_EQ(gc::normal_cdf(-40.0), 0.0);
  EXPECT_TRUE(std::isnan(gc::normal_cdf(std::numeric_limits<double>::quiet_NaN())));
}
