/*
 * Computes the chi-square upper tail, the normal quantile and the normal cumulative probability.
 * The functions are independent of each other and keep no state, apart from errno, which
 * inverse_normal_cdf sets.
 */
#include "common/distributions.h"

#include <boost/math/special_functions/gamma.hpp>
#include <cerrno>
#include <cmath>

namespace gwas::common {

double chi_square_p_value(double x, double df) {
  if (!std::isfinite(x)) return -9.0;
  if (x < 0.0) return -9.0;
  // The negated comparison also catches a NaN df, which df <= 0.0 would let through.
  if (!(df > 0.0) || !std::isfinite(df)) return -9.0;
  if (x == 0.0) return 1.0;
  try {
    // The upper tail is the regularised incomplete gamma Q(df/2, x/2): for df = 2 and x = 2 it is
    // Q(1, 1) = exp(-1), about 0.368.
    return boost::math::gamma_q(df / 2.0, x / 2.0);
  } catch (...) {
    return -9.0;
  }
}

double inverse_normal_cdf(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  static constexpr double low = 0.02425;
  static constexpr double high = 0.97575;

  // A result of 0.0 is also the true quantile of p = 0.5, so errno alone marks a domain error and
  // must start cleared.
  errno = 0;
  if (p < 0.0 || p > 1.0) {
    errno = EDOM;
    return 0.0;
  }
  if (p == 0.0) {
    errno = ERANGE;
    return -HUGE_VAL;
  }
  if (p == 1.0) {
    errno = ERANGE;
    return HUGE_VAL;
  }
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // Mirrors the lower tail through 1 - p with the sign turned: p = 0.99 gives minus the result for
  // 0.01, about 2.326.
  if (p > high) {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

double normal_cdf(double z) {
  const double t = 1.0 / (1.0 + 0.2316419 * std::fabs(z));
  const double d = std::exp(-z * z / 2.0) / 2.50662827463;
  const double s =
      t * (0.31938153 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))));
  const double a = d * s;
  // The polynomial gives the tail beyond |z|, so a positive z needs the complement. From z = 9
  // upward the tail is too small to change 1.0 and the result is exactly 1.
  return z >= 0.0 ? 1.0 - a : a;
}

}  // namespace gwas::common
