// Pairs per second per process of the odds-ratio contrast: the bit-plane
// kernel over every pair against the per-sample form on a subset (with
// the count of subset pairs whose z differ, which must be 0), and the
// batched kernel of mode 4 in pair-permutations per second; mode 1's
// writing of the raw files and mode 2's intake, in this process, on the
// scan's pairs split as 8 ranks split them; then the road of pairscanratio
// on the scaling markers (mode 1 on 1 and 8 processes, then modes 2 and 3
// on the raw files, with the peak memory of mode 2).
//   ratio_bench [samples] [markers] [scaling markers]   (defaults 2000, 2000, 3000)
//   ratio_bench study [markers]   (default 3000): modes 1-2-3 (mode 1 on 8
//     processes) on the first markers of make_study --persons 4000 --markers
//     100000 --seed 7 as a user times them, in turn with the programs in
//     GWAS_OLD_BIN_DIR when it is set, and the road's split
// Environment: GWAS_BIN_DIR (pairscanratio, genoimport, genoqc), GWAS_MPIRUN
// (the wrapper), GWAS_MAKE_STUDY (the generator, for "study"),
// GWAS_OLD_MPIRUN (the wrapper of the old programs, default GWAS_MPIRUN).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/pair_road.h"
#include "common/files.h"
#include "common/frame.h"
#include "common/random.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/pair_results.h"
#include "pairscan/ratio.h"
#include "pairscan/ratio_program.h"
#include "tests/pairscan/pair_fixture.h"

namespace {

using namespace gwas;
using bench::Clock;

using bench::seconds_since;

// Seconds the next n transfers will pause, their draws taken from `seed`
// (the generator is left seeded so that the transfers draw the same).
double pauses_after_seeding(uint32_t seed, int n) {
  common::seed_random_generator(seed);
  double seconds = 0.0;
  for (int k = 0; k < n; ++k) seconds += common::transfer_pause_ms(common::next_random_u32()) / 1000.0;
  common::seed_random_generator(seed);
  return seconds;
}

long minor_faults() {
  rusage u{};
  (void)getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Mode 1's writing and mode 2 in this process, on the valid pairs (z_of[c]
// >= 0) split as 8 ranks split them: each rank's pairs through the raw-file
// writer into a local folder and on to the shared one (its rate without
// the pauses of the moves, and the page faults it takes), then mode 2 of
// pairscanratio over the 8 files (without its pause).
bool bench_raw_files(const std::vector<common::MarkerRecord>& markers, const std::vector<double>& z_of) {
  char tmpl[] = "/tmp/ratio_raw_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  const std::string dir = std::string(tmpl) + "/";
  std::filesystem::create_directories(dir + "L");
  std::filesystem::create_directories(dir + "R");
  common::ProgramContext ctx;
  (void)common::init_run_settings(ctx.settings);
  if (!common::set_text_field(ctx.settings.id, "b") || !common::set_text_field(ctx.settings.ldir, dir + "L/") ||
      !common::set_text_field(ctx.settings.rdir, dir + "R/") ||
      !common::set_text_field(ctx.settings.bmap, dir + "R/b.bmap.dat") ||
      !common::write_marker_records(dir + "R/b.bmap.dat", markers))
    return false;
  const auto m = static_cast<int64_t>(markers.size());
  constexpr int kRanks = 8;
  const double pauses = pauses_after_seeding(11, kRanks);
  int64_t records = 0;
  double put_seconds = 0.0;  // handing the records to the file system
  const long faults0 = minor_faults();
  const auto t0 = Clock::now();
  for (int r = 0; r < kRanks; ++r) {
    const pairscan::WorkSlice slice = pairscan::pair_slice(m, kRanks, r);
    pairscan::RawPairFileWriter w;
    const auto t_put = Clock::now();
    if (!pairscan::open_raw_pair_file(w, kRanks, r, ctx.settings)) return false;
    pairscan::for_each_numbered_pair(m, slice.first, slice.last, [&, c = slice.first](int32_t i, int32_t j) mutable {
      const double z = z_of[static_cast<std::size_t>(c++)];
      if (z >= 0.0) pairscan::put_raw_pair(w, i, j, z, 0.0);
    });
    put_seconds += seconds_since(t_put);
    records += w.count;
    if (!pairscan::close_raw_pair_file(w)) return false;
  }
  // With the moves: the file made durable and renamed into the shared
  // folder.
  const double write_seconds = seconds_since(t0) - pauses;
  const double mb = (8.0 * kRanks + 24.0 * static_cast<double>(records)) / 1e6;
  const long faults = minor_faults() - faults0;
  const double pause = pauses_after_seeding(12, 1);
  pairscan::PairScanOptions options;
  options.mode = 2;
  const auto t1 = Clock::now();
  const int rc = pairscan::run_pair_scan_ratio(ctx, options);
  const double select_seconds = seconds_since(t1) - pause;
  std::filesystem::remove_all(dir);
  if (rc != 0) return false;
  std::printf("mode 1 raw writing %.2f GB/s per process (target >= 1), %.2f GB/s with the durable moves: %d rank "
              "files, %.0f MB, %.3f s written and %.3f s with the moves without their %.3f s of pauses, %.1f page "
              "faults per MB\n",
              mb / 1e3 / put_seconds, mb / 1e3 / write_seconds, kRanks, mb, put_seconds, write_seconds, pauses,
              static_cast<double>(faults) / mb);
  std::printf("mode 2 in process on %lld raw pairs of %d rank files: %.3f s without its %.3f s pause, intake %.3g "
              "pairs/s (target >= 3e7)\n",
              static_cast<long long>(records), kRanks, select_seconds, pause,
              static_cast<double>(records) / select_seconds);
  return true;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first `markers` markers of a PED + MAP pair.
bool keep_first_markers(const std::string& from, const std::string& to, int markers) {
  std::ifstream map_in(from + ".map"), ped_in(from + ".ped");
  std::ofstream map_out(to + ".map"), ped_out(to + ".ped");
  std::string line;
  for (int k = 0; k < markers && std::getline(map_in, line); ++k) map_out << line << '\n';
  const int fields = 6 + 2 * markers;
  while (std::getline(ped_in, line)) {
    std::size_t at = 0;
    for (int f = 0; f < fields && at != std::string::npos; ++f) {
      at = line.find(' ', at);
      if (at != std::string::npos && f + 1 < fields) ++at;
    }
    ped_out << line.substr(0, at) << '\n';
  }
  return static_cast<bool>(map_out) && static_cast<bool>(ped_out);
}

// Modes 1-2-3 (or mode 1 alone, closing false) as a user runs them: one
// launch per mode, mode 1 on 8 processes, nothing around the ranks, in
// fresh folders that hold the inputs of `master` under id "b"; nullopt
// when a mode fails.
struct StudyRoad {
  double mode1 = 0, mode2 = 0, mode3 = 0;
  double total() const { return mode1 + mode2 + mode3; }
};

std::optional<StudyRoad> run_study_road(const std::string& mpirun, const std::string& program,
                                        const std::string& master, const std::string& dir, bool closing = true) {
  const std::string rdir = dir + "road_shared/", ldir = dir + "road_local/";
  std::filesystem::remove_all(rdir);
  std::filesystem::remove_all(ldir);
  if (!bench::link_run_files(master, rdir, ldir, "b", {".bmap.dat", ".samples.dat", ".sped.dat"})) return std::nullopt;
  const std::string dirs = " --id b --ldir " + ldir + " --rdir " + rdir + " --bmap " + rdir + "b.bmap.dat";
  const std::string inputs = " --samples " + rdir + "b.samples.dat --sped " + rdir + "b.sped.dat";
  auto mode = [&](int np, const std::string& args, double& seconds) {
    const auto t0 = Clock::now();
    const bool ok = run(mpirun + " -np " + std::to_string(np) + " " + program + args);
    seconds = seconds_since(t0);
    return ok;
  };
  StudyRoad t;
  const bool ok = mode(8, " --mode 1" + dirs + inputs, t.mode1) &&
                  (!closing || (mode(1, " --mode 2" + dirs, t.mode2) && mode(1, " --mode 3" + dirs + inputs, t.mode3) &&
                                std::filesystem::exists(rdir + "b.fepi.csv")));
  std::filesystem::remove_all(rdir);
  std::filesystem::remove_all(ldir);
  if (!ok) return std::nullopt;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The first `markers` of a prepared study's marker-major inputs under id
// "b" in `from`, written under id "b" in `to`.
bool keep_first_sped_markers(const std::string& from, const std::string& to, int markers) {
  auto map = common::read_marker_records_file(from + "b.bmap.dat");
  auto samples = common::read_sample_records_file(from + "b.samples.dat");
  auto sped = common::read_packed_genotype_file(from + "b.sped.dat");
  if (!map || !samples || !sped || static_cast<int>(map->size()) < markers) return false;
  map->resize(static_cast<std::size_t>(markers));
  sped->rows = markers;
  sped->data.resize(static_cast<std::size_t>(markers) * static_cast<std::size_t>(sped->row_bytes));
  std::filesystem::create_directories(to);
  return common::write_marker_records(to + "b.bmap.dat", *map) &&
         common::write_sample_records(to + "b.samples.dat", *samples) &&
         common::write_packed_genotype_file(to + "b.sped.dat", *sped);
}

// Rank 0's part of mode 1 on the study in this process: the kernel over its
// slice of 8 (best of three), then its raw file written and moved alone.
struct RankZeroParts {
  double kernel = 0, writing = 0;
  int64_t pairs = 0, valid = 0;
  double mb = 0;
};

std::optional<RankZeroParts> rank_zero_parts(const std::string& master, const std::string& dir) {
  const bench::PreparedStudy p{master, std::string("b")};
  auto data = bench::load_pair_study(p, 's');
  if (!data) return std::nullopt;
  const int m = static_cast<int>(data->markers.size());
  const int n = static_cast<int>(data->samples.size());
  pairscan::RatioPairScan scan;
  pairscan::RatioMasks masks;
  if (!pairscan::setup_ratio_pair_scan(scan, data->genotypes, m, n)) return std::nullopt;
  pairscan::build_ratio_masks(scan, data->samples, nullptr, masks);
  const pairscan::WorkSlice slice = pairscan::pair_slice(m, 8, 0);
  RankZeroParts out;
  out.pairs = slice.last - slice.first + 1;
  std::vector<pairscan::RawPairResult> records;
  for (int rep = 0; rep < 3; ++rep) {
    records.clear();
    const auto t0 = Clock::now();
    pairscan::scan_ratio_pairs(scan, masks, data->testable, slice.first, slice.last,
                               [&](int32_t i, int32_t j, double z, double) { records.push_back({i, j, z, 0.0}); });
    const double sec = seconds_since(t0);
    if (rep == 0 || sec < out.kernel) out.kernel = sec;
  }
  out.valid = static_cast<int64_t>(records.size());
  common::ProgramContext ctx;
  (void)common::init_run_settings(ctx.settings);
  std::filesystem::create_directories(dir + "parts_L");
  std::filesystem::create_directories(dir + "parts_R");
  if (!common::set_text_field(ctx.settings.id, "b") || !common::set_text_field(ctx.settings.ldir, dir + "parts_L/") ||
      !common::set_text_field(ctx.settings.rdir, dir + "parts_R/"))
    return std::nullopt;
  double paused = 0.0;
  bool written = false;
  const double seconds =
      bench::timed_part([&] { written = pairscan::write_raw_pair_file(8, 0, records, ctx.settings) != 0; }, paused);
  std::filesystem::remove_all(dir + "parts_L");
  std::filesystem::remove_all(dir + "parts_R");
  if (!written) return std::nullopt;
  out.writing = seconds - paused;
  out.mb = (8.0 + 24.0 * static_cast<double>(out.valid)) / 1e6;
  return out;
}

// Modes 1-2-3 of pairscanratio (mode 1 on 8 processes) on the first
// markers of the example generator's 4000 x 100000 study as a user times
// them, the median of five, against the programs of GWAS_OLD_BIN_DIR (with
// their own launcher, GWAS_OLD_MPIRUN) run in turn with them; the target is
// half of their time. Then the road's split on rank 0's path.
int bench_study_road(int markers) {
  const std::string make = bench::env_or("GWAS_MAKE_STUDY", "");
  const std::string bin = bench::env_or("GWAS_BIN_DIR", "");
  const std::string mpirun = bench::env_or("GWAS_MPIRUN", "");
  const std::string old_bin = bench::env_or("GWAS_OLD_BIN_DIR", "");
  const std::string old_mpirun = bench::env_or("GWAS_OLD_MPIRUN", mpirun);
  if (make.empty() || bin.empty() || mpirun.empty()) return 1;
  char tmpl[] = "/tmp/ratio_study_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string master = dir + "master/", ldir = dir + "qc_local/", tiny = dir + "tiny/";
  std::filesystem::create_directories(master);
  std::filesystem::create_directories(ldir);
  const std::string qc = " --id b --bmap " + master + "b.bmap.dat --bped " + master + "b.bped.dat --missingness " +
                         master + "b.pm.dat --founders " + master + "b.ff.dat --phe " + dir +
                         "full.phe --pheno-name cc --row-major s --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 "
                         "--nperm 1000 --seed 42 --ldir " + ldir + " --rdir " + master;
  if (!run(make + " --persons 4000 --markers 100000 --seed 7 --out " + dir + "full") ||
      !keep_first_markers(dir + "full", dir + "part", markers) ||
      !run(mpirun + " -np 1 " + bin + "/genoimport --ped " + dir + "part.ped --map " + dir + "part.map --id b --ldir " +
           ldir + " --rdir " + master) ||
      !run(mpirun + " -np 2 " + bin + "/genoqc" + qc + " --mode 1") ||
      !run(mpirun + " -np 1 " + bin + "/genoqc" + qc + " --mode 2") || !keep_first_sped_markers(master, tiny, 2)) {
    std::printf("study of %d markers could not be made\n", markers);
    std::filesystem::remove_all(dir);
    return 1;
  }
  for (const char* sfx : {"full.ped", "part.ped"}) std::filesystem::remove(dir + sfx);
  const auto kept = common::read_marker_records_file(master + "b.bmap.dat");
  const int kept_markers = kept ? static_cast<int>(kept->size()) : -1;
  const std::string program = bin + "/pairscanratio";
  constexpr int kRepeats = 5;
  std::vector<double> totals, mode1, mode2, mode3, old_totals, old1, old2, old3, startup;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const auto t = run_study_road(mpirun, program, master, dir);
    // Mode 1 on the two-marker study: the launch of 8 ranks with MPI's
    // start and end, each rank's move and its pause.
    const auto small = run_study_road(mpirun, program, tiny, dir + "tiny_", false);
    if (!t || !small) {
      std::printf("road of the study failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    totals.push_back(t->total());
    mode1.push_back(t->mode1);
    mode2.push_back(t->mode2);
    mode3.push_back(t->mode3);
    startup.push_back(small->mode1 - bench::kMeanPause);
    if (old_bin.empty()) continue;
    const auto o = run_study_road(old_mpirun, old_bin + "/pairscanratio", master, dir);
    if (!o) continue;
    old_totals.push_back(o->total());
    old1.push_back(o->mode1);
    old2.push_back(o->mode2);
    old3.push_back(o->mode3);
  }
  const double whole = median(totals);
  std::printf("modes 1-2-3 on %d markers of the 4000 x 100000 study (%d kept), mode 1 on 8 processes, each mode "
              "one launch (median of %d): %.3f s (mode 1 %.3f, mode 2 %.3f, mode 3 %.3f)\n",
              markers, kept_markers, kRepeats, whole, median(mode1), median(mode2), median(mode3));
  if (!old_totals.empty()) {
    const double old_whole = median(old_totals);
    std::printf("the same with the programs of GWAS_OLD_BIN_DIR, in turn: %.3f s (mode 1 %.3f, mode 2 %.3f, mode 3 "
                "%.3f); target <= %.3f s (half of theirs): %.3f s, ratio %.2f (target >= 2)\n",
                old_whole, median(old1), median(old2), median(old3), old_whole / 2.0, whole, old_whole / whole);
  } else {
    std::printf("target: half of the time of the session-start programs run in turn with these (give their "
                "folder in GWAS_OLD_BIN_DIR)\n");
  }
  const auto parts = rank_zero_parts(master, dir);
  if (!parts) {
    std::printf("rank 0's parts of mode 1 could not be timed\n");
    std::filesystem::remove_all(dir);
    return 1;
  }
  // Rank 0's path: start-up, its kernel and its file, one move per mode.
  const double start = median(startup);
  const double pauses = 3 * bench::kMeanPause;
  const double m2 = median(mode2) - bench::kMeanPause, m3 = median(mode3) - bench::kMeanPause;
  const double other = whole - start - parts->kernel - parts->writing - pauses - m2 - m3;
  std::printf("split of the road (rank 0's path): start-up %.3f s (8 ranks launched with MPI's start and end: mode 1 "
              "on 2 markers less its pause), kernel %.3f s (rank 0's %lld pairs in this process, %.3g pairs/s per "
              "process, target 2e7), writing %.3f s (its %.1f MB raw file with its durable move, alone: %.2f GB/s), "
              "pauses %.3f s (3 moves x %.1f ms mean), mode 2 %.3f s and mode 3 %.3f s besides their pauses, other "
              "%.3f s (mode 1's 8 ranks writing %.0f MB at once)\n",
              start, parts->kernel, static_cast<long long>(parts->pairs),
              static_cast<double>(parts->pairs) / parts->kernel, parts->writing, parts->mb,
              parts->mb / 1e3 / parts->writing, pauses, bench::kMeanPause * 1e3, m2, m3, other, 8.0 * parts->mb);
  if (std::getenv("GWAS_BENCH_KEEP") != nullptr) {
    std::printf("study folders kept in %s\n", dir.c_str());
    return 0;
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "study") return bench_study_road(argc > 2 ? std::atoi(argv[2]) : 3000);
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int markers = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int scaling_markers = argc > 3 ? std::atoi(argv[3]) : 3000;
  pairscan::testing::FixtureShape shape;
  shape.samples = samples;
  shape.markers = markers;
  shape.degenerate_markers = false;
  shape.missing_rate = 0.01;
  std::vector<std::vector<int>> g;
  auto f = pairscan::testing::make_pair_fixture(shape, &g);
  pairscan::testing::make_case_control(f, g, shape);
  common::set_case_flags(f.samples);
  const auto sped = pairscan::testing::marker_major_genotypes(g);
  g.clear();
  const int64_t pairs = pairscan::pair_count(markers);
  const std::vector<uint8_t> testable(static_cast<std::size_t>(markers), 1);

  const auto t_setup = Clock::now();
  pairscan::RatioPairScan scan;
  if (!pairscan::setup_ratio_pair_scan(scan, sped, markers, samples)) return 1;
  const double setup_seconds = seconds_since(t_setup);
  pairscan::RatioMasks masks;
  pairscan::build_ratio_masks(scan, f.samples, nullptr, masks);

  // The best of three scans: the machine is shared.
  std::vector<double> z_of(static_cast<std::size_t>(pairs), -9.0);
  double fast_seconds = 0.0;
  int64_t valid = 0;
  for (int rep = 0; rep < 3; ++rep) {
    valid = 0;
    const auto t0 = Clock::now();
    pairscan::scan_ratio_pairs(scan, masks, testable, 0, pairs - 1, [&](int32_t i, int32_t j, double z, double) {
      z_of[static_cast<std::size_t>(pairscan::pair_number(i, j, markers))] = z;
      ++valid;
    });
    const double sec = seconds_since(t0);
    if (rep == 0 || sec < fast_seconds) fast_seconds = sec;
  }
  const double fast_rate = static_cast<double>(pairs) / fast_seconds;
  // Each product kernel the processor runs, the chosen one above included.
  std::string counter_rates;
  for (const pairscan::RatioProductKernel counter : pairscan::ratio_product_kernels()) {
    const auto t = Clock::now();
    pairscan::scan_ratio_pairs(scan, masks, testable, 0, pairs - 1, [](int32_t, int32_t, double, double) {}, counter);
    char line[64];
    std::snprintf(line, sizeof line, " %.3g", static_cast<double>(pairs) / seconds_since(t));
    counter_rates += line;
  }

  // The per-sample form on the first pairs, and the pairs whose z differ.
  const int64_t subset = std::min<int64_t>(pairs, 40000);
  int64_t differ = 0;
  const auto t1 = Clock::now();
  pairscan::PairIndex at = pairscan::pair_from_number(0, markers);
  for (int64_t c = 0; c < subset; ++c) {
    int ok = 0;
    const double z = pairscan::test_odds_ratio_contrast(at.first, sped.row(at.first), at.second, sped.row(at.second),
                                                        f.samples, samples, ok);
    if (z != z_of[static_cast<std::size_t>(c)]) ++differ;
    if (++at.second >= markers) {
      ++at.first;
      at.second = at.first + 1;
    }
  }
  const double reference_rate = static_cast<double>(subset) / seconds_since(t1);

  // Mode 4: batches of 8 permutations over every pair.
  constexpr int kBatch = 8;
  common::seed_random_generator(1);
  std::vector<pairscan::RatioMasks> batch(kBatch);
  std::vector<int32_t> perm(static_cast<std::size_t>(samples));
  for (auto& m : batch) {
    if (!common::random_permutation(perm.data(), samples)) return 1;
    pairscan::build_ratio_masks(scan, f.samples, perm.data(), m);
  }
  std::vector<pairscan::PairResult> kept(1);
  kept[0].first = 0;
  kept[0].second = 1;
  std::vector<double> largest, kept_z;
  const auto t2 = Clock::now();
  pairscan::permute_ratio_pairs(scan, batch, testable, kept, largest, kept_z);
  const double perm_rate = static_cast<double>(pairs) * kBatch / seconds_since(t2);

  std::printf("samples %d markers %d pairs %lld valid %lld plane setup %.3f s\n", samples, markers,
              static_cast<long long>(pairs), static_cast<long long>(valid), setup_seconds);
  std::printf("bit-plane pairs per second per process %.4g (target 2e7); each product kernel (portable first, "
              "the widest last):%s\n",
              fast_rate, counter_rates.c_str());
  std::printf("per-sample pairs per second per process %.4g (first %lld pairs)\n", reference_rate,
              static_cast<long long>(subset));
  std::printf("bit-plane / per-sample %.1f (target 50)\n", fast_rate / reference_rate);
  std::printf("subset pairs whose z differ %lld of %lld\n", static_cast<long long>(differ),
              static_cast<long long>(subset));
  std::printf("mode-4 pair permutations per second per process %.4g (batches of %d)\n", perm_rate, kBatch);
  if (differ != 0) return 1;
  if (!bench_raw_files(f.markers, z_of)) {
    std::printf("raw files or mode 2 in process failed\n");
    return 1;
  }

  // The road on the scaling markers, from the files a user gives.
  char tmpl[] = "/tmp/ratio_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  shape.markers = scaling_markers;
  std::vector<std::vector<int>> g2;
  auto f2 = pairscan::testing::make_pair_fixture(shape, &g2);
  pairscan::testing::make_case_control(f2, g2, shape);
  const auto sped2 = pairscan::testing::marker_major_genotypes(g2);
  if (!common::write_marker_records(dir + "b.bmap.dat", f2.markers) ||
      !common::write_sample_records(dir + "b.samples.dat", f2.samples) ||
      !common::write_packed_genotype_file(dir + "b.sped.dat", sped2)) {
    return 1;
  }
  const bench::PairRoad road = bench::make_pair_road("pairscanratio", dir, true);
  const bool road_ok = bench::bench_pair_road(road, dir, scaling_markers);
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return road_ok ? 0 : 1;
}
