/*
 * Decides which persons and markers stay in the analysis, by setting exclusion flags and editing
 * genotype rows in place. The person flags come first, because both marker filters build their
 * list of counted persons from them. The frequency filter then edits and recodes a block, and the
 * Hardy-Weinberg filter tests the markers still unflagged, so it is meant to see the edited rows.
 * Flags are only ever set here, and a marker's code and value tell which test excluded it.
 */
#include "qc/filters.h"

#include <algorithm>
#include <cmath>

#include "common/distributions.h"

namespace gwas::qc {

namespace {

// Two-bit value of a stored genotype: 0 (0,0), 1 (1,0) missing, 2 (0,1),
// 3 (1,1), as in the packed files.
inline uint8_t genotype_at(const uint8_t* row, int64_t person) {
  return common::pack_genotype_bits(row[2 * person] != 0, row[2 * person + 1] != 0);
}
// The pair (1, 0) written through this function marks a genotype as missing; (0, 0) and (1, 1) are
// the two homozygotes.
inline void set_genotype(uint8_t* row, int64_t person, uint8_t first, uint8_t second) {
  row[2 * person] = first;
  row[2 * person + 1] = second;
}

constexpr uint8_t kHom1 = common::kPackedHom1;
constexpr uint8_t kMissing = common::kPackedMissing;
constexpr uint8_t kHet = common::kPackedHet;
constexpr uint8_t kHom2 = common::kPackedHom2;

// Allele-1 copies and allele total a founder adds, by genotype value.
constexpr int kDiploidA[4] = {2, 0, 1, 0};
constexpr int kDiploidT[4] = {2, 0, 2, 2};
// A haploid call carries one allele, so a heterozygous code adds neither a copy nor a total and
// cannot shift the frequency.
constexpr int kHaploidA[4] = {1, 0, 0, 0};
constexpr int kHaploidT[4] = {1, 0, 0, 1};

bool block_complete(const MarkerBlock& b) {
  return b.rows != nullptr && b.records != nullptr && b.snp_flags != nullptr && b.codes != nullptr &&
         b.values != nullptr && b.count > 0;
}
bool persons_complete(const PersonData& p) {
  return p.n > 0 && p.person_flags != nullptr && p.male_flags != nullptr && p.founder_flags != nullptr;
}

struct GenotypeCounts {
  int64_t hom1 = 0, het = 0, hom2 = 0;
  bool any() const { return hom1 + het + hom2 > 0; }
};

}  // namespace

void apply_missingness_filter(double mind, const double* missing_fraction, int32_t n, uint8_t* person_flags) {
  // The negated comparison also catches a NaN threshold, which then filters nobody. A NaN fraction
  // fails the test below and leaves its person in.
  if (!(mind < 1.0) || missing_fraction == nullptr || person_flags == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    if (missing_fraction[i] > mind) person_flags[i] = 1;
  }
}

// Lists the kept persons once, then handles each marker in a fixed order: count, haploid edits,
// call rate, flip, frequency. The rows are changed even for a marker that ends up excluded.
int filter_snp_block(MarkerBlock& block, const PersonData& persons, const RunSettings& settings,
                     const ChromosomeTable& table) {
  if (!block_complete(block) || !persons_complete(persons) || table.built == 0) return 0;
  const int64_t n = persons.n;
  std::vector<int32_t> kept;
  kept.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (persons.person_flags[i] == 0) kept.push_back(i);
  }
  // With nobody kept there is no call rate to form, since its divisor would be zero. The whole
  // block is flagged, and 1 is returned because the block was changed.
  if (kept.empty()) {
    for (int32_t m = 0; m < block.count; ++m) {
      block.snp_flags[m] = 1;
      block.codes[m] = kSnpNoKeptPerson;
    }
    return 1;
  }
  const double kept_count = static_cast<double>(kept.size());
  const bool preserve = settings.preserve != 0;
  const bool all_count = settings.filter_switch_2 != 0;
  std::vector<uint8_t> counts_alleles(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Stored as 0 or 1 so that the autosome loop can add it to the founder tally without a branch.
    counts_alleles[k] = all_count || persons.founder_flags[kept[k]] != 0 ? 1 : 0;
  }

  for (int32_t m = 0; m < block.count; ++m) {
    if (block.snp_flags[m] != 0) continue;
    // The product is formed in 64 bits, because markers times persons times two can exceed a
    // 32-bit integer.
    uint8_t* row = block.rows + static_cast<int64_t>(m) * n * 2;
    const int code = block.records[m].chromosome;
    const bool on_x = common::chromosome_is_x(table, code);
    const bool on_y = common::chromosome_is_y(table, code);
    // X is kept out of this class because only males are haploid there; the person loop decides
    // that case by case.
    const bool haploid_class = !on_x && common::chromosome_is_haploid(table, code);

    int64_t called = 0, allele_a = 0, allele_t = 0;
    if (!on_x && !haploid_class) {
      // Autosomes, the bulk of a study: a tally of the four codes, no edits.
      int64_t tally[4] = {0, 0, 0, 0}, founder_tally[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const uint8_t g = genotype_at(row, kept[k]);
        ++tally[g];
        founder_tally[g] += counts_alleles[k];
      }
      // The call rate covers all kept persons, while the frequency uses founders only unless
      // filter_switch_2 is set. For founder tallies of 5, 1, 3 and 1 in code order, the sums give
      // 13 copies out of 18 alleles, a frequency of 0.722.
      called = static_cast<int64_t>(kept.size()) - tally[kMissing];
      for (uint8_t g = 0; g < 4; ++g) {
        allele_a += kDiploidA[g] * founder_tally[g];
        allele_t += kDiploidT[g] * founder_tally[g];
      }
    } else {
      for (int32_t i : kept) {
        const uint8_t g = genotype_at(row, i);
        const bool male = persons.male_flags[i] != 0;
        const bool counts = all_count || persons.founder_flags[i] != 0;
        if (on_y && !male && !preserve) {
          set_genotype(row, i, 1, 0);
          continue;
        }
        if (haploid_class || (on_x && male)) {
          if (g == kHet && !preserve) set_genotype(row, i, 1, 0);
          called += g != kMissing;
          if (counts) {
            allele_a += kHaploidA[g];
            allele_t += kHaploidT[g];
          }
        } else {
          called += g != kMissing;
          if (counts) {
            allele_a += kDiploidA[g];
            allele_t += kDiploidT[g];
          }
        }
      }
    }

    // With no counted allele the frequency is set to 1.0, which the flip below turns into 0.0, so
    // a maf above the margin excludes the marker. Under filter_switch_3 the copy count takes the
    // place of the frequency and no flip is made.
    double freq = allele_t == 0 ? 1.0 : static_cast<double>(allele_a) / static_cast<double>(allele_t);
    if (settings.filter_switch_3 != 0) freq = static_cast<double>(allele_a);
    // A zero divisor makes the rate infinite or NaN. Neither is below the threshold, so
    // filter_switch_1 turns the call-rate test off.
    const double call_rate = static_cast<double>(called) / (settings.filter_switch_1 != 0 ? 0.0 : kept_count);
    // With geno 0.1 and 8 of 10 persons called, 0.9 is above 0.8 and the marker is flagged with
    // the value 0.2. The loop goes on regardless, because the flip and the frequency test still
    // apply.
    if (1.0 - settings.geno > call_rate) {
      block.snp_flags[m] = 1;
      block.codes[m] = kSnpCallRate;
      block.values[m] = 1.0 - call_rate;
    }
    // Exactly 0.5 is left alone. Swapping the alleles exchanges the two homozygotes only, as
    // heterozygous and missing codes read the same either way, and only kept persons are recoded.
    if (settings.filter_switch_3 == 0 && freq > 0.5) {
      freq = 1.0 - freq;
      for (int32_t i : kept) {
        const uint8_t g = genotype_at(row, i);
        if (g == kHom1)
          set_genotype(row, i, 1, 1);
        else if (g == kHom2)
          set_genotype(row, i, 0, 0);
      }
    }
    // The margin relaxes only the lower bound, so a frequency just under maf still passes.
    if (freq < 0.0 || settings.maf > freq + settings.maf_margin || freq > settings.max_allele_freq) {
      block.snp_flags[m] = 1;
      block.codes[m] = kSnpAlleleFrequency;
      block.values[m] = freq;
    }
  }
  return 1;
}

double hwe_exact_p_value(int64_t het, int64_t hom1, int64_t hom2, std::vector<double>& work) {
  if (het < 0 || hom1 < 0 || hom2 < 0) return -1.0;
  if (het == 0 && hom1 == 0 && hom2 == 0) return 1.0;
  const int64_t rare = std::min(hom1, hom2);
  const int64_t common_hom = std::max(hom1, hom2);
  const int64_t genotypes = het + rare + common_hom;
  const int64_t copies = 2 * rare + het;
  work.assign(static_cast<std::size_t>(copies + 1), 0.0);
  double* prob = work.data();

  int64_t mid = copies * (2 * genotypes - copies) / (2 * genotypes);
  // Homozygotes use up rare copies in pairs, so the heterozygote count must have the parity of the
  // copies. With 3 copies in 5 genotypes, 3 * 7 / 10 gives 2, which moves up to 3. Entries of the
  // other parity stay zero.
  if ((mid & 1) != (copies & 1)) ++mid;
  prob[mid] = 1.0;

  double rare_h = static_cast<double>((copies - mid) / 2);
  double common_h = static_cast<double>(genotypes - (copies - mid) / 2 - mid);
  for (int64_t h = mid; h > 1; h -= 2) {
    const double dh = static_cast<double>(h);
    // Two heterozygotes fewer means one more homozygote of each kind, so both homozygote counts
    // grow with each step.
    prob[h - 2] = prob[h] * dh * (dh - 1.0) / (4.0 * (rare_h + 1.0) * (common_h + 1.0));
    rare_h += 1.0;
    common_h += 1.0;
  }
  // The upward walk starts from the middle again, so the homozygote counts have to be reset first.
  rare_h = static_cast<double>((copies - mid) / 2);
  common_h = static_cast<double>(genotypes - (copies - mid) / 2 - mid);
  for (int64_t h = mid; h <= copies - 2; h += 2) {
    const double dh = static_cast<double>(h);
    prob[h + 2] = prob[h] * 4.0 * rare_h * common_h / ((dh + 2.0) * (dh + 1.0));
    rare_h -= 1.0;
    common_h -= 1.0;
  }

  double sum = 0.0;
  for (int64_t i = 0; i <= copies; ++i) sum += prob[i];
  for (int64_t i = 0; i <= copies; ++i) prob[i] /= sum;
  const double observed = prob[het];
  double p = 0.0;
  for (int64_t i = 0; i <= copies; ++i) {
    // Sums every outcome no more likely than the observed one, itself included. Rounding can push
    // the total slightly over 1, hence the cap on return.
    if (prob[i] <= observed) p += prob[i];
  }
  return p > 1.0 ? 1.0 : p;
}

double hwe_exact_p_value(int64_t het, int64_t hom1, int64_t hom2) {
  std::vector<double> work;
  return hwe_exact_p_value(het, hom1, hom2, work);
}

// Compares the counts with those expected from the allele frequency. Counts of 30, 40 and 30 give
// p = 0.5, expected 25, 50 and 25, and a statistic of 1 + 2 + 1 = 4. A marker with one allele has
// expected counts of zero, so the statistic is not finite.
double hwe_chi_square_p_value(int64_t het, int64_t hom1, int64_t hom2) {
  const double n = static_cast<double>(hom1 + het + hom2);
  const double p = (static_cast<double>(het) / 2.0 + static_cast<double>(hom1)) / n;
  const double q = 1.0 - p;
  const double e_hom1 = p * p * n;
  const double e_het = 2.0 * p * q * n;
  const double e_hom2 = q * q * n;
  const double d1 = static_cast<double>(hom1) - e_hom1;
  const double d2 = static_cast<double>(het) - e_het;
  const double d3 = static_cast<double>(hom2) - e_hom2;
  const double x2 = d1 * d1 / e_hom1 + d2 * d2 / e_het + d3 * d3 / e_hom2;
  return common::chi_square_p_value(x2, 1.0);
}

int filter_hwe_block(MarkerBlock& block, const PersonData& persons, const RunSettings& settings,
                     const ChromosomeTable& table) {
  if (!block_complete(block) || !persons_complete(persons) || persons.phenotypes == nullptr || table.built == 0) {
    return 0;
  }
  const int64_t n = persons.n;
  const bool all_count = settings.filter_switch_2 != 0;
  std::vector<int32_t> counted;  // kept founders
  counted.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (persons.person_flags[i] == 0 && (all_count || persons.founder_flags[i] != 0)) counted.push_back(i);
  }
  std::vector<uint8_t> counted_male, counted_control;
  for (int32_t i : counted) {
    counted_male.push_back(persons.male_flags[i] != 0 ? 1 : 0);
    // Only a phenotype of exactly 1.0 marks a control; cases and missing phenotypes count towards
    // the overall tally alone.
    counted_control.push_back(persons.phenotypes[i] == 1.0 ? 1 : 0);
  }
  std::vector<double> work;
  auto p_value = [&](const GenotypeCounts& c) {
    return settings.hwe_chisq != 0 ? hwe_chi_square_p_value(c.het, c.hom1, c.hom2)
                                   : hwe_exact_p_value(c.het, c.hom1, c.hom2, work);
  };
  const double limit = settings.hwe_limit;

  for (int32_t m = 0; m < block.count; ++m) {
    if (block.snp_flags[m] != 0) continue;
    const int code = block.records[m].chromosome;
    if (common::chromosome_is_haploid(table, code)) continue;
    const bool on_x = common::chromosome_is_x(table, code);
    const uint8_t* row = block.rows + static_cast<int64_t>(m) * n * 2;
    int64_t all_tally[4] = {0, 0, 0, 0}, control_tally[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < counted.size(); ++k) {
      // Males carry one X and cannot be heterozygous, so they would distort the expected
      // proportions.
      if (on_x && counted_male[k] != 0) continue;
      const uint8_t g = genotype_at(row, counted[k]);
      ++all_tally[g];
      control_tally[g] += counted_control[k];
    }
    const GenotypeCounts all{all_tally[kHom1], all_tally[kHet], all_tally[kHom2]};
    const GenotypeCounts controls{control_tally[kHom1], control_tally[kHet], control_tally[kHom2]};

    auto exclude = [&](double p) {
      block.snp_flags[m] = 1;
      block.codes[m] = kSnpHardyWeinberg;
      block.values[m] = p;
    };
    const double p_all = p_value(all);
    if (settings.quantitative != 0) {
      // Results of -1 and below stand for tests that could not be made and never exclude a marker.
      // The limit itself excludes here, whereas the binary branch below needs a p-value strictly
      // under it.
      if (p_all > -1.0 && p_all <= limit) exclude(p_all);
      continue;
    }
    // Cases may depart from equilibrium at a marker tied to the disease, so controls decide.
    // Without any called control, or with hwe_all_persons set, the overall p-value is used.
    if (controls.any() && settings.hwe_all_persons == 0) {
      const double p_ctrl = p_value(controls);
      if (p_ctrl > -1.0 && p_ctrl < limit) exclude(p_ctrl);
    } else if (p_all > -1.0 && p_all < limit) {
      exclude(p_all);
    }
  }
  return 1;
}

}  // namespace gwas::qc
