// Whole analyses as a user runs them through the project's launcher, on the
// example generator's studies prepared as the demo prepares them:
//  - the fixed cost of a whole allelic analysis of a 40-marker study with a
//    10,000-row permutation table (compute on 8 processes, then the merge),
//    against 0.35 s besides the pauses of its moves;
//  - the serial steps of the three pair scans (modes 2, 3 and 5) on a small
//    study, each against 0.35 s besides its pause;
//  - with GWAS_BENCH_LARGE (bench/run --large): the allelic whole run on the
//    4,000 x 100,000 study with 10,000 permutations, its rate, and the peak
//    resident size of a rank against its packed genotypes, its planes and
//    its block of the permutation table (target 1.5 x).
//   whole_bench [persons of the small studies, default 1000]
// Environment: GWAS_BIN_DIR, GWAS_MPIRUN, GWAS_MAKE_STUDY, GWAS_BENCH_STUDIES
// (bench/run sets them), GWAS_BENCH_KEEP (keep the work folders).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "association/bit_planes.h"
#include "association/run_protocol.h"
#include "bench/study.h"
#include "bench/whole_run.h"
#include "bench/work_files.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;

constexpr double kFixedTarget = 0.35;  // seconds besides the pauses
const bench::WorkInputs kInputs = {"bmap", "samples", "sped", "perm"};
const std::vector<std::string> kFiles = {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat"};

struct Launch {
  std::string mpirun, bin, dir;
  // prefix: what starts the program under the launcher (e.g. env -u ...).
  double run(int procs, const std::string& command, int& status, long& kb, const std::string& prefix = "") const {
    return bench::run_ranks(mpirun, procs, prefix + bin + command, dir + "rss", status, kb);
  }
};

// The first `keep` markers of a study.
void keep_first_markers(bench::Study& st, int32_t keep) {
  keep = std::min<int32_t>(keep, static_cast<int32_t>(st.markers.size()));
  st.markers.resize(static_cast<std::size_t>(keep));
  st.genotypes.rows = keep;
  st.genotypes.data.resize(static_cast<std::size_t>(keep) * static_cast<std::size_t>(st.genotypes.row_bytes));
}

struct AllelicWhole {
  double compute = 1e300, merge = 1e300;
  long compute_kb = 0, merge_kb = 0;
};

// Best of `repeats` allelictest compute runs on `procs` processes and their
// merges, over the study under `id` in master.
std::optional<AllelicWhole> allelic_whole(const Launch& l, const std::string& master, const std::string& id, int procs,
                                          int repeats) {
  AllelicWhole best;
  for (int rep = 0; rep < repeats; ++rep) {
    const std::string rdir = l.dir + "ar/", ldir = l.dir + "al/";
    fs::remove_all(rdir);
    fs::remove_all(ldir);
    if (!bench::link_run_files(master, rdir, ldir, id, kFiles)) return std::nullopt;
    int status = 0;
    long kb = 0;
    const double c = l.run(procs, "allelictest" + bench::work_file_args(kInputs, rdir, ldir, id), status, kb);
    if (status != 0) return std::nullopt;
    best.compute_kb = std::max(best.compute_kb, kb);
    const double m = l.run(1, "allelictest --merge --id " + id + " --rdir " + rdir + " --ldir " + ldir, status, kb);
    if (status != 0 || !fs::exists(rdir + id + ".assoc.csv")) return std::nullopt;
    best.merge_kb = std::max(best.merge_kb, kb);
    if (c + m < best.compute + best.merge) {
      best.compute = c;
      best.merge = m;
    }
  }
  fs::remove_all(l.dir + "ar/");
  fs::remove_all(l.dir + "al/");
  return best;
}

bool fixed_allelic(const Launch& l, long persons) {
  const auto prepared = bench::prepared_study(persons, 60, 7, "cc", 's', 10000);
  if (!prepared) return false;
  auto st = bench::load_prepared_study(*prepared);
  if (!st) return false;
  keep_first_markers(*st, 40);
  const std::string master = l.dir + "fixed/";
  fs::create_directories(master);
  if (!bench::write_study_files(master + "a", *st)) return false;
  const auto w = allelic_whole(l, master, "a", 8, 3);
  if (!w) return false;
  // Rank 0 moves its count file and the adjustment file; the merge its table.
  const double pauses = 3 * bench::kMeanPause;
  const double whole = w->compute + w->merge;
  std::printf("fixed cost, allelic analysis of %zu markers x %zu samples x %d permutations (best of 3): compute on 8 "
              "processes %.3f s + merge %.3f s = %.3f s; besides its 3 pauses (%.3f s at the mean) %.3f s (target <= "
              "%.2f s: %s)\n",
              st->markers.size(), st->samples.size(), st->table.rows, w->compute, w->merge, whole, pauses,
              whole - pauses, kFixedTarget, whole - pauses <= kFixedTarget ? "met" : "missed");
  std::printf("fixed cost, allelic merge alone: %.3f s, %.3f s besides its pause\n", w->merge,
              w->merge - bench::kMeanPause);
  // The same merge with MPI started, as every merge did before: the
  // launcher's process count hidden from the frame. Turns alternate.
  double with_mpi = 1e300, without = 1e300;
  for (int round = 0; round < 6; ++round) {
    const std::string rdir = l.dir + "ar/", ldir = l.dir + "al/";
    fs::remove_all(rdir);
    fs::remove_all(ldir);
    if (!bench::link_run_files(master, rdir, ldir, "a", kFiles)) return false;
    int status = 0;
    long kb = 0;
    (void)l.run(8, "allelictest" + bench::work_file_args(kInputs, rdir, ldir, "a"), status, kb);
    if (status != 0) return false;
    const bool hide = round % 2 == 1;
    const double m = l.run(1, "allelictest --merge --id a --rdir " + rdir + " --ldir " + ldir, status, kb,
                           hide ? "env -u OMPI_COMM_WORLD_SIZE -u PMI_SIZE " : "");
    if (status != 0) return false;
    (hide ? with_mpi : without) = std::min(hide ? with_mpi : without, m);
  }
  std::printf("fixed cost, allelic merge A/B (best of 3 each, alternating): without MPI %.3f s, with MPI started "
              "%.3f s, ratio %.2f\n",
              without, with_mpi, without / with_mpi);
  fs::remove_all(master);
  return true;
}

// Modes 1 to 5 of one pair scan on a small study; modes 2, 3 and 5 (one
// process each, one move each) timed, best of `repeats`.
bool fixed_pair_scan(const Launch& l, const std::string& program, const std::string& trait, char layout, int repeats) {
  const auto prepared = bench::prepared_study(500, 300, 7, trait, layout, 100);
  if (!prepared) return false;
  const std::string gsuffix = layout == 's' ? ".sped.dat" : ".iped.dat";
  const std::string goption = layout == 's' ? " --sped " : " --iped ";
  const std::vector<std::string> files = {".bmap.dat", ".samples.dat", gsuffix};
  double best[3] = {1e300, 1e300, 1e300};
  for (int rep = 0; rep < repeats; ++rep) {
    const std::string rdir = l.dir + "pr/", ldir = l.dir + "pl/";
    fs::remove_all(rdir);
    fs::remove_all(ldir);
    if (!bench::link_run_files(prepared->dir, rdir, ldir, prepared->id, files)) return false;
    for (const std::string& sfx : files) fs::copy_file(rdir + prepared->id + sfx, rdir + "p" + sfx);
    fs::copy_file(prepared->dir + prepared->id + ".rseed.dat", rdir + "p.rseed.dat");
    auto args = [&](const std::string& id, bool inputs) {
      std::string a = " --id " + id + " --ldir " + ldir + " --rdir " + rdir + " --bmap " + rdir + id + ".bmap.dat";
      if (inputs) a += " --samples " + rdir + id + ".samples.dat" + goption + rdir + id + gsuffix;
      return a;
    };
    const std::string& id = prepared->id;
    int status = 0;
    long kb = 0;
    double t[3];
    (void)l.run(8, program + " --mode 1 --epi_alpha1 0.01" + args(id, true), status, kb);
    if (status != 0) return false;
    t[0] = l.run(1, program + " --mode 2 --epi_alpha1 0.01" + args(id, false), status, kb);
    if (status != 0) return false;
    // Mode 3 consumes the kept pairs: a copy serves modes 4 and 5.
    fs::copy_file(rdir + id + ".adj.dat", rdir + "p.adj.dat");
    t[1] = l.run(1, program + " --mode 3" + args(id, true), status, kb);
    if (status != 0) return false;
    (void)l.run(8, program + " --mode 4 --nperm 8" + args("p", true), status, kb);
    if (status != 0) return false;
    t[2] = l.run(1, program + " --mode 5" + args("p", false), status, kb);
    if (status != 0 || !fs::exists(rdir + "p.fepi.csv")) return false;
    for (int k = 0; k < 3; ++k) best[k] = std::min(best[k], t[k]);
  }
  fs::remove_all(l.dir + "pr/");
  fs::remove_all(l.dir + "pl/");
  const int modes[3] = {2, 3, 5};
  for (int k = 0; k < 3; ++k) {
    const double besides = best[k] - bench::kMeanPause;
    std::printf("fixed cost, %s mode %d (%s, 500 persons x 300 markers, best of %d): %.3f s; besides its pause %.3f "
                "s (target <= %.2f s: %s)\n",
                program.c_str(), modes[k], trait == "qt" ? "quantitative" : "case/control", repeats, best[k], besides,
                kFixedTarget, besides <= kFixedTarget ? "met" : "missed");
  }
  return true;
}

// The allelic whole run on the large study, with a rank's peak memory.
bool large_allelic(const Launch& l) {
  const int32_t permutations = 10000;
  const auto prepared = bench::prepared_study(4000, 100000, 7, "cc", 's', permutations);
  if (!prepared) return false;
  double packed_mb = 0, planes_mb = 0, table_mb = 0;
  std::size_t markers = 0, samples = 0;
  {
    auto st = bench::load_prepared_study(*prepared);
    if (!st) return false;
    markers = st->markers.size();
    samples = st->samples.size();
    common::set_case_flags(st->samples);
    association::set_self_sources(st->samples);
    common::ChromosomeTable chromosomes;
    common::init_human_chromosomes(chromosomes);
    const auto planes = association::build_allelic_planes(st->genotypes, st->samples, st->markers, chromosomes);
    common::free_chromosome_table(chromosomes);
    if (!planes) return false;
    packed_mb = static_cast<double>(st->genotypes.data.size()) / 1e6;
    planes_mb = static_cast<double>(planes->planes.size() * 8 + planes->by_sample.size()) / 1e6;
    table_mb = static_cast<double>(st->table.donors.size()) * 4 / 1e6;
  }
  const auto w = allelic_whole(l, prepared->dir, prepared->id, 8, 1);
  if (!w) return false;
  const double block_mb = table_mb / 8;
  const double own = packed_mb + planes_mb + block_mb;
  const double peak = static_cast<double>(w->compute_kb) / 1e3;
  const double work = static_cast<double>(markers) * permutations;
  std::printf("large study %zu markers x %zu samples x %d permutations: compute on 8 processes %.3f s + merge %.3f s\n",
              markers, samples, permutations, w->compute, w->merge);
  bench::print_whole_rate("large study, allelic: ", work, "marker-permutations", w->compute + w->merge, 8);
  std::printf("large study, peak memory of a rank: %.1f MB against packed genotypes %.1f MB + planes %.1f MB + its "
              "block of the permutation table %.1f MB = %.1f MB: %.2f x (target <= 1.5: %s); the merge %.1f MB\n",
              peak, packed_mb, planes_mb, block_mb, own, peak / own, peak <= 1.5 * own ? "met" : "missed",
              static_cast<double>(w->merge_kb) / 1e3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long persons = argc > 1 ? std::atol(argv[1]) : 1000;
  char tmpl[] = "/tmp/whole_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  Launch l;
  l.mpirun = bench::env_or("GWAS_MPIRUN", "");
  l.bin = bench::env_or("GWAS_BIN_DIR", "") + "/";
  l.dir = std::string(tmpl) + "/";
  bool ok = fixed_allelic(l, persons);
  if (!ok) std::printf("fixed cost, allelic analysis: a run failed\n");
  const struct {
    const char* program;
    const char* trait;
    char layout;
  } scans[] = {{"pairscanlinear", "qt", 'i'}, {"pairscanlogit", "cc", 'i'}, {"pairscanratio", "cc", 's'}};
  for (const auto& s : scans) {
    if (!fixed_pair_scan(l, s.program, s.trait, s.layout, 3)) {
      std::printf("fixed cost, %s: a run failed\n", s.program);
      ok = false;
    }
  }
  if (bench::large_study_asked() && !large_allelic(l)) {
    std::printf("large study, allelic whole run: a run failed\n");
    ok = false;
  }
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) {
    fs::remove_all(l.dir);
  } else {
    std::printf("work files kept in %s\n", l.dir.c_str());
  }
  return ok ? 0 : 1;
}
