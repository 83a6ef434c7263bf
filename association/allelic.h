#pragma once
// The allelic case/control test: a Pearson chi-square on the 2x2 table of
// allele counts (cases/controls by allele 1/allele 2) of one SNP.
//
// Two engines give identical counts: the per-sample one (`test_allelic`,
// `test_allelic_unpacked`) reads genotypes and phenotype sources sample by
// sample; the bit-plane one counts whole permutations with popcounts over
// the shared genotype planes and per-permutation sample masks
// (association/bit_planes.h).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "association/adjust.h"
#include "association/bit_planes.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace gwas::association {

// a, b: allele-1 and allele-2 counts of cases; c, d: of controls.
struct AllelicCounts {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  bool operator==(const AllelicCounts&) const = default;
};

// Y and MT are haploid; X is never haploid as a chromosome (its males are).
struct AllelicFlags {
  bool x_flag = false;
  bool haploid_flag = false;
};
AllelicFlags allelic_flags(const common::ChromosomeTable& table, int chromosome);

// Per-sample counting of a packed ".sped.dat" row; samples[i] owns
// genotype i and its male flag, its phenotype source gives the excluded and
// case flags.
AllelicCounts count_allelic(bool x_flag, bool haploid_flag, const uint8_t* row,
                            std::span<const common::SampleRecord> samples);
// The same over an unpacked row: bytes 2i and 2i+1 are the two bits of sample i.
AllelicCounts count_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                                     std::span<const common::SampleRecord> samples);

// NaN when an expected count is 0 (no cases, no controls, one allele only).
double allelic_chi_square(const AllelicCounts& counts);

// One row of ".assoc.csv":
// CHR,BP,SNP,F_A,F_U,OR,L,U,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH
// The same row into out (at most capacity bytes, NUL-terminated when it
// fits); returns the row's length, which is >= capacity when it did not fit.
inline constexpr std::size_t kAllelicRowBytes = 640;
std::size_t format_allelic_row(char* out, std::size_t capacity, const common::MarkerRecord& marker,
                               const AllelicCounts& counts, double chisq, double emp1, double emp2, double z,
                               const AdjustRecord& adjust);
void write_allelic_row(std::FILE* file, const common::MarkerRecord& marker, const AllelicCounts& counts,
                       double chisq, double emp1, double emp2, double z, const AdjustRecord& adjust);

// Every marker's row in marker order, the rows formatted by up to
// `threads` threads a slice at a time (printf's conversions dominate a large
// table). False on a write error.
[[nodiscard]] bool write_allelic_rows(std::FILE* file, std::span<const common::MarkerRecord> markers,
                                      std::span<const AllelicCounts> counts, std::span<const double> emp1,
                                      std::span<const double> emp2, double z, std::span<const AdjustRecord> adjust,
                                      int threads);

// Statistic only (marker, file, adjust absent); observed pass (adjust only:
// a finite statistic is stored in it); results row (marker, file and
// adjust). Returns the statistic.
double test_allelic(bool x_flag, bool haploid_flag, const uint8_t* row, std::span<const common::SampleRecord> samples,
                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2, double z,
                    AdjustRecord* adjust);
double test_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                             std::span<const common::SampleRecord> samples, const common::MarkerRecord* marker,
                             std::FILE* file, double emp1, double emp2, double z, AdjustRecord* adjust);

// One byte per genotype bit, SNP after SNP: row s starts at byte 2 * s * persons.
struct UnpackedGenotypes {
  int32_t snps = 0;
  int32_t persons = 0;
  std::vector<uint8_t> bytes;

  const uint8_t* row(int64_t s) const { return bytes.data() + 2 * s * static_cast<int64_t>(persons); }
};
// nullopt for counts <= 0, rows too short for nPerson genotypes, or packed
// data shorter than nSNP rows.
std::optional<UnpackedGenotypes> unpack_genotype_rows(std::span<const uint8_t> packed, int32_t snps, int32_t persons,
                                                      int32_t row_bytes);

// The counts of every marker with each sample's phenotype source as set
// (the merge run's: every sample its own), from the packed rows one at a
// time through the plane kernel: the same counts as `count_allelic`.
// nullopt unless the matrix holds one row per marker and one genotype per
// sample.
std::optional<std::vector<AllelicCounts>> count_allelic_rows(const common::PackedGenotypeMatrix& genotypes,
                                                             std::span<const common::SampleRecord> samples,
                                                             std::span<const common::MarkerRecord> markers,
                                                             const common::ChromosomeTable& chromosomes);

AllelicCounts count_allelic_fast(const AllelicBitPlanes& planes, const AllelicMasks& masks, int64_t marker);
// Allele counts of the samples whose donor is excluded, per mask set k of a
// batch at [k * stride]; absent, the engine looks them up marker by marker.
struct UnusableAlleles {
  const uint8_t* allele1 = nullptr;
  const uint8_t* allele2 = nullptr;
  std::size_t stride = 0;
};
// The counts of one marker under every mask set of a batch.
void count_allelic_batch(const AllelicBitPlanes& planes, std::span<const AllelicMasks> batch, int64_t marker,
                         AllelicCounts* counts, const UnusableAlleles* unusable = nullptr);
// Mask sets counted in one pass over a marker's planes.
inline constexpr std::size_t kAllelicChunk = 64;
// What the mask sets of a batch share, made once per batch: per chunk of
// kAllelicChunk sets, the mask pointers in tally order (once for markers
// with one mask per side, once for X: males, then females), each set's case
// masks and, only for a set with many excluded donors, its control masks;
// first_*[k] is where set k's tallies start. all_sparse: no set has its
// controls tallied; lookups: some set has samples whose donor is excluded,
// sorted_lookups their entries (sample << 32 | set << 1 | male).
struct AllelicBatchPlan {
  struct Chunk {
    std::vector<const uint64_t*> single, split;
    std::vector<int32_t> first_single, first_split;
    std::vector<int32_t> case_count;
    bool all_sparse = true;
    bool lookups = false;
    std::vector<uint64_t> sorted_lookups;
    // Every set's case count when no set has a sample whose donor is
    // excluded and all have the same (the margins are then fixed), else -1.
    int32_t fixed_cases = -1;
  };
  std::vector<Chunk> chunks;
  std::size_t sets = 0;
};
void plan_allelic_batch(const AllelicBitPlanes& planes, std::span<const AllelicMasks> batch, AllelicBatchPlan& plan);
// statistics[b * (end - first) + j - first] for every mask set b of the
// planned batch and marker j of [first, end); first a multiple of 128.
void allelic_statistics(const AllelicBitPlanes& planes, std::span<const AllelicMasks> batch,
                        const AllelicBatchPlan& plan, int32_t first, int32_t end, std::span<double> statistics);
// statistics[b * markers + j] for every mask set b and marker j.
void allelic_statistics(const AllelicBitPlanes& planes, std::span<const AllelicMasks> batch,
                        std::span<double> statistics);

}  // namespace gwas::association
