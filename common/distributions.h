#pragma once
// Distribution functions shared by the whole suite; -9 marks a p-value that
// cannot be computed.

namespace gwas::common {

// P(X >= x) for chi-square with df degrees of freedom; -9 for non-finite
// x, x < 0 or df <= 0; exactly 1.0 at x = 0.
double chi_square_p_value(double x, double df);
// Acklam's approximation of the normal quantile; sets errno (EDOM, ERANGE).
double inverse_normal_cdf(double p);
// Abramowitz and Stegun 26.2.17 with the 12-digit sqrt(2 pi).
double normal_cdf(double z);

}  // namespace gwas::common
