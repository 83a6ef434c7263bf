#include "association/quant.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "common/vector_registers.h"

namespace gwas::association {

namespace {

// Allele-1 count of sample i, or -1 when the sample does not take part.
inline int used_count(const uint8_t* row, const common::SampleRecord* samples, int64_t i) {
  if (samples[samples[i].source].missing != 0) return -1;
  return common::allele1_count(common::get_packed_genotype(row, i));
}

}  // namespace

Regression regression_from_sums(int64_t n, double sxx, double syy, double sxy) {
  const double nd = static_cast<double>(n);
  const double varx = sxx / (nd - 1.0), vary = syy / (nd - 1.0), cov = sxy / (nd - 1.0);
  Regression r;
  r.df = static_cast<int32_t>(n - 2);
  r.beta = cov / varx;
  r.se = std::sqrt((vary / varx - cov * cov / (varx * varx)) / static_cast<double>(r.df));
  r.t = r.beta / r.se;
  r.r2 = cov * cov / (vary * varx);
  return r;
}


double test_quantitative_regression(const uint8_t* row, const common::SampleRecord* samples, int64_t sample_count,
                                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2,
                                    AdjustRecord* adjust) {
  double sx = 0.0, sy = 0.0;
  int64_t n = 0;
  for (int64_t i = 0; i < sample_count; ++i) {
    const int x = used_count(row, samples, i);
    if (x < 0) continue;
    sx += x;
    sy += samples[samples[i].source].phenotype;
    ++n;
  }
  const double nd = static_cast<double>(n);
  const double mean_x = sx / nd, mean_y = sy / nd;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int64_t i = 0; i < sample_count; ++i) {
    const int x = used_count(row, samples, i);
    if (x < 0) continue;
    const double dx = x - mean_x;
    const double dy = samples[samples[i].source].phenotype - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dy * dx;
  }
  const Regression r = regression_from_sums(n, sxx, syy, sxy);
  const int32_t df = r.df;
  const double beta = r.beta, se = r.se, t = r.t, r2 = r.r2;

  if (file != nullptr && adjust != nullptr && marker != nullptr) {
    const double p = t_p_value(t, df);
    std::fprintf(file, "%i,%i,%s,%i,", static_cast<int>(marker->chromosome), static_cast<int>(marker->position),
                 marker->name, static_cast<int>(n));
    if (is_finite(beta)) {
      std::fprintf(file, "%f,%f,%f,", beta, se, r2);
    } else {
      std::fputs("NA,NA,NA,", file);
    }
    if (p >= 0.0) {
      std::fprintf(file, "%f,%f,", t, p);
    } else {
      std::fputs("NA,NA,", file);
    }
    std::fprintf(file, "%f,%f,%f,%f,%f\n", emp1, emp2, adjust->bonf, adjust->holm, adjust->fdr_bh);
  } else if (adjust != nullptr && file == nullptr && is_finite(t)) {
    adjust->df = df;
    adjust->statistic = t * t;
  }
  return t * t;
}

namespace {

// Permutations a lane group carries side by side; every lane runs the same
// additions in the same order, so a permutation that hands every receiver
// the phenotype it has in the observed data gives the observed statistic
// to the last bit, whatever lane it sits in.
constexpr int kLanes = 16;

// One marker's samples by genotype: index lists for the floating sums and
// bit planes for the integer counts under the permutations' masks.
struct MarkerClasses {
  std::vector<int32_t> het, hom1, missing;
  std::vector<uint64_t> het_bits, hom1_bits, called_bits;
  int64_t called = 0;
};

void classify_marker(const uint8_t* row, int64_t n, MarkerClasses& c) {
  c.het.clear();
  c.hom1.clear();
  c.missing.clear();
  c.called = 0;
  const int64_t words = (n + 63) / 64;
  for (int64_t w = 0; w < words; ++w) {
    // 64 samples: 16 bytes of the row (fewer in a short last word).
    uint64_t first = 0, second = 0;
    for (int half = 0; half < 2; ++half) {
      const int64_t base = w * 64 + half * 32;
      if (base >= n) break;
      uint64_t chunk = 0;
      const int64_t bytes = std::min<int64_t>(8, (n - base + 3) / 4);
      std::memcpy(&chunk, row + base / 4, static_cast<std::size_t>(bytes));
      uint64_t f = chunk & 0x5555555555555555ull, s = (chunk >> 1) & 0x5555555555555555ull;
      // Compress the even bits to 32 consecutive ones.
      auto squeeze = [](uint64_t x) {
        x = (x | (x >> 1)) & 0x3333333333333333ull;
        x = (x | (x >> 2)) & 0x0f0f0f0f0f0f0f0full;
        x = (x | (x >> 4)) & 0x00ff00ff00ff00ffull;
        x = (x | (x >> 8)) & 0x0000ffff0000ffffull;
        return (x | (x >> 16)) & 0x00000000ffffffffull;
      };
      f = squeeze(f);
      s = squeeze(s);
      first |= f << (32 * half);
      second |= s << (32 * half);
    }
    const int64_t left = n - w * 64;
    const uint64_t valid = left >= 64 ? ~0ull : (1ull << left) - 1ull;
    const uint64_t hom1 = ~first & ~second & valid, het = ~first & second & valid, miss = first & ~second & valid;
    c.het_bits[static_cast<std::size_t>(w)] = het;
    c.hom1_bits[static_cast<std::size_t>(w)] = hom1;
    c.called_bits[static_cast<std::size_t>(w)] = valid & ~miss;
    c.called += std::popcount(valid & ~miss);
    for (uint64_t b = het; b != 0; b &= b - 1) c.het.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(b)));
    for (uint64_t b = hom1; b != 0; b &= b - 1) c.hom1.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(b)));
    for (uint64_t b = miss; b != 0; b &= b - 1) c.missing.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(b)));
  }
}

// The permuted phenotypes of kLanes permutations: y[i * kLanes + b] is
// receiver i's phenotype under lane b, less the shift, and 0 when its donor
// is missing; `used` holds per lane the receivers whose donor is not.
struct LaneGroup {
  std::vector<double> y;
  std::vector<uint64_t> used;  // kLanes * words
  double total[kLanes] = {}, total_squares[kLanes] = {};
};

void fill_lane_group(const std::vector<common::SampleRecord>& samples, const int32_t* const* rows, int count,
                     double shift, bool any_missing, int64_t words, LaneGroup& g) {
  const std::size_t n = samples.size();
  g.y.assign(n * kLanes, 0.0);
  if (any_missing) g.used.assign(static_cast<std::size_t>(words) * kLanes, 0);
  for (int b = 0; b < kLanes; ++b) {
    // Lanes past the batch repeat its last row; their results are dropped.
    const int32_t* donors = rows[std::min(b, count - 1)];
    uint64_t* used = any_missing ? g.used.data() + static_cast<std::size_t>(b * words) : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      const common::SampleRecord& d = samples[static_cast<std::size_t>(donors[i])];
      if (d.missing != 0) continue;
      g.y[i * kLanes + static_cast<std::size_t>(b)] = d.phenotype - shift;
      if (used != nullptr) used[i / 64] |= 1ull << (i % 64);
    }
  }
  for (int b = 0; b < kLanes; ++b) {
    g.total[b] = 0.0;
    g.total_squares[b] = 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* y = g.y.data() + i * kLanes;
    for (int b = 0; b < kLanes; ++b) {
      g.total[b] += y[b];
      g.total_squares[b] += y[b] * y[b];
    }
  }
}

// As many lanes in one value as a vector register holds: the additions stay
// in registers (a value wider than the registers would be split through the
// stack). Each lane adds as the scalar code does, whatever the width. The
// lane helpers pass them by value but never across a library boundary, so
// the ABI note of wide values does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
using common::kRegisterDoubles;
typedef double LaneVector __attribute__((vector_size(8 * kRegisterDoubles)));
static_assert(kLanes % kRegisterDoubles == 0);
constexpr int kVectors = kLanes / kRegisterDoubles;

inline LaneVector load_lanes(const double* p) {
  LaneVector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_lanes(double* p, LaneVector v) { std::memcpy(p, &v, sizeof v); }

// Per lane, adds the rows y[i] of the listed samples below `end` to two
// partial sums (alternate samples, so that two chains of additions run at
// once), from list position `pos` on.
inline void add_rows_until(const double* __restrict y, const std::vector<int32_t>& list, std::size_t& pos,
                           int32_t end, double* a0, double* a1) {
  const int32_t* idx = list.data();
  const std::size_t count = list.size();
  std::size_t k = pos;
  if (k >= count || idx[k] >= end) return;
  LaneVector s0[kVectors], s1[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    s0[v] = load_lanes(a0 + kRegisterDoubles * v);
    s1[v] = load_lanes(a1 + kRegisterDoubles * v);
  }
  for (; k + 1 < count && idx[k + 1] < end; k += 2) {
    const double* r0 = y + static_cast<std::size_t>(idx[k]) * kLanes;
    const double* r1 = y + static_cast<std::size_t>(idx[k + 1]) * kLanes;
    for (int v = 0; v < kVectors; ++v) {
      s0[v] += load_lanes(r0 + kRegisterDoubles * v);
      s1[v] += load_lanes(r1 + kRegisterDoubles * v);
    }
  }
  if (k < count && idx[k] < end) {
    const double* r = y + static_cast<std::size_t>(idx[k]) * kLanes;
    for (int v = 0; v < kVectors; ++v) s0[v] += load_lanes(r + kRegisterDoubles * v);
    ++k;
  }
  for (int v = 0; v < kVectors; ++v) {
    store_lanes(a0 + kRegisterDoubles * v, s0[v]);
    store_lanes(a1 + kRegisterDoubles * v, s1[v]);
  }
  pos = k;
}

// Samples per chunk: a chunk's rows of a lane group stay in the first-level
// cache while the markers of a block pass over it.
constexpr int32_t kChunk = 256;
constexpr int32_t kBlock = 32;

// Per lane, the sums of y over the heterozygous and over the allele-1
// homozygous samples of each marker of a block, chunk by chunk.
void sum_block_rows(const double* y, int64_t n, std::span<const MarkerClasses> block, double* het_sums,
                    double* hom_sums) {
  // Two partial sums per list and marker, joined at the end in one order.
  static thread_local std::vector<double> acc;
  static thread_local std::vector<std::size_t> cursor;
  const std::size_t nb = block.size();
  acc.assign(nb * 4 * kLanes, 0.0);
  cursor.assign(nb * 2, 0);
  for (int64_t c0 = 0; c0 < n; c0 += kChunk) {
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(n, c0 + kChunk));
    for (std::size_t jb = 0; jb < nb; ++jb) {
      double* a = acc.data() + jb * 4 * kLanes;
      add_rows_until(y, block[jb].het, cursor[2 * jb], end, a, a + kLanes);
      add_rows_until(y, block[jb].hom1, cursor[2 * jb + 1], end, a + 2 * kLanes, a + 3 * kLanes);
    }
  }
  for (std::size_t jb = 0; jb < nb; ++jb) {
    const double* a = acc.data() + jb * 4 * kLanes;
    for (int b = 0; b < kLanes; ++b) {
      het_sums[jb * kLanes + static_cast<std::size_t>(b)] = a[b] + a[kLanes + b];
      hom_sums[jb * kLanes + static_cast<std::size_t>(b)] = a[2 * kLanes + b] + a[3 * kLanes + b];
    }
  }
}

// T^2 of one marker under the kLanes permutations of a group.
void lane_group_t_squared(const MarkerClasses& c, const LaneGroup& g, bool any_missing, int64_t words,
                          const double* s_het, const double* s_hom, double* out) {
  double s_miss[kLanes] = {}, s_miss2[kLanes] = {};
  const double* y = g.y.data();
  for (const int32_t i : c.missing) {
    const double* r = y + static_cast<std::size_t>(i) * kLanes;
    for (int b = 0; b < kLanes; ++b) {
      s_miss[b] += r[b];
      s_miss2[b] += r[b] * r[b];
    }
  }
  int64_t n_used[kLanes], het_used[kLanes], hom_used[kLanes];
  if (any_missing) {
    for (int b = 0; b < kLanes; ++b) {
      const uint64_t* used = g.used.data() + static_cast<std::size_t>(b * words);
      int64_t nu = 0, he = 0, ho = 0;
      for (int64_t w = 0; w < words; ++w) {
        const std::size_t wu = static_cast<std::size_t>(w);
        nu += std::popcount(c.called_bits[wu] & used[w]);
        he += std::popcount(c.het_bits[wu] & used[w]);
        ho += std::popcount(c.hom1_bits[wu] & used[w]);
      }
      n_used[b] = nu;
      het_used[b] = he;
      hom_used[b] = ho;
    }
  } else {
    for (int b = 0; b < kLanes; ++b) {
      n_used[b] = c.called;
      het_used[b] = static_cast<int64_t>(c.het.size());
      hom_used[b] = static_cast<int64_t>(c.hom1.size());
    }
  }
  // T^2 = df r^2 / (1 - r^2) from the sums scaled by n, one division a
  // lane. Undefined (NaN) with fewer than three samples, no spread of x or
  // no spread of y; a perfect fit (no residual, which rounding can leave
  // just below zero) is infinite, as its T is, and counts as reached.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (int b = 0; b < kLanes; ++b) {
    const int64_t n = n_used[b];
    const int64_t sx = het_used[b] + 2 * hom_used[b];
    const int64_t sxx = het_used[b] + 4 * hom_used[b];
    const double nd = static_cast<double>(n);
    const double sy = g.total[b] - s_miss[b];
    const double syy = g.total_squares[b] - s_miss2[b];
    const double sxy = s_het[b] + 2.0 * s_hom[b];
    const double nxx = static_cast<double>(n * sxx - sx * sx);  // exact
    const double nyy = nd * syy - sy * sy;
    const double nxy = nd * sxy - static_cast<double>(sx) * sy;
    const double rest = nxx * nyy - nxy * nxy;
    const double t2 = (nd - 2.0) * (nxy * nxy) / rest;
    out[b] = n < 3 || nxx == 0.0 ? kNaN : rest > 0.0 ? t2 : nxy != 0.0 ? kInf : kNaN;
  }
}

}  // namespace

MarkerStatistics quantitative_statistics(const common::PackedGenotypeMatrix& genotypes,
                                         std::vector<common::SampleRecord>& samples, int32_t snps) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t words = (n + 63) / 64;
  bool any_missing = false;
  double sum = 0.0;
  int64_t present = 0;
  for (const auto& r : samples) {
    if (r.missing != 0) {
      any_missing = true;
    } else {
      sum += r.phenotype;
      ++present;
    }
  }
  // The regression does not change when every phenotype moves by the same
  // amount; about their mean the one-pass sums lose no digits to a large
  // common offset.
  const double shift = present > 0 ? sum / static_cast<double>(present) : 0.0;

  struct Scratch {
    std::vector<MarkerClasses> block;
    std::vector<LaneGroup> groups;
    std::vector<double> het_sums, hom_sums;
  };
  auto scratch = std::make_shared<Scratch>();
  scratch->block.resize(kBlock);
  for (auto& c : scratch->block) {
    c.het_bits.resize(static_cast<std::size_t>(words));
    c.hom1_bits.resize(static_cast<std::size_t>(words));
    c.called_bits.resize(static_cast<std::size_t>(words));
  }
  scratch->het_sums.resize(kBlock * kLanes);
  scratch->hom_sums.resize(kBlock * kLanes);

  // Statistics of markers [0, snps) under up to kQuantBatch rows at once.
  auto run_rows = [&genotypes, &samples, n, words, snps, shift, any_missing, scratch](
                      std::span<const int32_t* const> rows, std::span<double> statistics) {
    const std::size_t batch = rows.size();
    const std::size_t groups = (batch + kLanes - 1) / kLanes;
    if (scratch->groups.size() < groups) scratch->groups.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      const int count = static_cast<int>(std::min<std::size_t>(kLanes, batch - g * kLanes));
      fill_lane_group(samples, rows.data() + g * kLanes, count, shift, any_missing, words, scratch->groups[g]);
    }
    const std::size_t ms = static_cast<std::size_t>(snps);
    for (int32_t j0 = 0; j0 < snps; j0 += kBlock) {
      const int32_t nb = std::min(kBlock, snps - j0);
      for (int32_t jb = 0; jb < nb; ++jb) classify_marker(genotypes.row(j0 + jb), n, scratch->block[static_cast<std::size_t>(jb)]);
      const std::span<const MarkerClasses> block(scratch->block.data(), static_cast<std::size_t>(nb));
      for (std::size_t g = 0; g < groups; ++g) {
        sum_block_rows(scratch->groups[g].y.data(), n, block, scratch->het_sums.data(), scratch->hom_sums.data());
        for (int32_t jb = 0; jb < nb; ++jb) {
          double t2[kLanes];
          const std::size_t off = static_cast<std::size_t>(jb) * kLanes;
          lane_group_t_squared(block[static_cast<std::size_t>(jb)], scratch->groups[g], any_missing, words,
                               scratch->het_sums.data() + off, scratch->hom_sums.data() + off, t2);
          for (std::size_t l = 0; l < kLanes && g * kLanes + l < batch; ++l)
            statistics[(g * kLanes + l) * ms + static_cast<std::size_t>(j0 + jb)] = t2[l];
        }
      }
    }
  };

  MarkerStatistics engine;
  engine.markers = snps;
  engine.batch = kQuantBatch;
  auto identity = std::make_shared<std::vector<int32_t>>(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) (*identity)[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
  engine.observed = [&genotypes, &samples, n, run_rows, identity](std::span<double> observed,
                                                                   std::vector<AdjustRecord>* adjust) {
    // The statistics that permutations are counted against take the same
    // arithmetic as the permuted ones; the adjustment keeps the per-sample
    // values that the results table shows.
    const int32_t* row = identity->data();
    run_rows(std::span<const int32_t* const>(&row, 1), observed);
    if (adjust != nullptr) {
      set_self_sources(samples);
      for (std::size_t j = 0; j < observed.size(); ++j)
        (void)test_quantitative_regression(genotypes.row(static_cast<int64_t>(j)), samples.data(), n, nullptr,
                                           nullptr, 0.0, 0.0, &(*adjust)[j]);
    }
  };
  engine.permuted = run_rows;
  return engine;
}

}  // namespace gwas::association
