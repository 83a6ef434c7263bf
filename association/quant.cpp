#include "association/quant.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include <immintrin.h>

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


void write_quantitative_row(std::FILE* file, const common::MarkerRecord& marker, const QuantFit& fit, double emp1,
                            double emp2, const AdjustRecord& adjust) {
  const Regression& r = fit.r;
  const double p = t_p_value(r.t, r.df);
  std::fprintf(file, "%i,%i,%s,%i,", static_cast<int>(marker.chromosome), static_cast<int>(marker.position), marker.name,
               static_cast<int>(fit.n));
  if (is_finite(r.beta)) {
    std::fprintf(file, "%f,%f,%f,", r.beta, r.se, r.r2);
  } else {
    std::fputs("NA,NA,NA,", file);
  }
  if (p >= 0.0) {
    std::fprintf(file, "%f,%f,", r.t, p);
  } else {
    std::fputs("NA,NA,", file);
  }
  std::fprintf(file, "%f,%f,%f,%f,%f\n", emp1, emp2, adjust.bonf, adjust.holm, adjust.fdr_bh);
}

void store_quantitative_statistic(const QuantFit& fit, AdjustRecord& adjust) {
  if (!is_finite(fit.r.t)) return;
  adjust.df = fit.r.df;
  adjust.statistic = fit.r.t * fit.r.t;
}

// Markers side by side, one a lane; the helpers below pass these values
// within this file only, so the ABI note of wide values does not concern
// them.
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {
typedef double SideVector __attribute__((vector_size(8 * kQuantSide)));
typedef int64_t SideMask __attribute__((vector_size(8 * kQuantSide)));
}  // namespace

void quantitative_regressions(const uint8_t* const* rows, int count, const common::SampleRecord* samples,
                              int64_t sample_count, QuantFit* out) {
  if (count <= 0) return;
  // Allele-1 count by packed code, -1 for a missing call.
  static constexpr double kCount[4] = {2.0, -1.0, 1.0, 0.0};
  static_assert(common::allele1_count(0) == 2 && common::allele1_count(1) == -1 &&
                common::allele1_count(2) == 1 && common::allele1_count(3) == 0);
  const uint8_t* r[kQuantSide];
  for (int k = 0; k < kQuantSide; ++k) r[k] = rows[std::min(k, count - 1)];  // extra lanes repeat the last
  auto counts = [&r](int64_t i) {
    SideVector x;
    for (int k = 0; k < kQuantSide; ++k) x[k] = kCount[common::get_packed_genotype(r[k], i)];
    return x;
  };
  // Each lane adds what test_quantitative_regression adds for its marker,
  // in the same order; a sample a lane does not use leaves it as it is.
  SideVector sx = {}, sy = {};
  SideMask used_count = {};
  for (int64_t i = 0; i < sample_count; ++i) {
    const common::SampleRecord& source = samples[samples[i].source];
    if (source.missing != 0) continue;
    const SideVector x = counts(i);
    const SideMask used = x >= 0.0;
    sx = used ? sx + x : sx;
    sy = used ? sy + source.phenotype : sy;
    used_count -= used;
  }
  SideVector nd;
  for (int k = 0; k < kQuantSide; ++k) nd[k] = static_cast<double>(used_count[k]);
  const SideVector mean_x = sx / nd, mean_y = sy / nd;
  SideVector sxx = {}, syy = {}, sxy = {};
  for (int64_t i = 0; i < sample_count; ++i) {
    const common::SampleRecord& source = samples[samples[i].source];
    if (source.missing != 0) continue;
    const SideVector x = counts(i);
    const SideMask used = x >= 0.0;
    const SideVector dx = x - mean_x;
    const SideVector dy = source.phenotype - mean_y;
    sxx = used ? sxx + dx * dx : sxx;
    syy = used ? syy + dy * dy : syy;
    sxy = used ? sxy + dy * dx : sxy;
  }
  for (int k = 0; k < count && k < kQuantSide; ++k) {
    out[k].n = used_count[k];
    out[k].r = regression_from_sums(used_count[k], sxx[k], syy[k], sxy[k]);
  }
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
  const QuantFit fit{n, regression_from_sums(n, sxx, syy, sxy)};
  if (file != nullptr && adjust != nullptr && marker != nullptr) {
    write_quantitative_row(file, *marker, fit, emp1, emp2, *adjust);
  } else if (adjust != nullptr && file == nullptr) {
    store_quantitative_statistic(fit, *adjust);
  }
  const double t = fit.r.t;
  return t * t;
}

namespace {

// As many lanes in one value as a vector register holds: the additions stay
// in registers (a value wider than the registers would be split through the
// stack). Like the side-by-side values above, they never cross a library
// boundary.
using common::kRegisterDoubles;
typedef double LaneVector __attribute__((vector_size(8 * kRegisterDoubles)));
typedef uint8_t ByteVector __attribute__((vector_size(8 * kRegisterDoubles)));
typedef uint16_t WordVector __attribute__((vector_size(8 * kRegisterDoubles)));
// Permutations of a lane group: one register.
constexpr int kLanes = kRegisterDoubles;

inline LaneVector load_lanes(const double* p) {
  LaneVector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_lanes(double* p, LaneVector v) { std::memcpy(p, &v, sizeof v); }

constexpr int kGroup = 5;    // samples per digit
constexpr int kCodes = 243;  // 3^kGroup table entries
constexpr int kTableDoubles = kCodes * kLanes;
// Groups whose tables share the first-level cache while a block of markers
// passes over them, and markers whose running sums stay in the second level.
// Neither changes the order of any addition.
constexpr int kChunk = std::max(1, 32768 / (8 * kTableDoubles));
constexpr int32_t kBlock = std::max(512, 131072 / (8 * kLanes));
// A lookup's place in the tables of a chunk is a 16-bit byte offset.
static_assert(kChunk * kTableDoubles * 8 <= 65536);
// Markers side by side in one byte vector of the count corrections.
constexpr int32_t kTile = static_cast<int32_t>(sizeof(ByteVector));
static_assert(kBlock % (2 * kTile) == 0);

// Doubles aligned to a cache line.
class AlignedDoubles {
 public:
  void resize(std::size_t count) {
    if (count <= size_) return;
    storage_ = std::make_unique<double[]>(count + 8);
    void* p = storage_.get();
    std::size_t space = (count + 8) * sizeof(double);
    data_ = static_cast<double*>(std::align(64, count * sizeof(double), p, space));
    size_ = count;
  }
  double* data() const { return data_; }

 private:
  std::unique_ptr<double[]> storage_;
  double* data_ = nullptr;
  std::size_t size_ = 0;
};

// What the kernel keeps of the genotypes, built once: per group of five
// samples and marker the base-3 digit of the allele-1 counts (a missing call
// counts 0) as the byte offset of its entry among the tables of a chunk, so
// that a lookup is a load; the packed rows transposed (per byte of four
// samples, the markers side by side) for the counts of the samples a
// permutation leaves out; and per marker its sums of x and x^2, its missing
// calls and their list.
struct QuantPlanes {
  int64_t n = 0;
  int32_t m = 0;
  int64_t groups = 0, quads = 0, padded = 0;
  std::vector<uint16_t> offsets;  // groups x m
  std::vector<uint8_t> packed;    // quads x padded
  std::vector<double> sum_x, sum_xx, missing_count;  // whole numbers
  std::vector<int64_t> missing_start;  // m + 1
  std::vector<int32_t> missing;
};

// Per packed byte (four samples): their allele-1 counts (missing 0), one a
// byte, the sums of the counts and of their squares, and which of them are
// missing calls.
struct PackedByte {
  uint32_t counts = 0;
  uint8_t sum = 0, squares = 0, missing = 0;
};
const std::array<PackedByte, 256>& packed_bytes() {
  static const std::array<PackedByte, 256> table = [] {
    std::array<PackedByte, 256> t{};
    for (int b = 0; b < 256; ++b) {
      for (int k = 0; k < 4; ++k) {
        const int c = common::allele1_count(static_cast<uint8_t>((b >> (2 * k)) & 3));
        PackedByte& e = t[static_cast<std::size_t>(b)];
        if (c < 0) {
          e.missing |= static_cast<uint8_t>(1u << k);
        } else {
          e.counts |= static_cast<uint32_t>(c) << (8 * k);
          e.sum = static_cast<uint8_t>(e.sum + c);
          e.squares = static_cast<uint8_t>(e.squares + c * c);
        }
      }
    }
    return t;
  }();
  return table;
}

QuantPlanes make_planes(const common::PackedGenotypeMatrix& genotypes, int64_t n, int32_t m) {
  QuantPlanes p;
  p.n = n;
  p.m = m;
  p.groups = (n + kGroup - 1) / kGroup;
  p.quads = (n + 3) / 4;
  p.padded = (static_cast<int64_t>(m) + 2 * kTile - 1) / (2 * kTile) * (2 * kTile);
  const std::size_t mu = static_cast<std::size_t>(m);
  p.offsets.assign(static_cast<std::size_t>(p.groups) * mu, 0);
  // Padding columns hold the allele-2 homozygote: x = 0.
  p.packed.assign(static_cast<std::size_t>(p.quads * p.padded), 0xff);
  p.sum_x.resize(mu);
  p.sum_xx.resize(mu);
  p.missing_count.resize(mu);
  p.missing_start.assign(mu + 1, 0);
  const auto& bytes = packed_bytes();
  // x of every sample, padded to whole groups and whole bytes with 0.
  std::vector<uint8_t> x(static_cast<std::size_t>(std::max(p.groups * kGroup, p.quads * 4)));
  constexpr int32_t kRows = 64;  // markers written side by side
  std::vector<uint16_t> rows(static_cast<std::size_t>(kRows * p.groups));
  const int64_t whole = n / 4;  // bytes without padding samples
  std::vector<uint8_t> gaps(static_cast<std::size_t>(p.quads));
  for (int32_t j0 = 0; j0 < m; j0 += kRows) {
    const int32_t nb = std::min(kRows, m - j0);
    for (int32_t t = 0; t < nb; ++t) {
      const int32_t j = j0 + t;
      const uint8_t* row = genotypes.row(j);
      int32_t sx = 0, sxx = 0;
      unsigned any_gap = 0;
      {
        // Byte stores may alias anything: the loop keeps its pointers local.
        uint8_t* xs = x.data();
        uint8_t* gs = gaps.data();
        const PackedByte* table = bytes.data();
        for (int64_t q = 0; q < whole; ++q) {
          const PackedByte b = table[row[q]];
          std::memcpy(xs + 4 * q, &b.counts, 4);
          sx += b.sum;
          sxx += b.squares;
          gs[q] = b.missing;
          any_gap |= b.missing;
        }
      }
      // The last byte's padding samples read as allele-1 homozygotes.
      std::fill(x.begin() + 4 * whole, x.end(), 0);
      for (int64_t i = 4 * whole; i < n; ++i) {
        const int c = common::allele1_count(common::get_packed_genotype(row, i));
        if (c < 0) {
          any_gap = 1;
          continue;
        }
        x[static_cast<std::size_t>(i)] = static_cast<uint8_t>(c);
        sx += c;
        sxx += c * c;
      }
      if (any_gap != 0) {
        for (int64_t q = 0; q < whole; ++q) {
          for (unsigned miss = gaps[static_cast<std::size_t>(q)]; miss != 0; miss &= miss - 1)
            p.missing.push_back(static_cast<int32_t>(4 * q + std::countr_zero(miss)));
        }
        for (int64_t i = 4 * whole; i < n; ++i) {
          if (common::get_packed_genotype(row, i) == common::kPackedMissing) {
            p.missing.push_back(static_cast<int32_t>(i));
          }
        }
      }
      p.sum_x[static_cast<std::size_t>(j)] = sx;
      p.sum_xx[static_cast<std::size_t>(j)] = sxx;
      p.missing_start[static_cast<std::size_t>(j) + 1] = static_cast<int64_t>(p.missing.size());
      p.missing_count[static_cast<std::size_t>(j)] = static_cast<double>(
          p.missing_start[static_cast<std::size_t>(j) + 1] - p.missing_start[static_cast<std::size_t>(j)]);
      uint16_t* digits = rows.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(p.groups);
      int slot = 0;  // g % kChunk
      for (int64_t g = 0; g < p.groups; ++g) {
        const uint8_t* xg = x.data() + g * kGroup;
        int digit = 0;
        for (int k = kGroup - 1; k >= 0; --k) digit = 3 * digit + xg[k];
        digits[g] = static_cast<uint16_t>((slot * kCodes + digit) * kLanes * 8);
        if (++slot == kChunk) slot = 0;
      }
    }
    for (int64_t g = 0; g < p.groups; ++g) {
      uint16_t* out = p.offsets.data() + g * m + j0;
      for (int32_t t = 0; t < nb; ++t) out[t] = rows[static_cast<std::size_t>(t * p.groups + g)];
    }
    // Eight bytes of a row at a time into eight transposed rows.
    uint8_t* packed = p.packed.data() + j0;
    const int64_t padded = p.padded, row_bytes = genotypes.row_bytes;
    const uint8_t* first = genotypes.row(j0);
    int64_t q = 0;
    for (; q + 8 <= p.quads; q += 8) {
      for (int32_t t = 0; t < nb; ++t) {
        uint64_t word;
        std::memcpy(&word, first + t * row_bytes + q, sizeof word);
        for (int k = 0; k < 8; ++k) packed[(q + k) * padded + t] = static_cast<uint8_t>(word >> (8 * k));
      }
    }
    for (; q < p.quads; ++q) {
      for (int32_t t = 0; t < nb; ++t) packed[q * padded + t] = first[t * row_bytes + q];
    }
  }
  return p;
}

// The permuted phenotypes of kLanes permutations: y[i * kLanes + b] is
// receiver i's phenotype under lane b, less the shift, and 0 when its donor
// is missing. `unused[b]` lists the receivers of lane b whose donor is
// missing.
struct LaneGroup {
  std::vector<double> y;
  std::vector<int32_t> unused[kLanes];
  double total[kLanes] = {}, total_squares[kLanes] = {}, used_count[kLanes] = {};
};

void fill_lane_group(const std::vector<common::SampleRecord>& samples, const int32_t* const* rows, int count,
                     double shift, LaneGroup& g) {
  const std::size_t n = samples.size();
  g.y.assign(n * kLanes, 0.0);
  for (int b = 0; b < kLanes; ++b) {
    // Lanes past the batch repeat its last row; their results are dropped.
    const int32_t* donors = rows[std::min(b, count - 1)];
    g.unused[b].clear();
    for (std::size_t i = 0; i < n; ++i) {
      const common::SampleRecord& d = samples[static_cast<std::size_t>(donors[i])];
      if (d.missing != 0) {
        g.unused[b].push_back(static_cast<int32_t>(i));
        continue;
      }
      g.y[i * kLanes + static_cast<std::size_t>(b)] = d.phenotype - shift;
    }
    g.used_count[b] = static_cast<double>(n - g.unused[b].size());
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

// Table of group `group`: entry e (digits e_0 + 3 e_1 + ... of the five
// samples' x) holds, per lane, x * y of the five added in sample order.
void build_table(const double* y, int64_t n, int64_t group, double* table) {
  const LaneVector zero = {};
  store_lanes(table, zero);
  int width = 1;
  for (int k = 0; k < kGroup; ++k) {
    const int64_t i = group * kGroup + k;
    const LaneVector once = i < n ? load_lanes(y + i * kLanes) : zero;
    const LaneVector twice = once + once;
    for (int e = 0; e < width; ++e) {
      const LaneVector base = load_lanes(table + e * kLanes);
      store_lanes(table + (e + width) * kLanes, base + once);
      store_lanes(table + (e + 2 * width) * kLanes, base + twice);
    }
    width *= 3;
  }
}

// Adds to sums[jb] (per lane) the table entries of kCount groups of a chunk
// for the markers of a block, in group order.
template <int kCount>
void add_lookups(const uint16_t* const* offsets, const double* tables, int32_t nb, double* sums) {
  const char* base = reinterpret_cast<const char*>(tables);
  auto add = [base, sums](int32_t jb, const uint16_t* at) {
    double* out = sums + static_cast<std::size_t>(jb) * kLanes;
    LaneVector t = load_lanes(reinterpret_cast<const double*>(base + at[0]));
    for (int c = 1; c < kCount; ++c) t += load_lanes(reinterpret_cast<const double*>(base + at[c]));
    store_lanes(out, load_lanes(out) + t);
  };
  int32_t jb = 0;
  // Four markers' offsets of a group in one load.
  for (; jb + 4 <= nb; jb += 4) {
    uint64_t words[kCount];
    for (int c = 0; c < kCount; ++c) std::memcpy(&words[c], offsets[c] + jb, sizeof words[c]);
    for (int k = 0; k < 4; ++k) {
      uint16_t at[kCount];
      for (int c = 0; c < kCount; ++c) at[c] = static_cast<uint16_t>(words[c] >> (16 * k));
      add(jb + k, at);
    }
  }
  for (; jb < nb; ++jb) {
    uint16_t at[kCount];
    for (int c = 0; c < kCount; ++c) at[c] = offsets[c][jb];
    add(jb, at);
  }
}

template <int kCount>
void add_short_chunk(int count, const uint16_t* const* offsets, const double* tables, int32_t nb, double* sums) {
  if constexpr (kCount > 0) {
    if (count == kCount) {
      add_lookups<kCount>(offsets, tables, nb, sums);
    } else {
      add_short_chunk<kCount - 1>(count, offsets, tables, nb, sums);
    }
  }
}

// Per lane, sum(x * y) of the markers [j0, j0 + nb) into sums (nb x kLanes).
void sum_block(const QuantPlanes& p, const LaneGroup& g, int32_t j0, int32_t nb, double* tables, double* sums) {
  std::fill(sums, sums + static_cast<std::size_t>(nb) * kLanes, 0.0);
  for (int64_t g0 = 0; g0 < p.groups; g0 += kChunk) {
    const int count = static_cast<int>(std::min<int64_t>(kChunk, p.groups - g0));
    const uint16_t* offsets[kChunk];
    for (int c = 0; c < count; ++c) {
      build_table(g.y.data(), p.n, g0 + c, tables + c * kTableDoubles);
      offsets[c] = p.offsets.data() + (g0 + c) * p.m + j0;
    }
    add_short_chunk<kChunk>(count, offsets, tables, nb, sums);
  }
}

// Per marker of a block, sum(x), sum(x^2) (x of a missing call counts 0)
// and the missing calls over the receivers in `unused`, into lane `lane` of
// out[jb * 3 kLanes + {0, 1, 2} kLanes]: byte counters of 2 kTile markers (a
// cache line of a transposed row on AVX2) in registers while the receivers
// pass.
void unused_counts(const QuantPlanes& p, const std::vector<int32_t>& unused, int32_t j0, int32_t nb, int lane,
                   double* out) {
  constexpr int32_t kSpan = 2 * kTile;
  for (int32_t t0 = 0; t0 < nb; t0 += kSpan) {
    int32_t total_x[kSpan] = {}, total_xx[kSpan] = {}, total_gaps[kSpan] = {};
    ByteVector ones[2] = {}, twos[2] = {}, gaps[2] = {};
    auto flush = [&] {
      for (int h = 0; h < 2; ++h) {
        for (int32_t k = 0; k < kTile; ++k) {
          total_x[h * kTile + k] += ones[h][k];
          total_xx[h * kTile + k] += ones[h][k] + twos[h][k];  // x^2 = x + (x & 2)
          total_gaps[h * kTile + k] += gaps[h][k];
        }
        ones[h] = twos[h] = gaps[h] = ByteVector{};
      }
    };
    const uint8_t* base = p.packed.data() + j0 + t0;
    int pending = 0;
    const std::size_t count = unused.size();
    for (std::size_t u = 0; u < count; ++u) {
      // The rows are far apart: ask for a later receiver's row early.
      constexpr std::size_t kAhead = 8;
      if (u + kAhead < count) __builtin_prefetch(base + static_cast<int64_t>(unused[u + kAhead] >> 2) * p.padded);
      const int32_t r = unused[u];
      const uint8_t* row = base + static_cast<int64_t>(r >> 2) * p.padded;
      const int shift = 2 * (r & 3);
      for (int h = 0; h < 2; ++h) {
        // Shifted as 16-bit words (the processors shift no bytes): each
        // byte keeps its own two bits.
        WordVector w;
        std::memcpy(&w, row + h * kTile, sizeof w);
        const ByteVector c = reinterpret_cast<ByteVector>((w >> shift) & 0x0303);
        // hom1 (0) -> 2, het (2) -> 1, missing (1) and hom2 (3) -> 0.
        const ByteVector x = (2 - (c >> 1)) & ((c & 1) - 1);
        ones[h] += x;
        twos[h] += x & 2;
        gaps[h] -= c == 1;  // a comparison gives -1 where it holds
      }
      if (++pending == 127) {  // before a byte counter could pass 255
        flush();
        pending = 0;
      }
    }
    flush();
    const int32_t end = std::min(kSpan, nb - t0);
    for (int32_t k = 0; k < end; ++k) {
      double* at = out + static_cast<std::size_t>(t0 + k) * 3 * kLanes + lane;
      at[0] = total_x[k];
      at[kLanes] = total_xx[k];
      at[2 * kLanes] = total_gaps[k];
    }
  }
}

// Per marker of a block and lane, the sums of y and y^2 over the marker's
// missing calls, in sample order; two markers side by side, so that their
// chains of additions overlap.
void missing_sums(const QuantPlanes& p, const LaneGroup& g, int32_t j0, int32_t nb, double* out) {
  struct Chain {
    LaneVector y = {}, y2 = {};
    void add(const double* row) {
      const LaneVector r = load_lanes(row);
      y += r;
      y2 += r * r;
    }
    void store(double* to) const {
      store_lanes(to, y);
      store_lanes(to + kLanes, y2);
    }
  };
  const int32_t* miss = p.missing.data();
  const double* y = g.y.data();
  auto row = [miss, y](int64_t k) { return y + static_cast<std::size_t>(miss[k]) * kLanes; };
  const int64_t* start = p.missing_start.data() + j0;
  int32_t jb = 0;
  for (; jb + 2 <= nb; jb += 2) {
    Chain a, b;
    int64_t ka = start[jb], kb = start[jb + 1];
    const int64_t ea = start[jb + 1], eb = start[jb + 2];
    for (; ka < ea && kb < eb; ++ka, ++kb) {
      a.add(row(ka));
      b.add(row(kb));
    }
    for (; ka < ea; ++ka) a.add(row(ka));
    for (; kb < eb; ++kb) b.add(row(kb));
    a.store(out + static_cast<std::size_t>(jb) * 2 * kLanes);
    b.store(out + static_cast<std::size_t>(jb + 1) * 2 * kLanes);
  }
  for (; jb < nb; ++jb) {
    Chain a;
    for (int64_t k = start[jb]; k < start[jb + 1]; ++k) a.add(row(k));
    a.store(out + static_cast<std::size_t>(jb) * 2 * kLanes);
  }
}

// The counts a run publishes compare each permuted statistic with the
// observed one and with its permutation's largest, and those comparisons
// follow one order of additions, the sample order: sum(x * y) of a marker
// under a permutation adds the y of its heterozygous and of its allele-1
// homozygous samples, each in two alternating chains that restart every
// kOrderChunk samples, and joins them. The tables above add the same terms
// in another order; any two orders of adding n terms lie within
// 2 n u sum|term| of each other (u the unit roundoff). Where that distance,
// carried through the statistic, could decide a comparison (a statistic near
// the observed one, near its permutation's largest, or near a perfect fit),
// the statistic is formed again in sample order. Every other one lies on
// the same side of each comparison in both orders, so the counts are those
// of the sample order, on every instruction set.
constexpr int64_t kOrderChunk = 256;
constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

typedef int64_t MaskVector __attribute__((vector_size(8 * kRegisterDoubles)));

inline LaneVector abs_lanes(LaneVector v) { return v < 0.0 ? -v : v; }
inline bool any_lane(MaskVector m) {
#if defined(__AVX512F__)
  return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m), reinterpret_cast<__m512i>(m)) != 0;
#elif defined(__AVX__)
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
#else
  return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0;
#endif
}

// One lane's sums besides sum(x * y), as the lanes formed them.
struct LaneSums {
  double nd = 0.0, sx = 0.0, sy = 0.0, nxx = 0.0, nyy = 0.0;
};

// T^2 = df r^2 / (1 - r^2) from the sums scaled by n, one division a lane.
// Undefined (NaN) with fewer than three samples or no spread of x (decided
// by the caller), or no spread of y; a perfect fit (no residual, which
// rounding can leave just below zero) is infinite, as its T is, and counts
// as reached.
double defined_statistic(const LaneSums& s, double sxy) {
  const double nxy = s.nd * sxy - s.sx * s.sy;
  const double rest = s.nxx * s.nyy - nxy * nxy;
  const double t2 = (s.nd - 2.0) * (nxy * nxy) / rest;
  return rest > 0.0 ? t2 : nxy != 0.0 ? kInf : kNaN;
}

// sum(x * y) of one marker in sample order; y[i * stride] is receiver i's.
double sample_order_sxy(const uint8_t* row, int64_t n, const double* y, std::size_t stride) {
  double het[2] = {0.0, 0.0}, hom[2] = {0.0, 0.0};
  int next_het = 0, next_hom = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i % kOrderChunk == 0) next_het = next_hom = 0;
    const uint8_t code = common::get_packed_genotype(row, i);
    if (code == common::kPackedHet) {
      het[next_het] += y[static_cast<std::size_t>(i) * stride];
      next_het ^= 1;
    } else if (code == common::kPackedHom1) {
      hom[next_hom] += y[static_cast<std::size_t>(i) * stride];
      next_hom ^= 1;
    }
  }
  return (het[0] + het[1]) + 2.0 * (hom[0] + hom[1]);
}

// The same for the markers [j0, j0 + nb) under one y, kLanes markers side
// by side (each lane adds exactly what sample_order_sxy adds, in its order).
void sample_order_sxy_block(const QuantPlanes& p, const double* y, std::size_t stride, int32_t j0, int32_t nb,
                            double* out) {
  static_assert(kLanes <= 8, "one byte a lane in a word");
  MaskVector byte_shift;
  for (int k = 0; k < kLanes; ++k) byte_shift[k] = 8 * k;
  for (int32_t t0 = 0; t0 < nb; t0 += kLanes) {
    LaneVector het0 = {}, het1 = {}, hom0 = {}, hom1 = {};
    MaskVector odd_het = {}, odd_hom = {};
    const uint8_t* base = p.packed.data() + j0 + t0;
    for (int64_t i = 0; i < p.n; ++i) {
      if (i % kOrderChunk == 0) odd_het = odd_hom = MaskVector{};
      // The markers' bytes of these four samples in one word, each lane
      // shifted to its marker's byte and the sample's two bits (padding
      // columns read as allele-2 homozygotes).
      uint64_t word = 0;
      std::memcpy(&word, base + (i >> 2) * p.padded, kLanes);
      const MaskVector code = ((MaskVector{} + static_cast<int64_t>(word)) >> (byte_shift + 2 * (i & 3))) & 3;
      const MaskVector is_het = code == common::kPackedHet, is_hom = code == common::kPackedHom1;
      const LaneVector yv = LaneVector{} + y[static_cast<std::size_t>(i) * stride];
      het0 = (is_het & ~odd_het) != 0 ? het0 + yv : het0;
      het1 = (is_het & odd_het) != 0 ? het1 + yv : het1;
      hom0 = (is_hom & ~odd_hom) != 0 ? hom0 + yv : hom0;
      hom1 = (is_hom & odd_hom) != 0 ? hom1 + yv : hom1;
      odd_het ^= is_het;
      odd_hom ^= is_hom;
    }
    double sums[kLanes];
    store_lanes(sums, (het0 + het1) + 2.0 * (hom0 + hom1));
    const int32_t end = std::min<int32_t>(kLanes, nb - t0);
    for (int32_t k = 0; k < end; ++k) out[t0 + k] = sums[k];
  }
}

// A marker's statistics under the lanes of a group from the table sums,
// with how far each may lie from its sample-order value.
struct LaneStatistics {
  LaneVector nd, sx, sy, nxx, nyy, t2, bound;
  MaskVector undefined, doubt;  // doubt: near a perfect fit, or no spread of y
  LaneSums lane(int b) const { return {nd[b], sx[b], sy[b], nxx[b], nyy[b]}; }
};

// `reach_z` bounds the distance of nxy from the tables from the sample
// order's, for every marker and lane.
__attribute__((always_inline)) inline LaneStatistics lane_statistics(const QuantPlanes& p, const LaneGroup& g, int32_t j, const double* sxy_at,
                               const double* miss, const double* unused, double reach_z) {
  const std::size_t ju = static_cast<std::size_t>(j);
  LaneStatistics s;
  // Used and called: the used receivers less the used missing calls. The
  // counts are whole numbers far below 2^53, exact in doubles.
  const LaneVector n = load_lanes(g.used_count) - (p.missing_count[ju] - load_lanes(unused + 2 * kLanes));
  const LaneVector sx = p.sum_x[ju] - load_lanes(unused);
  const LaneVector sxx = p.sum_xx[ju] - load_lanes(unused + kLanes);
  const LaneVector nxx = n * sxx - sx * sx;  // exact
  const LaneVector sy = load_lanes(g.total) - load_lanes(miss);
  const LaneVector syy = load_lanes(g.total_squares) - load_lanes(miss + kLanes);
  const LaneVector nyy = n * syy - sy * sy;
  const LaneVector sxy = load_lanes(sxy_at);
  s.nd = n;
  s.sx = sx;
  s.sy = sy;
  s.nxx = nxx;
  s.nyy = nyy;
  s.undefined = (n < 3.0) | (nxx == 0.0);
  const LaneVector nxy = n * sxy - sx * sy;
  const LaneVector whole = nxx * nyy;
  const LaneVector rest = whole - nxy * nxy;
  // T^2 = (n - 2) nxy^2 / (P - nxy^2) with P = nxx nyy grows with |nxy|, so
  // its slope at the far end of nxy's reach bounds the move, plus the
  // roundings of the last steps (the subtraction from P loses P / (P - nxy^2)
  // of them). One division serves the statistic and its slope.
  const LaneVector reach = abs_lanes(nxy) + reach_z;
  const LaneVector room = whole - reach * reach;
  const LaneVector product = room * rest;
  s.doubt = ~s.undefined & ~((room > whole * 1e-9) & (product >= kMinNormal) & (product <= kMaxFinite));
  const LaneVector q = 1.0 / product;
  const LaneVector t2 = (n - 2.0) * (nxy * nxy) * (room * q);
  const LaneVector inv_room = rest * q;
  const LaneVector gap = 2.0 * (n - 2.0) * reach * whole * inv_room * inv_room * reach_z;
  s.bound = 2.0 * (gap + 32.0 * kUnit * (1.0 + whole * inv_room) * (2.0 * t2 + gap)) + 1e-300;
  s.t2 = s.undefined != 0 ? kNaN - LaneVector{} : t2;
  return s;
}

// One row's candidates for its largest statistic: markers whose table value
// could still be it, with what forming it again needs.
struct Candidate {
  int32_t marker = 0;
  double t2 = 0.0, bound = 0.0;
  LaneSums sums;
};

}  // namespace

MarkerStatistics quantitative_statistics(const common::PackedGenotypeMatrix& genotypes,
                                         std::vector<common::SampleRecord>& samples, int32_t snps) {
  const int64_t n = static_cast<int64_t>(samples.size());
  double sum = 0.0;
  int64_t present = 0;
  for (const auto& r : samples) {
    if (r.missing == 0) {
      sum += r.phenotype;
      ++present;
    }
  }
  // The regression does not change when every phenotype moves by the same
  // amount; about their mean the one-pass sums lose no digits to a large
  // common offset.
  const double shift = present > 0 ? sum / static_cast<double>(present) : 0.0;
  // Any two orders of adding a lane's x * y lie within 2 n u sum|x y| of
  // the exact sum, so within 4 n u sum|x y| <= 8 n u sum|y| of each other
  // (with room for the roundings of sum|y| and for subnormal terms).
  double spread = 0.0;
  for (const auto& r : samples) {
    if (r.missing == 0) spread += std::fabs(r.phenotype - shift);
  }
  const double sum_error = 8.0 * static_cast<double>(n) * kUnit * spread * 1.01 + 1e-300;
  // nxy = n sum(x y) - sum(x) sum(y) then moves by at most n times that,
  // plus its own roundings in either order: |sum(x y)|, |sum(x) sum(y)| / n
  // and the distance itself are at most 2 sum|y|.
  const double nd_all = static_cast<double>(n);
  const double reach_z = (nd_all * sum_error * (1.001 + 8.0 * kUnit) + 32.0 * kUnit * nd_all * spread) * 1.01;

  struct Scratch {
    QuantPlanes planes;
    std::vector<LaneGroup> groups;
    AlignedDoubles tables, sums, missing, unused;
    std::vector<double> observed;  // in sample order, formed once
    std::vector<LaneVector> largest;
    std::vector<std::vector<Candidate>> candidates;
  };
  auto scratch = std::make_shared<Scratch>();
  scratch->planes = make_planes(genotypes, n, snps);
  scratch->tables.resize(static_cast<std::size_t>(kChunk) * kTableDoubles);
  scratch->sums.resize(static_cast<std::size_t>(kBlock) * kLanes);
  scratch->missing.resize(static_cast<std::size_t>(kBlock) * 2 * kLanes);
  scratch->unused.resize(static_cast<std::size_t>(kBlock) * 3 * kLanes);
  auto identity = std::make_shared<std::vector<int32_t>>(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) (*identity)[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);

  // The statistic of marker j under lane b of a group, in sample order.
  auto replay = [&genotypes, n](int32_t j, const LaneGroup& lg, int b, const LaneSums& sums) {
    return defined_statistic(sums, sample_order_sxy(genotypes.row(j), n, lg.y.data() + b, kLanes));
  };

  // The observed statistics, in sample order, once.
  auto observed_statistics = [&samples, snps, shift, scratch, identity]() -> const std::vector<double>& {
    Scratch& s = *scratch;
    if (!s.observed.empty() || snps <= 0) return s.observed;
    const QuantPlanes& p = s.planes;
    LaneGroup lg;
    const int32_t* row = identity->data();
    fill_lane_group(samples, &row, 1, shift, lg);
    std::vector<double> exact(static_cast<std::size_t>(kBlock));
    s.observed.resize(static_cast<std::size_t>(snps));
    for (int32_t j0 = 0; j0 < snps; j0 += kBlock) {
      const int32_t nb = std::min(kBlock, snps - j0);
      for (int b = 0; b < kLanes; ++b) unused_counts(p, lg.unused[b], j0, nb, b, s.unused.data());
      missing_sums(p, lg, j0, nb, s.missing.data());
      sample_order_sxy_block(p, lg.y.data(), kLanes, j0, nb, exact.data());
      for (int32_t jb = 0; jb < nb; ++jb) {
        double sxy[kLanes];
        std::fill(sxy, sxy + kLanes, exact[static_cast<std::size_t>(jb)]);
        const LaneStatistics st =
            lane_statistics(p, lg, j0 + jb, sxy, s.missing.data() + static_cast<std::size_t>(jb) * 2 * kLanes,
                            s.unused.data() + static_cast<std::size_t>(jb) * 3 * kLanes, 0.0);
        s.observed[static_cast<std::size_t>(j0 + jb)] =
            st.undefined[0] != 0 ? kNaN : defined_statistic(st.lane(0), exact[static_cast<std::size_t>(jb)]);
      }
    }
    return s.observed;
  };

  // Statistics of markers [0, snps) under up to kQuantBatch rows at once.
  auto run_rows = [&samples, snps, shift, reach_z, scratch, replay, observed_statistics](
                      std::span<const int32_t* const> rows, std::span<double> statistics) {
    const std::vector<double>& observed = observed_statistics();
    Scratch& s = *scratch;
    const QuantPlanes& p = s.planes;
    const std::size_t batch = rows.size();
    const std::size_t groups = (batch + kLanes - 1) / kLanes;
    if (s.groups.size() < groups) s.groups.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      const int count = static_cast<int>(std::min<std::size_t>(kLanes, batch - g * kLanes));
      fill_lane_group(samples, rows.data() + g * kLanes, count, shift, s.groups[g]);
    }
    // Each row's largest statistic is at least largest[g][b]; candidates
    // hold the markers whose table value could still be above it.
    s.largest.assign(groups, LaneVector{});
    if (s.candidates.size() < groups * kLanes) s.candidates.resize(groups * kLanes);
    for (auto& c : s.candidates) c.clear();
    const std::size_t ms = static_cast<std::size_t>(snps);
    for (int32_t j0 = 0; j0 < snps; j0 += kBlock) {
      const int32_t nb = std::min(kBlock, snps - j0);
      for (std::size_t g = 0; g < groups; ++g) {
        const LaneGroup& lg = s.groups[g];
        sum_block(p, lg, j0, nb, s.tables.data(), s.sums.data());
        for (int b = 0; b < kLanes; ++b) unused_counts(p, lg.unused[b], j0, nb, b, s.unused.data());
        missing_sums(p, lg, j0, nb, s.missing.data());
        const std::size_t lanes = std::min<std::size_t>(kLanes, batch - g * kLanes);
        MaskVector valid = {};
        for (int b = 0; b < kLanes; ++b) valid[b] = static_cast<std::size_t>(b) < lanes ? -1 : 0;
        LaneVector largest = s.largest[g];
        for (int32_t jb = 0; jb < nb; ++jb) {
          const int32_t j = j0 + jb;
          const LaneStatistics st =
              lane_statistics(p, lg, j, s.sums.data() + static_cast<std::size_t>(jb) * kLanes,
                              s.missing.data() + static_cast<std::size_t>(jb) * 2 * kLanes,
                              s.unused.data() + static_cast<std::size_t>(jb) * 3 * kLanes, reach_z);
          const double o = observed[static_cast<std::size_t>(j)];
          MaskVector doubt = st.doubt;
          if (std::fabs(o) <= kMaxFinite) doubt |= ~st.undefined & (abs_lanes(st.t2 - o) <= st.bound);
          doubt &= valid;
          LaneVector t2 = st.t2;
          const LaneVector low = st.undefined != 0 ? LaneVector{} : st.t2 - st.bound;
          const LaneVector high = st.undefined != 0 ? LaneVector{} - kInf : st.t2 + st.bound;
          const LaneVector above = largest < low ? low : largest;
          const MaskVector near = (high >= above) & valid;
          if (any_lane(doubt | near)) {
            // Rare: lanes formed again in sample order, rows whose largest
            // this marker may be.
            for (int b = 0; b < kLanes; ++b) {
              if (doubt[b] != 0) {
                const double v = replay(j, lg, b, st.lane(b));
                t2[b] = v;
                const double at_least = std::fabs(v) <= kMaxFinite ? v : 0.0;
                largest[b] = largest[b] < at_least ? at_least : largest[b];
              } else if (near[b] != 0) {
                largest[b] = largest[b] < low[b] ? low[b] : largest[b];
                s.candidates[g * kLanes + static_cast<std::size_t>(b)].push_back({j, t2[b], st.bound[b], st.lane(b)});
              } else {
                largest[b] = above[b];
              }
            }
          } else {
            largest = above;
          }
          double* at = statistics.data() + g * kLanes * ms + static_cast<std::size_t>(j);
          if (lanes == kLanes) {
            for (int l = 0; l < kLanes; ++l) at[static_cast<std::size_t>(l) * ms] = t2[l];
          } else {
            for (std::size_t l = 0; l < lanes; ++l) at[l * ms] = t2[l];
          }
        }
        s.largest[g] = largest;
      }
    }
    // A row's largest in sample order: its candidates still within reach of
    // the bound, formed again (the others lie below it in both orders).
    for (std::size_t r = 0; r < batch; ++r) {
      const std::size_t g = r / kLanes;
      const int b = static_cast<int>(r % kLanes);
      const double floor = s.largest[g][b];
      for (const Candidate& c : s.candidates[r]) {
        if (c.t2 + c.bound < floor) continue;
        statistics[r * ms + static_cast<std::size_t>(c.marker)] = replay(c.marker, s.groups[g], b, c.sums);
      }
    }
  };

  MarkerStatistics engine;
  engine.markers = snps;
  engine.batch = kQuantBatch;
  engine.observed = [&genotypes, &samples, n, observed_statistics](std::span<double> observed,
                                                                   std::vector<AdjustRecord>* adjust) {
    // The statistics that permutations are counted against are formed in
    // sample order; the adjustment keeps the per-sample values that the
    // results table shows.
    const std::vector<double>& exact = observed_statistics();
    std::copy_n(exact.begin(), std::min(exact.size(), observed.size()), observed.begin());
    if (adjust != nullptr) {
      set_self_sources(samples);
      const std::size_t m = observed.size();
      for (std::size_t j0 = 0; j0 < m; j0 += kQuantSide) {
        const int count = static_cast<int>(std::min<std::size_t>(kQuantSide, m - j0));
        const uint8_t* rows[kQuantSide];
        QuantFit fits[kQuantSide];
        for (int k = 0; k < count; ++k) rows[k] = genotypes.row(static_cast<int64_t>(j0) + k);
        quantitative_regressions(rows, count, samples.data(), n, fits);
        for (int k = 0; k < count; ++k) store_quantitative_statistic(fits[k], (*adjust)[j0 + static_cast<std::size_t>(k)]);
      }
    }
  };
  engine.permuted = run_rows;
  return engine;
}

}  // namespace gwas::association
