// Readers of the quality-control inputs and of the mode-1 files that mode 2
// reads back, and the bit layout of the packed writers.
#include "qc/inputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/records.h"
#include "qc/outputs.h"
#include "qc/workfiles.h"
#include "tests/support/test_support.h"

namespace gwas::qc {
namespace {

using testing::TempDir;
using testing::write_bytes;
using testing::write_text;

// Default settings for each test or case, so that nothing a reader stores in them carries over.
common::RunSettings fresh_settings() {
  common::RunSettings s{};
  common::init_run_settings(s);
  return s;
}

TEST(ReadPhenotypes, CasesOfTheFileFormat) {
  struct Case {
    const char* name;
    std::string text;
    int32_t n;
    const char* pheno_name;
    int32_t mpheno;
    bool ok;
    // Values, missing and binary are compared only when ok is true; refused cases leave them as
    // placeholders.
    std::vector<double> values;
    std::vector<uint8_t> missing;
    bool binary;
  };
  // The text decides the kind of trait, not the number: "2" is binary but "2.0" is quantitative.
  // mpheno k reads field k + 2. A tab does not split the header, so "IID\tT1" is one name and T1
  // is not found. A decimal comma does split data: "1,5" makes four fields against three in the
  // line before, and the file is refused.
  const Case cases[] = {
      {"binary", "F1 I1 2\nF2 I2 1\n", 2, "", 1, true, {2.0, 1.0}, {0, 0}, true},
      {"binary missing", "F1 I1 -9\nF2 I2 1\n", 2, "", 1, true, {-9.0, 1.0}, {1, 0}, true},
      {"quantitative -9 is missing too", "F1 I1 1.5\nF2 I2 -9\n", 2, "", 1, true, {1.5, -9.0}, {0, 1}, false},
      {"2.0 is quantitative", "F1 I1 2.0\n", 1, "", 1, true, {2.0}, {0}, false},
      {"commas, tabs, CRLF, skipped blank lines",
       "F1,I1,\t2\r\n\n\r\nF2\tI2 1\r\n",
       2,
       "",
       1,
       true,
       {2.0, 1.0},
       {0, 0},
       true},
      {"mpheno 2 is the fourth field", "F1 I1 1 7.5\n", 1, "", 2, true, {7.5}, {0}, false},
      {"mpheno 0 fails", "F1 I1 1\n", 1, "", 0, false, {}, {}, true},
      {"short line fails", "F1 I1 1\nF2 I2\n", 2, "", 1, false, {}, {}, true},
      {"too few lines fails", "F1 I1 1\n", 2, "", 1, false, {}, {}, true},
      {"header chooses the column", "FID IID T1 T2\nF1 I1 1 2\n", 1, "T2", 1, true, {2.0}, {0}, true},
      {"header tab does not separate", "FID IID\tT1 T2\nF1 I1 1 2\n", 1, "T1", 1, false, {}, {}, true},
      {"name found nowhere fails", "FID IID T1\nF1 I1 1\n", 1, "T9", 1, false, {}, {}, true},
      {"field over 79 characters refused", "F1 " + std::string(80, 'x') + " 1\n", 1, "", 1, false, {}, {}, true},
      {"79 characters fit", "F1 " + std::string(79, 'x') + " 1\n", 1, "", 1, true, {1.0}, {0}, true},
      // Only the missing code or a finite number is a phenotype.
      {"nan refused", "F1 I1 1.5\nF2 I2 nan\n", 2, "", 1, false, {}, {}, true},
      {"NaN refused", "F1 I1 NaN\n", 1, "", 1, false, {}, {}, true},
      {"inf refused", "F1 I1 inf\n", 1, "", 1, false, {}, {}, true},
      {"-Infinity refused", "F1 I1 2\nF2 I2 -Infinity\n", 2, "", 1, false, {}, {}, true},
      {"overflow refused", "F1 I1 1e999\n", 1, "", 1, false, {}, {}, true},
      {"trailing text refused", "F1 I1 2x\n", 1, "", 1, false, {}, {}, true},
      {"exponent is a number", "F1 I1 1.5e2\n", 1, "", 1, true, {150.0}, {0}, false},
      {"hexadecimal refused", "F1 I1 0x10\n", 1, "", 1, false, {}, {}, true},
      // Runs of separators count once: a line with a field more or less
      // than the others would read another column.
      {"decimal comma refused", "F1 I1 2\nF2 I2 1,5\n", 2, "", 1, false, {}, {}, true},
      {"empty field refused", "F1 I1 1 3.5\nF2 I2  4.5\n", 2, "", 1, false, {}, {}, true},
      {"line longer than the header refused", "FID IID T1\nF1 I1 1 2\n", 1, "T1", 1, false, {}, {}, true},
      {"mixed separators, same fields", "F1 I1 1 2\nF2,I2,\t2,,1\n", 2, "", 1, true, {1.0, 2.0}, {0, 0}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // read_phenotypes writes binary_trait and quantitative into the settings, so reusing them
    // would let one case influence the next.
    common::RunSettings s = fresh_settings();
    write_text(dir.file("p.txt"), c.text);
    ASSERT_TRUE(common::set_text_field(s.phe, dir.file("p.txt")));
    ASSERT_TRUE(common::set_text_field(s.pheno_name, c.pheno_name));
    s.mpheno = c.mpheno;
    std::vector<uint8_t> missing;
    auto values = read_phenotypes(s, c.n, missing);
    // The assertion ends the whole test on a mismatch, which also protects the dereference of
    // values below.
    ASSERT_EQ(values.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(*values, c.values) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
    // The two trait flags are set as opposites; other code may look at either one.
    EXPECT_EQ(s.binary_trait, c.binary ? 1 : 0) << c.name;
    EXPECT_EQ(s.quantitative, c.binary ? 0 : 1) << c.name;
  }
}

TEST(ReadPhenotypes, ExactCountRefusesFurtherDataLines) {
  TempDir dir;
  common::RunSettings s = fresh_settings();
  ASSERT_TRUE(common::set_text_field(s.phe, dir.file("p.txt")));
  std::vector<uint8_t> missing;
  write_text(dir.file("p.txt"), "F1 I1 1\nF2 I2 2\nF3 I3 1\n");
  EXPECT_TRUE(read_phenotypes(s, 2, missing).has_value());  // the first n lines are used
  // The last argument demands exactly n data lines, so the third person, ignored by the call
  // above, now makes the read fail.
  EXPECT_FALSE(read_phenotypes(s, 2, missing, true).has_value());
  // Blank lines and lines of spaces are not data and do not break the exact count.
  write_text(dir.file("p.txt"), "F1 I1 1\nF2 I2 2\n\n  \n");
  EXPECT_TRUE(read_phenotypes(s, 2, missing, true).has_value());
}

TEST(ExclusionList, LeadingNumbersInRange) {
  TempDir dir;
  common::RunSettings s = fresh_settings();
  // Positions count from 0. 3 sets flags[3]; -1 and 5 lie outside 0 to 4 and are ignored; "x" has
  // no leading number, reads as 0 and sets flags[0].
  write_text(dir.file("x.txt"), "3\n-1\nx\n5\n");
  ASSERT_TRUE(common::set_text_field(s.exclude_list, dir.file("x.txt")));
  std::vector<uint8_t> flags(5, 0);
  EXPECT_EQ(apply_exclusion_list(s, 5, flags.data()), 1);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(*read_exclusion_flags(s, 5), (std::vector<int32_t>{1, 0, 0, 1, 0}));

  // An absent list is no error: the call still returns 1 and excludes nobody.
  ASSERT_TRUE(common::set_text_field(s.exclude_list, dir.file("absent.txt")));
  std::vector<uint8_t> none(5, 0);
  EXPECT_EQ(apply_exclusion_list(s, 5, none.data()), 1);
  EXPECT_EQ(none, std::vector<uint8_t>(5, 0));
}

TEST(ImportFiles, CountsAreCheckedAgainstTheFile) {
  TempDir dir;
  common::RunSettings s = fresh_settings();

  ASSERT_TRUE(common::set_text_field(s.missingness, dir.file("pm")));
  int32_t n = -1;
  write_text(dir.file("pm"), "2\n0.5\n0.25\n");
  auto pm = read_person_missingness(s, n);
  ASSERT_TRUE(pm);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(*pm, (std::vector<double>{0.5, 0.25}));
  // Announces three persons but holds two fractions. The read fails and n is reset to 0, so the
  // count from the earlier success does not linger.
  write_text(dir.file("pm"), "3\n0.5\n0.25\n");
  EXPECT_FALSE(read_person_missingness(s, n));
  EXPECT_EQ(n, 0);
  write_text(dir.file("pm"), "2000000000\n0\n");
  EXPECT_FALSE(read_person_missingness(s, n));

  ASSERT_TRUE(common::set_text_field(s.founders, dir.file("ff")));
  // A little-endian 32-bit count, then two flag bytes per person: 2 persons need 4 bytes. Below, a
  // count of 3 would need 6 and is refused.
  write_bytes(dir.file("ff"), {2, 0, 0, 0, 1, 0, 1, 1});
  auto ff = read_sex_founder_flags(s, n);
  ASSERT_TRUE(ff);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(*ff, (std::vector<uint8_t>{1, 0, 1, 1}));
  write_bytes(dir.file("ff"), {3, 0, 0, 0, 1, 0, 1, 1});
  EXPECT_FALSE(read_sex_founder_flags(s, n));
  EXPECT_EQ(n, 0);
  // The largest 32-bit count with no flags behind it. Twice this number does not fit in 32 bits,
  // so the size check has to be done in a wider type.
  write_bytes(dir.file("ff"), {0xff, 0xff, 0xff, 0x7f});
  EXPECT_FALSE(read_sex_founder_flags(s, n));

  // ".bped.dat" of 2 markers x 3 persons.
  common::Bytes bped;
  // Header of markers, then persons, followed by 2 * 3 * 2 = 12 genotype bytes whose values equal
  // their offsets, so a wrong seek shows up in the result.
  common::put_i32(bped, 2);
  common::put_i32(bped, 3);
  for (uint8_t i = 0; i < 12; ++i) bped.push_back(i);
  write_bytes(dir.file("bped"), bped);
  std::FILE* f = std::fopen(dir.file("bped").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int32_t m = 0, p = 0;
  EXPECT_TRUE(read_genotype_header(f, m, p));
  EXPECT_EQ(m, 2);
  EXPECT_EQ(p, 3);
  // The range is half open: rows 1 to 2 mean marker 1 alone, which starts 1 * 3 * 2 = 6 bytes
  // after the header. An empty range is refused.
  EXPECT_EQ(*read_genotype_rows(f, 2, 3, 1, 2), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11}));
  EXPECT_FALSE(read_genotype_rows(f, 2, 3, 1, 1));
  EXPECT_FALSE(read_genotype_rows(f, 3, 3, 1, 3));  // past the end of the file
  std::fclose(f);
  // One byte less leaves 11 of the 12 announced, and the header read itself already fails.
  bped.pop_back();
  write_bytes(dir.file("bped"), bped);
  f = std::fopen(dir.file("bped").c_str(), "rb");
  EXPECT_FALSE(read_genotype_header(f, m, p));  // announces more than it holds
  std::fclose(f);
}

TEST(ModeOneFiles, FlagAndDimsReaders) {
  TempDir dir;
  common::RunSettings s = fresh_settings();
  ASSERT_TRUE(common::set_text_field(s.rdir, dir.path));
  ASSERT_TRUE(common::set_text_field(s.ldir, dir.path));
  ASSERT_TRUE(common::set_text_field(s.id, "r"));

  write_bytes(dir.file("r.std.dat"), {3, 0, 0, 0, 1, 0, 1});
  int32_t count = -1;
  EXPECT_EQ(*read_flag_file(s, ".std.dat", count), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(count, 3);
  // A count of 4 over three flag bytes fails and sets count to 0.
  write_bytes(dir.file("r.std.dat"), {4, 0, 0, 0, 1, 0, 1});
  EXPECT_FALSE(read_flag_file(s, ".std.dat", count));
  EXPECT_EQ(count, 0);

  // Fields are separated by single spaces. In "2  100 50" the second field is empty and reads as
  // 0, which is refused and moves 100 to persons. Fields absent at the end repeat the last one, so
  // "7" gives 7 7 7.
  struct Case {
    const char* line;
    int ok;
    int32_t parts, snps, persons;
  } cases[] = {
      {"2 100 50\n", 1, 2, 100, 50}, {"2  100 50\n", 0, 2, 0, 100}, {"2 0 50\n", 0, 2, 0, 50},
      {"7\n", 1, 7, 7, 7},           {"3 9\r\n", 1, 3, 9, 9},
  };
  for (const Case& c : cases) {
    write_text(dir.file("r.dims.txt"), c.line);
    // Starting at -1 shows that the outputs are written even when the read fails, so callers must
    // go by the return value.
    int32_t parts = -1, snps = -1, persons = -1;
    EXPECT_EQ(read_dims_file(parts, snps, persons, s), c.ok) << c.line;
    EXPECT_EQ(parts, c.parts) << c.line;
    EXPECT_EQ(snps, c.snps) << c.line;
    EXPECT_EQ(persons, c.persons) << c.line;
  }
}

TEST(ModeOneFiles, WritersLayOutTheirBytes) {
  TempDir dir;
  // File names are built by plain concatenation, so these directory names have to end in a
  // separator.
  const std::string shared = dir.make_dir("shared"), local = dir.make_dir("local");
  common::RunSettings s = fresh_settings();
  ASSERT_TRUE(common::set_text_field(s.rdir, shared));
  ASSERT_TRUE(common::set_text_field(s.ldir, local));
  ASSERT_TRUE(common::set_text_field(s.id, "r"));

  // Part 2 of 4 markers x 5 persons: marker 1 and person 2 excluded leave
  // 3 x 4 genotypes, S = 24.
  std::vector<uint8_t> rows;
  for (uint8_t m = 0; m < 4; ++m) {
    for (uint8_t i = 0; i < 5; ++i) {
      rows.push_back(static_cast<uint8_t>(10 * m + i));
      rows.push_back(static_cast<uint8_t>(100 + 10 * m + i));
    }
  }
  const uint8_t snp_flags[] = {0, 1, 0, 0}, person_flags[] = {0, 0, 1, 0, 0};
  ASSERT_EQ(write_filtered_genotype_part(rows.data(), 4, 5, snp_flags, person_flags, 2, s), 1);
  // The 64-bit size 3 * 4 * 2 = 24 comes first, then each kept marker with both bytes of each kept
  // person side by side. Marker 0 gives 0 100, 1 101, 3 103, 4 104.
  const std::vector<uint8_t> part = {24, 0,   0,  0,   0,  0,   0,  0,   0,  100, 1,  101, 3,  103,
                                     4,  104, 20, 120, 21, 121, 23, 123, 24, 124, 30, 130, 31, 131,
                                     33, 133, 34, 134};
  EXPECT_EQ(testing::read_bytes(shared + "r_2.fbped.dat"), part);

  // Person 1 is on the exclusion list: only person 0 is logged.
  std::vector<MarkerRecord> records(4);
  for (std::size_t m = 0; m < 4; ++m) std::snprintf(records[m].name, sizeof records[m].name, "rs%zu", m);
  const uint8_t flags[] = {0, 1, 1, 1}, codes[] = {0, 1, 2, 8};
  const double values[] = {-1.0, -1.0, 0.25, 1e-5}, missing[] = {0.5, 0.125, 0.0};
  const uint8_t persons[] = {1, 1, 0};
  ASSERT_EQ(write_filter_log(MarkerResults{flags, codes, values, 4}, records, persons, missing, 3,
                             std::vector<int32_t>{0, 1, 0}, s),
            1);
  // Persons come first with six decimals, then markers as name, code and value with sixteen. rs0
  // has flag 0 and gets no line.
  EXPECT_EQ(testing::read_text(shared + "r.flog.txt"),
            "0 1 0.500000\nrs1 1 -1.0000000000000000\nrs2 2 0.2500000000000000\nrs3 8 0.0000100000000000\n");

  ASSERT_EQ(write_dims_file(2, 3, 4, s), 1);
  EXPECT_EQ(testing::read_text(shared + "r.dims.txt"), "2 3 4\n");
  ASSERT_EQ(write_flag_file(persons, 3, s, ".ptd.dat"), 1);
  // The same layout that read_flag_file expects: a 32-bit count, then one byte per entry.
  EXPECT_EQ(testing::read_bytes(shared + "r.ptd.dat"), (std::vector<uint8_t>{3, 0, 0, 0, 1, 1, 0}));

  // Without a Hardy-Weinberg filter the settings log ends with nperm.
  ASSERT_EQ(write_settings_log(s), 1);
  const std::string log = testing::read_text(shared + "r.fslog.txt");
  EXPECT_EQ(log.substr(0, 6), "Dated=");
  // The date line changes from run to run, so only its prefix is checked and the exact comparison
  // starts at the id line.
  EXPECT_EQ(log.substr(log.find("\nid=")),
            "\nid=r\nrdir=" + shared +
                "\nbmap=\nbped=\nphe=\nmissingness=\nfounders=\nexclude=\nmpheno=1\npheno-name=\nmaf=0.010000\n"
                "geno=1.000000\nmind=1.000000\nnperm=10000\n");
  // The results are in the shared directory and the writers leave no work file in the local one.
  EXPECT_TRUE(testing::list_dir(local).empty());
}

TEST(LoadFilteredParts, RowsMustMatchTheDimensions) {
  TempDir dir;
  const std::string shared = dir.make_dir("shared"), local = dir.make_dir("local");
  common::RunSettings s = fresh_settings();
  ASSERT_TRUE(common::set_text_field(s.rdir, shared));
  ASSERT_TRUE(common::set_text_field(s.ldir, local));
  ASSERT_TRUE(common::set_text_field(s.id, "r"));
  // A part of `rows` rows of two persons, with an optional stray byte.
  auto part = [&](int p, int rows, bool stray) {
    common::Bytes b;
    // Two persons with two bytes each make 4 bytes per row. The stray byte added below is not
    // included in this size.
    common::put_i64(b, rows * 4);
    for (int r = 0; r < rows; ++r) {
      for (uint8_t v : {uint8_t(p), uint8_t(r), uint8_t(1), uint8_t(0)}) b.push_back(v);
    }
    if (stray) b.push_back(7);
    write_bytes(shared + "r_" + std::to_string(p) + ".fbped.dat", b);
  };
  struct Case {
    const char* name;
    int rows0, rows1;
    bool stray, drop_part1;
    int ok;
    bool allocated;  // parts short of the announced rows get no store
  } cases[] = {
      {"two parts", 2, 1, false, false, 1, true},
      {"one row too many", 2, 2, false, false, 0, true},
      {"one row short", 2, 0, false, false, 0, false},
      {"missing empty part", 3, 0, false, true, 1, true},
      {"missing part with rows", 2, 1, false, true, 0, false},
      {"piece of a row", 2, 1, true, false, 0, true},
  };
  write_text(shared + "r.dims.txt", "2 3 2\n");
  // Both parts are written again for each case, since an earlier case may have removed part 1.
  for (const Case& c : cases) {
    part(0, c.rows0, false);
    part(1, c.rows1, c.stray);
    if (c.drop_part1) {
      ASSERT_EQ(std::remove((shared + "r_1.fbped.dat").c_str()), 0);
    }
    imp::MarkerStore store;
    EXPECT_EQ(load_filtered_parts(s, store), c.ok) << c.name;
    // The store is allocated once the parts hold at least the 3 announced rows. A surplus row or a
    // stray byte is refused with the columns already there, so a filled store alone does not mean
    // success.
    EXPECT_EQ(store.columns.empty(), !c.allocated) << c.name;
    EXPECT_TRUE(testing::list_dir(local).empty()) << c.name;
    // Without part 1 the third row comes from part 0 and holds other bytes than those expected
    // below.
    if (c.ok == 0 || c.drop_part1) continue;
    // Row r of the run is column r: first bits at even bytes, second at odd.
    ASSERT_EQ(store.columns.size(), 3u);
    // Column 1 is row 1 of part 0 with bytes 0 1 1 0: the first bits are 0 and 1, the second 1 and
    // 0. Column 2 is row 0 of part 1, bytes 1 0 1 0.
    EXPECT_EQ(store.columns[1]->first, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(store.columns[1]->second, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(store.columns[2]->first, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(store.columns[2]->second, (std::vector<uint8_t>{0, 0}));
  }
}

TEST(PackedWriters, BitPositionsAndRowPadding) {
  TempDir dir;
  common::RunSettings s = fresh_settings();
  ASSERT_TRUE(common::set_text_field(s.sped, dir.file("x.sped.dat")));
  imp::MarkerStore store;
  // 17 persons at two bits each need 34 bits, one person more than a 32-bit word holds, so the
  // rows must run into a second word.
  ASSERT_EQ(alloc_genotype_columns(store, 2, 17), 1);
  store.columns[0]->second[3] = 1;  // heterozygote at position 3
  store.columns[0]->first[16] = 1;  // missing at position 16
  store.columns[1]->first[0] = store.columns[1]->second[0] = 1;
  ASSERT_EQ(write_snp_major_file(store, s), 1);
  common::Bytes expect;
  // Header: markers, persons and bytes per row, here two words or 8 bytes.
  for (int32_t v : {2, 17, 8}) common::put_i32(expect, v);
  // Position p uses bit 2p for the first allele bit and 2p + 1 for the second, counted within its
  // word. Position 3 gives bit 7; position 16 starts the next word at bit 0; both bits at position
  // 0 give 3.
  common::put_u32(expect, 1u << 7);
  common::put_u32(expect, 1u);
  common::put_u32(expect, 3u);
  common::put_u32(expect, 0u);
  EXPECT_EQ(testing::read_bytes(s.sped), expect);
}

TEST(PublishSteps, SampleRecordsUnderARunIdOfFullLength) {
  TempDir dir;
  const std::string shared = dir.make_dir("shared"), local = dir.make_dir("local");
  common::RunSettings s = fresh_settings();
  // A long id makes the derived file names long too. The checks below show that neither the id nor
  // the work path is cut short.
  const std::string id(79, 'q');
  ASSERT_TRUE(common::set_text_field(s.rdir, shared));
  ASSERT_TRUE(common::set_text_field(s.ldir, local));
  ASSERT_TRUE(common::set_text_field(s.id, id));
  imp::IndividualList list;
  for (int k = 0; k < 2; ++k) {
    auto rec = imp::new_individual_record();
    rec->male = static_cast<uint8_t>(k);
    rec->phenotype_missing = static_cast<uint8_t>(1 - k);
    rec->phenotype = k == 0 ? -9.0 : 2.5;
    rec->is_case = 1;  // never written
    list.slots.push_back(std::move(rec));
  }
  // Filling slots does not update these two numbers, so they are set by hand to match.
  list.count = list.capacity = 2;
  ASSERT_EQ(publish_sample_file(s, list, 0), 1);
  EXPECT_EQ(std::string(s.id), id);
  // The settings keep the local work path after publishing, although the directory is empty by
  // then; the finished file has the shared name without the part suffixes.
  EXPECT_EQ(std::string(s.samples), local + id + "_0.samples.dat_0");
  EXPECT_TRUE(testing::list_dir(local).empty());
  // After the count come 32 bytes per person in four groups of eight, 68 bytes in all. Numbers are
  // little-endian, so -9.0 ends in 0x22 0xc0. The case byte stays 0 although is_case was set to 1.
  const std::vector<uint8_t> expect = {
      2, 0, 0, 0,                          // count
      1, 0, 0, 0, 0, 0, 0, 0,              // missing, female, case 0, reserved
      0, 0, 0, 0, 0, 0, 0x22, 0xc0,        // -9.0
      0, 0, 0, 0, 0, 0, 0, 0,              // phenotype-source slot
      0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0,  // stratum -1, reserved
      0, 1, 0, 0, 0, 0, 0, 0,              // not missing, male
      0, 0, 0, 0, 0, 0, 0x04, 0x40,        // 2.5
      0, 0, 0, 0, 0, 0, 0, 0,
      0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0,
  };
  EXPECT_EQ(testing::read_bytes(shared + id + ".samples.dat"), expect);
}

}  // namespace
}  // namespace gwas::qc
