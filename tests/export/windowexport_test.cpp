// windowexport on a hand-made import of seven markers on two chromosomes
// and four persons.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace {

using namespace gwas::testing;
using gwas::common::Bytes;
using gwas::common::MarkerRecord;

struct Marker {
  const char* name;
  int16_t chromosome;
  int32_t position;
  uint8_t genotypes[8];  // four persons, two bits each
};

// Row 0: allele 1 homozygotes in the majority; row 1: allele 2 homozygotes
// in the majority with a missing call; row 2: a tie.
const std::vector<Marker> kMarkers = {
    {"rs10", 1, 1000, {0, 0, 0, 0, 0, 1, 1, 1}}, {"rs11", 1, 5000, {1, 1, 1, 1, 0, 0, 1, 0}},
    {"rs12", 1, 9000, {0, 0, 1, 1, 0, 1, 1, 0}}, {"rs13", 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"rs20", 2, 100, {0, 1, 0, 1, 0, 1, 0, 1}},  {"RS21", 2, 200, {0, 0, 0, 1, 1, 1, 1, 1}},
    {"rs22", 2, 300, {1, 0, 1, 0, 1, 0, 1, 0}},
};

struct Import {
  TempDir dir;
  std::string out = dir.make_dir("out");

  Import() {
    write_map("study.bmap.dat", kMarkers.size());
    write_bped("study.bped.dat", static_cast<int32_t>(kMarkers.size()), 4);
    write_bped("five.bped.dat", static_cast<int32_t>(kMarkers.size()), 5);
    write_map("short.bmap.dat", kMarkers.size() - 1);
    Bytes ff;
    gwas::common::put_i32(ff, 4);
    for (uint8_t b : {1, 0, 1, 0, 1, 1, 0, 0}) gwas::common::put_u8(ff, b);
    write_bytes(dir.file("study.ff.dat"), ff);
  }

  void write_map(const std::string& name, std::size_t count) const {
    std::vector<MarkerRecord> recs;
    for (std::size_t i = 0; i < count; ++i) {
      MarkerRecord r{};
      std::strncpy(r.name, kMarkers[i].name, sizeof r.name - 1);
      r.position = kMarkers[i].position;
      r.chromosome = kMarkers[i].chromosome;
      r.flag_a = r.flag_b = 1;
      r.allele1[0] = 'A';
      r.allele2[0] = 'G';
      recs.push_back(r);
    }
    ASSERT_TRUE(gwas::common::write_marker_records(dir.file(name), recs));
  }

  void write_bped(const std::string& name, int32_t markers, int32_t persons) const {
    Bytes b;
    gwas::common::put_i32(b, markers);
    gwas::common::put_i32(b, persons);
    for (int32_t m = 0; m < markers; ++m)
      for (int32_t i = 0; i < persons * 2; ++i) gwas::common::put_u8(b, kMarkers[m].genotypes[i % 8]);
    write_bytes(dir.file(name), b);
  }

  CommandResult run(const std::string& options, const std::string& bmap = "study.bmap.dat",
                    const std::string& bped = "study.bped.dat") const {
    return run_serial("windowexport", "--bmap " + dir.file(bmap) + " --bped " + dir.file(bped) + " --founders " +
                                          dir.file("study.ff.dat") + " --id run --ldir " + out + " --rdir " + out +
                                          " " + options);
  }
  std::vector<uint8_t> output(const std::string& suffix) const { return read_bytes(out + "run" + suffix); }
  std::string smap() const { return read_text(out + "run.smap.txt"); }
};

std::string golden(const std::string& name) { return test_data_path("export/" + name); }

TEST(Windowexport, WritesWindowByDistanceAndByCount) {
  Import study;
  // Lower bound 1000 inclusive, upper bound 9000 exclusive; the SNP given in capitals.
  CommandResult run = study.run("--snp RS11 --ld-window-kb 4");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const char* suffix : {".tped", ".tfam", ".gphe.dat", ".smap.txt"})
    EXPECT_TRUE(matches_golden(golden(std::string("kb") + suffix), study.output(suffix))) << suffix;

  // Clipped at the end of chromosome 1; the position-0 marker is listed but has no genotype line.
  run = study.run("--snp rs12 --ld-window 2 --ld-window-kb 1");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const char* suffix : {".tped", ".smap.txt"})
    EXPECT_TRUE(matches_golden(golden(std::string("count") + suffix), study.output(suffix))) << suffix;

  // Clipped at both ends of chromosome 2; a capital name in the map matches.
  run = study.run("--snp rs21 --ld-window 5");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(study.smap(), "SNP BP\nrs20 100\n<<<<<<<rs21 200\nrs22 300\n");

  // A width beyond 32 bits, the default width and a negative value (which
  // keeps the default) all take the whole chromosome.
  for (const char* width : {" --ld-window-kb 2147483647", "", " --ld-window-kb -5"}) {
    run = study.run(std::string("--snp rs11") + width);
    ASSERT_EQ(run.exit_code, 0) << width << run.output;
    EXPECT_EQ(study.smap(), "SNP BP\nrs10 1000\n<<<<<<<rs11 5000\nrs12 9000\nrs13 0\n") << width;
  }
}

TEST(Windowexport, RefusesRuns) {
  Import study;
  struct Case {
    const char* what;
    std::string options;
    std::string bmap = "study.bmap.dat";
    std::string bped = "study.bped.dat";
  } cases[] = {
      {"unknown snp", "--snp rs99"},
      {"target at position 0", "--snp rs13"},
      {"zero width", "--snp rs11 --ld-window-kb 0"},
      {"empty snp is not counted", "--snp ''"},
      {"snp too long", "--snp " + std::string(80, 's')},
      {"width beyond int32", "--snp rs11 --ld-window-kb 99999999999"},
      {"person counts differ", "--snp rs11", "study.bmap.dat", "five.bped.dat"},
      {"marker counts differ", "--snp rs11", "short.bmap.dat", "study.bped.dat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(study.run(c.options, c.bmap, c.bped).exit_code, 255) << c.what;
    EXPECT_FALSE(file_exists(study.out + "run.tped")) << c.what;
  }
}

}  // namespace
