/*
 * Tests the genotype association models on small one-marker studies built in memory, together with
 * the text file that carries the chosen model from one run to the next. A study starts as six
 * genotype counts, becomes sample records plus a packed genotype row, and goes into
 * test_genotype_models with settings that have a single model flag set. The same function is
 * called in several ways: without a marker and output file it gives the bare statistic, with them
 * it prints a result row, and with just an adjustment record it stores the statistic there.
 * Expected values come from tables small enough to work out by hand, with -9 standing for "no
 * result".
 */
#include "association/genotype_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/records.h"
#include "common/settings.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using common::kPackedHet;
using common::kPackedHom1;
using common::kPackedHom2;
using common::kPackedMissing;
using common::SampleRecord;

constexpr double kZ95 = 1.959963986120195;  // inverse_normal_cdf(0.975)

// The phenotype follows is_case even for an excluded sample, but the is_case flag is cleared for
// it, so a missing case has phenotype 2 and flag 0.
SampleRecord sample(bool is_case, bool male = false, bool missing = false) {
  SampleRecord r{};
  r.missing = missing ? 1 : 0;
  r.male = male ? 1 : 0;
  r.phenotype = is_case ? 2.0 : 1.0;
  r.is_case = is_case && !missing ? 1 : 0;
  r.stratum = -1;
  return r;
}

// A study of one marker: samples with their genotype codes.
struct OneMarker {
  std::vector<SampleRecord> samples;
  std::vector<uint8_t> codes;

  void add(int n, bool is_case, uint8_t code, bool male = false, bool missing = false) {
    for (int i = 0; i < n; ++i) {
      samples.push_back(sample(is_case, male, missing));
      // Makes the new sample its own donor, which gives the observed table. The index is size() -
      // 1 because the record has already been appended. Tests that need a permuted table overwrite
      // source after the last add.
      samples.back().source = static_cast<int64_t>(samples.size() - 1);
      codes.push_back(code);
    }
  }
  std::vector<uint8_t> row() const {
    std::vector<uint8_t> r(static_cast<std::size_t>(common::packed_row_bytes(static_cast<int32_t>(codes.size()))), 0);
    for (std::size_t i = 0; i < codes.size(); ++i) common::set_packed_genotype(r.data(), static_cast<int64_t>(i), codes[i]);
    return r;
  }
};

// The samples come out in the order of the counts, cases before controls, and none are male. {10,
// 20, 30, 30, 20, 10} gives 120 samples, of which the first 60 are cases.
OneMarker table_of(const GenotypeCounts& k) {
  OneMarker m;
  m.add(k.a0, true, kPackedHom1);
  m.add(k.a1, true, kPackedHet);
  m.add(k.a2, true, kPackedHom2);
  m.add(k.u0, false, kPackedHom1);
  m.add(k.u1, false, kPackedHet);
  m.add(k.u2, false, kPackedHom2);
  return m;
}

// Starts from the initialised defaults and raises one flag, because enabled_model accepts settings
// with exactly one model flag set.
common::RunSettings settings_for(GenotypeModel model) {
  common::RunSettings s;
  (void)common::init_run_settings(s);
  switch (model) {
    case GenotypeModel::Trend: s.trend = 1; break;
    case GenotypeModel::Allelic: s.allelic = 1; break;
    case GenotypeModel::Genotypic: s.genotypic = 1; break;
    case GenotypeModel::Dominant: s.dominant = 1; break;
    case GenotypeModel::Recessive: s.recessive = 1; break;
  }
  return s;
}

common::MarkerRecord marker(const char* name, int chromosome, int position) {
  common::MarkerRecord m{};
  // Copies at most one byte less than the field holds. The record was zeroed above, so a name cut
  // short still ends in a zero byte.
  std::memcpy(m.name, name, std::min(std::strlen(name), sizeof m.name - 1));
  m.chromosome = static_cast<int16_t>(chromosome);
  m.position = position;
  m.flag_a = m.flag_b = 1;
  return m;
}

std::string captured(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  // A stream open for update must be repositioned between writing and reading; this also flushes
  // the output and returns to its start.
  std::rewind(f);
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The two results of run_model for the same table. The row stays empty when the call prints
// nothing, as for Y and MT markers.
struct Outcome {
  double result = 0.0;
  std::string row;
};

// The row of the merge run (EMP1 0.25, EMP2 0.5, BONF/HOLM/FDR_BH 0.1/0.2/0.3)
// and the statistic of a statistic-only call.
Outcome run_model(const OneMarker& m, GenotypeModel model, int chromosome = 5) {
  const common::RunSettings s = settings_for(model);
  const auto row = m.row();
  // The X and haploid flags are passed separately from the marker record, so they are derived here
  // from the same number that the row will print.
  const bool x = chromosome == 23, haploid = chromosome == 24 || chromosome == 26;
  Outcome out;
  out.result = test_genotype_models(x, haploid, row.data(), m.samples, s, nullptr, nullptr, 0.0, 0.0, nullptr, kZ95);
  const common::MarkerRecord mk = marker("rs42", chromosome, 1234);
  AdjustRecord adjust;
  adjust.bonf = 0.1;
  adjust.holm = 0.2;
  adjust.fdr_bh = 0.3;
  out.row = captured([&](std::FILE* f) {
    (void)test_genotype_models(x, haploid, row.data(), m.samples, s, &mk, f, 0.25, 0.5, &adjust, kZ95);
  });
  return out;
}

TEST(GenotypeModels, WorkedTableUnderEveryModel) {
  // Cases carry 2*10+20 = 40 copies of allele 1 and 20+2*30 = 80 of allele 2; controls have 80 and
  // 40. The allelic odds ratio is therefore 40*40/(80*80) = 0.25, and with 60 expected in every
  // cell the chi-square is 4*20*20/60 = 80/3. For GENO each cell expects 20, giving 6 terms of
  // which four are 10*10/20, so 20.
  const OneMarker m = table_of({10, 20, 30, 30, 20, 10});
  struct Case {
    GenotypeModel model;
    double result;
    const char* row;
  };
  // DOM pools the first two classes: 30/30 against 50/10, with 40 and 20 expected on both sides,
  // so 2*100/40 + 2*100/20 = 15. REC pools the last two, 10/50 against 30/30, and reaches 15 by
  // symmetry.
  const Case cases[] = {
      {GenotypeModel::Trend, 20.0,
       "5,1234,rs42,TREND,40/80,80/40,0.250000,0.146160,0.427613,20.000000,1,0.000008,0.250000,0.500000,"
       "0.100000,0.200000,0.300000\n"},
      {GenotypeModel::Allelic, 80.0 / 3.0,
       "5,1234,rs42,ALLELIC,40/80,80/40,0.250000,0.146160,0.427613,26.666667,1,0.000000,0.250000,0.500000,"
       "0.100000,0.200000,0.300000\n"},
      {GenotypeModel::Genotypic, 20.0,
       "5,1234,rs42,GENO,10/20/30,30/20/10,20.000000,2,0.000045,0.250000,0.500000,0.100000,0.200000,0.300000\n"},
      {GenotypeModel::Dominant, 15.0,
       "5,1234,rs42,DOM,30/30,50/10,0.200000,0.085757,0.466435,15.000000,1,0.000108,0.250000,0.500000,"
       "0.100000,0.200000,0.300000\n"},
      {GenotypeModel::Recessive, 15.0,
       "5,1234,rs42,REC,10/50,30/30,0.200000,0.085757,0.466435,15.000000,1,0.000108,0.250000,0.500000,"
       "0.100000,0.200000,0.300000\n"},
  };
  for (const Case& c : cases) {
    const Outcome out = run_model(m, c.model);
    EXPECT_NEAR(out.result, c.result, 1e-12) << c.row;
    EXPECT_EQ(out.row, c.row);
  }
}

TEST(GenotypeModels, TablesWithoutAResult) {
  struct Case {
    const char* what;
    GenotypeCounts counts;
    GenotypeModel model;
    bool has_result;
    // Null where the presence or absence of NA is all that is checked of the row.
    const char* row_tail;  // the row after "CHR,BP,SNP,"
  };
  const char* adjusted = "0.100000,0.200000,0.300000\n";
  // The minimum of 5 applies to the six genotype counts before pooling. The first table fails
  // through its count of 4, although the pooled DOM cells 24/30 and 50/10 are all larger. Its odds
  // ratio, 24*10/(30*50) = 0.16, is still printed.
  const Case cases[] = {
      {"a count of 4 is below the minimum", {4, 20, 30, 30, 20, 10}, GenotypeModel::Dominant, false,
       "DOM,24/30,50/10,0.160000,0.067335,0.380190,NA,NA,NA,1,1,"},
      {"a count of 5 is enough", {5, 20, 30, 30, 20, 10}, GenotypeModel::Recessive, true, nullptr},
      {"small tables are not tested by GENO", {10, 20, 30, 30, 20, 0}, GenotypeModel::Genotypic, false,
       "GENO,10/20/30,30/20/0,NA,NA,NA,1,1,"},
      {"nor by REC", {10, 20, 30, 3, 20, 10}, GenotypeModel::Recessive, false, nullptr},
      {"the trend test takes small tables", {4, 20, 30, 30, 20, 10}, GenotypeModel::Trend, true, nullptr},
      {"one genotype class: no trend", {12, 0, 0, 9, 0, 0}, GenotypeModel::Trend, false,
       "TREND,24/0,18/0,0.000000,0.000000,0.000000,NA,NA,NA,1,1,"},
      {"one genotype class: no allelic test", {12, 0, 0, 9, 0, 0}, GenotypeModel::Allelic, false,
       "ALLELIC,24/0,18/0,0.000000,0.000000,0.000000,NA,NA,NA,1,1,"},
      {"no controls", {10, 20, 30, 0, 0, 0}, GenotypeModel::Allelic, false, nullptr},
      // Cases without allele 1 are still tested; their odds ratio is 0.
      {"cases all homozygous for allele 2", {0, 0, 30, 30, 20, 10}, GenotypeModel::Trend, true,
       "TREND,0/60,80/40,0.000000,0.000000,0.000000,"},
  };
  for (const Case& c : cases) {
    const Outcome out = run_model(table_of(c.counts), c.model);
    if (c.has_result) {
      EXPECT_GE(out.result, 0.0) << c.what;
      EXPECT_EQ(out.row.find("NA"), std::string::npos) << c.what << ": " << out.row;
    } else {
      EXPECT_EQ(out.result, -9.0) << c.what;
      // Without a result the empirical p-values print as 1, not as the 0.25 and 0.5 passed in,
      // while the adjusted values are printed as given.
      EXPECT_NE(out.row.find(",NA,NA,NA,1,1,0.100000,0.200000,0.300000\n"), std::string::npos) << c.what;
    }
    if (c.row_tail != nullptr) {
      const std::string head = "5,1234,rs42," + std::string(c.row_tail);
      EXPECT_EQ(out.row.substr(0, head.size()), head) << c.what;
      if (!c.has_result) {
        // For a row without a result the tail runs up to the adjusted values, so the whole row can
        // be compared. Where there is a result the tail stops before the statistic and just the
        // beginning is checked.
        EXPECT_EQ(out.row, head + adjusted) << c.what;
      }
    }
  }
}

TEST(GenotypeModels, PermutedTablesFollowTheCellRuleOfTheObservedTable) {
  struct Case {
    const char* what;
    GenotypeCounts counts;
    GenotypeModel model;
    CellRule rule;
    double result;
  };
  // The same table gives -9 under the default rule in the test above. Here the statistic is taken
  // directly, to be expected once the observed table is said to have passed.
  const double dominant = dominant_chi_square({4, 20, 30, 30, 20, 10});
  const Case cases[] = {
      {"a tested marker's small table still has its statistic", {4, 20, 30, 30, 20, 10}, GenotypeModel::Dominant,
       CellRule::kObservedPassed, dominant},
      {"an untested marker's table has none", {10, 20, 30, 30, 20, 10}, GenotypeModel::Genotypic,
       CellRule::kObservedFailed, -9.0},
      {"nor a table without a statistic", {10, 20, 30, 0, 0, 0}, GenotypeModel::Recessive, CellRule::kObservedPassed,
       -9.0},
      {"the trend test has no cell rule", {10, 20, 30, 30, 20, 10}, GenotypeModel::Trend, CellRule::kObservedFailed,
       20.0},
  };
  for (const Case& c : cases) {
    const OneMarker m = table_of(c.counts);
    const auto row = m.row();
    const double result = test_genotype_models(false, false, row.data(), m.samples, settings_for(c.model), nullptr,
                                               nullptr, 0.0, 0.0, nullptr, kZ95, c.rule);
    EXPECT_NEAR(result, c.result, 1e-12) << c.what;
  }
  // Both sides of the first case come from the code under test; this makes sure they did not agree
  // on the -9 marker.
  EXPECT_GT(dominant, 0.0);
}

TEST(GenotypeModels, CountsGoThroughTheDonorAndLeaveMalesOffX) {
  // Own genotypes; sexes; donors: sample 4's donor is excluded, sample 5 takes
  // a case donor, sample 0 a control one.
  OneMarker m;
  m.add(1, true, kPackedHom1);            // 0
  m.add(1, true, kPackedHet, true);       // 1 male
  m.add(1, false, kPackedHom2);           // 2
  m.add(1, false, kPackedHet, true);      // 3 male
  m.add(1, false, kPackedHom1);           // 4
  m.add(1, false, kPackedHom2, true);     // 5 male
  m.add(1, false, kPackedMissing);        // 6
  m.add(1, true, kPackedHom2, false, true);  // 7 excluded
  // Set after the adds, since add makes every sample its own donor.
  m.samples[4].source = 7;
  m.samples[5].source = 1;
  m.samples[0].source = 2;
  const auto row = m.row();
  // The genotype is the sample's own and the status is the donor's. Sample 0 counts as a control
  // (u0), 1 as a1, 2 as u2, 3 as u1 and 5 as a case (a2). Samples 4 and 7 drop out through an
  // excluded donor, 6 through its missing genotype. On X the males 1, 3 and 5 go too, leaving u0
  // and u2.
  EXPECT_EQ(count_genotypes(false, row.data(), m.samples), (GenotypeCounts{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(count_genotypes(true, row.data(), m.samples), (GenotypeCounts{0, 0, 0, 1, 0, 1}));
}

TEST(GenotypeModels, XUsesNonMalesAndHaploidMarkersGiveZeroWithoutRow) {
  // The worked table in females, plus males that would change every count.
  OneMarker m = table_of({10, 20, 30, 30, 20, 10});
  m.add(25, true, kPackedHom1, true);
  m.add(25, false, kPackedHom2, true);
  const Outcome x = run_model(m, GenotypeModel::Genotypic, 23);
  EXPECT_NEAR(x.result, 20.0, 1e-12);
  // The length passed to substr is that of the expected text, here and below, so the two must
  // change together.
  EXPECT_EQ(x.row.substr(0, 36), "23,1234,rs42,GENO,10/20/30,30/20/10,");
  const Outcome autosome = run_model(m, GenotypeModel::Genotypic, 5);
  // On an autosome the 25 added males count: 10+25 = 35 in the first case cell and in the last
  // control cell.
  EXPECT_EQ(autosome.row.substr(0, 34), "5,1234,rs42,GENO,35/20/30,30/20/35");

  for (int chromosome : {24, 26}) {
    for (GenotypeModel model : {GenotypeModel::Trend, GenotypeModel::Genotypic}) {
      const Outcome out = run_model(m, model, chromosome);
      // Haploid markers return 0, which is distinct from the -9 of a table that has no result. One
      // model with the minimum-count rule and one without it are tried.
      EXPECT_EQ(out.result, 0.0);
      EXPECT_EQ(out.row, "");
    }
  }
}

// With an adjustment record but no marker or file, the call writes into the record, whereas
// run_model passes a filled one to be printed. The stored df depends on the model alone: GENO
// stores -2 even for the haploid marker, and DOM keeps 0 when its statistic is -9.
TEST(GenotypeModels, ObservedPassStoresTheResultWithItsAdjustmentDf) {
  struct Case {
    GenotypeModel model;
    GenotypeCounts counts;
    int chromosome;
    double statistic;
    int32_t df;
  };
  const Case cases[] = {
      {GenotypeModel::Trend, {10, 20, 30, 30, 20, 10}, 5, 20.0, 0},
      {GenotypeModel::Genotypic, {10, 20, 30, 30, 20, 10}, 5, 20.0, -2},
      {GenotypeModel::Dominant, {4, 20, 30, 30, 20, 10}, 5, -9.0, 0},
      {GenotypeModel::Genotypic, {10, 20, 30, 30, 20, 10}, 26, 0.0, -2},
  };
  for (const Case& c : cases) {
    const OneMarker m = table_of(c.counts);
    const common::RunSettings s = settings_for(c.model);
    const auto row = m.row();
    AdjustRecord adjust;
    const double result = test_genotype_models(false, c.chromosome == 26, row.data(), m.samples, s, nullptr,
                                               nullptr, 0.0, 0.0, &adjust, kZ95);
    EXPECT_NEAR(adjust.statistic, c.statistic, 1e-12);
    EXPECT_EQ(adjust.statistic, result);
    EXPECT_EQ(adjust.df, c.df);
  }
}

TEST(GenotypeModels, EnabledModelNeedsExactlyOneFlag) {
  common::RunSettings s = settings_for(GenotypeModel::Recessive);
  EXPECT_EQ(enabled_model(s), GenotypeModel::Recessive);
  // Recessive is still set, so two flags are now up.
  s.trend = 1;
  EXPECT_EQ(enabled_model(s), std::nullopt);
  s.trend = s.recessive = 0;
  EXPECT_EQ(enabled_model(s), std::nullopt);
}

TEST(ModelOptionsFile, WrittenLocallyMovedAndReadBack) {
  testing::TempDir dir;
  common::RunSettings s = settings_for(GenotypeModel::Trend);
  const std::string ldir = dir.make_dir("local"), rdir = dir.make_dir("shared");
  std::snprintf(s.ldir, sizeof s.ldir, "%s", ldir.c_str());
  std::snprintf(s.rdir, sizeof s.rdir, "%s", rdir.c_str());
  std::snprintf(s.id, sizeof s.id, "%s", "study");
  ASSERT_EQ(write_model_options(s), 1);
  // The fields stand in the order dominant, recessive, trend, genotypic, allelic.
  EXPECT_EQ(testing::read_text(rdir + "study.options.txt"), "0,0,1,0,0\n");
  EXPECT_FALSE(testing::file_exists(ldir + "study.options.txt"));

  // Changes the settings in memory so that the read has to set trend again and also clear allelic.
  s.trend = 0;
  s.allelic = 1;
  ASSERT_EQ(read_model_options(s), 1);
  EXPECT_EQ(enabled_model(s), GenotypeModel::Trend);

  struct Case {
    const char* line;
    int result;
    uint8_t dominant, recessive, trend, genotypic, allelic;  // flags after reading
  };
  // A result of 1 means that a line was read, not that it names a single model: "1" succeeds with
  // all five flags set. In "0,1" the second field also fills trend, genotypic and allelic. A final
  // newline is not required, and text after the first line is ignored.
  const Case cases[] = {
      {"1\n", 1, 1, 1, 1, 1, 1},  // a line of one field sets all five
      {"0,0,0,1,0\n", 1, 0, 0, 0, 1, 0},
      {"0,1\r\n", 1, 0, 1, 1, 1, 1},  // the last field present serves the rest
      {"1,0,0", 1, 1, 0, 0, 0, 0},
      {"0,0,0,0,1\nand more", 1, 0, 0, 0, 0, 1},
      {"\n0,0,1,0,0\n", 0, 0, 1, 0, 0, 0},  // an empty first line changes nothing
      {"", 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    testing::write_text(rdir + "study.options.txt", c.line);
    // Starts from recessive, so a read that changes nothing shows up as 0,1,0,0,0 in the expected
    // flags.
    common::RunSettings r = settings_for(GenotypeModel::Recessive);
    std::memcpy(r.ldir, s.ldir, sizeof r.ldir);
    std::memcpy(r.rdir, s.rdir, sizeof r.rdir);
    std::memcpy(r.id, s.id, sizeof r.id);
    EXPECT_EQ(read_model_options(r), c.result) << c.line;
    EXPECT_EQ(r.dominant, c.dominant) << c.line;
    EXPECT_EQ(r.recessive, c.recessive) << c.line;
    EXPECT_EQ(r.trend, c.trend) << c.line;
    EXPECT_EQ(r.genotypic, c.genotypic) << c.line;
    EXPECT_EQ(r.allelic, c.allelic) << c.line;
  }

  // A missing file, or a run without a name, changes nothing.
  ASSERT_TRUE(common::delete_file(rdir + "study.options.txt"));
  common::RunSettings r = settings_for(GenotypeModel::Dominant);
  std::memcpy(r.ldir, s.ldir, sizeof r.ldir);
  std::memcpy(r.rdir, s.rdir, sizeof r.rdir);
  std::memcpy(r.id, s.id, sizeof r.id);
  EXPECT_EQ(read_model_options(r), 0);
  EXPECT_EQ(enabled_model(r), GenotypeModel::Dominant);
  // With an empty id the write returns 0 and must not leave a file in the local directory either.
  r.id[0] = '\0';
  EXPECT_EQ(write_model_options(r), 0);
  EXPECT_TRUE(testing::list_dir(ldir).empty());
}

}  // namespace
}  // namespace gwas::association
