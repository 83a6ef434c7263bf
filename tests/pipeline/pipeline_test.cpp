// The road of a study, end to end with the built programs: import, quality
// control, the allelic test on a case/control run id, and the linear pair
// scan on a second, individual-major run id of the same study. Run once on
// one process and once on four, the published tables must be the same
// bytes, and what the generator planted must come out on top.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using gwas::testing::CommandResult;
using gwas::testing::read_bytes;
using gwas::testing::read_text;
using gwas::testing::run_command;
using gwas::testing::run_mpi;
using gwas::testing::TempDir;

constexpr int kPersons = 300;
constexpr int kMarkers = 600;
constexpr int kSeed = 7;

struct RoadResult {
  std::string failure;  // the first failing step and its output; empty on success
  std::string filter_log;
  std::vector<uint8_t> sped, samples, perm, iped;
  std::string assoc, fepi;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

// One run of the road in its own local and shared directories.
RoadResult run_road(const std::string& study, const TempDir& dir, int np) {
  RoadResult result;
  const std::string tag = "np" + std::to_string(np);
  const std::string ldir = dir.make_dir(tag + "/local");
  const std::string rdir = dir.make_dir(tag + "/shared");
  const std::string dirs = " --ldir " + quote(ldir) + " --rdir " + quote(rdir);
  auto step = [&](const std::string& name, int procs, const std::string& program, const std::string& args) {
    if (!result.failure.empty()) return false;
    const CommandResult r = run_mpi(procs, program, args + dirs);
    if (r.exit_code != 0)
      result.failure = name + " on " + std::to_string(procs) + " process(es) exited " + std::to_string(r.exit_code) +
                       ":\n" + r.output;
    return result.failure.empty();
  };
  auto qc_args = [&](const std::string& id, const std::string& trait, const std::string& layout) {
    return " --id " + id + " --bmap " + quote(rdir + id + ".bmap.dat") + " --bped " + quote(rdir + id + ".bped.dat") +
           " --missingness " + quote(rdir + id + ".pm.dat") + " --founders " + quote(rdir + id + ".ff.dat") +
           " --phe " + quote(study + ".phe") + " --pheno-name " + trait + " --row-major " + layout +
           " --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --nperm 200 --seed 42";
  };
  const std::string import = " --ped " + quote(study + ".ped") + " --map " + quote(study + ".map");

  // Case/control run id: the allelic test.
  step("genoimport cc", 1, "genoimport", import + " --id cc");
  step("genoqc mode 1 cc", np, "genoqc", qc_args("cc", "cc", "s") + " --mode 1");
  if (result.failure.empty()) result.filter_log = read_text(rdir + "cc.flog.txt");
  step("genoqc mode 2 cc", 1, "genoqc", qc_args("cc", "cc", "s") + " --mode 2");
  if (result.failure.empty()) {
    result.sped = read_bytes(rdir + "cc.sped.dat");
    result.samples = read_bytes(rdir + "cc.samples.dat");
    result.perm = read_bytes(rdir + "cc.perm.dat");
  }
  step("allelictest", np, "allelictest",
       " --id cc --bmap " + quote(rdir + "cc.bmap.dat") + " --samples " + quote(rdir + "cc.samples.dat") +
           " --sped " + quote(rdir + "cc.sped.dat") + " --perm " + quote(rdir + "cc.perm.dat"));
  step("allelictest merge", 1, "allelictest", " --merge --id cc --sort-by P");
  if (result.failure.empty()) result.assoc = read_text(rdir + "cc.assoc.csv");

  // Quantitative run id, individual-major: the linear pair scan.
  step("genoimport qt", 1, "genoimport", import + " --id qt");
  step("genoqc mode 1 qt", np, "genoqc", qc_args("qt", "qt", "i") + " --mode 1");
  step("genoqc mode 2 qt", 1, "genoqc", qc_args("qt", "qt", "i") + " --mode 2 --no-rng");
  if (result.failure.empty()) result.iped = read_bytes(rdir + "qt.iped.dat");
  const std::string bmap = " --id qt --bmap " + quote(rdir + "qt.bmap.dat");
  step("pairscanlinear mode 1", np, "pairscanlinear",
       bmap + " --samples " + quote(rdir + "qt.samples.dat") + " --iped " + quote(rdir + "qt.iped.dat") + " --mode 1");
  step("pairscanlinear mode 2", 1, "pairscanlinear", bmap + " --mode 2 --epi_alpha1 0.001");
  step("pairscanlinear mode 3", 1, "pairscanlinear", bmap + " --mode 3 --sort-by P");
  if (result.failure.empty()) result.fepi = read_text(rdir + "qt.fepi.csv");
  return result;
}

std::map<std::string, std::vector<std::string>> read_truth(const std::string& path) {
  std::map<std::string, std::vector<std::string>> truth;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    while (words >> word) truth[key].push_back(word);
  }
  return truth;
}

// Data rows of a table as fields, header left out.
std::vector<std::vector<std::string>> table_rows(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

// Empty when equal, else the first line where two texts part.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::istringstream ia(a), ib(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(ia, la));
    const bool hb = static_cast<bool>(std::getline(ib, lb));
    if (!ha && !hb) return "line ends differ";
    if (ha != hb || la != lb)
      return "line " + std::to_string(line) + ":\n  1 process:  " + (ha ? la : "(none)") + "\n  4 processes: " + (hb ? lb : "(none)");
  }
}

class PipelineRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    study_ = dir_->file("study");
    const CommandResult made = run_command(std::string(MAKE_STUDY_PATH) + " --persons " + std::to_string(kPersons) +
                                           " --markers " + std::to_string(kMarkers) + " --seed " +
                                           std::to_string(kSeed) + " --out " + quote(study_));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    one_ = new RoadResult(run_road(study_, *dir_, 1));
    four_ = new RoadResult(run_road(study_, *dir_, 4));
  }
  static void TearDownTestSuite() {
    delete one_;
    delete four_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(one_, nullptr);
    ASSERT_EQ(one_->failure, "");
    ASSERT_EQ(four_->failure, "");
  }

  static TempDir* dir_;
  static std::string study_;
  static RoadResult* one_;
  static RoadResult* four_;
};

TempDir* PipelineRoad::dir_ = nullptr;
std::string PipelineRoad::study_;
RoadResult* PipelineRoad::one_ = nullptr;
RoadResult* PipelineRoad::four_ = nullptr;

TEST_F(PipelineRoad, OutputsDoNotDependOnProcessCount) {
  EXPECT_FALSE(one_->assoc.empty());
  EXPECT_FALSE(one_->fepi.empty());
  EXPECT_EQ(first_difference(one_->filter_log, four_->filter_log), "") << "cc.flog.txt";
  EXPECT_TRUE(one_->sped == four_->sped) << "cc.sped.dat differs";
  EXPECT_TRUE(one_->samples == four_->samples) << "cc.samples.dat differs";
  EXPECT_TRUE(one_->perm == four_->perm) << "cc.perm.dat differs";
  EXPECT_TRUE(one_->iped == four_->iped) << "qt.iped.dat differs";
  EXPECT_EQ(first_difference(one_->assoc, four_->assoc), "") << "cc.assoc.csv";
  EXPECT_EQ(first_difference(one_->fepi, four_->fepi), "") << "qt.fepi.csv";
}

TEST_F(PipelineRoad, QualityControlRemovesWhatWasPlanted) {
  const auto truth = read_truth(study_ + ".truth.txt");
  std::set<std::string> excluded_markers;
  std::set<int> excluded_persons;
  std::istringstream in(one_->filter_log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    int code = 0;
    words >> first >> code;
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos)
      excluded_persons.insert(std::stoi(first));
    else if (code == 8)
      excluded_markers.insert(first);
  }
  for (const std::string& name : truth.at("hwe_departures")) EXPECT_TRUE(excluded_markers.count(name)) << name;
  // Person ids are P<index + 1>.
  for (const std::string& id : truth.at("many_missing")) EXPECT_TRUE(excluded_persons.count(std::stoi(id.substr(1)) - 1)) << id;

  for (const auto& row : table_rows(one_->assoc)) {
    ASSERT_GE(row.size(), 3u);
    for (const std::string& name : truth.at("hwe_departures")) EXPECT_NE(row[2], name);
  }
}

TEST_F(PipelineRoad, PlantedAssociationsRankFirst) {
  const auto truth = read_truth(study_ + ".truth.txt");
  const std::vector<std::string>& planted = truth.at("case_control");
  const auto assoc = table_rows(one_->assoc);
  ASSERT_GE(assoc.size(), planted.size() + 3);
  std::set<std::string> top;
  for (std::size_t r = 0; r < planted.size() + 3; ++r) top.insert(assoc[r][2]);
  EXPECT_TRUE(std::find(planted.begin(), planted.end(), assoc[0][2]) != planted.end()) << assoc[0][2];
  for (const std::string& name : planted) EXPECT_TRUE(top.count(name)) << name << " not among the first rows by P";

  // The interacting pair is the strongest of all pairs scanned.
  const auto pairs = table_rows(one_->fepi);
  ASSERT_FALSE(pairs.empty());
  ASSERT_GE(pairs[0].size(), 6u);
  const std::set<std::string> best{pairs[0][4], pairs[0][5]};
  const std::set<std::string> planted_pair{truth.at("interaction")[0], truth.at("interaction")[1]};
  EXPECT_EQ(best, planted_pair);
}

}  // namespace
