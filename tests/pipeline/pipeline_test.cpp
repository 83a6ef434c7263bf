// The road of a study, end to end with all seventeen built programs, once
// on one process and once on four: import; quality control for four
// prepared run ids (genoqc mode 1 and 2, genoqcsingle for one of them);
// the single-marker tests (allelictest, allelictestperm, stratabuild and
// stratatest, quanttest, genotypetests with each model); the three pair
// scans through modes 1-2-3 and 1-2-4-5 with their pair merges, plain and
// permuted; windowexport around the top marker and cellclean.
//
// Every table whose permutations do not depend on the process count must be
// the same bytes on both roads; the tables whose permutations each rank
// draws from its own seed (allelictestperm, pair-scan modes 4-5 and the
// permuted merges) must agree in every column but the empirical ones. What
// the generator planted must come out first and significant in each test's
// table, so that a study with nothing planted fails here (set
// GWAS_PIPELINE_STUDY_ARGS=--no-effects to see it do so).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using gwas::testing::CommandResult;
using gwas::testing::file_exists;
using gwas::testing::list_dir;
using gwas::testing::program_path;
using gwas::testing::read_text;
using gwas::testing::run_command;
using gwas::testing::run_mpi;
using gwas::testing::run_serial;
using gwas::testing::source_dir;
using gwas::testing::TempDir;
using gwas::testing::write_text;

constexpr int kPersons = 500;
constexpr int kMarkers = 800;
constexpr int kSeed = 7;
constexpr int kTableRows = 200;  // permutation table, allelictestperm's draws
constexpr int kPairPerms = 8;    // pair-scan mode 4
const char* const kAlpha = "0.001";

const std::vector<std::string> kPrograms = {
    "genoimport",     "genoqc",         "genoqcsingle",  "stratabuild",    "stratatest",     "allelictest",
    "allelictestperm", "quanttest",     "genotypetests", "pairscanlinear", "pairscanlogit",  "pairscanratio",
    "pairjoinlinear", "pairjoinlogit",  "pairjoinratio", "windowexport",   "cellclean"};

struct Model {
  const char* id;
  const char* option;
};
const Model kModels[] = {{"gttrend", "--trend"},
                         {"gtallelic", "--allelic"},
                         {"gtgeno", "--genotypic"},
                         {"gtdom", "--dominant"},
                         {"gtrec", "--recessive"}};

struct PairRoad {
  const char* scan;      // program
  const char* join;      // its pair merge
  const char* id;        // prepared run id; id + "p" for the permuted run
  const char* join_id;
  const char* genotypes;  // "iped" or "sped"
  bool coefficient;
  const char* planted;    // truth key of the pair it must find
};
const PairRoad kPairRoads[] = {
    {"pairscanlinear", "pairjoinlinear", "qi", "jl", "iped", true, "interaction"},
    {"pairscanlogit", "pairjoinlogit", "ci", "jg", "iped", false, "cc_interaction"},
    {"pairscanratio", "pairjoinratio", "or", "jr", "sped", false, "cc_interaction"},
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct RoadResult {
  std::string failure;  // the first failing step and its output; empty on success
  // Published tables and whole-run files, by file name, as read right after
  // the step that wrote them (before a later step consumes them).
  std::map<std::string, std::string> files;
};

// Called after stratabuild with the road's shared directory: stratabuild
// seeds from the clock, so the four-process road takes the one-process
// road's table before stratatest. False stops the road.
using StrataHook = std::function<bool(const std::string& rdir, std::string& why)>;

RoadResult run_road(const std::string& study, const TempDir& dir, int np, const StrataHook& after_stratabuild) {
  RoadResult result;
  const std::string tag = "np" + std::to_string(np);
  const std::string ldir = dir.make_dir(tag + "/local");
  const std::string rdir = dir.make_dir(tag + "/shared");
  const std::string dirs = " --ldir " + quote(ldir) + " --rdir " + quote(rdir);
  auto ok = [&] { return result.failure.empty(); };
  auto check = [&](const std::string& name, const CommandResult& r) {
    if (ok() && r.exit_code != 0)
      result.failure = name + " (" + tag + ") exited " + std::to_string(r.exit_code) + ":\n" + r.output;
    return ok();
  };
  auto step = [&](const std::string& name, int procs, const std::string& program, const std::string& args) {
    return ok() && check(name, run_mpi(procs, program, args + dirs));
  };
  auto serial = [&](const std::string& name, const std::string& program, const std::string& args) {
    return ok() && check(name, run_serial(program, args));
  };
  auto keep = [&](const std::string& path) {
    if (!ok()) return;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!file_exists(path))
      result.failure = name + " (" + tag + ") is missing";
    else
      result.files[name] = read_text(path);
  };
  auto clone = [&](const std::string& from, const std::string& to) {
    if (!ok()) return;
    int copied = 0;
    for (const std::string& f : list_dir(rdir))
      if (f.rfind(from + ".", 0) == 0) {
        write_text(rdir + to + f.substr(from.size()), read_text(rdir + f));
        ++copied;
      }
    if (copied == 0) result.failure = "no work files of " + from + " to copy";
  };

  step("genoimport", 1, "genoimport", " --ped " + quote(study + ".ped") + " --map " + quote(study + ".map") + " --id study");
  const std::string import = " --bmap " + quote(rdir + "study.bmap.dat") + " --bped " + quote(rdir + "study.bped.dat") +
                             " --missingness " + quote(rdir + "study.pm.dat") + " --founders " +
                             quote(rdir + "study.ff.dat");
  auto qc = [&](const std::string& id, const std::string& trait, const std::string& layout) {
    return " --id " + id + import + " --phe " + quote(study + ".phe") + " --pheno-name " + trait + " --row-major " +
           layout + " --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --nperm " + std::to_string(kTableRows) +
           " --seed 42";
  };
  step("genoqc mode 1 cc", np, "genoqc", qc("cc", "cc", "s") + " --mode 1");
  keep(rdir + "cc.flog.txt");
  step("genoqc mode 2 cc", 1, "genoqc", qc("cc", "cc", "s") + " --mode 2");
  for (const char* f : {"cc.sped.dat", "cc.samples.dat", "cc.perm.dat"}) keep(rdir + f);
  step("genoqc mode 1 qt", np, "genoqc", qc("qt", "qt", "s") + " --mode 1");
  step("genoqc mode 2 qt", 1, "genoqc", qc("qt", "qt", "s") + " --mode 2");
  step("genoqc mode 1 qi", np, "genoqc", qc("qi", "qt", "i") + " --mode 1");
  step("genoqc mode 2 qi", 1, "genoqc", qc("qi", "qt", "i") + " --mode 2");
  keep(rdir + "qi.iped.dat");
  // The serial alternative to mode 1 for the fourth run id.
  serial("genoqcsingle ci", "genoqcsingle", qc("ci", "cc", "i") + " --mode 1" + dirs);
  step("genoqc mode 2 ci", 1, "genoqc", qc("ci", "cc", "i") + " --mode 2");
  for (const char* id : {"ap", "st", "gttrend", "gtallelic", "gtgeno", "gtdom", "gtrec", "or"}) clone("cc", id);

  auto work = [&](const std::string& id) {
    return " --id " + id + " --bmap " + quote(rdir + id + ".bmap.dat") + " --samples " +
           quote(rdir + id + ".samples.dat") + " --sped " + quote(rdir + id + ".sped.dat");
  };
  auto perm = [&](const std::string& id) { return " --perm " + quote(rdir + id + ".perm.dat"); };
  step("allelictest", np, "allelictest", work("cc") + perm("cc"));
  step("allelictest merge", 1, "allelictest", " --merge --id cc --sort-by P");
  keep(rdir + "cc.assoc.csv");
  step("allelictestperm", np, "allelictestperm", work("ap") + " --nperm " + std::to_string(kTableRows));
  step("allelictestperm merge", 1, "allelictestperm", " --merge --id ap --sort-by P");
  keep(rdir + "ap.assoc.csv");

  serial("stratabuild", "stratabuild",
         "--id st --covar " + quote(study + ".phe") + " --covar-name site --include-missing --nperm " +
             std::to_string(kTableRows) + dirs);
  keep(rdir + "st.sol.dat");
  if (ok()) {
    std::string why;
    if (!after_stratabuild(rdir, why)) result.failure = why;
  }
  const std::string strata = work("st") + perm("st") + " --sol " + quote(rdir + "st.sol.dat");
  step("stratatest", np, "stratatest", strata);
  step("stratatest merge", 1, "stratatest", strata + " --merge --sort-by P");
  keep(rdir + "st.cmh.csv");

  step("quanttest", np, "quanttest", work("qt") + perm("qt"));
  step("quanttest merge", 1, "quanttest", " --merge --id qt --sort-by P");
  keep(rdir + "qt.assoc.csv");

  for (const Model& m : kModels) {
    step(std::string("genotypetests ") + m.option, np, "genotypetests", work(m.id) + perm(m.id) + " " + m.option);
    step(std::string("genotypetests merge ") + m.id, 1, "genotypetests", std::string(" --merge --id ") + m.id + " --sort-by P");
    keep(rdir + m.id + ".model.csv");
  }

  // The window around the allelic table's top marker, on the import's
  // unfiltered files; its outputs stay in the local directory.
  std::string top;
  if (ok()) {
    std::istringstream in(result.files["cc.assoc.csv"]);
    std::string line, cell;
    std::getline(in, line);
    std::getline(in, line);
    std::istringstream cells(line);
    for (int k = 0; k < 3 && std::getline(cells, cell, ','); ++k) top = cell;
  }
  serial("windowexport", "windowexport",
         "--bmap " + quote(rdir + "study.bmap.dat") + " --bped " + quote(rdir + "study.bped.dat") + " --founders " +
             quote(rdir + "study.ff.dat") + " --id ld --snp " + quote(top) + " --ld-window 5" + dirs);
  keep(ldir + "ld.smap.txt");
  keep(ldir + "ld.tped");
  const std::string matrix = dir.file(tag + "/ld_matrix.txt");
  write_text(matrix, read_text(source_dir() + "/examples/ld_matrix.txt"));
  serial("cellclean", "cellclean", quote(matrix));
  keep(matrix + ".2");

  for (const PairRoad& p : kPairRoads) {
    const std::string id = p.id;
    const std::string pid = id + "p";
    const std::string jid = p.join_id;
    auto inputs = [&](const std::string& run) {
      return " --id " + run + " --bmap " + quote(rdir + run + ".bmap.dat") + " --samples " +
             quote(rdir + run + ".samples.dat") + " --" + p.genotypes + " " +
             quote(rdir + run + "." + p.genotypes + ".dat");
    };
    const std::string ranks = std::string(MAKE_PAIR_RANKS_PATH) + " ";
    const std::string join = " --id " + jid + " --bmap " + quote(rdir + jid + ".bmap.dat");
    step(std::string(p.scan) + " mode 1", np, p.scan, inputs(id) + " --mode 1");
    if (ok())
      check("make_pair_ranks scan " + jid,
            run_command(ranks + "scan --rdir " + quote(rdir) + " --scan-id " + id + " --join-id " + jid +
                        " --epi_alpha1 " + kAlpha + (p.coefficient ? " --with-coefficient" : "")));
    if (ok()) write_text(rdir + jid + ".bmap.dat", read_text(rdir + id + ".bmap.dat"));
    serial(p.join, p.join, join + dirs);
    for (const char* sfx : {".epi.dat", ".bepi.csv", ".d.dat"}) keep(rdir + jid + sfx);
    step(std::string(p.scan) + " mode 2", 1, p.scan,
         " --id " + id + " --bmap " + quote(rdir + id + ".bmap.dat") + " --mode 2 --epi_alpha1 " + kAlpha);
    clone(id, pid);
    step(std::string(p.scan) + " mode 3", 1, p.scan,
         " --id " + id + " --bmap " + quote(rdir + id + ".bmap.dat") + " --mode 3 --sort-by P");
    keep(rdir + id + ".fepi.csv");
    step(std::string(p.scan) + " mode 4", np, p.scan, inputs(pid) + " --mode 4 --nperm " + std::to_string(kPairPerms));
    if (ok())
      check("make_pair_ranks perm " + jid, run_command(ranks + "perm --rdir " + quote(rdir) + " --scan-id " + pid +
                                                       " --join-id " + jid + " --bmap " + quote(rdir + jid + ".bmap.dat")));
    step(std::string(p.scan) + " mode 5", 1, p.scan,
         " --id " + pid + " --bmap " + quote(rdir + pid + ".bmap.dat") + " --mode 5 --sort-by P");
    keep(rdir + pid + ".fepi.csv");
    serial(std::string(p.join) + " --permuted", p.join, join + " --permuted" + dirs);
    for (const char* sfx : {".fbepi.csv", ".fepi.csv"}) keep(rdir + jid + sfx);
  }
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

// A results table: header cells and data rows.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int column(const std::string& name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : static_cast<int>(it - header.begin());
  }
  std::string cell(std::size_t row, const std::string& name) const {
    const int c = column(name);
    return c < 0 || row >= rows.size() || static_cast<std::size_t>(c) >= rows[row].size() ? std::string()
                                                                                          : rows[row][static_cast<std::size_t>(c)];
  }
};

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream cells(line);
  std::string cell;
  while (std::getline(cells, cell, ',')) fields.push_back(cell);
  return fields;
}

Table parse_table(const std::string& csv) {
  Table t;
  std::istringstream in(csv);
  std::string line;
  if (std::getline(in, line)) t.header = split_csv(line);
  while (std::getline(in, line)) t.rows.push_back(split_csv(line));
  return t;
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
      return "line " + std::to_string(line) + ":\n  1 process:   " + (ha ? la : "(none)") + "\n  4 processes: " + (hb ? lb : "(none)");
  }
}

// The table without the named columns, as text.
std::string without_columns(const std::string& csv, const std::set<std::string>& drop) {
  const Table t = parse_table(csv);
  std::vector<bool> keep;
  for (const std::string& h : t.header) keep.push_back(drop.count(h) == 0);
  std::string out;
  auto add = [&](const std::vector<std::string>& cells) {
    for (std::size_t k = 0; k < cells.size(); ++k)
      if (k >= keep.size() || keep[k]) out += cells[k] + ",";
    out += "\n";
  };
  add(t.header);
  for (const auto& r : t.rows) add(r);
  return out;
}

double number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 1e300 : v;
}

class PipelineRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    failure_ = new std::string();
    for (const std::string& p : kPrograms)
      if (!file_exists(program_path(p))) *failure_ += "program " + p + " was not built (" + program_path(p) + ")\n";
    for (const char* tool : {MAKE_STUDY_PATH, MAKE_PAIR_RANKS_PATH})
      if (!file_exists(tool)) *failure_ += std::string(tool) + " was not built\n";
    if (!failure_->empty()) return;
    dir_ = new TempDir();
    study_ = dir_->file("study");
    const char* extra = std::getenv("GWAS_PIPELINE_STUDY_ARGS");
    const CommandResult made = run_command(std::string(MAKE_STUDY_PATH) + " --persons " + std::to_string(kPersons) +
                                           " --markers " + std::to_string(kMarkers) + " --seed " +
                                           std::to_string(kSeed) + " --cc-interaction --out " + quote(study_) + " " +
                                           (extra ? extra : ""));
    if (made.exit_code != 0) {
      *failure_ = "make_study: " + made.output;
      return;
    }
    // The two roads run side by side; the four-process one waits for the
    // one-process road's strata table.
    std::promise<std::string> strata_table;
    std::shared_future<std::string> strata = strata_table.get_future().share();
    bool published = false;
    auto publish = [&](const std::string& rdir, std::string&) {
      strata_table.set_value(read_text(rdir + "st.perm.dat"));
      published = true;
      return true;
    };
    auto take = [&](const std::string& rdir, std::string& why) {
      const std::string table = strata.get();
      if (table.empty()) {
        why = "the one-process road stopped before its strata table";
        return false;
      }
      write_text(rdir + "st.perm.dat", table);
      return true;
    };
    std::thread four([&] { four_ = new RoadResult(run_road(study_, *dir_, 4, take)); });
    one_ = new RoadResult(run_road(study_, *dir_, 1, publish));
    if (!published) strata_table.set_value("");
    four.join();
    if (!one_->failure.empty()) *failure_ = one_->failure;
    if (!four_->failure.empty()) *failure_ += four_->failure;
    truth_ = read_truth(study_ + ".truth.txt");
  }
  static void TearDownTestSuite() {
    delete one_;
    delete four_;
    delete dir_;
    delete failure_;
  }
  void SetUp() override { ASSERT_EQ(*failure_, ""); }

  static const std::string& file(const RoadResult* road, const std::string& name) {
    static const std::string none;
    const auto it = road->files.find(name);
    return it == road->files.end() ? none : it->second;
  }
  static std::set<std::string> planted(std::initializer_list<const char*> keys) {
    std::set<std::string> names;
    for (const char* k : keys) {
      const auto it = truth_.find(k);
      if (it != truth_.end()) names.insert(it->second.begin(), it->second.end());
    }
    return names;
  }

  static std::string* failure_;
  static TempDir* dir_;
  static std::string study_;
  static RoadResult* one_;
  static RoadResult* four_;
  static std::map<std::string, std::vector<std::string>> truth_;
};

std::string* PipelineRoad::failure_ = nullptr;
TempDir* PipelineRoad::dir_ = nullptr;
std::string PipelineRoad::study_;
RoadResult* PipelineRoad::one_ = nullptr;
RoadResult* PipelineRoad::four_ = nullptr;
std::map<std::string, std::vector<std::string>> PipelineRoad::truth_;

TEST_F(PipelineRoad, TablesDoNotDependOnProcessCount) {
  // Not ".rseed.dat": its seeds are drawn below the clock's seconds, so it
  // depends on when mode 2 ran, and only the runs with their own draws read it.
  std::vector<std::string> same = {"cc.flog.txt", "cc.sped.dat", "cc.samples.dat", "cc.perm.dat",
                                   "qi.iped.dat", "cc.assoc.csv", "st.sol.dat",     "st.cmh.csv",
                                   "qt.assoc.csv", "ld.smap.txt", "ld.tped",        "ld_matrix.txt.2"};
  for (const Model& m : kModels) same.push_back(std::string(m.id) + ".model.csv");
  for (const PairRoad& p : kPairRoads) {
    same.push_back(std::string(p.id) + ".fepi.csv");
    for (const char* sfx : {".epi.dat", ".bepi.csv", ".d.dat"}) same.push_back(std::string(p.join_id) + sfx);
  }
  for (const std::string& name : same) {
    EXPECT_FALSE(file(one_, name).empty()) << name;
    EXPECT_EQ(first_difference(file(one_, name), file(four_, name)), "") << name;
  }
  // Each rank draws its own permutations: only the empirical columns differ.
  const std::set<std::string> emp = {"EMP1", "EMP2"};
  std::vector<std::string> own_draws = {"ap.assoc.csv"};
  for (const PairRoad& p : kPairRoads) own_draws.push_back(std::string(p.id) + "p.fepi.csv");
  for (const std::string& name : own_draws)
    EXPECT_EQ(first_difference(without_columns(file(one_, name), emp), without_columns(file(four_, name), emp)), "")
        << name;
  // allelictestperm computes the same statistics as allelictest.
  EXPECT_EQ(first_difference(without_columns(file(one_, "cc.assoc.csv"), emp),
                             without_columns(file(one_, "ap.assoc.csv"), emp)),
            "");
}

TEST_F(PipelineRoad, QualityControlRemovesWhatWasPlanted) {
  std::set<std::string> excluded_markers;
  std::set<int> excluded_persons;
  std::istringstream in(file(one_, "cc.flog.txt"));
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
  for (const std::string& name : truth_.at("hwe_departures")) EXPECT_TRUE(excluded_markers.count(name)) << name;
  // Person ids are P<index + 1>.
  for (const std::string& id : truth_.at("many_missing"))
    EXPECT_TRUE(excluded_persons.count(std::stoi(id.substr(1)) - 1)) << id;
  const Table assoc = parse_table(file(one_, "cc.assoc.csv"));
  for (std::size_t r = 0; r < assoc.rows.size(); ++r)
    EXPECT_EQ(planted({"hwe_departures"}).count(assoc.cell(r, "SNP")), 0u) << assoc.cell(r, "SNP");
}

// The first row of a single-marker table is a planted marker, significant
// after Bonferroni and against the permutation maximum; the planted markers
// of `all` sit among the first rows.
void expect_planted_first(const std::string& title, const std::string& csv, const std::set<std::string>& planted,
                          const std::vector<std::string>& all) {
  const Table t = parse_table(csv);
  ASSERT_GT(t.rows.size(), all.size() + 4) << title;
  EXPECT_TRUE(planted.count(t.cell(0, "SNP"))) << title << ": first row " << t.cell(0, "SNP");
  EXPECT_LT(number(t.cell(0, "BONF")), 0.05) << title;
  EXPECT_LT(number(t.cell(0, "EMP2")), 0.05) << title;
  std::set<std::string> top;
  for (std::size_t r = 0; r < all.size() + 4; ++r) top.insert(t.cell(r, "SNP"));
  for (const std::string& name : all) EXPECT_TRUE(top.count(name)) << title << ": " << name << " not among the first rows";
}

TEST_F(PipelineRoad, PlantedMarkersComeFirst) {
  const std::set<std::string> cc = planted({"case_control", "cc_interaction"});
  const std::vector<std::string>& cc_main = truth_.at("case_control");
  for (const RoadResult* road : {one_, four_}) {
    expect_planted_first("cc.assoc.csv", file(road, "cc.assoc.csv"), cc, cc_main);
    expect_planted_first("ap.assoc.csv", file(road, "ap.assoc.csv"), cc, cc_main);
  }
  expect_planted_first("st.cmh.csv", file(one_, "st.cmh.csv"), cc, cc_main);
  const std::vector<std::string> qt_all = {truth_.at("interaction")[0], truth_.at("interaction")[1]};
  expect_planted_first("qt.assoc.csv", file(one_, "qt.assoc.csv"), planted({"main_effects", "interaction"}), qt_all);
  for (const Model& m : kModels)
    expect_planted_first(std::string(m.id) + ".model.csv", file(one_, std::string(m.id) + ".model.csv"), cc, {});

  // The window is centred on the top marker (names in lower case).
  const Table assoc = parse_table(file(one_, "cc.assoc.csv"));
  std::string top = assoc.cell(0, "SNP");
  for (char& c : top) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(file(one_, "ld.smap.txt").find("\n<<<<<<<" + top + " "), std::string::npos) << file(one_, "ld.smap.txt");
  // One genotype line per listed marker (no planted position is 0).
  const std::string& tped = file(one_, "ld.tped");
  const std::string& smap = file(one_, "ld.smap.txt");
  EXPECT_EQ(std::count(tped.begin(), tped.end(), '\n'), std::count(smap.begin(), smap.end(), '\n') - 1);
  EXPECT_EQ(file(one_, "ld_matrix.txt.2").find('#'), std::string::npos);
  EXPECT_NE(file(one_, "ld_matrix.txt.2").find(" NA "), std::string::npos);
}

// A marker far from significance (P > 0.5) cannot have a small EMP1 from
// the same permutations, whatever its rare genotype classes: the models
// with a small-cell rule decide it on the observed table, so it cannot eat
// the permutations of a marker near the threshold.
TEST_F(PipelineRoad, EmpiricalPValuesOfGenotypeModelsFollowP) {
  for (const Model& m : kModels) {
    const std::string name = std::string(m.id) + ".model.csv";
    const Table t = parse_table(file(one_, name));
    int null_rows = 0;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const double p = number(t.cell(r, "P"));
      if (p > 1.0 || p <= 0.5) continue;  // NA, or not far from significance
      ++null_rows;
      EXPECT_GE(number(t.cell(r, "EMP1")), 0.1) << name << ": " << t.cell(r, "SNP") << " P " << t.cell(r, "P");
    }
    EXPECT_GT(null_rows, 50) << name;
  }
}

TEST_F(PipelineRoad, PlantedPairsComeFirst) {
  for (const PairRoad& p : kPairRoads) {
    const std::vector<std::string>& pair = truth_.at(p.planted);
    const std::set<std::string> want(pair.begin(), pair.end());
    for (const std::string& name : {std::string(p.id) + ".fepi.csv", std::string(p.id) + "p.fepi.csv"}) {
      for (const RoadResult* road : {one_, four_}) {
        const Table t = parse_table(file(road, name));
        ASSERT_FALSE(t.rows.empty()) << name;
        EXPECT_EQ((std::set<std::string>{t.cell(0, "SNP1"), t.cell(0, "SNP2")}), want) << name;
        EXPECT_LT(number(t.cell(0, "BONF")), 0.05) << name;
      }
    }
    // The merges: the planted pair is among the joined pairs with the
    // scan's statistic, and each of its markers has the other as best
    // partner.
    const Table scan = parse_table(file(one_, std::string(p.id) + ".fepi.csv"));
    const Table joined = parse_table(file(one_, std::string(p.join_id) + ".fepi.csv"));
    bool found = false;
    for (std::size_t r = 0; r < joined.rows.size(); ++r) {
      if (std::set<std::string>{joined.cell(r, "SNP1"), joined.cell(r, "SNP2")} != want) continue;
      found = true;
      EXPECT_NEAR(number(joined.cell(r, "CHISQ")), number(scan.cell(0, "CHISQ")), 1e-9 * number(scan.cell(0, "CHISQ")))
          << p.join;
    }
    EXPECT_TRUE(found) << p.join << ": the planted pair was not joined";
    const Table best = parse_table(file(one_, std::string(p.join_id) + ".fbepi.csv"));
    int partners = 0;
    for (std::size_t r = 0; r < best.rows.size(); ++r) {
      const std::string snp = best.cell(r, "SNP");
      if (!want.count(snp)) continue;
      ++partners;
      EXPECT_TRUE(want.count(best.cell(r, "BEST_SNP")) && best.cell(r, "BEST_SNP") != snp) << p.join << ": " << snp;
      EXPECT_LT(number(best.cell(r, "BP_PERM_RATIO")), 1.0) << p.join << ": " << snp;
    }
    EXPECT_EQ(partners, 2) << p.join;
  }
}

}  // namespace
