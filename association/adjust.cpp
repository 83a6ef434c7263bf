/*
 * Turns test statistics into adjusted p-values and counts how often permuted statistics reach the
 * observed ones. Exceedances come in two stages: add_tile_exceedances updates the per-marker
 * counts and carries each permutation's running maximum, then add_largest_exceedances turns the
 * finished maxima into the second set of counts; update_exceedance_counts runs both for a single
 * permutation. On the adjustment side, publish_adjust_file drives the sequence of naming the local
 * file, adjusting the records in place, writing them and transferring the result. The p-value
 * helpers at the end report bad input through NaN or fixed values, and the other functions through
 * their return value.
 */
#include "association/adjust.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/files.h"

namespace gwas::association {

namespace {

using NoThrowPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

// Smallest p-value t_p_value gives back, so a huge t still yields a positive number that the
// adjustments can multiply and rank.
constexpr double kPFloor = 1e-20;

}  // namespace

bool is_finite(double x) { return std::isfinite(x); }

int update_exceedance_counts(std::span<const double> permuted, std::span<const double> observed,
                             ExceedanceCounts& counts) {
  const std::size_t m = observed.size();
  // A size mismatch returns before either count vector is touched, so a rejected permutation
  // leaves no partial update.
  if (m == 0 || permuted.size() != m || counts.exceed_count.size() != m || counts.max_exceed_count.size() != m) {
    return 0;
  }
  double largest = 0.0;
  // All m markers form one tile and the batch is one permutation, so largest is complete after
  // this call and can go straight into the max-exceed counts.
  add_tile_exceedances(permuted, m, 0, observed, counts, std::span<double>(&largest, 1));
  add_largest_exceedances(std::span<double>(&largest, 1), observed, counts);
  return 1;
}

namespace {
// |x| <= max is false for NaN and infinities.
constexpr double kMaxFinite = std::numeric_limits<double>::max();
}  // namespace

void add_tile_exceedances(std::span<const double> permuted, std::size_t width, std::size_t first,
                          std::span<const double> observed, ExceedanceCounts& counts, std::span<double> largest) {
  // The number of permutations is taken from largest.size(), not from permuted, which may be
  // longer than needed. A tile that would run past the observed markers changes nothing.
  if (width == 0 || first + width > observed.size() || counts.size() != observed.size() ||
      permuted.size() < largest.size() * width) {
    return;
  }
  // Branch-free: whether a permuted value reaches the observed one is a coin
  // toss the branch predictor cannot learn. A non-finite permuted value
  // counts as 0 for the maximum, which starts at 0 anyway; only a strictly
  // larger value replaces it, so tiles may come in any order.
  const double* o = observed.data() + first;
  int32_t* exceed = counts.exceed_count.data() + first;
  for (std::size_t b = 0; b < largest.size(); ++b) {
    const double* p = permuted.data() + b * width;
    double top = largest[b];
    for (std::size_t j = 0; j < width; ++j) {
      // The bitwise | evaluates both sides and so avoids the jump that || could bring in. A NaN or
      // infinite observed value makes the right side 1; a NaN permuted value makes the left side
      // 0.
      exceed[j] += static_cast<int32_t>((p[j] >= o[j]) | !(std::fabs(o[j]) <= kMaxFinite));
      const double q = std::fabs(p[j]) <= kMaxFinite ? p[j] : 0.0;
      top = top < q ? q : top;
    }
    largest[b] = top;
  }
}

void add_largest_exceedances(std::span<double> largest, std::span<const double> observed, ExceedanceCounts& counts) {
  const std::size_t m = observed.size();
  // Call this once per batch, after its last tile: a maximum still missing some markers would give
  // counts that are too low.
  if (counts.size() != m || largest.empty()) return;
  int32_t* max_exceed = counts.max_exceed_count.data();
  const int32_t n = static_cast<int32_t>(largest.size());
  // With one permutation there is nothing to sort, and a plain comparison per marker does the
  // work.
  if (n == 1) {
    const double top = largest[0];
    for (std::size_t j = 0; j < m; ++j) {
      const double o = observed[j];
      max_exceed[j] += static_cast<int32_t>((top >= o) | !(std::fabs(o) <= kMaxFinite));
    }
    return;
  }
  // Every value is finite: sorted, the permutations whose largest reaches
  // o are those from the first one not below it.
  std::sort(largest.begin(), largest.end());
  for (std::size_t j = 0; j < m; ++j) {
    const double o = observed[j];
    if (!(std::fabs(o) <= kMaxFinite)) {
      max_exceed[j] += n;
      continue;
    }
    // Example: sorted maxima {1, 3, 3, 7} and o = 3 give lower_bound index 1, so 4 - 1 = 3
    // permutations count. Equal values count as reached, matching the >= of the single-permutation
    // branch.
    max_exceed[j] += n - static_cast<int32_t>(std::lower_bound(largest.begin(), largest.end(), o) - largest.begin());
  }
}

std::vector<AdjustRecord> alloc_adjust_records(int64_t n) {
  if (n <= 0) return {};
  return std::vector<AdjustRecord>(static_cast<std::size_t>(n));
}

int adjust_p_values(std::span<AdjustRecord> records) {
  if (records.empty()) return 0;
  // The mode is chosen once for the whole set: a single record with df > 0 sends the others
  // through t_p_value too. A record with df 0 then gets NaN and takes no part.
  const bool t_mode = std::any_of(records.begin(), records.end(), [](const AdjustRecord& r) { return r.df > 0; });
  std::vector<std::pair<double, std::size_t>> taking_part;
  taking_part.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AdjustRecord& r = records[i];
    // Written as a negated >= so that NaN is skipped together with the -1 that marks a missing
    // statistic.
    if (!(r.statistic >= 0.0)) continue;
    const double chi_df = r.df < 0 ? -static_cast<double>(r.df) : 1.0;
    const double p = t_mode ? t_p_value(std::sqrt(r.statistic), r.df) : common::chi_square_p_value(r.statistic, chi_df);
    // NaN fails this comparison and drops out, which also keeps it away from the sort, whose
    // ordering it would break. The index leads back to the record once the pairs are sorted.
    if (p > -1.0) taking_part.emplace_back(p, i);
  }
  if (taking_part.empty()) return 0;
  std::sort(taking_part.begin(), taking_part.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::size_t m = taking_part.size();
  const double md = static_cast<double>(m);
  std::vector<double> holm(m), fdr(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double p = taking_part[i].first;
    const double h = std::min(1.0, static_cast<double>(m - i) * p);
    // Holm multiplies the i-th smallest p by m - i and keeps a running maximum. For p = 0.01,
    // 0.03, 0.04 the products are 0.03, 0.06, 0.04, and the last is raised to 0.06. Tied p-values
    // end up equal, whatever order the sort left them in.
    holm[i] = i == 0 ? h : std::max(holm[i - 1], h);
  }
  fdr[m - 1] = taking_part[m - 1].first;
  // Benjamini-Hochberg runs from the largest p down with a running minimum. For p = 0.01, 0.03,
  // 0.04 it starts at 0.04, then takes min(0.04, 3/2 * 0.03) = 0.04, then 3 * 0.01 = 0.03. The
  // decrement inside the condition lets the unsigned index reach 0 and skips the loop when m is 1.
  for (std::size_t i = m - 1; i-- > 0;) {
    const double p = taking_part[i].first;
    fdr[i] = std::min(fdr[i + 1], std::min(1.0, md / static_cast<double>(i + 1) * p));
  }
  for (std::size_t i = 0; i < m; ++i) {
    // Records that took no part are not visited and keep the values they came with.
    AdjustRecord& r = records[taking_part[i].second];
    r.bonf = std::min(1.0, md * taking_part[i].first);
    r.holm = holm[i];
    r.fdr_bh = fdr[i];
  }
  return 1;
}

int write_adjust_file(std::span<const AdjustRecord> records, const common::RunSettings& settings) {
  // The count is stored as an int32, so a larger set is refused instead of being written with a
  // wrapped count.
  if (settings.adjust_path[0] == '\0' || records.empty() ||
      records.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  common::Bytes out;
  out.reserve(4 + kAdjustRecordBytes * records.size());
  common::put_i32(out, static_cast<int32_t>(records.size()));
  for (const AdjustRecord& r : records) {
    common::put_f64(out, r.fdr_bh);
    common::put_f64(out, r.bonf);
    common::put_f64(out, r.holm);
    common::put_f64(out, r.statistic);
    common::put_i32(out, r.df);
    common::put_bytes(out, r.reserved, sizeof r.reserved);
  }
  return common::write_file_bytes(settings.adjust_path, out) ? 1 : 0;
}

std::optional<std::vector<AdjustRecord>> read_adjust_file(const common::RunSettings& settings) {
  if (settings.adjust_path[0] == '\0') return std::nullopt;
  common::Bytes bytes;
  if (!common::read_file_bytes(settings.adjust_path, bytes)) return std::nullopt;
  common::ByteReader in{bytes.data(), bytes.size()};
  int32_t n = 0;
  if (!in.read_i32(n) || n <= 0) return std::nullopt;
  // The length is checked against the count before the vector is allocated, so a damaged count
  // cannot ask for memory the file does not back.
  if (!common::holds_exactly(in.remaining(), 0, static_cast<uint64_t>(n), kAdjustRecordBytes)) return std::nullopt;
  std::vector<AdjustRecord> records(static_cast<std::size_t>(n));
  for (AdjustRecord& r : records) {
    if (!in.read_f64(r.fdr_bh) || !in.read_f64(r.bonf) || !in.read_f64(r.holm) || !in.read_f64(r.statistic) ||
        !in.read_i32(r.df) || !in.read_bytes(r.reserved, sizeof r.reserved)) {
      return std::nullopt;
    }
  }
  return records;
}

int publish_adjust_file(std::span<AdjustRecord> records, common::RunSettings& settings, int rank) {
  if (rank < 0) return 0;
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".adj.dat");
  // The path has to be set before write_adjust_file, which takes its target from settings. If a
  // later step fails, settings keeps this path, and the records may already be adjusted.
  if (!common::set_text_field(settings.adjust_path, local)) return 0;
  if (adjust_p_values(records) == 0) return 0;
  if (write_adjust_file(records, settings) == 0) return 0;
  return common::transfer_file(local, common::whole_run_name(settings.rdir, settings.id, ".adj.dat")) ? 1 : 0;
}

double incomplete_beta(double a, double b, double x) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  // Tested before a and b, so an x outside the range gives 0 even when a or b is not positive.
  if (x < 0.0 || x > 1.0) return 0.0;
  if (!(a > 0.0) || !(b > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  // The policy reports errors through errno, so a numeric failure inside the library does not
  // throw through the caller.
  return boost::math::ibeta(a, b, x, NoThrowPolicy());
}

double t_p_value(double t, int32_t df) {
  const double dfd = static_cast<double>(df);
  // t = 0 gives x = 1 and p = 1, and a growing |t| pushes x and p towards 0. For t = 2 and df =
  // 10, x = 10/14 and p is about 0.073.
  double p = incomplete_beta(dfd / 2.0, 0.5, dfd / (t * t + dfd));
  if (p <= kPFloor) {
    p = kPFloor;
  } else if (p >= 1.0) {
    p = 1.0;
  }
  return p;
}

int odds_ratio_ci(int32_t a, int32_t b, int32_t c, int32_t d, double& odds_ratio, double& lower, double& upper,
                  double z) {
  if (a == 0 || b == 0 || c == 0 || d == 0) {
    odds_ratio = lower = upper = 0.0;
    return 0;
  }
  // Converted before multiplying, because the product of two int32 counts can overflow.
  const double ad = static_cast<double>(a), bd = static_cast<double>(b);
  const double cd = static_cast<double>(c), dd = static_cast<double>(d);
  odds_ratio = (ad * dd) / (bd * cd);
  // Standard error of the log odds ratio. Counts 10, 20, 5, 40 give a ratio of 4 and se =
  // sqrt(0.375), about 0.612; with z = 1.96 the interval runs from about 1.20 to 13.28.
  const double se = std::sqrt(1.0 / ad + 1.0 / bd + 1.0 / cd + 1.0 / dd);
  const double log_or = std::log(odds_ratio);
  lower = std::exp(log_or - z * se);
  upper = std::exp(log_or + z * se);
  return 1;
}

}  // namespace gwas::association
