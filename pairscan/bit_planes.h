#pragma once
// Genotype bit planes of the pair scans and the class counts taken from
// them. Per marker three planes of `words` 64-bit words, one bit per
// sample: present, heterozygous, homozygous for allele 1 (design value 2).
// A pair's 3 x 3 class counts over a sample mask are popcounts of the
// row marker's planes (already ANDed with the mask) against the column
// marker's planes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/records.h"

namespace gwas::pairscan {

inline constexpr int kPlanes = 3;  // present, heterozygous, homozygous 1

// Planes of every marker of the ".iped.dat" rows, marker after marker.
void build_genotype_planes(const common::PackedGenotypeMatrix& genotypes, int markers, int words,
                           std::vector<uint64_t>& planes);

// cnt[3 x + y] = popcount(row plane x AND column plane y), with x and y in
// {present, het, hom1}; the row's planes lie `row_stride` words apart.
using ClassCounter = void (*)(const uint64_t* row, std::size_t row_stride, const uint64_t* present,
                              const uint64_t* het, const uint64_t* hom1, int words, int64_t (&cnt)[9]);

// The widest counter the processor has (AVX-512 VPOPCNTDQ, else AVX2, else
// the portable one), chosen once per process.
ClassCounter class_counter();
const char* class_counter_name();
// The portable counter, the reference of the tests.
void count_classes_portable(const uint64_t* row, std::size_t row_stride, const uint64_t* present, const uint64_t* het,
                            const uint64_t* hom1, int words, int64_t (&cnt)[9]);
// Every counter this build holds that the processor runs, for the tests.
std::vector<ClassCounter> available_class_counters();

// Moment sums g_i^a g_j^b (a, b < 3) from the counts, with g = het + 2 hom1.
void moments_from_counts(const int64_t (&cnt)[9], double (&mo)[3][3]);
// Samples per genotype class: cells[g_i][g_j], g in {0, 1, 2}.
void cells_from_counts(const int64_t (&cnt)[9], int64_t (&cells)[3][3]);

}  // namespace gwas::pairscan
