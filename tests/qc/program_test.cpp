// genoqc and genoqcsingle run as programs on a synthetic study: mode 1 over
// several process counts, the serial program, mode 2's work files and
// random draws, mode 3, and the failures that must leave no work behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/random.h"
#include "common/records.h"
#include "qc/workfiles.h"
#include "tests/qc/study_fixture.h"
#include "tests/support/test_support.h"

namespace gwas::qc {
namespace {

using testing::read_bytes;
using testing::read_text;
using testing::TempDir;

constexpr int kFailed = 255;

// A study with markers that each filter must catch.
fixture::Study special_study() {
  fixture::Study s = fixture::random_study(23, 40, 2024);
  s.genotypes[0] = std::string(40, '0');  // monomorphic: frequency 0, code 4
  s.genotypes[1] = std::string(40, '2');  // flipped to frequency 0, code 4
  for (int i = 0; i < 40; i += 2) s.genotypes[2][static_cast<std::size_t>(i)] = '.';  // call rate
  s.genotypes[3] = std::string(40, 'h');                                              // Hardy-Weinberg
  s.chromosomes[4] = 23;
  s.chromosomes[5] = 24;
  s.chromosomes[6] = 26;
  for (int i = 30; i < 40; ++i) s.founder[static_cast<std::size_t>(i)] = 0;
  s.missingness[5] = 0.2;  // above mind
  s.missingness[7] = 0.1;  // equal to mind: kept
  s.phenotypes[9] = "-9";
  return s;
}

const char* kFilterOptions = " --id t --mind 0.1 --geno 0.2 --maf 0.05 --hwe 0.001 --nperm 6 --seed 77";

// One run's directories and the options naming them.
struct QcRun {
  TempDir root;
  std::string in, shared, local;
  QcRun() : in(root.make_dir("in")), shared(root.make_dir("shared")), local(root.make_dir("local")) {}
  std::string bmap = in + "study.bmap.dat";
  std::string prefix() const { return in + "study"; }
  std::string args(const std::string& extra) const {
    return fixture::input_options(prefix(), bmap) + " --ldir " + local + " --rdir " + shared + kFilterOptions +
           " --exclude-list " + in + "exclude.txt " + extra;
  }
  void write(const fixture::Study& s) const {
    fixture::write_study(s, prefix());
    testing::write_text(in + "exclude.txt", "3\n");
  }
  std::string shared_file(const std::string& sfx) const { return shared + "t" + sfx; }
  // The genotype rows of all parts, joined in part order.
  std::vector<uint8_t> joined_rows(int parts) const {
    std::vector<uint8_t> rows;
    for (int p = 0; p < parts; ++p) {
      std::vector<uint8_t> part = read_bytes(shared + "t_" + std::to_string(p) + ".fbped.dat");
      EXPECT_GE(part.size(), 8u);
      EXPECT_EQ(common::get_i64(part.data()), static_cast<int64_t>(part.size()) - 8);
      rows.insert(rows.end(), part.begin() + 8, part.end());
    }
    return rows;
  }
};

// The phenotype text of the person whose line starts with `lead`.
void set_phenotype_text(const QcRun& r, const std::string& lead, const std::string& text) {
  std::string phe = read_text(r.prefix() + ".phe");
  const std::size_t at = phe.find(lead) + lead.size();
  phe.replace(at, phe.find('\n', at) - at, text);
  testing::write_text(r.prefix() + ".phe", phe);
}

struct ModeOneOutput {
  std::vector<uint8_t> std_flags, ptd_flags, rows;
  std::string flog, dims_tail, settings_log;
};

// A settings log without its date line, the run's directories replaced.
std::string settings_log_body(std::string log, const std::vector<std::string>& dirs) {
  log.erase(0, log.find('\n') + 1);
  for (const std::string& dir : dirs) {
    for (auto at = log.find(dir); at != std::string::npos; at = log.find(dir)) log.replace(at, dir.size(), "DIR/");
  }
  return log;
}

ModeOneOutput mode_one(const fixture::Study& study, int procs) {
  QcRun run;
  run.write(study);
  auto r = testing::run_mpi(procs, "genoqc", run.args("--mode 1 --row-major s"));
  EXPECT_EQ(r.exit_code, 0) << procs << " processes\n" << r.output;
  ModeOneOutput out;
  out.std_flags = read_bytes(run.shared_file(".std.dat"));
  out.ptd_flags = read_bytes(run.shared_file(".ptd.dat"));
  out.flog = read_text(run.shared_file(".flog.txt"));
  std::string dims = read_text(run.shared_file(".dims.txt"));
  EXPECT_EQ(dims.substr(0, dims.find(' ')), std::to_string(procs));
  out.dims_tail = dims.substr(dims.find(' '));
  out.rows = run.joined_rows(procs);
  out.settings_log = settings_log_body(read_text(run.shared_file(".fslog.txt")), {run.in, run.shared});
  EXPECT_TRUE(testing::list_dir(run.local).empty());
  return out;
}

TEST(GenoqcModeOne, SameResultsOnAnyNumberOfProcesses) {
  const fixture::Study study = special_study();
  const ModeOneOutput one = mode_one(study, 1);
  for (int procs : {2, 3, 4}) {
    const ModeOneOutput many = mode_one(study, procs);
    EXPECT_EQ(many.std_flags, one.std_flags) << procs;
    EXPECT_EQ(many.ptd_flags, one.ptd_flags) << procs;
    EXPECT_EQ(many.flog, one.flog) << procs;
    EXPECT_EQ(many.dims_tail, one.dims_tail) << procs;
    EXPECT_EQ(many.rows, one.rows) << procs;
    EXPECT_EQ(many.settings_log, one.settings_log) << procs;
  }
  // Person 3 is on the exclusion list and not logged; person 5 is above
  // mind; person 7 sits exactly on it and stays.
  std::vector<uint8_t> ptd(4 + 40, 0);
  ptd[0] = 40;
  ptd[4 + 3] = ptd[4 + 5] = 1;
  EXPECT_EQ(one.ptd_flags, ptd);
  EXPECT_EQ(one.flog.substr(0, 13), "5 1 0.200000\n");
  EXPECT_NE(one.flog.find("rs0 4 0.0000000000000000\nrs1 4 0.0000000000000000\nrs2 2 0.5"), std::string::npos);
  EXPECT_NE(one.flog.find("\nrs3 8 "), std::string::npos);
  EXPECT_EQ(one.std_flags.size(), 4u + 23u);
}

TEST(GenoqcModeOne, MoreProcessesThanMarkersGivesEmptyParts) {
  fixture::Study study = fixture::random_study(3, 12, 5);
  study.genotypes[1] = std::string(12, '0');  // the block of rank 1 keeps nothing
  const ModeOneOutput one = mode_one(study, 1);
  const ModeOneOutput five = mode_one(study, 5);
  EXPECT_EQ(five.rows, one.rows);
  EXPECT_EQ(five.std_flags, one.std_flags);
  EXPECT_EQ(five.flog, one.flog);

  // Mode 2 joins the empty parts too.
  QcRun run;
  run.write(study);
  ASSERT_EQ(testing::run_mpi(5, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  ASSERT_EQ(read_bytes(run.shared + "t_3.fbped.dat"), std::vector<uint8_t>(8, 0));
  ASSERT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 2 --row-major s --no-rng")).exit_code, 0);
  auto sped = common::read_packed_genotype_file(run.shared_file(".sped.dat"));
  ASSERT_TRUE(sped);
  EXPECT_EQ(sped->rows, 2);
  EXPECT_FALSE(testing::file_exists(run.shared + "t_4.fbped.dat"));
}

TEST(Genoqcsingle, SameFilesAsOneProcessModeOne) {
  const fixture::Study study = special_study();
  QcRun mpi, serial;
  mpi.write(study);
  serial.write(study);
  ASSERT_EQ(testing::run_mpi(1, "genoqc", mpi.args("--mode 1 --row-major s")).exit_code, 0);
  auto r = testing::run_serial("genoqcsingle", serial.args("--mode 1 --row-major s"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* sfx : {"_0.fbped.dat", ".std.dat", ".ptd.dat", ".flog.txt", ".dims.txt"}) {
    EXPECT_EQ(read_bytes(serial.shared_file(sfx)), read_bytes(mpi.shared_file(sfx))) << sfx;
  }
  // The settings logs differ in their date and directories only.
  const std::string a = settings_log_body(read_text(serial.shared_file(".fslog.txt")), {serial.in, serial.shared});
  const std::string b = settings_log_body(read_text(mpi.shared_file(".fslog.txt")), {mpi.in, mpi.shared});
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("\nnperm=6\nhwe=1\nhwe_limit=0.001000\n"), std::string::npos) << a;

  for (const char* mode : {"--mode 2", "--mode 3"}) {
    QcRun other;
    other.write(study);
    EXPECT_EQ(testing::run_serial("genoqcsingle", other.args(std::string(mode) + " --row-major s")).exit_code, kFailed);
    EXPECT_TRUE(testing::list_dir(other.shared).empty());
  }
}

// A ".perm.dat" of `rows` rows over `columns` samples: the two counts, then
// rows that are each a permutation of 0..columns-1, not all the identity
// and not all alike.
void expect_permutation_table(const std::vector<uint8_t>& bytes, int rows, int columns, const std::string& what) {
  ASSERT_EQ(bytes.size(), 8u + 4u * static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)) << what;
  EXPECT_EQ(common::get_i32(bytes.data()), rows) << what;
  EXPECT_EQ(common::get_i32(bytes.data() + 4), columns) << what;
  std::vector<int32_t> identity(static_cast<std::size_t>(columns));
  for (int32_t i = 0; i < columns; ++i) identity[static_cast<std::size_t>(i)] = i;
  std::vector<int32_t> first;
  int moved = 0, unlike_first = 0;
  for (int k = 0; k < rows; ++k) {
    std::vector<int32_t> row(static_cast<std::size_t>(columns));
    for (int32_t i = 0; i < columns; ++i)
      row[static_cast<std::size_t>(i)] = common::get_i32(bytes.data() + 8 + 4 * (static_cast<std::size_t>(k) * columns + i));
    std::vector<int32_t> sorted = row;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, identity) << what << " row " << k;
    moved += row != identity;
    if (k == 0) first = row;
    unlike_first += row != first;
  }
  EXPECT_GT(moved, 0) << what;
  if (rows > 1) {
    EXPECT_GT(unlike_first, 0) << what;
  }
}

TEST(GenoqcModeTwo, WorkFilesAndReproduciblePermutations) {
  const fixture::Study study = special_study();
  std::vector<uint8_t> perm_tables[2];
  for (int layout = 0; layout < 2; ++layout) {
    QcRun run;
    run.write(study);
    const std::string packed = layout == 0 ? "s" : "i";
    const std::string packed_suffix = layout == 0 ? ".sped.dat" : ".iped.dat";
    ASSERT_EQ(testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major " + packed)).exit_code, 0);
    const std::vector<uint8_t> rows = run.joined_rows(3);
    const std::vector<uint8_t> std_flags = read_bytes(run.shared_file(".std.dat"));
    const std::vector<uint8_t> import_map = read_bytes(run.prefix() + ".bmap.dat");

    auto r = testing::run_mpi(1, "genoqc", run.args("--mode 2 --available-procs 4 --row-major " + packed));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(testing::list_dir(run.local).empty());
    std::vector<std::string> expect_files = {"t.bmap.dat",  "t.fslog.txt", "t.perm.dat",    "t.ptd.dat",
                                             "t.rseed.dat", "t.rseed.txt", "t.samples.dat", "t" + packed_suffix};
    std::sort(expect_files.begin(), expect_files.end());
    EXPECT_EQ(testing::list_dir(run.shared), expect_files);
    EXPECT_EQ(read_text(run.shared_file(".rseed.txt")), "77\n");

    // Filtered map: the kept records, byte for byte.
    common::Bytes map;
    int32_t kept_markers = 0;
    for (std::size_t m = 0; m < 23; ++m) {
      if (std_flags[4 + m] != 0) continue;
      ++kept_markers;
      map.insert(map.end(), import_map.begin() + 4 + static_cast<long>(24 * m),
                 import_map.begin() + 4 + static_cast<long>(24 * (m + 1)));
    }
    common::Bytes head;
    common::put_i32(head, kept_markers);
    map.insert(map.begin(), head.begin(), head.end());
    EXPECT_EQ(read_bytes(run.shared_file(".bmap.dat")), map);

    // Samples: 38 kept persons; person 9 (now sample 7) has no phenotype.
    auto samples = common::read_sample_records_file(run.shared_file(".samples.dat"));
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 38u);
    EXPECT_EQ((*samples)[7].missing, 1);
    EXPECT_EQ((*samples)[6].missing, 0);
    EXPECT_EQ((*samples)[1].phenotype, 1.0);
    EXPECT_EQ((*samples)[1].male, 1);
    const std::vector<uint8_t> raw = read_bytes(run.shared_file(".samples.dat"));
    for (std::size_t k = 0; k < 38; ++k) {
      for (std::size_t b = 16; b < 24; ++b) EXPECT_EQ(raw[4 + 32 * k + b], 0);
      for (std::size_t b = 24; b < 28; ++b) EXPECT_EQ(raw[4 + 32 * k + b], 0xff);
    }

    // Packed genotypes hold the rows of the parts.
    const int32_t n = 38;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kept_markers) * n * 2);
    auto matrix = common::read_packed_genotype_file(run.shared_file(packed == "s" ? ".sped.dat" : ".iped.dat"));
    ASSERT_TRUE(matrix);
    if (packed == "s") {
      common::RunSettings s{};
      common::init_run_settings(s);
      ASSERT_TRUE(common::set_text_field(s.sped, run.shared_file(".sped.dat")));
      auto sped = common::read_sped_file(s);
      ASSERT_TRUE(sped);
      EXPECT_EQ(sped->data, matrix->data);
    }
    EXPECT_EQ(matrix->rows, packed == "s" ? kept_markers : n);
    EXPECT_EQ(matrix->inner, packed == "s" ? n : kept_markers);
    for (int32_t m = 0; m < kept_markers; ++m) {
      for (int32_t j = 0; j < n; ++j) {
        const std::size_t at = 2 * (static_cast<std::size_t>(m) * n + static_cast<std::size_t>(j));
        const uint8_t want = common::pack_genotype_bits(rows[at], rows[at + 1]);
        const uint8_t got = packed == "s" ? common::get_packed_genotype(matrix->row(m), j)
                                          : common::get_packed_genotype(matrix->row(j), m);
        ASSERT_EQ(got, want) << m << " " << j;
      }
    }

    perm_tables[layout] = read_bytes(run.shared_file(".perm.dat"));
    expect_permutation_table(perm_tables[layout], 6, n, "layout " + packed);
    auto seeds = common::read_random_seeds_file(run.shared_file(".rseed.dat"));
    ASSERT_TRUE(seeds);
    EXPECT_EQ(seeds->size(), 4u);
  }
  // The same seed gives the same table, whatever the layout; another seed
  // another one.
  EXPECT_EQ(perm_tables[0], perm_tables[1]);
  QcRun other;
  other.write(study);
  ASSERT_EQ(testing::run_mpi(2, "genoqc", other.args("--mode 1 --row-major s --seed 78")).exit_code, 0);
  ASSERT_EQ(testing::run_mpi(1, "genoqc", other.args("--mode 2 --row-major s --seed 78")).exit_code, 0);
  const std::vector<uint8_t> reseeded = read_bytes(other.shared_file(".perm.dat"));
  expect_permutation_table(reseeded, 6, 38, "seed 78");
  EXPECT_NE(reseeded, perm_tables[0]);
}

TEST(GenoqcModeTwo, QuantitativeMinusNineIsMissingAndNegativeSeedsAreUnsigned) {
  fixture::Study study = fixture::random_study(6, 10, 9);
  for (std::size_t i = 0; i < 10; ++i) study.phenotypes[i] = std::to_string(0.5 + static_cast<double>(i));
  study.phenotypes[4] = "-9";
  QcRun run;
  run.write(study);
  ASSERT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 1 --row-major s --maf 0")).exit_code, 0);
  ASSERT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 2 --row-major s --maf 0 --seed -5")).exit_code, 0);
  auto samples = common::read_sample_records_file(run.shared_file(".samples.dat"));
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 9u);  // person 3 is on the exclusion list
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ((*samples)[k].missing, k == 3 ? 1 : 0) << k;
  EXPECT_EQ((*samples)[3].phenotype, -9.0);
  EXPECT_EQ(read_text(run.shared_file(".rseed.txt")), "4294967291\n");
}

TEST(GenoqcFailures, LeaveNoWorkFileInTheSharedDirectory) {
  const fixture::Study study = special_study();
  struct Case {
    const char* name;
    void (*spoil)(const QcRun&);
  } cases[] = {
      {"missingness count",
       [](const QcRun& r) {
         std::string pm = read_text(r.prefix() + ".pm.dat");
         testing::write_text(r.prefix() + ".pm.dat", "39" + pm.substr(2, pm.rfind('\n', pm.size() - 2) - 1));
       }},
      {"founder count",
       [](const QcRun& r) {
         std::vector<uint8_t> ff = read_bytes(r.prefix() + ".ff.dat");
         ff[0] = 39;
         ff.resize(4 + 78);
         testing::write_bytes(r.prefix() + ".ff.dat", ff);
       }},
      {"phenotype line too many",
       [](const QcRun& r) { testing::write_text(r.prefix() + ".phe", read_text(r.prefix() + ".phe") + "F I 1\n"); }},
      {"phenotype nan", [](const QcRun& r) { set_phenotype_text(r, "\nF2 I2 ", "nan"); }},
      {"phenotype inf", [](const QcRun& r) { set_phenotype_text(r, "\nF6 I6 ", "-inf"); }},
      {"phenotype with a decimal comma", [](const QcRun& r) { set_phenotype_text(r, "\nF2 I2 ", "1,5"); }},
      {"ped import longer than its counts",
       [](const QcRun& r) {
         std::vector<uint8_t> bped = read_bytes(r.prefix() + ".bped.dat");
         bped.insert(bped.begin() + 8, {0, 1});
         testing::write_bytes(r.prefix() + ".bped.dat", bped);
       }},
      {"exclusion list that does not open",
       [](const QcRun& r) { ASSERT_EQ(std::remove((r.in + "exclude.txt").c_str()), 0); }},
      {"map one record short",
       [](const QcRun& r) {
         std::vector<uint8_t> map = read_bytes(r.prefix() + ".bmap.dat");
         map[0] = 22;
         map.resize(map.size() - 24);
         testing::write_bytes(r.prefix() + ".bmap.dat", map);
       }},
  };
  for (const Case& c : cases) {
    QcRun run;
    run.write(study);
    c.spoil(run);
    EXPECT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 1 --row-major s")).exit_code, kFailed) << c.name;
    EXPECT_EQ(testing::run_serial("genoqcsingle", run.args("--mode 1 --row-major s")).exit_code, kFailed) << c.name;
    EXPECT_TRUE(testing::list_dir(run.shared).empty()) << c.name;
  }

  QcRun run;
  run.write(study);
  // Nothing passes a minor allele frequency above 0.5: no part is written.
  EXPECT_EQ(testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major s --maf 0.6")).exit_code, kFailed);
  EXPECT_TRUE(testing::list_dir(run.shared).empty());
  ASSERT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  const std::vector<std::string> after_mode_one = testing::list_dir(run.shared);
  // Mode 2 runs on one process only.
  EXPECT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 2 --row-major s")).exit_code, kFailed);
  EXPECT_EQ(testing::list_dir(run.shared), after_mode_one);
  // A lost part fails mode 2 before anything is written, so the import's
  // map in the shared directory stays for the rerun.
  const std::vector<uint8_t> import_map = read_bytes(run.bmap);
  testing::write_bytes(run.shared_file(".bmap.dat"), import_map);
  run.bmap = run.shared_file(".bmap.dat");
  ASSERT_EQ(std::remove((run.shared + "t_1.fbped.dat").c_str()), 0);
  EXPECT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 2 --row-major s")).exit_code, kFailed);
  EXPECT_FALSE(testing::file_exists(run.shared_file(".sped.dat")));
  EXPECT_FALSE(testing::file_exists(run.shared_file(".samples.dat")));
  EXPECT_EQ(read_bytes(run.shared_file(".bmap.dat")), import_map);
  // Without the row-major option the count of 9 is not reached.
  EXPECT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 3")).exit_code, kFailed);

  // Mode 3 removes what is left of the quality control, and finds nothing
  // to do the second time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 3 --row-major s")).exit_code, 0);
    EXPECT_EQ(testing::list_dir(run.shared), (std::vector<std::string>{"t.bmap.dat", "t.fslog.txt", "t.ptd.dat"}));
  }
}

// A lost part fails mode 2 before it writes or deletes anything; mode 1
// run again on the same processes makes mode 2 give the work files of an
// undisturbed run, byte for byte.
TEST(GenoqcModeTwo, LostPartFailsAndModeOneAgainRestoresTheWorkFiles) {
  const fixture::Study study = special_study();
  const std::vector<std::string> work = {".sped.dat", ".bmap.dat", ".samples.dat", ".perm.dat"};
  const std::string mode_two = "--mode 2 --available-procs 4 --row-major s";
  QcRun whole;
  whole.write(study);
  ASSERT_EQ(testing::run_mpi(3, "genoqc", whole.args("--mode 1 --row-major s")).exit_code, 0);
  ASSERT_EQ(testing::run_mpi(1, "genoqc", whole.args(mode_two)).exit_code, 0);

  QcRun run;
  run.write(study);
  ASSERT_EQ(testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  ASSERT_EQ(std::remove((run.shared + "t_1.fbped.dat").c_str()), 0);
  const std::vector<std::string> before = testing::list_dir(run.shared);
  EXPECT_EQ(testing::run_mpi(1, "genoqc", run.args(mode_two)).exit_code, kFailed);
  EXPECT_EQ(testing::list_dir(run.shared), before);
  EXPECT_TRUE(testing::list_dir(run.local).empty());

  ASSERT_EQ(testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  const auto r = testing::run_mpi(1, "genoqc", run.args(mode_two));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const std::string& sfx : work) EXPECT_EQ(read_bytes(run.shared_file(sfx)), read_bytes(whole.shared_file(sfx))) << sfx;
}

// Process 0 cannot write ".flog.txt" (a directory holds its local name)
// while the other processes publish their shares: the run fails and leaves
// no ".dims.txt", not even an earlier run's, so mode 2 refuses to go on.
TEST(GenoqcFailures, NoDimensionsFileUnlessTheWholeModeOneRunSucceeded) {
  QcRun run;
  run.write(special_study());
  ASSERT_EQ(testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  ASSERT_TRUE(testing::file_exists(run.shared_file(".dims.txt")));
  ASSERT_EQ(::mkdir((run.local + "t.flog.txt").c_str(), 0755), 0);
  const auto failed = testing::run_mpi(3, "genoqc", run.args("--mode 1 --row-major s"));
  EXPECT_EQ(failed.exit_code, kFailed) << failed.output;
  EXPECT_FALSE(testing::file_exists(run.shared_file(".dims.txt")));
  EXPECT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 2 --row-major s")).exit_code, kFailed);
  EXPECT_FALSE(testing::file_exists(run.shared_file(".sped.dat")));
}

// One process runs out of memory while loading its block: it must still
// come to the first meeting, so that the job ends instead of the other
// process waiting there for ever.
TEST(GenoqcFailures, AProcessOutOfMemoryEndsTheJob) {
  // Blocks of 400 MB on two processes; the rows are a hole in a sparse file.
  constexpr int32_t kMarkers = 2000, kPersons = 200000;
  fixture::Study s;
  s.markers = kMarkers;
  s.persons = kPersons;
  s.chromosomes.assign(kMarkers, 1);
  s.male.assign(kPersons, 1);
  s.founder.assign(kPersons, 1);
  s.missingness.assign(kPersons, 0.0);
  s.phenotypes.assign(kPersons, "1");
  QcRun run;
  run.write(s);
  ASSERT_EQ(::truncate((run.prefix() + ".bped.dat").c_str(), 8 + int64_t{kMarkers} * kPersons * 2), 0);
  const std::string program = testing::program_path("genoqc");
  const std::string args = run.args("--mode 1 --row-major s");
  // Process 0 may map 250 MB (a process of the suite starts in about 100);
  // process 1 has no limit.
  const auto r = testing::run_command("timeout 120 " + testing::mpirun_wrapper() + " -np 1 bash -c 'ulimit -v 250000; exec " +
                                      program + " " + args + "' : -np 1 " + program + " " + args);
  EXPECT_NE(r.exit_code, 124) << "the job hung\n" << r.output;
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_FALSE(testing::file_exists(run.shared_file(".dims.txt")));
}

// The files of a directory, each with its size and a hash of its bytes.
std::vector<std::string> snapshot(const std::string& dir) {
  std::vector<std::string> files;
  for (const std::string& name : testing::list_dir(dir)) {
    const std::vector<uint8_t> b = read_bytes(dir + name);
    const std::size_t h = std::hash<std::string>{}(std::string(b.begin(), b.end()));
    files.push_back(name + " " + std::to_string(b.size()) + " " + std::to_string(h));
  }
  return files;
}

// A mode 2 that fails while it writes leaves the shared directory exactly
// as mode 1 left it, and the same command then succeeds.
TEST(GenoqcModeTwo, FailedRunLeavesTheSharedDirectoryForARerun) {
  const fixture::Study study = special_study();
  struct Case {
    const char* name;
    // Shell text run before genoqc starts; a directory blocks a local name.
    std::string prefix;
    const char* blocked_local;
  } cases[] = {
      // The permutation table's local file cannot be created.
      {"table not writable", "", "t_0.perm.dat_0"},
      // The disk fills while the table is written: the table is the one
      // file larger than the limit (ulimit counts 1024-byte blocks).
      {"disk full", "trap '' XFSZ; ulimit -f 64; ", nullptr},
  };
  std::vector<std::vector<uint8_t>> tables;
  for (const Case& c : cases) {
    QcRun run;
    run.write(study);
    ASSERT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0) << c.name;
    // The map that mode 2 reads and replaces is the import's, in the shared
    // directory, as in a study.
    testing::write_bytes(run.shared_file(".bmap.dat"), read_bytes(run.bmap));
    run.bmap = run.shared_file(".bmap.dat");
    const auto before = snapshot(run.shared);
    if (c.blocked_local != nullptr) {
      ASSERT_EQ(::mkdir((run.local + c.blocked_local).c_str(), 0755), 0);
    }
    const std::string mode2 = run.args("--mode 2 --row-major s --nperm 2000");
    // The limit applies to genoqc alone (under mpirun), not to the launcher.
    const auto failed = testing::run_command(testing::source_dir() + "/scripts/mpirun.sh -np 1 bash -c \"" +
                                             c.prefix + "exec " + testing::program_path("genoqc") + " " + mode2 +
                                             "\"");
    EXPECT_EQ(failed.exit_code, kFailed) << c.name << "\n" << failed.output;
    EXPECT_EQ(snapshot(run.shared), before) << c.name;
    if (c.blocked_local != nullptr) {
      ASSERT_EQ(::rmdir((run.local + c.blocked_local).c_str()), 0);
    }
    EXPECT_TRUE(testing::list_dir(run.local).empty()) << c.name;
    const auto again = testing::run_mpi(1, "genoqc", mode2);
    ASSERT_EQ(again.exit_code, 0) << c.name << "\n" << again.output;
    tables.push_back(read_bytes(run.shared_file(".perm.dat")));
    expect_permutation_table(tables.back(), 2000, 38, c.name);
  }
  // The repeats ran with one seed: one table.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0], tables[1]);
}

// A name that cannot be built is found before the first file is written.
TEST(GenoqcModeTwo, NameTooLongIsRefusedBeforeAnythingIsReplaced) {
  const fixture::Study study = special_study();
  QcRun run;
  run.write(study);
  ASSERT_EQ(testing::run_mpi(2, "genoqc", run.args("--mode 1 --row-major s")).exit_code, 0);
  testing::write_bytes(run.shared_file(".bmap.dat"), read_bytes(run.bmap));
  run.bmap = run.shared_file(".bmap.dat");
  const auto before = snapshot(run.shared);
  // <ldir>t.bmap.dat and <ldir>t_0.sped.dat_0 fit in 255 characters,
  // <ldir>t_0.samples.dat_0 does not.
  const std::size_t room = 255 - std::string("t_0.sped.dat_0").size() - run.root.path.size() - 1;
  run.local = run.root.make_dir(std::string(room, 'l'));
  ASSERT_EQ((run.local + "t_0.sped.dat_0").size(), 255u);
  EXPECT_EQ(testing::run_mpi(1, "genoqc", run.args("--mode 2 --row-major s")).exit_code, kFailed);
  EXPECT_EQ(snapshot(run.shared), before);
  EXPECT_TRUE(testing::list_dir(run.local).empty());
}

}  // namespace
}  // namespace gwas::qc
