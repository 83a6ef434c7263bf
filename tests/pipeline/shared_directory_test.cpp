// What the programs leave in the shared directory when --ldir names it a
// second way, and when a process was killed while it published a set of
// files: the state such a kill leaves is built on disk, then the readers
// and the rerun are run on it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace t = gwas::testing;
namespace fs = std::filesystem;

std::string quote(const std::string& s) { return "'" + s + "'"; }

t::CommandResult run_in(const std::string& dir, const std::string& program, const std::string& args) {
  // Refused runs are started without mpirun, as singletons: mpirun takes
  // seconds to wind down a failed job.
  return t::run_command("cd " + quote(dir) + " && " + quote(t::program_path(program)) + " " + args);
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const std::string& name : t::list_dir(dir)) files[name] = t::read_bytes(dir + name);
  return files;
}

// The names that one directory's snapshot adds, lacks or changes against
// another's ("" when equal): short messages instead of whole files.
std::string changes(const std::map<std::string, std::vector<uint8_t>>& was,
                    const std::map<std::string, std::vector<uint8_t>>& is) {
  std::string out;
  for (const auto& [name, bytes] : is) {
    const auto it = was.find(name);
    if (it == was.end()) out += " +" + name;
    else if (it->second != bytes) out += " ~" + name;
  }
  for (const auto& [name, bytes] : was)
    if (is.count(name) == 0) out += " -" + name;
  return out;
}

void copy_dir(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The command lines of a study in <in>study.* with its shared directory R
// and a local directory L (ids: q1 imported; q2 after genoqc mode 1; cc
// prepared marker-major, st with its strata; qi individual-major after
// pair-scan mode 2, qp after mode 4; jl the pair-merge inputs).
struct Commands {
  std::string in, R, L;
  std::string dirs() const { return " --ldir " + quote(L) + " --rdir " + quote(R); }
  std::string import(const std::string& id, const std::string& study = "study") const {
    return "--ped " + quote(in + study + ".ped") + " --map " + quote(in + study + ".map") + " --id " + id + dirs();
  }
  std::string qc(const std::string& id, const std::string& layout, int mode) const {
    return "--id " + id + " --bmap " + quote(R + id + ".bmap.dat") + " --bped " + quote(R + id + ".bped.dat") +
           " --missingness " + quote(R + id + ".pm.dat") + " --founders " + quote(R + id + ".ff.dat") + " --phe " +
           quote(in + "study.phe") + " --pheno-name " + (layout == "i" ? "qt" : "cc") + " --row-major " + layout +
           " --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --nperm 20 --seed 42 --mode " + std::to_string(mode) +
           dirs();
  }
  std::string work(const std::string& id) const {
    return "--id " + id + " --bmap " + quote(R + id + ".bmap.dat") + " --samples " + quote(R + id + ".samples.dat") +
           " --sped " + quote(R + id + ".sped.dat") + " --perm " + quote(R + id + ".perm.dat") + dirs();
  }
  std::string strata() const {
    return "--id st --covar " + quote(in + "study.phe") + " --covar-name site --include-missing --nperm 20" + dirs();
  }
  std::string scan(const std::string& id, int mode) const {
    return "--id " + id + " --bmap " + quote(R + id + ".bmap.dat") + " --samples " + quote(R + id + ".samples.dat") +
           " --iped " + quote(R + id + ".iped.dat") + " --epi_alpha1 0.5 --nperm 6 --mode " + std::to_string(mode) +
           dirs();
  }
  std::string join(bool permuted) const {
    return "--id jl --bmap " + quote(R + "jl.bmap.dat") + (permuted ? " --permuted" : "") + dirs();
  }
};

// One prepared study for every test of the file, built with two
// directories by the programs themselves.
class Prepared : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new t::TempDir;
    Commands c{dir_->make_dir("in"), dir_->make_dir("R"), dir_->make_dir("L")};
    auto step = [](const t::CommandResult& r, const std::string& what) {
      if (r.exit_code != 0) failure_ += what + ": " + r.output + "\n";
    };
    // "other", of the same size, is imported over q1 by a later test.
    for (const char* study : {"study", "other"}) {
      step(t::run_command(quote(MAKE_STUDY_PATH) + " --persons 80 --markers 60 --cc-interaction --seed " +
                          (std::string(study) == "study" ? "1" : "2") + " --out " + quote(c.in + study)),
           "make_study");
    }
    for (const char* id : {"q1", "q2", "cc", "qi"}) step(t::run_mpi(1, "genoimport", c.import(id)), "genoimport");
    for (const std::string id : {"q2", "cc", "qi"})
      step(t::run_mpi(2, "genoqc", c.qc(id, id == "qi" ? "i" : "s", 1)), "genoqc mode 1");
    step(t::run_mpi(1, "genoqc", c.qc("cc", "s", 2)), "genoqc mode 2");
    step(t::run_mpi(1, "genoqc", c.qc("qi", "i", 2)), "genoqc mode 2");
    for (const std::string& f : t::list_dir(c.R))
      if (f.rfind("cc.", 0) == 0) t::write_bytes(c.R + "st" + f.substr(2), t::read_bytes(c.R + f));
    step(t::run_serial("stratabuild", c.strata()), "stratabuild");
    step(t::run_mpi(2, "pairscanlinear", c.scan("qi", 1)), "pairscanlinear mode 1");
    // The plain merge's rank files, twice: its own run (which consumes
    // them) leaves the ".epi.dat" that the permuted one needs.
    const std::string ranks = quote(MAKE_PAIR_RANKS_PATH) + " scan --rdir " + quote(c.R) +
                              " --scan-id qi --join-id jl --epi_alpha1 0.5 --with-coefficient";
    step(t::run_command(ranks), "make_pair_ranks scan");
    t::write_bytes(c.R + "jl.bmap.dat", t::read_bytes(c.R + "qi.bmap.dat"));
    step(t::run_serial("pairjoinlinear", c.join(false)), "pairjoinlinear");
    step(t::run_command(ranks), "make_pair_ranks scan");
    step(t::run_mpi(1, "pairscanlinear", c.scan("qi", 2)), "pairscanlinear mode 2");
    // qp: qi after mode 4, for the collecting mode 5.
    for (const std::string& f : t::list_dir(c.R))
      if (f.rfind("qi.", 0) == 0) t::write_bytes(c.R + "qp" + f.substr(2), t::read_bytes(c.R + f));
    step(t::run_mpi(2, "pairscanlinear", c.scan("qp", 4)), "pairscanlinear mode 4");
    step(t::run_command(quote(MAKE_PAIR_RANKS_PATH) + " perm --rdir " + quote(c.R) +
                        " --scan-id qp --join-id jl --bmap " + quote(c.R + "jl.bmap.dat")),
         "make_pair_ranks perm");
    if (!t::list_dir(c.L).empty()) failure_ += "files left in the local directory\n";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  // A fresh copy of the prepared shared directory under work/R/, with the
  // study's inputs and an empty local directory work/L/.
  static Commands fresh_copy(const t::TempDir& work) {
    Commands c{dir_->file("in/"), work.make_dir("R"), work.make_dir("L")};
    copy_dir(dir_->file("R"), c.R);
    return c;
  }

  static t::TempDir* dir_;
  static std::string failure_;
};
t::TempDir* Prepared::dir_ = nullptr;
std::string Prepared::failure_;

// Every program that writes files locally and moves them, run with --ldir
// naming --rdir as the same text, through a symbolic link, or relative
// against absolute: it is refused and leaves the shared directory byte for
// byte as it was. The collecting pair-scan mode 5 reads the rank files where
// they lie and publishes the table a run with two directories publishes.
TEST_F(Prepared, OneDirectoryByTwoNames) {
  struct Row {
    const char* program;
    std::string (*args)(const Commands&);
    int exit_code;  // 0: the table equals a two-directory run's
  };
  const Row rows[] = {
      {"genoimport", [](const Commands& c) { return c.import("q1"); }, 255},
      {"genoqc", [](const Commands& c) { return c.qc("q1", "s", 1); }, 255},
      {"genoqcsingle", [](const Commands& c) { return c.qc("q1", "s", 1); }, 255},
      {"genoqc", [](const Commands& c) { return c.qc("q2", "s", 2); }, 255},
      {"stratabuild", [](const Commands& c) { return c.strata(); }, 255},
      {"allelictest", [](const Commands& c) { return c.work("cc"); }, 255},
      {"allelictestperm", [](const Commands& c) { return c.work("cc") + " --nperm 10"; }, 255},
      {"quanttest", [](const Commands& c) { return c.work("cc"); }, 255},
      {"genotypetests", [](const Commands& c) { return c.work("cc") + " --trend"; }, 255},
      {"stratatest", [](const Commands& c) { return c.work("st") + " --sol " + quote(c.R + "st.sol.dat"); }, 255},
      {"pairscanlinear", [](const Commands& c) { return c.scan("qi", 1); }, 255},
      {"pairscanlinear", [](const Commands& c) { return c.scan("qi", 4); }, 255},
      {"pairscanlinear", [](const Commands& c) { return c.scan("qp", 5); }, 0},
      {"pairjoinlinear", [](const Commands& c) { return c.join(false); }, 255},
      {"pairjoinlinear", [](const Commands& c) { return c.join(true); }, 255},
  };
  enum class Spelling { SameText, Link, Relative };
  for (const Row& row : rows) {
    std::map<std::string, std::vector<uint8_t>> expected;
    if (row.exit_code == 0) {
      t::TempDir two;
      const Commands c = fresh_copy(two);
      ASSERT_EQ(run_in(two.path, row.program, row.args(c)).exit_code, 0) << row.program;
      expected = snapshot(c.R);
    }
    for (Spelling spelling : {Spelling::SameText, Spelling::Link, Spelling::Relative}) {
      t::TempDir work;
      Commands c = fresh_copy(work);
      if (row.exit_code != 0) expected = snapshot(c.R);
      if (spelling == Spelling::SameText) c.L = c.R;
      if (spelling == Spelling::Link) {
        ASSERT_EQ(::symlink(c.R.c_str(), work.file("link").c_str()), 0);
        c.L = work.file("link/");
      }
      if (spelling == Spelling::Relative) c.L = "./R/";
      const std::string args = row.args(c);
      const auto result = run_in(work.path, row.program, args);
      EXPECT_EQ(result.exit_code, row.exit_code) << row.program << " " << args << "\n" << result.output;
      EXPECT_EQ(changes(expected, snapshot(c.R)), "") << row.program << " " << args;
    }
  }
}

// genoqc mode 2 killed while it published: (a) the work files in place but
// the import's unfiltered map, and the filtered one beside it as ".part";
// (b) killed later, after the filtered map replaced the import's, before its
// keystone ".samples.dat" did, with a piece of that copy beside it. No test
// takes either for a study, and the rerun of mode 2 leaves what an
// undisturbed mode 2 leaves.
TEST_F(Prepared, KilledGenoqcMode2IsRefusedByReadersAndRecoversOnRerun) {
  t::TempDir clean;
  const Commands whole = fresh_copy(clean);
  ASSERT_EQ(t::run_serial("genoqc", whole.qc("q2", "s", 2)).exit_code, 0);
  const auto done = snapshot(whole.R);
  int kept = 0;
  ASSERT_EQ(std::sscanf(t::read_text(dir_->file("R/q2.dims.txt")).c_str(), "%*d %d", &kept), 1);
  ASSERT_LT(kept, 60) << "the study must lose a marker to quality control";

  struct Kill {
    const char* what;
    std::vector<std::string> published;  // new files under their names
    std::map<std::string, std::string> beside;  // other leftovers: name -> the new file it holds (or "" cut)
  };
  const Kill kills[] = {
      {"before the map", {"q2.sped.dat", "q2.samples.dat", "q2.perm.dat", "q2.rseed.dat"},
       {{"q2.bmap.dat.part", "q2.bmap.dat"}}},
      {"before the keystone", {"q2.bmap.dat", "q2.sped.dat", "q2.perm.dat", "q2.rseed.dat"},
       {{"q2.samples.dat.part", "q2.samples.dat"}, {"q2.samples.dat.part.tmp", ""}}},
  };
  for (const Kill& k : kills) {
    t::TempDir work;
    const Commands c = fresh_copy(work);
    for (const std::string& name : k.published) t::write_bytes(c.R + name, done.at(name));
    for (const auto& [name, from] : k.beside)
      t::write_bytes(c.R + name, from.empty() ? std::vector<uint8_t>{1, 2, 3} : done.at(from));
    const auto before = snapshot(c.R);
    for (const char* test : {"allelictest", "allelictestperm", "quanttest", "genotypetests"}) {
      const std::string extra = std::string(test) == "genotypetests" ? " --trend" : "";
      const auto result = run_in(work.path, test, c.work("q2") + extra);
      EXPECT_EQ(result.exit_code, 255) << k.what << ": " << test << "\n" << result.output;
      EXPECT_EQ(changes(before, snapshot(c.R)), "") << k.what << ": " << test;
    }

    const auto rerun = t::run_serial("genoqc", c.qc("q2", "s", 2));
    ASSERT_EQ(rerun.exit_code, 0) << k.what << "\n" << rerun.output;
    auto after = snapshot(c.R);
    auto expected = done;
    // The seeds are drawn below the time of writing.
    after.erase("q2.rseed.dat");
    expected.erase("q2.rseed.dat");
    EXPECT_EQ(changes(expected, after), "") << k.what;
    EXPECT_TRUE(t::file_exists(c.R + "q2.rseed.dat")) << k.what;
  }
}

// genoimport of another study under q1, killed while it published: its
// keystone ".bped.dat" gone, the rest of the new set in place and a piece
// of the keystone's copy beside it. Quality control refuses the run id; the
// rerun leaves exactly the set an undisturbed import leaves.
TEST_F(Prepared, KilledGenoimportIsRefusedAndRecoversOnRerun) {
  t::TempDir clean;
  const Commands whole = fresh_copy(clean);
  ASSERT_EQ(t::run_serial("genoimport", whole.import("q1", "other")).exit_code, 0);
  const auto done = snapshot(whole.R);
  ASSERT_NE(done.at("q1.bped.dat"), t::read_bytes(dir_->file("R/q1.bped.dat")));

  t::TempDir work;
  const Commands c = fresh_copy(work);
  ASSERT_EQ(std::remove((c.R + "q1.bped.dat").c_str()), 0);
  for (const char* name : {"q1.pm.dat", "q1.ff.dat", "q1.bmap.dat", "q1.summary.txt"})
    t::write_bytes(c.R + name, done.at(name));
  t::write_bytes(c.R + "q1.bped.dat.part", done.at("q1.bped.dat"));
  t::write_bytes(c.R + "q1.bped.dat.part.tmp", {1, 2, 3});
  EXPECT_EQ(run_in(work.path, "genoqc", c.qc("q1", "s", 1)).exit_code, 255);

  ASSERT_EQ(t::run_serial("genoimport", c.import("q1", "other")).exit_code, 0);
  EXPECT_EQ(changes(done, snapshot(c.R)), "");
}

}  // namespace
