/*
 * Runs the pairscanlogit program end to end on a small generated study and compares what it leaves
 * in the shared directory with the same logistic model called in-process. A Study writes the input
 * files, and run() then starts the program once per mode: 1 scans into one raw file per rank, 2
 * selects pairs into lg.adj.dat, 3 writes lg.fepi.csv, while 4 and 5 count and merge permutations
 * instead of 3. The order matters, because a later mode reads what earlier ones left.
 * raw_records() parses the scan back for comparison with direct_scan(), and finished tables go to
 * expect_golden_table().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/records.h"
#include "common/settings.h"
#include "pairscan/logistic_model.h"
#include "pairscan/pair_numbering.h"
#include "tests/pairscan/pair_fixture.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

namespace t = gwas::testing;

// A case/control run "lg": 24 markers (marker 20 on X, 21 on MT), the
// planted trait above its middle a case; sample 5 has the quantitative
// value 2.5 and sample 6 phenotype 2 with the missing flag, both controls
// or out.
struct Study {
  t::TempDir tmp;
  // File names are appended straight to shared, so the string must end with a path separator.
  std::string shared, local;
  Study() {
    shared = tmp.make_dir("shared");
    local = tmp.make_dir("local");
    testing::FixtureShape shape;
    shape.samples = 400;
    shape.markers = 24;
    auto f = testing::make_pair_fixture(shape);
    f.markers[20].chromosome = 23;
    f.markers[21].chromosome = 26;
    // The comparison is strict: 51.3 becomes 2.0 and 51.2 itself becomes 1.0. Records flagged
    // missing keep their old value.
    for (auto& r : f.samples)
      if (!r.missing) r.phenotype = r.phenotype > 51.2 ? 2.0 : 1.0;
    // These overrides must follow the recoding loop. Set before it, 2.5 would be recoded to 1.0
    // like any value not above 51.2, and the odd phenotype would never reach the program.
    f.samples[5].phenotype = 2.5;
    f.samples[6].phenotype = 2.0;
    f.samples[6].missing = 1;
    // EXPECT, not ASSERT: gtest's fatal assertions cannot be used in a constructor. A failed write
    // is recorded and the test body still runs.
    EXPECT_TRUE(common::write_marker_records(shared + "lg.bmap.dat", f.markers));
    EXPECT_TRUE(common::write_sample_records(shared + "lg.samples.dat", f.samples));
    EXPECT_TRUE(common::write_packed_genotype_file(shared + "lg.iped.dat", f.genotypes));
    // Three seeds cover the widest run in these tests, the permutation mode on three processes.
    EXPECT_TRUE(common::write_random_seeds(shared + "lg.rseed.dat", {11, 22, 33}));
  }
  // extra goes last so that a test can repeat an option already given, as with --epi_alpha1. The
  // tests count on the later value taking effect.
  int run(int np, int mode, const std::string& extra = "") const {
    const std::string args = "--mode " + std::to_string(mode) + " --id lg --ldir " + local + " --rdir " + shared +
                             " --bmap " + shared + "lg.bmap.dat --samples " + shared + "lg.samples.dat --iped " +
                             shared + "lg.iped.dat --epi_alpha1 0.2 --nperm 12 " + extra;
    return t::run_mpi(np, "pairscanlogit", args).exit_code;
  }
  std::string path(const std::string& name) const { return shared + name; }
};

// Mirrors one 24-byte raw record: two int32 at offsets 0 and 4, two doubles at 8 and 16. The
// defaulted comparison uses exact double equality, so a NaN in either value makes a record unequal
// even to itself.
struct Raw {
  int32_t first, second;
  double z, odds;
  bool operator==(const Raw&) const = default;
};

// Concatenates the rank files in rank order. As the ranks hold consecutive stretches of the pair
// sequence, the result can be compared directly with a one-process run.
std::vector<Raw> raw_records(const Study& s, int procs) {
  std::vector<Raw> out;
  for (int r = 0; r < procs; ++r) {
    const std::string p = s.path("lg_" + std::to_string(r) + ".epi.raw.dat");
    // A missing rank file adds nothing here and is not a failure by itself; lost records show up
    // when the caller compares the lists.
    if (!t::file_exists(p)) continue;
    const auto b = t::read_bytes(p);
    EXPECT_EQ(common::get_i32(b.data()), procs);
    const int32_t n = common::get_i32(b.data() + 4);
    // The header is the process count and the record count, 4 bytes each, so two records make 8 +
    // 48 = 56 bytes.
    EXPECT_EQ(b.size(), 8u + 24u * static_cast<std::size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* q = b.data() + 8 + 24 * k;
      out.push_back({common::get_i32(q), common::get_i32(q + 4), common::get_f64(q + 8), common::get_f64(q + 16)});
    }
  }
  return out;
}

// A final newline adds no empty last line, so for a table with a header the row count is size() -
// 1.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// An empty cell between two commas is kept, but one after a final comma is not: "a,,b" gives three
// fields and "a,b," gives two.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  return out;
}

// The published table against its golden file, kept from the per-sample
// fit: byte for byte but for FDR_BH, which can take its value from a pair
// that was not kept (the adjustment's running minimum) and so carry the
// tallied fit's rounding, to 1e-13.
void expect_golden_table(const std::string& name, const std::string& table) {
  const std::string golden = t::test_data_path("pairscan/" + name);
  const std::vector<uint8_t> bytes(table.begin(), table.end());
  // An exact match, or GWAS_REDO_OUTPUTS set to any value, goes to matches_golden and skips the
  // tolerant comparison below.
  if (std::getenv("GWAS_REDO_OUTPUTS") != nullptr || t::read_text(golden) == table) {
    EXPECT_TRUE(t::matches_golden(golden, bytes));
    return;
  }
  const auto want = lines_of(t::read_text(golden));
  const auto got = lines_of(table);
  bool same = want.size() == got.size();
  // same is part of the loop condition, so only the first differing line is reported. With unequal
  // line counts the loop never runs and the size check below reports the failure.
  for (std::size_t k = 0; same && k < want.size(); ++k) {
    const auto a = fields_of(got[k]);
    const auto b = fields_of(want[k]);
    same = a.size() == b.size() && !a.empty();
    for (std::size_t c = 0; same && c + 1 < a.size(); ++c) same = a[c] == b[c];
    if (same && k > 0) {
      const double x = std::atof(a.back().c_str());
      const double y = std::atof(b.back().c_str());
      // The tolerance is relative: a golden 0.5 allows a difference of 5e-14, and a golden 0
      // allows none.
      same = std::fabs(x - y) <= 1e-13 * std::fabs(y);
    }
    EXPECT_TRUE(same) << name << " line " << k + 1 << ":\n" << got[k] << "\n" << want[k];
  }
  if (!same) {
    EXPECT_EQ(got.size(), want.size()) << name;
    // Leaves the new table beside the golden file, so the two can be compared after a failure.
    t::write_bytes(golden + ".new", bytes);
  }
}

// Every testable pair through the model directly, as the scan must see it.
std::vector<Raw> direct_scan(const Study& s, bool sex) {
  common::RunSettings settings{};
  (void)common::init_run_settings(settings);
  settings.sex_effect = sex ? 1 : 0;
  auto samples = common::read_sample_records_file(s.path("lg.samples.dat"));
  const auto genotypes = common::read_packed_genotype_file(s.path("lg.iped.dat"));
  if (!samples || !genotypes) {
    ADD_FAILURE() << "inputs unreadable";
    return {};
  }
  // The flags must be derived before the model runs. The next two lines confirm that neither a
  // phenotype other than 2 nor a 2 flagged missing counts as a case.
  EXPECT_EQ(common::set_case_flags(*samples), 1);
  EXPECT_EQ((*samples)[5].is_case, 0);
  EXPECT_EQ((*samples)[6].is_case, 0);
  LogisticModel model;
  // The sex effect adds one term to the design, and p is set before the model goes to
  // alloc_logistic_model.
  model.design.p = sex ? 5 : 4;
  EXPECT_EQ(alloc_logistic_model(model, static_cast<int>(samples->size())), 1);
  std::vector<Raw> out;
  for (int32_t i = 0; i < 24; ++i)
    for (int32_t j = i + 1; j < 24; ++j) {
      // Dropping the two markers off the autosomes leaves 22, hence 22 * 21 / 2 = 231 candidate
      // pairs out of 276.
      if (i == 20 || i == 21 || j == 20 || j == 21) continue;
      double z = 0.0, b = 0.0;
      // A pair for which the model returns false gets no record, and the program must leave it out
      // too. b is on the log scale, so its exponential is compared with the odds ratio in the
      // file.
      if (run_logistic_pair(model, i, j, *genotypes, *samples, settings, z, b)) out.push_back({i, j, z, std::exp(b)});
    }
  return out;
}

// The scan's pairs are the direct model's; from the selection level up
// (epi_alpha1 0.2) their values are its values bit for bit, below it they
// agree to 1e-9.
void expect_direct_values(const std::vector<Raw>& raw, const std::vector<Raw>& direct) {
  // A fatal assertion here ends this helper but not the calling test, which carries on with its
  // own checks.
  ASSERT_EQ(raw.size(), direct.size());
  // The level is two-sided, so 0.2 is halved to 0.1, which gives a critical z of about 1.28.
  const double zcrit = std::fabs(common::inverse_normal_cdf(0.1));
  for (std::size_t k = 0; k < raw.size(); ++k) {
    ASSERT_EQ(raw[k].first, direct[k].first) << k;
    ASSERT_EQ(raw[k].second, direct[k].second) << k;
    if (direct[k].z >= zcrit) {
      EXPECT_EQ(raw[k], direct[k]) << k;
    } else {
      // The z tolerance is absolute up to z = 1 and relative above it, so a z near zero does not
      // demand an impossibly small difference. The odds ratio tolerance is purely relative.
      EXPECT_NEAR(raw[k].z, direct[k].z, 1e-9 * std::max(1.0, direct[k].z)) << k;
      EXPECT_NEAR(raw[k].odds, direct[k].odds, 1e-9 * direct[k].odds) << k;
    }
  }
}

TEST(PairScanLogit, ScanSelectReportOnOneAndTwoProcessesMatchTheDirectModel) {
  for (bool sex : {false, true}) {
    const std::string extra = sex ? "--sex-effect" : "";
    std::vector<Raw> raw1;
    std::vector<uint8_t> adj1;
    std::string table1;
    // One process must come first: it fills raw1, adj1 and table1, which the two-process pass is
    // compared with. Each pass needs its own Study because mode 3 removes the inputs.
    for (int np : {1, 2}) {
      Study s;
      ASSERT_EQ(s.run(np, 1, extra), 0) << np;
      const std::vector<Raw> raw = raw_records(s, np);
      // Mode 3 deletes the inputs: the direct model reads them first.
      if (np == 1) expect_direct_values(raw, direct_scan(s, sex));
      ASSERT_EQ(s.run(1, 2, extra), 0) << np;
      const auto adj = t::read_bytes(s.path("lg.adj.dat"));
      ASSERT_EQ(s.run(1, 3, extra), 0) << np;
      EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"lg.fepi.csv"});
      const std::string table = t::read_text(s.path("lg.fepi.csv"));
      if (np == 2) {
        EXPECT_EQ(raw, raw1) << sex;
        EXPECT_EQ(adj, adj1) << sex;
        EXPECT_EQ(table, table1) << sex;
        continue;
      }
      raw1 = raw;
      adj1 = adj;
      table1 = table;
      expect_golden_table(sex ? "logit_sex.fepi.csv" : "logit.fepi.csv", table);
      // Keeps the comparisons from passing on a nearly empty scan; at most 231 pairs are possible.
      EXPECT_GT(raw.size(), 150u);
    }
    const auto lines = lines_of(table1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,OR_INT,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
    // lg.adj.dat opens with the number of kept pairs, and without permutations each of them gets
    // one table row.
    EXPECT_EQ(lines.size() - 1, static_cast<std::size_t>(common::get_i32(adj1.data())));
    // The planted pair's row carries its odds ratio and z squared.
    const auto planted = std::find_if(raw1.begin(), raw1.end(), [](const Raw& r) { return r.first == 0 && r.second == 1; });
    ASSERT_NE(planted, raw1.end());
    char cells[128];
    // Printed in the table's own number format so that the cells match as text. The commas at both
    // ends keep a longer number from matching in part.
    std::snprintf(cells, sizeof cells, ",rs1000,rs1001,%10.16f,%10.16f,", planted->odds, planted->z * planted->z);
    EXPECT_NE(table1.find(cells), std::string::npos) << cells;
  }
}

// A pair whose tallied z differs in its last digits from the direct
// model's, scanned with --epi_alpha1 set to its own p-value: the level then
// lies within rounding of its z, and its raw z, odds ratio and selection
// are the direct model's.
TEST(PairScanLogit, APairAtTheSelectionLevelCarriesTheDirectModelsValues) {
  Study s;
  const std::vector<Raw> direct = direct_scan(s, false);
  // At a level no pair reaches, the scan keeps its tallied values.
  ASSERT_EQ(s.run(1, 1, "--epi_alpha1 1e-300"), 0);
  const std::vector<Raw> tallied = raw_records(s, 1);
  ASSERT_EQ(tallied.size(), direct.size());
  // direct.size() stands for "none found yet". The loop then picks the largest direct z among the
  // pairs whose two values differ.
  std::size_t pick = direct.size();
  for (std::size_t k = 0; k < direct.size(); ++k)
    if (tallied[k].z != direct[k].z && (pick == direct.size() || direct[k].z > direct[pick].z)) pick = k;
  ASSERT_LT(pick, direct.size()) << "no pair whose tallied z differs from the direct one";
  const Raw want = direct[pick];

  char alpha[40];
  // 17 significant digits let a double survive the trip through text, so the program parses
  // exactly the level computed here.
  std::snprintf(alpha, sizeof alpha, "%.17g", common::chi_square_p_value(want.z * want.z, 1));
  const std::string level = std::string("--epi_alpha1 ") + alpha;
  ASSERT_EQ(s.run(1, 1, level), 0);
  const std::vector<Raw> raw = raw_records(s, 1);
  const auto at = std::find_if(raw.begin(), raw.end(), [&](const Raw& r) {
    return r.first == want.first && r.second == want.second;
  });
  ASSERT_NE(at, raw.end());
  EXPECT_EQ(*at, want) << "level " << alpha;

  // Mode 2 keeps it exactly when the direct z reaches the level's z.
  ASSERT_EQ(s.run(1, 2, level), 0);
  // Going from z to a p-value and back can land just above or just below the starting z, so the
  // expected outcome is computed from zcrit instead of assumed to be "kept".
  const double zcrit = std::fabs(common::inverse_normal_cdf(std::atof(alpha) * 0.5));
  const auto adj = t::read_bytes(s.path("lg.adj.dat"));
  ASSERT_GE(adj.size(), 4u);
  bool kept = false;
  for (int32_t k = 0; k < common::get_i32(adj.data()); ++k) {
    // Records of 56 bytes follow the 4-byte count; the marker indices sit at 32 and 36 and z at
    // 40.
    const uint8_t* q = adj.data() + 4 + 56 * k;
    if (common::get_i32(q + 32) != want.first || common::get_i32(q + 36) != want.second) continue;
    kept = true;
    EXPECT_EQ(common::get_f64(q + 40), want.z);
  }
  EXPECT_EQ(kept, want.z >= zcrit) << "z " << want.z << " level z " << zcrit;
}

// Each mode runs on a different number of processes: two scan, one selects, three permute and one
// merges. The merge must depend on the files alone.
TEST(PairScanLogit, PermutedRunCountsAndMerges) {
  Study s;
  ASSERT_EQ(s.run(2, 1), 0);
  ASSERT_EQ(s.run(1, 2), 0);
  const int kept = common::get_i32(t::read_bytes(s.path("lg.adj.dat")).data());
  ASSERT_GT(kept, 0);
  ASSERT_EQ(s.run(3, 4), 0);
  int perms = 0;
  for (int r = 0; r < 3; ++r) {
    const auto lines = lines_of(t::read_text(s.path("lg_" + std::to_string(r) + ".repi.dat")));
    // Two leading lines, the second holding the rank's permutation count, then one line per kept
    // pair.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept) + 2);
    perms += std::atoi(lines[1].c_str());
    for (int k = 0; k < kept; ++k) {
      int first = 0, second = 0, exceed = 0, max_exceed = 0, valid = 0;
      ASSERT_EQ(std::sscanf(lines[k + 2].c_str(), "%d,%d,%d,%d,%d", &first, &second, &exceed, &max_exceed, &valid), 5);
      // A permutation in which the pair itself beats its observed z also has a largest z that
      // beats it, so the first count cannot exceed the second. The 12 permutations split into 4
      // per rank, which bounds valid.
      EXPECT_LE(exceed, max_exceed);
      EXPECT_LE(valid, 4);
    }
  }
  EXPECT_EQ(perms, 12);
  ASSERT_EQ(s.run(1, 5), 0);
  EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"lg.fepi.csv"});
  const std::string table = t::read_text(s.path("lg.fepi.csv"));
  expect_golden_table("logit_perm.fepi.csv", table);
  const auto lines = lines_of(table);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,OR_INT,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
}

TEST(PairScanLogit, RefusedRunsLeaveNothingShared) {
  Study s;
  const auto before = t::list_dir(s.shared);
  // A negative permutation count, a mode below 1 and a reporting mode started on two processes.
  for (const auto& [np, mode, extra] : {std::tuple{1, 1, "--nperm -5"}, std::tuple{1, 0, ""}, std::tuple{2, 3, ""}}) {
    EXPECT_EQ(s.run(np, mode, extra), 255) << extra << " mode " << mode;
    EXPECT_EQ(t::list_dir(s.shared), before) << extra << " mode " << mode;
  }
}

}  // namespace
}  // namespace gwas::pairscan
