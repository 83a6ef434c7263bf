/*
 * Builds 2x2 tables of case and control allele counts, computes their chi-square statistics and
 * formats the result rows. Tables come either from a walk over the samples or from bit planes
 * tallied under case and control masks, where most of the control counts follow by subtracting
 * from marker totals. For permutations, plan_allelic_batch first prepares the masks and lookups of
 * a batch in chunks; allelic_statistics then takes blocks of 128 markers and runs every chunk over
 * a block before moving on. A plan belongs to the batch it was built from and must be rebuilt when
 * that batch changes. Single-marker tests pass through finish_allelic, which either writes a row
 * or stores the statistic for later adjustment.
 */
#include "association/allelic.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "common/distributions.h"

namespace gwas::association {

namespace {

// Kept in one place so both engines (and the vectorised batch loop) run the
// same floating-point operations in the same order.
inline double chi_square_of(double a, double b, double c, double d) {
  // Pearson chi-square with cases (a, b) and controls (c, d) as rows. For 10, 20, 5, 25 the
  // expected counts are 7.5, 22.5, 7.5, 22.5 and the result is about 2.22. An empty row or column
  // makes an expected count 0, and 0/0 turns the result into NaN, which callers have to handle.
  const double n = a + b + c + d;
  const double ea = (a + c) * (a + b) / n;
  const double ec = (a + c) * (c + d) / n;
  const double eb = (b + d) * (a + b) / n;
  const double ed = (b + d) * (c + d) / n;
  return (a - ea) * (a - ea) / ea + (c - ec) * (c - ec) / ec + (b - eb) * (b - eb) / eb + (d - ed) * (d - ed) / ed;
}

// Adds one sample's genotype (first, second bits) to its side of the table.
inline void add_alleles(bool haploid, bool first, bool second, int32_t& allele1, int32_t& allele2) {
  // A haploid sample carries one allele, so a homozygous code adds 1 instead of 2 and a
  // heterozygous one adds nothing.
  if (haploid) {
    if (!first && !second) allele1 += 1;
    else if (first && second) allele2 += 1;
    return;
  }
  // The remaining combination, first set and second clear, is a missing call and falls through
  // without adding anything.
  if (!first && !second) {
    allele1 += 2;
  } else if (!first && second) {
    allele1 += 1;
    allele2 += 1;
  } else if (first && second) {
    allele2 += 2;
  }
}

template <typename GenotypeBits>
AllelicCounts count_per_sample(bool x_flag, bool haploid_flag, std::span<const common::SampleRecord> samples,
                               GenotypeBits bits) {
  AllelicCounts t;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Case status and the missing flag come from the donor record named by source, while genotype
    // and sex stay with sample i. Changing source therefore permutes phenotypes without moving
    // genotypes. The index is used unchecked and must lie inside samples.
    const common::SampleRecord& source = samples[static_cast<std::size_t>(samples[i].source)];
    if (source.missing != 0) continue;
    const auto [first, second] = bits(i);
    const bool haploid = haploid_flag || (x_flag && samples[i].male != 0);
    if (source.is_case != 0) {
      add_alleles(haploid, first, second, t.a, t.b);
    } else {
      add_alleles(haploid, first, second, t.c, t.d);
    }
  }
  return t;
}

// The file decides the mode: with one, adjust is read to print its columns; without one, adjust
// receives the statistic. A non-finite statistic is not stored, so the record keeps its earlier
// value, but it is still returned.
double finish_allelic(const AllelicCounts& counts, const common::MarkerRecord* marker, std::FILE* file, double emp1,
                      double emp2, double z, AdjustRecord* adjust) {
  const double chisq = allelic_chi_square(counts);
  if (file != nullptr) {
    if (marker != nullptr && adjust != nullptr) write_allelic_row(file, *marker, counts, chisq, emp1, emp2, z, *adjust);
  } else if (adjust != nullptr && is_finite(chisq)) {
    adjust->statistic = chisq;
  }
  return chisq;
}

// Allele counts from tallies: diploid samples carry two alleles, haploid
// ones (Y, MT, males on X) one, and their heterozygous calls none. With
// `called` >= 0 every sample under the mask is called, so the hom2 tally is
// not needed.
inline void diploid_alleles(const PlaneCounts& t, int32_t called, int32_t& allele1, int32_t& allele2) {
  allele1 = 2 * t.hom1 + t.het;
  // With every sample called, the alleles must add up to 2 * called. For 50 samples with hom1 = 20
  // and het = 20, allele1 is 60 and allele2 is 100 - 60 = 40, the same as 2 * 10 + 20 from the
  // hom2 tally.
  allele2 = called >= 0 ? 2 * called - allele1 : 2 * t.hom2 + t.het;
}

// Nibble (haploid << 2 | code) to the allele-1 and allele-2 counts it adds.
constexpr uint8_t kNibbleAllele1[16] = {2, 0, 1, 0, 1, 0, 0, 0};
// Codes are 0 for homozygous allele 1, 1 for missing, 2 for heterozygous and 3 for homozygous
// allele 2; adding 4 marks haploid. Index 3 thus adds two to allele 2 and index 7 adds one. The
// zero entries past 7 fill the 16 bytes that the vector shuffle loads.
constexpr uint8_t kNibbleAllele2[16] = {0, 0, 1, 2, 0, 0, 0, 1};

// Genotype code of sample i at marker j in the sample-major copy, with the
// haploid bit that the marker and the sample's own sex give.
inline unsigned sample_nibble(const AllelicBitPlanes& p, uint32_t entry, int64_t j) {
  // An entry is sample << 1 | male, so the low bit picks the haploid table below without a look at
  // the sample record.
  const int64_t i = entry >> 1;
  // Each sample has 32 bytes per group of 128 markers, and a byte holds four markers that lie 32
  // apart. Marker 200 of sample 3 sits in group 1, byte 3 * 32 + 8 = 104, and its code starts at
  // bit 4, since (200 % 128) / 32 = 2.
  const uint8_t v = p.by_sample[static_cast<std::size_t>((j / 128) * p.by_sample_bytes + i * 32 + j % 32)];
  const unsigned code = (v >> (2 * ((j % 128) / 32))) & 3u;
  const std::vector<uint8_t>& haploid = (entry & 1u) != 0 ? p.haploid_male : p.haploid_female;
  // The haploid tables hold the flag already in place at bit 2, so a plain OR completes the index
  // into the nibble tables.
  return code | haploid[static_cast<std::size_t>(j)];
}

// Allele counts of the samples whose donor is excluded, from their own
// genotypes, for one marker.
inline void unusable_alleles(const AllelicBitPlanes& p, int64_t j, const std::vector<uint32_t>& unusable,
                             int32_t& allele1, int32_t& allele2) {
  allele1 = allele2 = 0;
  for (const uint32_t entry : unusable) {
    const unsigned nibble = sample_nibble(p, entry, j);
    allele1 += kNibbleAllele1[nibble];
    allele2 += kNibbleAllele2[nibble];
  }
}

// Allele counts of one side from its tallies (X: males, then females).
template <int Kind>
inline void side_alleles(const PlaneCounts* t, int32_t called, int32_t& allele1, int32_t& allele2) {
  // called matters for diploid markers alone. The other kinds need the hom2 tally, so their
  // tallies must be made with it.
  if constexpr (Kind == AllelicBitPlanes::kDiploid) {
    diploid_alleles(t[0], called, allele1, allele2);
  } else if constexpr (Kind == AllelicBitPlanes::kHaploid) {
    allele1 = t[0].hom1;
    allele2 = t[0].hom2;
  } else {
    allele1 = t[0].hom1 + 2 * t[1].hom1 + t[1].het;
    allele2 = t[0].hom2 + 2 * t[1].hom2 + t[1].het;
  }
}

using BatchPlan = AllelicBatchPlan::Chunk;

// Flattens the masks of a batch into pointer lists that one tally pass can walk. The plan keeps
// raw pointers to the mask words, so the mask sets must outlive it and keep their storage.
void plan_batch(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, BatchPlan& plan) {
  plan.single.clear();
  plan.split.clear();
  plan.first_single.clear();
  plan.first_split.clear();
  plan.case_count.clear();
  plan.all_sparse = true;
  plan.lookups = false;
  plan.fixed_cases = batch.empty() ? -1 : batch[0].case_count;
  for (const AllelicMasks& m : batch) {
    // A single set with excluded donors or a different case count drops the value to -1, and it
    // stays there for the rest of the batch. A value >= 0 therefore promises equal case counts and
    // no excluded donors, which the statistic table in allelic_statistics relies on.
    if (!m.all_usable || m.case_count != plan.fixed_cases) plan.fixed_cases = -1;
    plan.case_count.push_back(m.case_count);
    plan.all_sparse = plan.all_sparse && m.sparse_unusable;
    plan.lookups = plan.lookups || !m.all_usable;
    // Records where the set's masks begin, because a sparse set adds one mask and another adds
    // two. A dense set followed by a sparse one gives offsets 0 and 2.
    plan.first_single.push_back(static_cast<int32_t>(plan.single.size()));
    plan.single.push_back(m.cases.data());
    if (!m.sparse_unusable) plan.single.push_back(m.controls.data());
    // The sex-split masks are listed only if the planes contain an X marker; otherwise the X
    // counting path is not taken and the list stays empty.
    if (!p.has_x) continue;
    plan.first_split.push_back(static_cast<int32_t>(plan.split.size()));
    plan.split.push_back(m.male_cases.data());
    plan.split.push_back(m.female_cases.data());
    if (m.sparse_unusable) continue;
    plan.split.push_back(m.male_controls.data());
    plan.split.push_back(m.female_controls.data());
  }
}

// Counts one marker under every set of a batch with one pass of the
// masks over its planes. Controls come from the marker's totals minus the
// cases and the few samples whose donor is excluded; only a set with many
// of those has its controls tallied. tallies holds the plan's mask count.
template <int Kind, bool kComplete>
void count_kind_batch(const AllelicBitPlanes& p, int64_t j, std::span<const AllelicMasks> batch,
                      const BatchPlan& plan, PlaneCounts* tallies, AllelicCounts* out, const UnusableAlleles* given) {
  constexpr int kSide = Kind == AllelicBitPlanes::kX ? 2 : 1;  // masks per side
  // Only a diploid marker with every call can derive allele 2 from the number of samples, so only
  // there is the hom2 tally left out.
  constexpr bool kHom2 = !(Kind == AllelicBitPlanes::kDiploid && kComplete);
  const std::vector<const uint64_t*>& masks = kSide == 2 ? plan.split : plan.single;
  const std::vector<int32_t>& first = kSide == 2 ? plan.first_split : plan.first_single;
  tally_planes(p.hom1(j), p.het(j), p.hom2(j), p.words, masks.data(), static_cast<int>(masks.size()), kHom2,
               tallies);
  const std::size_t ju = static_cast<std::size_t>(j);
  const int32_t total1 = p.total1[ju], total2 = p.total2[ju];
  // The short path needs one side of tallies per set, so that set k starts at kSide * k, and it
  // needs the excluded alleles to be given or not needed at all.
  if (plan.all_sparse && (given != nullptr || !plan.lookups)) {
    // The common case, without branches: set k's tallies at kSide * k, and
    // the given counts are 0 for a set without excluded donors.
    const std::size_t n = batch.size();
    const int32_t* case_count = plan.case_count.data();
    for (std::size_t k = 0; k < n; ++k) {
      AllelicCounts& c = out[k];
      side_alleles<Kind>(tallies + kSide * k, kComplete ? case_count[k] : -1, c.a, c.b);
      const int32_t u1 = given != nullptr ? given->allele1[k * given->stride] : 0;
      const int32_t u2 = given != nullptr ? given->allele2[k * given->stride] : 0;
      // The marker totals include samples whose donor is excluded; without subtracting u1 they
      // would pass as controls. A total of 120 with 45 in cases and 2 excluded leaves 73 for
      // controls.
      c.c = total1 - c.a - u1;
      c.d = total2 - c.b - u2;
    }
    return;
  }
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const AllelicMasks& m = batch[k];
    const PlaneCounts* t = tallies + first[k];
    AllelicCounts& c = out[k];
    side_alleles<Kind>(t, kComplete ? m.case_count : -1, c.a, c.b);
    if (!m.sparse_unusable) {
      // A set with many excluded donors has its own control masks, whose tallies follow directly
      // after those of the cases. Those counts are final, so nothing is subtracted.
      side_alleles<Kind>(t + kSide, kComplete ? m.control_count : -1, c.c, c.d);
      continue;
    }
    int32_t u1 = 0, u2 = 0;
    if (!m.all_usable && given != nullptr) {
      u1 = given->allele1[k * given->stride];
      u2 = given->allele2[k * given->stride];
    } else if (!m.all_usable) {
      // Without prepared counts the excluded samples are looked up one by one for this marker. It
      // costs more per marker but gives the same sums as the block lookups.
      unusable_alleles(p, j, m.unusable, u1, u2);
    }
    c.c = total1 - c.a - u1;
    c.d = total2 - c.b - u2;
  }
}

void count_planned(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, int64_t j, const BatchPlan& plan,
                   PlaneCounts* tallies, AllelicCounts* out, const UnusableAlleles* unusable) {
  const std::size_t ju = static_cast<std::size_t>(j);
  switch (p.kind[ju]) {
    case AllelicBitPlanes::kDiploid:
      // Completeness picks a separate version for diploid markers alone, since the shortcut
      // assumes two alleles from each sample under the mask.
      if (p.complete[ju] != 0) {
        count_kind_batch<AllelicBitPlanes::kDiploid, true>(p, j, batch, plan, tallies, out, unusable);
      } else {
        count_kind_batch<AllelicBitPlanes::kDiploid, false>(p, j, batch, plan, tallies, out, unusable);
      }
      return;
    case AllelicBitPlanes::kHaploid:
      count_kind_batch<AllelicBitPlanes::kHaploid, false>(p, j, batch, plan, tallies, out, unusable);
      return;
    default:
      count_kind_batch<AllelicBitPlanes::kX, false>(p, j, batch, plan, tallies, out, unusable);
      return;
  }
}

}  // namespace

void count_allelic_batch(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, int64_t j,
                         AllelicCounts* out, const UnusableAlleles* unusable) {
  BatchPlan plan;
  plan_batch(p, batch, plan);
  // The marker's kind decides which of the two mask lists is tallied, so the buffer is sized for
  // the longer one.
  std::vector<PlaneCounts> tallies(std::max(plan.single.size(), plan.split.size()));
  count_planned(p, batch, j, plan, tallies.data(), out, unusable);
}

namespace {

// Adds one sample's allele counts at the 128 markers of a block (its 32
// bytes of the sample-major copy, the haploid bits its sex gives there).
inline void add_block_alleles(const uint8_t* row, const uint8_t* haploid, uint8_t* allele1, uint8_t* allele2) {
#if defined(__AVX2__)
  // The byte shuffle works within 128-bit lanes, so the 16-byte table is copied into both halves
  // of the register.
  const __m256i t1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbleAllele1)));
  const __m256i t2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbleAllele2)));
  const __m256i three = _mm256_set1_epi8(3);
  auto load = [](const uint8_t* src) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)); };
  auto add = [&](uint8_t* dst, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(load(dst), x));
  };
  const __m256i v = load(row);
  // There is no 8-bit shift, so 16-bit lanes are shifted and bits from the neighbouring byte slip
  // in; the AND with 3 removes them.
  const __m256i codes[4] = {_mm256_and_si256(v, three), _mm256_and_si256(_mm256_srli_epi16(v, 2), three),
                            _mm256_and_si256(_mm256_srli_epi16(v, 4), three),
                            _mm256_and_si256(_mm256_srli_epi16(v, 6), three)};
  for (int k = 0; k < 4; ++k) {
    const __m256i nibble = _mm256_or_si256(codes[k], load(haploid + 32 * k));
    // Code pair k covers markers 32k to 32k + 31 of the block. The sums are single bytes and a
    // sample adds at most 2, so one set may have at most 127 excluded samples before a sum could
    // wrap.
    add(allele1 + 32 * k, _mm256_shuffle_epi8(t1, nibble));
    add(allele2 + 32 * k, _mm256_shuffle_epi8(t2, nibble));
  }
#else
  for (int b = 0; b < 32; ++b) {
    for (int k = 0; k < 4; ++k) {
      // The four codes of a byte belong to markers 32 apart: byte 8 and pair 2 give marker 72 of
      // the block. This matches the order of the vector branch, so both fill the same positions.
      const int at = 32 * k + b;
      const unsigned nibble = ((row[b] >> (2 * k)) & 3u) | haploid[at];
      allele1[at] = static_cast<uint8_t>(allele1[at] + kNibbleAllele1[nibble]);
      allele2[at] = static_cast<uint8_t>(allele2[at] + kNibbleAllele2[nibble]);
    }
  }
#endif
}

// The lookups of a chunk of mask sets, sample by sample: entry
// sample << 32 | set << 1 | male. In that order a block's rows of the
// sample-major copy are read front to back, which the prefetcher follows.
void plan_lookups(std::span<const AllelicMasks> part, std::vector<uint64_t>& lookups) {
  lookups.clear();
  for (std::size_t k = 0; k < part.size(); ++k) {
    // Sets without excluded donors have nothing to look up, and dense sets tally their controls
    // directly.
    if (part[k].all_usable || !part[k].sparse_unusable) continue;
    for (const uint32_t entry : part[k].unusable) {
      // The sample sits in the top bits, so sorting orders by sample first and by set second.
      // Sample 5 in set 2, male, becomes 5 << 32 | 2 << 1 | 1.
      lookups.push_back(static_cast<uint64_t>(entry >> 1) << 32 | static_cast<uint64_t>(k) << 1 | (entry & 1u));
    }
  }
  std::sort(lookups.begin(), lookups.end());
}

}  // namespace

AllelicFlags allelic_flags(const common::ChromosomeTable& table, int chromosome) {
  AllelicFlags f;
  f.x_flag = common::chromosome_is_x(table, chromosome);
  // X takes precedence, so the two flags are never set together; on X the ploidy is settled per
  // sample by sex.
  f.haploid_flag = !f.x_flag && common::chromosome_is_haploid(table, chromosome);
  return f;
}

AllelicCounts count_allelic(bool x_flag, bool haploid_flag, const uint8_t* row,
                            std::span<const common::SampleRecord> samples) {
  return count_per_sample(x_flag, haploid_flag, samples, [row](std::size_t i) {
    const uint8_t g = common::get_packed_genotype(row, static_cast<int64_t>(i));
    // The low bit of the packed code is first and the high bit is second, so code 2 is the
    // heterozygous call and code 1 the missing one.
    return std::pair<bool, bool>{(g & 1u) != 0, (g & 2u) != 0};
  });
}

AllelicCounts count_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                                     std::span<const common::SampleRecord> samples) {
  return count_per_sample(x_flag, haploid_flag, samples, [row](std::size_t i) {
    // Takes two bytes per sample in the order unpack_genotype_rows writes them; a nonzero byte
    // counts as a set bit.
    return std::pair<bool, bool>{row[2 * i] != 0, row[2 * i + 1] != 0};
  });
}

double allelic_chi_square(const AllelicCounts& k) {
  return chi_square_of(static_cast<double>(k.a), static_cast<double>(k.b), static_cast<double>(k.c),
                       static_cast<double>(k.d));
}

// Works like snprintf: the result is the full length of the row without the terminator, even when
// it did not fit. A result below capacity means the row is complete.
std::size_t format_allelic_row(char* out, std::size_t capacity, const common::MarkerRecord& marker,
                               const AllelicCounts& k, double chisq, double emp1, double emp2, double z,
                               const AdjustRecord& adjust) {
  // The name field may fill its array without a terminating zero, so it is copied into a buffer
  // one byte longer before %s reads it.
  char name[sizeof marker.name + 1];
  std::memcpy(name, marker.name, sizeof marker.name);
  name[sizeof marker.name] = '\0';
  std::size_t at = 0;
  // Each piece appends at `at`; a piece that does not fit leaves the row
  // incomplete and the result at capacity or beyond.
  auto put = [&](int n) {
    if (n > 0) at += static_cast<std::size_t>(n);
  };
  auto rest = [&] { return at < capacity ? capacity - at : 0; };
  // Once the row has overflowed, snprintf gets a null pointer with size 0, which it allows, and
  // still returns the length. That keeps the total correct for a second attempt.
  auto here = [&] { return at < capacity ? out + at : nullptr; };
  put(std::snprintf(here(), rest(), "%i,%i,%s,", static_cast<int>(marker.chromosome), marker.position, name));
  // A zero count prints NA rather than 0.000000, for cases here and for controls below.
  if (k.a > 0 && k.a + k.b > 0) {
    put(std::snprintf(here(), rest(), "%f,", static_cast<double>(k.a) / static_cast<double>(k.a + k.b)));
  } else {
    put(std::snprintf(here(), rest(), "NA,"));
  }
  if (k.c > 0 && k.c + k.d > 0) {
    put(std::snprintf(here(), rest(), "%f,", static_cast<double>(k.c) / static_cast<double>(k.c + k.d)));
  } else {
    put(std::snprintf(here(), rest(), "NA,"));
  }
  double odds = 0.0, lower = 0.0, upper = 0.0;
  if (odds_ratio_ci(k.a, k.b, k.c, k.d, odds, lower, upper, z) != 0) {
    put(std::snprintf(here(), rest(), "%f,%f,%f,", odds, lower, upper));
  } else {
    put(std::snprintf(here(), rest(), "NA,NA,NA,"));
  }
  const double p = common::chi_square_p_value(chisq, 1.0);
  // NaN fails both comparisons, so a table with an empty margin prints NA for the statistic and
  // the p-value alike.
  if (p >= 0.0 && p <= 1.0) {
    put(std::snprintf(here(), rest(), "%f,%f,", chisq, p));
  } else {
    put(std::snprintf(here(), rest(), "NA,NA,"));
  }
  put(std::snprintf(here(), rest(), "%10.16f,%10.16f,%f,%f,%f\n", emp1, emp2, adjust.bonf, adjust.holm,
                    adjust.fdr_bh));
  return at;
}

void write_allelic_row(std::FILE* file, const common::MarkerRecord& marker, const AllelicCounts& k, double chisq,
                       double emp1, double emp2, double z, const AdjustRecord& adjust) {
  char row[kAllelicRowBytes];
  const std::size_t n = format_allelic_row(row, sizeof row, marker, k, chisq, emp1, emp2, z, adjust);
  // Strictly less, because snprintf also needs room for the terminator: a result equal to the
  // buffer size means the last character was cut. In that case n is the true length, and a second
  // pass with n + 1 bytes holds the row.
  if (n < sizeof row) {
    (void)std::fwrite(row, 1, n, file);
    return;
  }
  // Values too wide for the buffer (a huge statistic or interval bound).
  std::vector<char> wide(n + 1);
  (void)std::fwrite(wide.data(), 1, format_allelic_row(wide.data(), wide.size(), marker, k, chisq, emp1, emp2, z, adjust),
                    file);
}

// Formats rows in parallel but writes them from the calling thread, so the file keeps marker
// order. Returns false on mismatched sizes or a failed write; by then earlier rows may already be
// in the file.
bool write_allelic_rows(std::FILE* file, std::span<const common::MarkerRecord> markers,
                        std::span<const AllelicCounts> counts, std::span<const double> emp1,
                        std::span<const double> emp2, double z, std::span<const AdjustRecord> adjust, int threads) {
  const std::size_t m = markers.size();
  if (counts.size() != m || emp1.size() != m || emp2.size() != m || adjust.size() != m) return false;
  constexpr std::size_t kSlice = 4096;  // rows one thread formats at a time
  const std::size_t lanes = static_cast<std::size_t>(std::clamp(threads, 1, 16));
  std::vector<std::string> text(lanes);
  auto format_slice = [&](std::size_t lane, std::size_t from) {
    // A lane writes to its own string only, so the threads need no lock. Clearing the string
    // between rounds lets its memory be reused.
    std::string& out = text[lane];
    out.clear();
    char row[kAllelicRowBytes];
    for (std::size_t j = from; j < std::min(m, from + kSlice); ++j) {
      const AllelicCounts& c = counts[j];
      const double chisq = allelic_chi_square(c);
      const std::size_t n = format_allelic_row(row, sizeof row, markers[j], c, chisq, emp1[j], emp2[j], z, adjust[j]);
      if (n < sizeof row) {
        out.append(row, n);
      } else {
        std::vector<char> wide(n + 1);
        out.append(wide.data(),
                   format_allelic_row(wide.data(), wide.size(), markers[j], c, chisq, emp1[j], emp2[j], z, adjust[j]));
      }
    }
  };
  // Each round covers up to lanes * kSlice rows. With 10000 rows and 2 lanes, the first round
  // formats 0-4095 and 4096-8191, and the second gives 8192-9999 to lane 0 and starts no helper.
  for (std::size_t first = 0; first < m; first += lanes * kSlice) {
    std::vector<std::thread> helpers;
    for (std::size_t lane = 1; lane < lanes && first + lane * kSlice < m; ++lane) {
      helpers.emplace_back(format_slice, lane, first + lane * kSlice);
    }
    format_slice(0, first);
    // The helpers must finish before their strings are read. Joining ahead of the writes also
    // means the early return below leaves no running thread behind.
    for (std::thread& t : helpers) t.join();
    // The bound is the number of helpers started this round, not lanes: an idle lane still holds
    // text from the round before, which would be written twice.
    for (std::size_t lane = 0; lane <= helpers.size(); ++lane) {
      if (std::fwrite(text[lane].data(), 1, text[lane].size(), file) != text[lane].size()) return false;
    }
  }
  return std::ferror(file) == 0;
}

double test_allelic(bool x_flag, bool haploid_flag, const uint8_t* row, std::span<const common::SampleRecord> samples,
                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2, double z,
                    AdjustRecord* adjust) {
  return finish_allelic(count_allelic(x_flag, haploid_flag, row, samples), marker, file, emp1, emp2, z, adjust);
}

double test_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                             std::span<const common::SampleRecord> samples, const common::MarkerRecord* marker,
                             std::FILE* file, double emp1, double emp2, double z, AdjustRecord* adjust) {
  return finish_allelic(count_allelic_unpacked(x_flag, haploid_flag, row, samples), marker, file, emp1, emp2, z,
                        adjust);
}

std::optional<std::vector<AllelicCounts>> count_allelic_rows(const common::PackedGenotypeMatrix& genotypes,
                                                             std::span<const common::SampleRecord> samples,
                                                             std::span<const common::MarkerRecord> markers,
                                                             const common::ChromosomeTable& chromosomes) {
  const int64_t s = static_cast<int64_t>(samples.size());
  // The order matters: s > 0 and row_bytes * 4 >= s together ensure row_bytes is positive before
  // it divides. Dividing the data size avoids a product of rows and row_bytes that might overflow.
  if (s <= 0 || s > std::numeric_limits<int32_t>::max() || markers.empty() || genotypes.rows <= 0 ||
      static_cast<std::size_t>(genotypes.rows) != markers.size() || genotypes.inner != s ||
      static_cast<int64_t>(genotypes.row_bytes) * 4 < s ||
      genotypes.data.size() / static_cast<uint64_t>(genotypes.row_bytes) < static_cast<uint64_t>(genotypes.rows)) {
    return std::nullopt;
  }
  // Only the shape of the planes: one row of scratch planes is decoded per marker.
  BitPlanes shape;
  shape.samples = static_cast<int32_t>(s);
  constexpr int64_t kAlignBits = 64 * kPlaneWordAlign;
  // Rounds the sample count up to whole groups of kPlaneWordAlign words, so the masks and scratch
  // planes below share one padded length.
  shape.words = static_cast<int32_t>((s + kAlignBits - 1) / kAlignBits * kPlaneWordAlign);
  const std::size_t words = static_cast<std::size_t>(shape.words);
  // Masks: cases, controls, then male cases, female cases, male controls,
  // female controls.
  std::vector<uint64_t> masks(6 * words, 0);
  build_group_masks(shape, samples, nullptr, case_control_groups(samples), 2, masks, {});
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].male == 0) continue;
    // Sample i is bit i & 63 of word i >> 6. The male mask is parked in the third slot, which
    // later receives the male cases.
    masks[2 * words + (i >> 6)] |= uint64_t{1} << (i & 63);
  }
  for (std::size_t w = 0; w < words; ++w) {
    // Read before the next statement overwrites the same word; the three masks after it still need
    // the male bits.
    const uint64_t male = masks[2 * words + w];
    masks[2 * words + w] = masks[w] & male;
    // ANDing with the case mask clears the padding bits that ~male sets beyond the last sample.
    masks[3 * words + w] = masks[w] & ~male;
    masks[4 * words + w] = masks[words + w] & male;
    masks[5 * words + w] = masks[words + w] & ~male;
  }
  const uint64_t* single[2] = {masks.data(), masks.data() + words};
  const uint64_t* split[4] = {masks.data() + 2 * words, masks.data() + 3 * words, masks.data() + 4 * words,
                              masks.data() + 5 * words};
  std::vector<uint64_t> planes(3 * words);
  std::vector<AllelicCounts> counts(markers.size());
  PlaneCounts t[4];
  // The three scratch planes are overwritten for each marker, so the tallies have to be taken
  // before the next row is decoded.
  for (int64_t j = 0; j < genotypes.rows; ++j) {
    (void)decode_packed_row(genotypes.row(j), shape.samples, shape.words, planes.data(), planes.data() + words,
                            planes.data() + 2 * words);
    const AllelicFlags f = allelic_flags(chromosomes, markers[static_cast<std::size_t>(j)].chromosome);
    AllelicCounts& c = counts[static_cast<std::size_t>(j)];
    if (f.x_flag) {
      tally_planes(planes.data(), planes.data() + words, planes.data() + 2 * words, shape.words, split, 4, true, t);
      // Passing -1 for called makes the counts come from the tallies alone, which fits here
      // because a row may have missing calls. Tallies 0 and 1 are male and female cases, 2 and 3
      // the controls.
      side_alleles<AllelicBitPlanes::kX>(t, -1, c.a, c.b);
      side_alleles<AllelicBitPlanes::kX>(t + 2, -1, c.c, c.d);
    } else {
      tally_planes(planes.data(), planes.data() + words, planes.data() + 2 * words, shape.words, single, 2, true, t);
      if (f.haploid_flag) {
        side_alleles<AllelicBitPlanes::kHaploid>(t, -1, c.a, c.b);
        side_alleles<AllelicBitPlanes::kHaploid>(t + 1, -1, c.c, c.d);
      } else {
        side_alleles<AllelicBitPlanes::kDiploid>(t, -1, c.a, c.b);
        side_alleles<AllelicBitPlanes::kDiploid>(t + 1, -1, c.c, c.d);
      }
    }
  }
  return counts;
}

// Expands packed codes to two bytes per genotype, row by row, so person j of marker s lands at 2 *
// (s * persons + j). Returns nullopt when a size is not positive, a row is too short for the
// persons, or the data holds fewer rows than snps.
std::optional<UnpackedGenotypes> unpack_genotype_rows(std::span<const uint8_t> packed, int32_t snps, int32_t persons,
                                                      int32_t row_bytes) {
  if (snps <= 0 || persons <= 0 || row_bytes <= 0) return std::nullopt;
  if (static_cast<int64_t>(row_bytes) * 4 < persons) return std::nullopt;
  if (packed.size() / static_cast<uint64_t>(row_bytes) < static_cast<uint64_t>(snps)) return std::nullopt;
  UnpackedGenotypes u;
  u.snps = snps;
  u.persons = persons;
  u.bytes.resize(2 * static_cast<std::size_t>(snps) * static_cast<std::size_t>(persons));
  uint8_t* out = u.bytes.data();
  for (int64_t s = 0; s < snps; ++s) {
    const uint8_t* row = packed.data() + s * row_bytes;
    for (int64_t j = 0; j < persons; ++j) {
      const uint8_t g = common::get_packed_genotype(row, j);
      *out++ = g & 1u;
      *out++ = (g >> 1) & 1u;
    }
  }
  return u;
}

// Counts a single mask set as a batch of one. The plan is rebuilt on every call, so loops over
// many markers are better served by allelic_statistics.
AllelicCounts count_allelic_fast(const AllelicBitPlanes& p, const AllelicMasks& m, int64_t j) {
  AllelicCounts t;
  count_allelic_batch(p, std::span<const AllelicMasks>(&m, 1), j, &t);
  return t;
}

void plan_allelic_batch(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, AllelicBatchPlan& plan) {
  const std::size_t chunks = (batch.size() + kAllelicChunk - 1) / kAllelicChunk;
  // The chunk list grows but does not shrink, so a reused plan keeps its buffers. Chunks beyond
  // the current batch may hold old pointers; plan.sets tells how many sets are current.
  if (plan.chunks.size() < chunks) plan.chunks.resize(chunks);
  plan.sets = batch.size();
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t first = c * kAllelicChunk;
    const auto part = batch.subspan(first, std::min(kAllelicChunk, batch.size() - first));
    plan_batch(p, part, plan.chunks[c]);
    plan_lookups(part, plan.chunks[c].sorted_lookups);
  }
}

void allelic_statistics(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, std::span<double> statistics) {
  AllelicBatchPlan plan;
  plan_allelic_batch(p, batch, plan);
  // Covers all markers, so statistics needs batch.size() * p.markers entries, stored as one run of
  // markers per mask set.
  allelic_statistics(p, batch, plan, 0, p.markers, statistics);
}

void allelic_statistics(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, const AllelicBatchPlan& plan,
                        int32_t first_marker, int32_t end_marker, std::span<double> statistics) {
  constexpr std::size_t kChunk = kAllelicChunk;
  constexpr int64_t kBlock = 128;  // markers whose unusable counts are made at once: one group of the copy
  // Case allele-1 counts a marker's table holds, around the count expected
  // under the batch's fixed margins.
  constexpr int32_t kWindow = 128;
  const int64_t j_first = std::max<int32_t>(first_marker, 0);
  const int64_t j_end = std::min<int32_t>(end_marker, p.markers);
  // The start must fall on a multiple of 128, because the sample-major copy is read in whole
  // groups from there; the end may fall anywhere. A plan made for another number of sets is
  // refused too, and statistics stays untouched.
  if (j_end <= j_first || j_first % kBlock != 0 || plan.sets != batch.size()) return;
  const std::size_t m = static_cast<std::size_t>(j_end - j_first);
  if (statistics.size() < batch.size() * m) return;
  AllelicCounts counts[kChunk];
  double x[kChunk];
  // Four tallies per set is the worst case: an X marker with male and female masks for both cases
  // and controls.
  PlaneCounts tallies[4 * kChunk];
  // Rounded up to whole groups of 64, which unusable_block writes.
  uint8_t allele1[kChunk * kBlock], allele2[kChunk * kBlock];
  // Statistics of a block, written out per mask set in one run: scattered
  // stores far apart would miss the TLB at every one.
  double block_statistics[kChunk * kBlock];
  // Per marker of a block: its statistic by case allele-1 count, where no
  // donor is excluded and the marker has every call. Then its allele totals
  // and the cases' allele total (2 x cases) are the same under every set,
  // so the statistic depends on that one count; each entry is made by the
  // very arithmetic it replaces, the first time its count comes up in the
  // batch.
  static thread_local double table[kBlock * kWindow];
  // Marks which table entries are filled, so a reset clears these bytes and not the much larger
  // table. Both arrays are per thread, so threads working on different marker ranges do not
  // disturb each other.
  static thread_local uint8_t known[kBlock * kWindow];
  int32_t table_cases = -1;
  // A block's planes stay in cache while every chunk of the batch meets them.
  for (int64_t j0 = j_first; j0 < j_end; j0 += kBlock) {
    const int64_t block = std::min<int64_t>(kBlock, j_end - j0);
    // Table rows are indexed by position within the block, so entries from the previous block
    // belong to other markers. Setting -1 forces a clear before the table is used again.
    table_cases = -1;
    for (std::size_t first = 0; first < batch.size(); first += kChunk) {
      const std::size_t n = std::min(kChunk, batch.size() - first);
      const auto part = batch.subspan(first, n);
      const BatchPlan& chunk = plan.chunks[first / kChunk];
      const std::vector<uint64_t>& lookups = chunk.sorted_lookups;
      const bool lookup = !lookups.empty();
      if (lookup) {
        // The sums restart for each chunk, since k numbers the sets within a chunk. Without the
        // clear, excluded alleles of the previous chunk would be subtracted from this one.
        std::memset(allele1, 0, sizeof allele1);
        std::memset(allele2, 0, sizeof allele2);
        const uint8_t* rows = p.by_sample.data() + (j0 / 128) * p.by_sample_bytes;
        for (const uint64_t e : lookups) {
          const std::size_t k = static_cast<std::size_t>((e >> 1) & 0x7fffffffu);
          // add_block_alleles reads 128 entries from here even when the last block is shorter, so
          // the haploid tables must be padded to a full group.
          const uint8_t* haploid = ((e & 1u) != 0 ? p.haploid_male : p.haploid_female).data() + j0;
          add_block_alleles(rows + static_cast<int64_t>(e >> 32) * 32, haploid, allele1 + k * kBlock,
                            allele2 + k * kBlock);
        }
      }
      // Neighbouring chunks with the same case count share the entries already filled. A different
      // count changes the margins and with them each stored statistic, so the marks are cleared.
      if (chunk.fixed_cases >= 0 && chunk.fixed_cases != table_cases) {
        std::memset(known, 0, sizeof known);
        table_cases = chunk.fixed_cases;
      }
      for (int64_t j = j0; j < j0 + block; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        const std::size_t jb = static_cast<std::size_t>(j - j0);
        // The lookup sums lie set by set, 128 markers apiece, so set k's value for this marker is
        // kBlock * k further on.
        const UnusableAlleles given{allele1 + jb, allele2 + jb, kBlock};
        count_planned(p, part, j, chunk, tallies, counts, lookup ? &given : nullptr);
        const bool by_table =
            chunk.fixed_cases >= 0 && p.kind[ju] == AllelicBitPlanes::kDiploid && p.complete[ju] != 0;
        if (by_table) {
          const int64_t total = int64_t{p.total1[ju]} + p.total2[ju];
          // Centres the window on the case count expected without association. With totals 300 and
          // 700 and 200 cases, that is 400 * 300 / 1000 = 120, so the window covers counts 56 to
          // 183. The arithmetic is 64-bit because the product can exceed int32.
          const int64_t expected = total > 0 ? 2 * int64_t{chunk.fixed_cases} * p.total1[ju] / total : 0;
          const int64_t low = expected - kWindow / 2;
          for (std::size_t k = 0; k < n; ++k) {
            const AllelicCounts& c = counts[k];
            const int64_t at = c.a - low;
            // A count outside the window is computed directly; the window's size affects speed,
            // not results.
            if (at < 0 || at >= kWindow) {
              x[k] = chi_square_of(static_cast<double>(c.a), static_cast<double>(c.b), static_cast<double>(c.c),
                                   static_cast<double>(c.d));
              continue;
            }
            const std::size_t slot = jb * kWindow + static_cast<std::size_t>(at);
            if (known[slot] == 0) {
              table[slot] = chi_square_of(static_cast<double>(c.a), static_cast<double>(c.b),
                                          static_cast<double>(c.c), static_cast<double>(c.d));
              known[slot] = 1;
            }
            x[k] = table[slot];
          }
        } else {
          for (std::size_t k = 0; k < n; ++k) {
            x[k] = chi_square_of(static_cast<double>(counts[k].a), static_cast<double>(counts[k].b),
                                 static_cast<double>(counts[k].c), static_cast<double>(counts[k].d));
          }
        }
        for (std::size_t k = 0; k < n; ++k) block_statistics[k * kBlock + jb] = x[k];
      }
      for (std::size_t k = 0; k < n; ++k) {
        // The output holds m markers per set, and this block starts j0 - j_first into the run of
        // set first + k. Only block values are copied, because the rest of a short last block was
        // not computed.
        std::memcpy(statistics.data() + (first + k) * m + static_cast<std::size_t>(j0 - j_first),
                    block_statistics + k * kBlock, static_cast<std::size_t>(block) * sizeof(double));
      }
    }
  }
}

}  // namespace gwas::association
