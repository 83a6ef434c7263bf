// Filter rules that decide which data survive: haploid edits, call rate,
// founder frequency, the flip, strict comparisons and Hardy-Weinberg.
#include "qc/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/distributions.h"

namespace gwas::qc {
namespace {

// Genotype letters: '0' (0,0), 'h' (0,1), '2' (1,1), '.' (1,0) missing.
std::vector<uint8_t> encode_row(const std::string& g) {
  // Two bytes per person, so a row is twice as long as its string. '.' sets only the first byte
  // and 'h' only the second, which keeps missing and heterozygous apart; a letter outside the four
  // would encode like '0'.
  std::vector<uint8_t> row;
  for (char c : g) {
    row.push_back(c == '2' || c == '.' ? 1 : 0);
    row.push_back(c == '2' || c == 'h' ? 1 : 0);
  }
  return row;
}
// Inverse of encode_row. n counts persons, not bytes, so the row must hold 2 * n bytes.
std::string decode_row(const uint8_t* row, std::size_t n) {
  std::string g;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t a = row[2 * i], b = row[2 * i + 1];
    g += a == 0 ? (b == 0 ? '0' : 'h') : (b == 0 ? '.' : '2');
  }
  return g;
}

// One-marker blocks over a small cohort.
struct Fixture {
  common::RunSettings settings{};
  common::ChromosomeTable table{};
  // Parallel arrays with one entry per person; a nonzero person entry means excluded.
  std::vector<uint8_t> person, male, founder;
  std::vector<double> pheno;
  Fixture() {
    common::init_run_settings(settings);
    common::init_human_chromosomes(table);
  }
  // The size comes from person alone, so the other three vectors must be as long. The view takes
  // raw data pointers and is built anew for each filter call, because reassigning a vector between
  // runs can move its storage.
  PersonData persons() const {
    return PersonData{static_cast<int32_t>(person.size()), person.data(), male.data(), founder.data(), pheno.data()};
  }
  // Resets everybody to kept, female, founder and phenotype 1.0. It overwrites all four vectors,
  // so call it before setting single persons.
  void cohort(std::size_t n) {
    person.assign(n, 0);
    male.assign(n, 0);
    founder.assign(n, 1);
    pheno.assign(n, 1.0);
  }
};

struct Result {
  std::string genotypes;
  uint8_t flag;
  uint8_t code;
  double value;
};

// Runs one marker through the SNP filter. The string needs one letter per cohort person. Value
// starts at -1.0 and code at 0, so finding them unchanged shows that no reason for exclusion was
// recorded.
Result run_snp(Fixture& fx, int chromosome, const std::string& genotypes, uint8_t flag_in = 0) {
  std::vector<uint8_t> rows = encode_row(genotypes);
  common::MarkerRecord rec{};
  rec.chromosome = static_cast<int16_t>(chromosome);
  uint8_t flag = flag_in, code = 0;
  double value = -1.0;
  MarkerBlock block{rows.data(), &rec, &flag, &code, &value, 1};
  EXPECT_EQ(filter_snp_block(block, fx.persons(), fx.settings, fx.table), 1);
  return {decode_row(rows.data(), genotypes.size()), flag, code, value};
}

TEST(FilterSnpBlock, FlipsMajorAllele1ForKeptPersonsOnly) {
  Fixture fx;
  fx.cohort(11);
  fx.person[10] = 1;  // excluded: its row stays as it was
  // Founder allele-1 frequency (5*2 + 3) / 20 = 0.65.
  Result r = run_snp(fx, 1, "00000hhh220");
  // The flip swaps '0' and '2' and leaves 'h' as it is. The last '0' belongs to the excluded
  // person and does not change.
  EXPECT_EQ(r.genotypes, "22222hhh000");
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value, -1.0);
}

TEST(FilterSnpBlock, OnlyFoundersCountAlleles) {
  Fixture fx;
  fx.cohort(6);
  // Over all six persons the frequency would be 3/12 = 0.25 and nothing would flip, so the
  // expected flip proves that the other four are not counted. They are still recoded with the
  // founders.
  fx.founder = {1, 1, 0, 0, 0, 0};
  // Founders "0h": frequency 3/4 flips although non-founders are all '2'.
  Result r = run_snp(fx, 1, "0h2222");
  EXPECT_EQ(r.genotypes, "2h0000");
  EXPECT_EQ(r.flag, 0);
}

TEST(FilterSnpBlock, HaploidEdits) {
  struct Case {
    const char* name;
    int chromosome;
    bool preserve;
    std::string in, out;
  };
  // Persons 0-1 male, 2-3 female.
  const Case cases[] = {
      {"X male het missing, female het stays", 23, false, "h0h2", ".0h2"},
      {"X with preserve", 23, true, "h0h2", "h0h2"},
      {"Y female missing", 24, false, "02h2", "02.."},
      {"Y with preserve keeps females", 24, true, "02h2", "02h2"},
      {"MT het missing for everyone", 26, false, "0hh2", "0..2"},
      {"autosome untouched", 1, false, "0hh2", "0hh2"},
  };
  // The untouched autosome "0hh2" has 4 zero bits in 8 alleles, exactly 0.5, so it also shows that
  // a flip needs more than one half.
  for (const Case& c : cases) {
    Fixture fx;
    fx.cohort(4);
    fx.male = {1, 1, 0, 0};
    fx.settings.preserve = c.preserve ? 1 : 0;
    fx.settings.maf = 0.0;
    Result r = run_snp(fx, c.chromosome, c.in);
    // Frequencies here are at most 0.5, so no flip hides the edits.
    EXPECT_EQ(r.genotypes, c.out) << c.name;
  }
}

TEST(FilterSnpBlock, CallRateCountsEditedPersonsAsDescribed) {
  // Y: two called males, two females set missing but in the denominator:
  // call rate 0.5. 1 - geno equal to the rate keeps (strict test).
  struct Case {
    double geno;
    uint8_t flag, code;
    double value;
  } cases[] = {{0.5, 0, 0, -1.0}, {0.4, 1, 2, 0.5}};
  // With geno 0.4 a marker needs a call rate of 0.6, and 2 of 4 falls short: code 2. The value
  // reported is the missing share, here also 0.5.
  for (const Case& c : cases) {
    Fixture fx;
    fx.cohort(4);
    fx.male = {1, 1, 0, 0};
    fx.settings.geno = c.geno;
    fx.settings.maf = 0.0;
    Result r = run_snp(fx, 24, "0200");
    EXPECT_EQ(r.flag, c.flag) << c.geno;
    EXPECT_EQ(r.code, c.code) << c.geno;
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.geno;
  }
  // A haploid heterozygote becomes missing but still counts as called.
  Fixture fx;
  fx.cohort(2);
  fx.male = {1, 1};
  fx.settings.geno = 0.0;  // any call rate below 1 would exclude
  fx.settings.maf = 0.0;
  // The rate stays 2/2 although the first male is set missing. If that edit lowered the count, 1/2
  // would fail geno 0. Females on Y, above, do lower it.
  Result r = run_snp(fx, 23, "h2");
  EXPECT_EQ(r.genotypes, ".2");
  EXPECT_EQ(r.flag, 0);
}

TEST(FilterSnpBlock, FrequencyThresholdsAreStrict) {
  struct Case {
    const char* name;
    double maf, geno;
    std::string g;
    uint8_t flag, code;
    double value;
  } cases[] = {
      // Frequency 0.25 (one het and one hom2).
      {"equal to maf keeps", 0.25, 1.0, "h2", 0, 0, -1.0},
      {"above freq excludes", 0.26, 1.0, "h2", 1, 4, 0.25},
      {"all founders missing: 1.0 flipped to 0", 0.01, 1.0, "..", 1, 4, 0.0},
      {"all missing with maf 0 kept", 0.0, 1.0, "..", 0, 0, -1.0},
      {"frequency replaces call rate", 0.3, 0.2, "h2.", 1, 4, 0.25},
      {"call rate alone", 0.1, 0.2, "h2.", 1, 2, 1.0 / 3.0},
  };
  // In "h2." the call rate 2/3 is below 1 - 0.2, so code 2 carries the missing share 1/3. With maf
  // 0.3 the frequency 1/4 fails as well, and code 4 with 0.25 overwrites that result.
  for (const Case& c : cases) {
    Fixture fx;
    fx.cohort(c.g.size());
    fx.settings.maf = c.maf;
    fx.settings.geno = c.geno;
    Result r = run_snp(fx, 1, c.g);
    EXPECT_EQ(r.flag, c.flag) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.name;
  }
}

TEST(FilterSnpBlock, NoKeptPersonFlagsEveryMarkerAndFlaggedMarkersArePassedOver) {
  Fixture fx;
  fx.cohort(3);
  // Entering with flag 1 stands for an earlier exclusion: the row is neither edited nor flipped
  // and the code is not replaced.
  Result skipped = run_snp(fx, 1, "000", 1);
  EXPECT_EQ(skipped.genotypes, "000");  // would flip if it were filtered
  EXPECT_EQ(skipped.code, 0);

  // With nobody left to count, the marker gets code 1, no value, and its row is left alone.
  fx.person = {1, 1, 1};
  Result none = run_snp(fx, 1, "0h2");
  EXPECT_EQ(none.flag, 1);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.value, -1.0);
  EXPECT_EQ(none.genotypes, "0h2");
}

// Exact test from the closed-form probabilities of Levene's distribution.
double reference_exact_p(int64_t het, int64_t hom1, int64_t hom2) {
  const int64_t n = het + hom1 + hom2;
  // Copies of the rarer allele: two for each rarer homozygote and one for each heterozygote.
  const int64_t rare = 2 * std::min(hom1, hom2) + het;
  auto log_prob = [&](int64_t h) {
    // h has the parity of rare, so the halving is exact; r and c are the rarer and commoner
    // homozygotes. Factors that do not depend on h are left out, since dividing by total cancels
    // them.
    const int64_t r = (rare - h) / 2, c = n - h - r;
    return static_cast<double>(h) * std::log(2.0) - std::lgamma(static_cast<double>(h) + 1) -
           std::lgamma(static_cast<double>(r) + 1) - std::lgamma(static_cast<double>(c) + 1);
  };
  const double observed = log_prob(het);
  double total = 0.0, tail = 0.0;
  for (int64_t h = rare % 2; h <= rare && h <= n; h += 2) {
    // Scaling by the observed table makes its own weight 1 and avoids underflow with large counts.
    // For 3 heterozygotes alone, h = 1 weighs 1.5 and h = 3 weighs 1, so the result is 1 / 2.5 =
    // 0.4.
    const double p = std::exp(log_prob(h) - observed);
    total += p;
    // The small margin keeps tables as likely as the observed one in the tail despite rounding.
    if (p <= 1.0 + 1e-9) tail += p;
  }
  return std::min(1.0, tail / total);
}

TEST(HweExactPValue, MatchesClosedFormOnKnownCounts) {
  const int64_t counts[][3] = {{57, 14, 29}, {10, 20, 30}, {2, 50, 48},  {40, 5, 5},
                               {1, 0, 0},    {3, 0, 0},    {20, 40, 40}, {99, 0, 1}};
  for (const auto& c : counts) {
    const double p = hwe_exact_p_value(c[0], c[1], c[2]);
    EXPECT_NEAR(p, reference_exact_p(c[0], c[1], c[2]), 1e-10 * std::max(1.0, p)) << c[0] << " " << c[1] << " " << c[2];
  }
  // No genotypes, or a single allele, allow only one table, hence 1.0. Negative counts give -1.0,
  // which cannot be taken for a probability.
  EXPECT_EQ(hwe_exact_p_value(0, 0, 0), 1.0);
  EXPECT_EQ(hwe_exact_p_value(0, 100, 0), 1.0);
  EXPECT_EQ(hwe_exact_p_value(-1, 3, 3), -1.0);
  EXPECT_EQ(hwe_exact_p_value(2, 3, -3), -1.0);
}

TEST(HweChiSquare, OneDegreeOfFreedomAndUntestableMarkers) {
  // 30/40/30 against 25/50/25 expected: X2 = 1 + 2 + 1.
  EXPECT_DOUBLE_EQ(hwe_chi_square_p_value(40, 30, 30), common::chi_square_p_value(4.0, 1.0));
  // With one allele absent the expected heterozygote count is 0 and the statistic would divide by
  // it; -9.0 marks such a marker, and an empty one, as untestable.
  EXPECT_EQ(hwe_chi_square_p_value(0, 100, 0), -9.0);
  EXPECT_EQ(hwe_chi_square_p_value(0, 0, 0), -9.0);
}

// Persons 0-99 controls in equilibrium (25/50/25), 100-199 cases all het.
struct HweFixture : Fixture {
  std::string genotypes;
  HweFixture() {
    // This must come first: cohort sets each phenotype to 1.0, and the loop below then turns the
    // second hundred into cases.
    cohort(200);
    for (int i = 0; i < 100; ++i) genotypes += i < 25 ? '0' : i < 75 ? 'h' : '2';
    genotypes += std::string(100, 'h');
    for (int i = 100; i < 200; ++i) pheno[static_cast<std::size_t>(i)] = 2.0;
    settings.hwe_on = 1;
    settings.hwe_limit = 0.001;
  }
  // Encodes the genotypes afresh, so one fixture can be run repeatedly with changed persons or
  // settings. The returned genotypes stay empty because these tests look only at flag, code and
  // value.
  Result run(int chromosome, uint8_t flag_in = 0, uint8_t code_in = 0) {
    std::vector<uint8_t> rows = encode_row(genotypes);
    common::MarkerRecord rec{};
    rec.chromosome = static_cast<int16_t>(chromosome);
    uint8_t flag = flag_in, code = code_in;
    double value = -1.0;
    MarkerBlock block{rows.data(), &rec, &flag, &code, &value, 1};
    EXPECT_EQ(filter_hwe_block(block, persons(), settings, table), 1);
    return {"", flag, code, value};
  }
};

TEST(FilterHweBlock, ControlsDecideForABinaryTrait) {
  HweFixture fx;
  EXPECT_EQ(fx.run(1).flag, 0);  // cases alone decide nothing
  fx.pheno.assign(200, 2.0);     // no controls: everybody decides
  Result r = fx.run(1);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.code, 8);
  // All 200 persons now count: 50 + 100 heterozygotes and 25 of each homozygote, where equilibrium
  // expects 100, 50 and 50.
  EXPECT_EQ(r.value, hwe_exact_p_value(150, 25, 25));
  fx.settings.hwe_chisq = 1;
  EXPECT_EQ(fx.run(1).value, hwe_chi_square_p_value(150, 25, 25));
}

TEST(FilterHweBlock, LimitIsInclusiveOnlyForQuantitativeTraits) {
  HweFixture fx;
  fx.pheno.assign(200, 2.0);
  // The limit is set to the very p-value the filter computes. A binary trait needs p below it to
  // exclude, while for a quantitative trait equality is enough.
  fx.settings.hwe_limit = hwe_exact_p_value(150, 25, 25);
  EXPECT_EQ(fx.run(1).flag, 0);
  fx.settings.quantitative = 1;
  fx.settings.binary_trait = 0;
  EXPECT_EQ(fx.run(1).flag, 1);
}

TEST(FilterHweBlock, SexChromosomesAndEarlierExclusions) {
  HweFixture fx;
  fx.pheno.assign(200, 2.0);
  EXPECT_EQ(fx.run(24).flag, 0);  // Y and MT are never tested
  EXPECT_EQ(fx.run(26).flag, 0);
  // Makes the all-heterozygous half male. On X that leaves the 100 females at 25/50/25, which
  // pass; on chromosome 1 the males count again and the marker fails.
  for (int i = 100; i < 200; ++i) fx.male[static_cast<std::size_t>(i)] = 1;
  EXPECT_EQ(fx.run(23).flag, 0);  // on X the all-het males do not count
  EXPECT_EQ(fx.run(1).flag, 1);
  for (int i = 100; i < 200; ++i) fx.founder[static_cast<std::size_t>(i)] = 0;
  EXPECT_EQ(fx.run(1).flag, 0);  // non-founders do not count either
  // Puts back the state in which chromosome 1 fails, so the preset code 2 would become 8 if the
  // filter did not pass over flagged markers.
  fx.male.assign(200, 0);
  fx.founder.assign(200, 1);
  Result kept_code = fx.run(1, 1, 2);
  EXPECT_EQ(kept_code.code, 2);
  EXPECT_EQ(kept_code.value, -1.0);
}

TEST(MissingnessFilter, StrictlyAboveMindIsExcluded) {
  const double fractions[] = {0.05, 0.0500001, 0.0};
  uint8_t flags[3] = {0, 0, 0};
  apply_missingness_filter(0.05, fractions, 3, flags);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 0);
  uint8_t none[3] = {0, 0, 0};
  // A fraction cannot exceed 1, so a mind of 1.0 excludes nobody, not even persons without a
  // single call.
  const double all_missing[] = {1.0, 1.0, 1.0};
  apply_missingness_filter(1.0, all_missing, 3, none);
  EXPECT_EQ(none[0] + none[1] + none[2], 0);
}

}  // namespace
}  // namespace gwas::qc
