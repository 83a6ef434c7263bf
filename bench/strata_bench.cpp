// The stratified-test engines and stratatest on a generated study (default
// 2000 samples x 20000 markers in 4 strata, 2000 permutations within
// strata): marker-permutations per second of the bit-plane engine (on the
// first 400 permutations) and the per-sample engine (timed on a subset),
// their ratio, the statistics that differ between them on that subset; the
// whole run (compute on 1 and 8 processes + merge) with its ratio, the time
// split of one rank and the peak memory of a rank against the packed
// genotype file plus its permutation block. Then the example generator's
// study as the demo prepares its stratified run (2,000 x 20,000; 4,000 x
// 100,000 when bench/run asks for the large study; strata: the sites, 2000
// permutations within them): the compute run's counting as a share of the
// popcount limit, alone and as eight ranks at once, and on the smaller
// study the same whole run and split.
//   strata_bench [samples] [markers] [permutations] [strata]
// Environment: GWAS_BIN_DIR (stratatest), GWAS_MPIRUN (the project's
// wrapper), GWAS_BENCH_ENGINES_ONLY (skip the program runs).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "association/bit_planes.h"
#include "association/cmh.h"
#include "association/cmh_fast.h"
#include "association/run_protocol.h"
#include "association/strata_program.h"
#include "bench/kernel_share.h"
#include "bench/study.h"
#include "bench/whole_run.h"
#include "bench/work_files.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using bench::Clock;

using bench::env_or;
using bench::seconds_since;

struct Study : bench::Study {
  std::string sol;  // strata file text
  std::vector<int32_t> level;  // the same strata, per sample
};

// 1% excluded samples, half male, 40% cases, strata of unequal size; markers
// on 1-22 with every twentieth on X and every hundredth on Y; 1% missing
// calls. Permutation rows shuffle within strata, as stratabuild's do.
Study make_study(int32_t n, int32_t m, int32_t r, int32_t strata) {
  bench::BenchRng rng(0x9E3779B97F4A7C15ull);
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  std::vector<std::vector<int32_t>> members(static_cast<std::size_t>(strata));
  for (int32_t i = 0; i < n; ++i) {
    auto& s = st.samples[static_cast<std::size_t>(i)];
    s = {};
    s.missing = rng.next() % 100 == 0 ? 1 : 0;
    s.male = rng.next() % 2 == 0 ? 1 : 0;
    s.phenotype = rng.next() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
    const int32_t k = static_cast<int32_t>(rng.next() % static_cast<uint32_t>(strata * (strata + 1) / 2));
    int32_t level = 0;
    for (int32_t acc = strata; k >= acc; acc += strata - level) ++level;
    members[static_cast<std::size_t>(level)].push_back(i);
    st.level.push_back(level);
    char line[48];
    std::snprintf(line, sizeof line, "p%d 1 %d\n", i, level);
    st.sol += line;
  }
  bench::add_markers(st, m, n, rng, [m](int32_t j) {
    return j % 100 == 99 ? 24 : j % 20 == 19 ? 23 : bench::autosome_of(j, m);
  });
  st.table.rows = r;
  st.table.columns = n;
  st.table.donors.resize(static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
  std::vector<int32_t> shuffled;
  for (int32_t k = 0; k < r; ++k) {
    int32_t* row = st.table.donors.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
    for (const auto& list : members) {
      shuffled = list;
      for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[rng.next() % i]);
      for (std::size_t i = 0; i < list.size(); ++i) row[list[i]] = shuffled[i];
    }
  }
  return st;
}


// The compute run's counting (step 7) of the first `rows` rows:
// marker-permutations per second, best of `passes`.
bench::Rate counting_rate(const association::CmhPlanes& planes, const std::vector<common::SampleRecord>& samples,
                          const association::PermutationTable& table, int32_t rows, int passes) {
  const association::MarkerStatistics engine = association::cmh_engine(planes, samples);
  return bench::engine_counting_rate(engine, table, rows, passes);
}

// Plane bits ANDed and counted per marker-permutation when the rows keep
// the strata: each stratum's case and control masks over its own words
// (and their males on X), against the planes read.
double bits_per_marker_permutation(const association::CmhPlanes& p) {
  double words = 0.0;
  for (int32_t k = 0; k < p.strata; ++k) words += 2.0 * (p.end_word[static_cast<std::size_t>(k)] - p.first_word[static_cast<std::size_t>(k)]);
  double bits = 0.0;
  for (std::size_t j = 0; j < p.kind.size(); ++j) {
    const double planes = p.planes.complete[j] != 0 ? 2.0 : 3.0;
    bits += planes * (p.kind[j] == association::CmhPlanes::kX ? 2.0 : 1.0) * 64.0 * words;
  }
  return bits / static_cast<double>(p.kind.size());
}

const bench::WorkInputs kInputs = {"bmap", "samples", "sped", "perm", "sol"};
const std::vector<std::string> kFiles = {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat", ".sol.dat"};

// A study's work files and strata file under `base`.
bool write_strata_study(const std::string& base, const Study& study) {
  std::FILE* sol = std::fopen((base + ".sol.dat").c_str(), "w");
  if (sol == nullptr) return false;
  const bool written = std::fputs(study.sol.c_str(), sol) >= 0;
  return std::fclose(sol) == 0 && written && bench::write_study_files(base, study);
}

// Rank 0 of 8 of the study "b" in master, in this process, as the compute
// run does it: its block of the table read with the rest, the strata, the
// planes, the observed pass and the block's counting, the count file.
std::optional<bench::RankSplit> rank_split(const std::string& dir, const std::string& master,
                                           const common::ChromosomeTable& chromosomes) {
  bench::RankSplit split;
  common::RunSettings s{};
  (void)common::init_run_settings(s);
  const std::string rdir = dir + "split/", ldir = dir + "splitl/";
  if (!bench::link_run_files(master, rdir, ldir, "b", kFiles) || !bench::point_settings_at(s, kInputs, rdir, ldir, "b")) {
    return std::nullopt;
  }
  auto t0 = Clock::now();
  auto work = association::read_compute_work_files(s, 8, 0);
  if (!work || association::read_strata(s, work->samples, -9) == 0) return std::nullopt;
  split.reading = seconds_since(t0);
  common::set_case_flags(work->samples);
  association::set_self_sources(work->samples);
  association::exclude_unstratified(work->samples);
  t0 = Clock::now();
  auto p = association::build_cmh_planes(work->genotypes, work->samples, work->markers, chromosomes, s.strata_count);
  if (!p) return std::nullopt;
  work->genotypes = {};
  split.planes = seconds_since(t0);
  if (!bench::time_rank_counting(split, s, association::kCmhSuffix, work->table, work->markers.size(),
                                 [&] { return association::cmh_engine(*p, work->samples); })) {
    return std::nullopt;
  }
  fs::remove_all(rdir);
  fs::remove_all(ldir);
  return split;
}

// The whole stratatest run of the study "b" in master (the tiny one "t"
// beside it), timed, with rank 0's split: the lines, each after `prefix`.
// False when a run fails.
bool whole_run_figures(const char* prefix, const std::string& dir, const std::string& master,
                       const common::ChromosomeTable& chromosomes, const Study& st) {
  bench::WholeRun w;
  w.mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  w.program = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/stratatest";
  w.files = kFiles;
  // Both runs take the same eight counted options.
  w.compute_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
    return bench::work_file_args(kInputs, rd, ld, id);
  };
  w.merge_args = [&w](const std::string& rd, const std::string& ld, const std::string& id) {
    return " --merge" + w.compute_args(rd, ld, id);
  };
  w.table = association::kCmhSuffix;
  const auto f = bench::time_whole_runs(w, dir, master);
  if (!f) {
    std::printf("%sstratatest run failed\n", prefix);
    return false;
  }
  const auto split = rank_split(dir, master, chromosomes);
  if (!split) {
    std::printf("%srank split failed\n", prefix);
    return false;
  }
  const double packed_mb = (12.0 + static_cast<double>(st.genotypes.data.size())) / 1e6;
  const double table_mb = 4.0 * static_cast<double>(st.table.donors.size()) / 1e6;
  const double blocks[2] = {table_mb, table_mb / 8};
  std::printf("%spermutation table %.1f MB (a rank of 8 needs %.1f MB of it)\n", prefix, table_mb, table_mb / 8);
  bench::print_whole_runs(prefix, *f, static_cast<double>(st.table.rows) * static_cast<double>(st.markers.size()),
                          packed_mb, blocks);
  bench::print_split(prefix, *split, *f);
  return true;
}

// Permutations of the example study's stratified table: as many as the
// generated study's, so that the two whole runs compare.
constexpr int kExamplePermutations = 2000;

// The example generator's studies as the demo prepares its stratified run:
// the compute run's counting alone and as eight ranks at once, as a share of
// the popcount limit (the stratified kernel has no target); on the smaller
// study, unless only the engines are asked for, the whole run and its split
// too, the generated tiny study beside it. False when a run fails.
bool example_study_figures(const common::ChromosomeTable& chromosomes, const Study& tiny) {
  std::vector<std::pair<long, long>> sizes = {{2000, 20000}};
  if (bench::large_study_asked()) sizes.emplace_back(4000, 100000);
  for (const auto& [persons, markers] : sizes) {
    const auto prepared = bench::stratified_study(persons, markers, 7, kExamplePermutations);
    auto loaded = prepared ? bench::load_prepared_study(*prepared) : std::nullopt;
    Study st;
    if (loaded) static_cast<bench::Study&>(st) = std::move(*loaded);
    common::RunSettings s{};
    (void)common::init_run_settings(s);
    if (!loaded || !common::set_text_field(s.sol, prepared->base() + ".sol.dat") ||
        association::read_strata(s, st.samples, -9) == 0) {
      std::printf("example study %ld x %ld: not prepared (GWAS_BIN_DIR and GWAS_MPIRUN name the programs)\n", persons,
                  markers);
      continue;
    }
    std::vector<common::SampleRecord> samples = st.samples;
    common::set_case_flags(samples);
    association::set_self_sources(samples);
    association::exclude_unstratified(samples);
    const auto planes = association::build_cmh_planes(st.genotypes, samples, st.markers, chromosomes, s.strata_count);
    if (!planes) return false;
    const int32_t rows = std::min(st.table.rows, 256);
    const double limit = bench::popcount_limit_bits(planes->planes);
    const bench::Rate alone = counting_rate(*planes, samples, st.table, rows, 3);
    const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
      auto own = std::make_shared<association::CmhPlanes>(*planes);
      return [own, &samples, &st, rows] { return counting_rate(*own, samples, st.table, rows, 1); };
    });
    const std::string prefix = "example study " + std::to_string(persons) + " x " + std::to_string(markers) + " (" +
                               std::to_string(st.samples.size()) + " x " + std::to_string(st.markers.size()) +
                               " kept, " + std::to_string(s.strata_count) + " strata): ";
    std::printf("%scompute-run counting, popcount limit from cache %.3e bits/s per process\n", prefix.c_str(), limit);
    bench::print_kernel_shares((prefix + "stratified").c_str(), bits_per_marker_permutation(*planes), limit, alone,
                               at_once, 8, 0.0);
    if (persons != sizes.front().first || std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) continue;
    char tmpl[] = "/tmp/strata_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string dir = std::string(tmpl) + "/", master = dir + "master/";
    fs::create_directories(master);
    std::error_code ec;
    for (const std::string& sfx : kFiles) fs::copy_file(prepared->base() + sfx, master + "b" + sfx, ec);
    const bool ok = !ec && write_strata_study(master + "t", tiny) &&
                    whole_run_figures(prefix.c_str(), dir, master, chromosomes, st);
    if (std::getenv("GWAS_BENCH_KEEP") == nullptr) fs::remove_all(dir);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int32_t strata = argc > 4 ? std::atoi(argv[4]) : 4;
  if (n <= 0 || m <= 0 || r <= 0 || strata < 2 || strata > association::kMaxStrata) return 1;
  Study st = make_study(n, m, r, strata);
  // The samples as the compute run sees them, strata from the strata file.
  std::vector<common::SampleRecord> samples = st.samples;
  for (int32_t i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)].stratum = st.level[static_cast<std::size_t>(i)];
  common::set_case_flags(samples);
  association::set_self_sources(samples);
  association::exclude_unstratified(samples);
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);

  auto t0 = Clock::now();
  const auto planes = association::build_cmh_planes(st.genotypes, samples, st.markers, chromosomes, strata);
  if (!planes) return 1;
  const double plane_seconds = seconds_since(t0);
  const int batch = association::kCmhBatch;
  std::vector<association::CmhMasks> masks(static_cast<std::size_t>(batch));
  std::vector<double> stats(static_cast<std::size_t>(batch) * static_cast<std::size_t>(m));
  // Best of three passes: the machine is shared. Masks are built inside the
  // timed loop, as in the program.
  double checksum = 0.0;
  double fast_seconds = 1e300;
  const int32_t kernel_r = std::min(r, 400);
  for (int pass = 0; pass < 3; ++pass) {
    t0 = Clock::now();
    for (int32_t k = 0; k < kernel_r; k += batch) {
      const int32_t b = std::min(batch, kernel_r - k);
      for (int32_t i = 0; i < b; ++i) {
        association::build_cmh_masks(*planes, samples, st.table.row(k + i), masks[static_cast<std::size_t>(i)]);
      }
      association::cmh_statistics_fast(
          *planes, std::span<const association::CmhMasks>(masks.data(), static_cast<std::size_t>(b)),
          std::span<double>(stats.data(), static_cast<std::size_t>(b) * static_cast<std::size_t>(m)));
      checksum += std::isfinite(stats[0]) ? stats[0] : 0.0;
    }
    fast_seconds = std::min(fast_seconds, seconds_since(t0));
  }
  const double fast_rate = static_cast<double>(m) * kernel_r / fast_seconds;

  // Per-sample engine on a subset of markers and permutations, checked
  // against the bit-plane engine there.
  const int32_t sub_m = std::min(m, 2000);
  const int32_t sub_r = std::min(r, 10);
  int64_t mismatches = 0;
  double slow_seconds = 0.0;
  const double z = 1.959963984540054;
  for (int32_t k = 0; k < sub_r; ++k) {
    association::set_donor_sources(samples, st.table.row(k));
    association::build_cmh_masks(*planes, samples, st.table.row(k), masks[0]);
    association::cmh_statistics_fast(*planes, std::span<const association::CmhMasks>(masks.data(), 1), stats);
    t0 = Clock::now();
    std::vector<double> slow(static_cast<std::size_t>(sub_m));
    for (int32_t j = 0; j < sub_m; ++j) {
      const int16_t c = st.markers[static_cast<std::size_t>(j)].chromosome;
      const bool x = common::chromosome_is_x(chromosomes, c);
      const bool haploid = !x && common::chromosome_is_haploid(chromosomes, c);
      slow[static_cast<std::size_t>(j)] = association::test_cmh(z, strata, x, haploid, st.genotypes.row(j), samples,
                                                                nullptr, nullptr, 0.0, 0.0, false, nullptr);
    }
    slow_seconds += seconds_since(t0);
    for (int32_t j = 0; j < sub_m; ++j) {
      const double a = slow[static_cast<std::size_t>(j)], b = stats[static_cast<std::size_t>(j)];
      if (!(a == b) && !(std::isnan(a) && std::isnan(b))) ++mismatches;
    }
  }
  association::set_self_sources(samples);
  const double slow_rate = static_cast<double>(sub_m) * sub_r / slow_seconds;

  const double packed_bytes = 12.0 + static_cast<double>(st.genotypes.data.size());
  const double plane_bytes = static_cast<double>(planes->planes.planes.size() * sizeof(uint64_t));
  std::printf("study: %d samples x %d markers x %d permutations in %d strata\n", n, m, r, strata);
  std::printf("popcount kernel: %s\n", association::plane_kernel_name());
  std::printf("planes built in %.3f s\n", plane_seconds);
  std::printf("bit-plane engine: %.3e marker-permutations/s per process (best pass %.3f s, checksum %.3f; target 1.5e7)\n",
              fast_rate, fast_seconds, checksum);
  std::printf("per-sample engine: %.3e marker-permutations/s per process (%d x %d subset)\n", slow_rate, sub_m, sub_r);
  std::printf("engine ratio: %.1f (target 50)\n", fast_rate / slow_rate);
  std::printf("statistics differing between engines on the subset: %lld\n", static_cast<long long>(mismatches));
  std::printf("packed genotype file: %.1f MB; bit planes: %.1f MB (%.2f x)\n", packed_bytes / 1e6, plane_bytes / 1e6,
              plane_bytes / packed_bytes);
  {
    // The compute run's counting, alone and as eight ranks at once, each
    // with planes of its own.
    const int32_t rows = std::min(r, 256);
    const double limit = bench::popcount_limit_bits(planes->planes);
    const bench::Rate alone = counting_rate(*planes, samples, st.table, rows, 3);
    const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
      auto own = std::make_shared<association::CmhPlanes>(*planes);
      return [own, &samples, &st, rows] { return counting_rate(*own, samples, st.table, rows, 1); };
    });
    std::printf("compute-run counting, popcount limit from cache %.3e bits/s per process\n", limit);
    bench::print_kernel_shares("stratified", bits_per_marker_permutation(*planes), limit, alone, at_once, 8, 0.0);
  }

  const Study tiny = make_study(64, 4, 8, 2);
  bool ok = true;
  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") == nullptr) {
    char tmpl[] = "/tmp/strata_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = std::string(tmpl) + "/";
    const std::string master = dir + "master/";
    fs::create_directories(master);
    ok = write_strata_study(master + "b", st) && write_strata_study(master + "t", tiny) &&
         whole_run_figures("", dir, master, chromosomes, st);
    if (std::getenv("GWAS_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  }
  ok = ok && example_study_figures(chromosomes, tiny);
  common::free_chromosome_table(chromosomes);
  if (!ok) return 1;
  return 0;
}
