#pragma once
// Genotype planes of one packed row of ".sped.dat" / ".bped.dat": two bits a
// genotype, (0,0) two copies of allele 1, (0,1) one, (1,1) none, (1,0)
// missing; one bit a sample in each plane.

#include <cstdint>

namespace gwas::common {

// The planes of one packed row of `samples` genotypes into rows of `words`
// words (at least enough for the samples; the rest are zeroed): hom1 (two
// copies of allele 1), het, hom2. Returns the called genotypes.
int32_t decode_packed_row(const uint8_t* row, int32_t samples, int32_t words, uint64_t* hom1, uint64_t* het,
                          uint64_t* hom2);

}  // namespace gwas::common
