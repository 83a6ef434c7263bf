#pragma once
// The studies of the benchmarks. The example generator's study, taken
// through import and quality control as the demo takes it, gives the work
// files users run on (prepared_study); a fast generator of its own gives a
// bench a study of any shape in memory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"

namespace gwas::bench {

// Xorshift: fast and the same on every machine.
struct BenchRng {
  uint64_t s;
  explicit BenchRng(uint64_t seed) : s(seed) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  association::PermutationTable table;
};

// Markers 0..m-1 over n samples: "rs<j>" at 1000 + 37 j on chromosome
// chromosome(j), allele 1 at 5-50%, 1% missing calls.
template <class Chromosome>
void add_markers(Study& st, int32_t m, int32_t n, BenchRng& rng, const Chromosome& chromosome) {
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  for (int32_t j = 0; j < m; ++j) {
    auto& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j % 100000000);  // fits the 12-byte name
    mk.position = 1000 + 37 * j;
    mk.chromosome = static_cast<int16_t>(chromosome(j));
    mk.flag_a = mk.flag_b = 1;
    mk.allele1[0] = 'A';
    mk.allele2[0] = 'C';
    const uint32_t p = 5 + rng.next() % 45;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t x = rng.next();
      const bool a = x % 100 < p, b = (x >> 8) % 100 < p;
      uint8_t code = a && b ? common::kPackedHom1 : a || b ? common::kPackedHet : common::kPackedHom2;
      if ((x >> 16) % 100 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
}

// Autosomes 1-22 in map order over m markers.
inline int autosome_of(int32_t j, int32_t m) { return 1 + static_cast<int>(static_cast<int64_t>(j) * 22 / m); }

// r rows, each a shuffle of the n samples.
inline void add_shuffled_table(Study& st, int32_t r, int32_t n, BenchRng& rng) {
  st.table.rows = r;
  st.table.columns = n;
  st.table.donors.resize(static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
  for (int32_t k = 0; k < r; ++k) {
    int32_t* row = st.table.donors.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
    for (int32_t i = 0; i < n; ++i) row[i] = i;
    for (int32_t i = n - 1; i > 0; --i) std::swap(row[i], row[rng.next() % static_cast<uint32_t>(i + 1)]);
  }
}

// A case/control study: some excluded samples, half male, 40% cases;
// markers on 1-22 with every twentieth on X.
inline Study make_case_control_study(int32_t n, int32_t m, int32_t r, uint32_t excluded_per_mille, uint64_t seed) {
  BenchRng rng(seed);
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng.next() % 1000 < excluded_per_mille ? 1 : 0;
    s.male = rng.next() % 2 == 0 ? 1 : 0;
    s.phenotype = rng.next() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  add_markers(st, m, n, rng, [m](int32_t j) { return j % 20 == 19 ? 23 : autosome_of(j, m); });
  add_shuffled_table(st, r, n, rng);
  return st;
}

// Where the prepared studies are kept: GWAS_BENCH_STUDIES (bench/run sets
// it to <build>/bench-studies), since a large study takes minutes to
// prepare.
inline std::string studies_root() {
  const char* v = std::getenv("GWAS_BENCH_STUDIES");
  return v != nullptr && v[0] != '\0' ? v : "/tmp/gwas_bench_studies";
}

inline bool run_quietly(const std::string& line, const std::string& log) {
  return std::system((line + " >>" + log + " 2>&1").c_str()) == 0;
}

// The example generator's text study: examples/make_study --persons
// --markers --seed with its case/control interaction pair, written as
// <prefix>.ped, .map, .phe (with its header: cc qt site).
inline bool write_example_study(const std::string& prefix, long persons, long markers, uint32_t seed,
                                const std::string& log) {
  const char* make = std::getenv("GWAS_MAKE_STUDY");
  return make != nullptr && run_quietly(std::string(make) + " --persons " + std::to_string(persons) + " --markers " +
                                            std::to_string(markers) + " --seed " + std::to_string(seed) +
                                            " --cc-interaction --out " + prefix,
                                        log);
}

// A prepared study folder: its files under <dir><id>, "ready" once whole.
struct PreparedStudy {
  std::string dir;  // ends in '/'
  std::string id = "w";
  std::string base() const { return dir + id; }
};

// The example study imported by genoimport as the demo imports it: under
// id "study" its .bmap.dat, .bped.dat, .pm.dat and .ff.dat, and the text
// phenotypes study.phe (the text genotypes are not kept).
inline std::optional<PreparedStudy> imported_study(long persons, long markers, uint32_t seed) {
  namespace fs = std::filesystem;
  PreparedStudy st;
  st.id = "study";
  st.dir = studies_root() + "/" + std::to_string(persons) + "x" + std::to_string(markers) + "_s" +
           std::to_string(seed) + "_import/";
  if (fs::exists(st.dir + "ready")) return st;
  const char* bin = std::getenv("GWAS_BIN_DIR");
  const char* mpirun = std::getenv("GWAS_MPIRUN");
  if (bin == nullptr || mpirun == nullptr) return std::nullopt;
  std::error_code ec;
  fs::remove_all(st.dir, ec);
  const std::string in = st.dir + "in/", ldir = st.dir + "local/";
  fs::create_directories(in, ec);
  fs::create_directories(ldir, ec);
  const std::string log = st.dir + "prepare.log", text = in + "study";
  if (!write_example_study(text, persons, markers, seed, log) ||
      !run_quietly(std::string(mpirun) + " -np 1 " + bin + "/genoimport --ped " + text + ".ped --map " + text +
                       ".map --id study --ldir " + ldir + " --rdir " + st.dir,
                   log)) {
    return std::nullopt;
  }
  fs::rename(text + ".phe", st.base() + ".phe", ec);
  if (ec) return std::nullopt;
  fs::remove_all(in, ec);
  fs::remove_all(ldir, ec);
  if (std::FILE* f = std::fopen((st.dir + "ready").c_str(), "w")) {
    std::fclose(f);
    return st;
  }
  return std::nullopt;
}

// genoqc mode 1 on 8 processes, then mode 2, on the imported example study
// as the demo prepares a run id: persons and markers with more than 10%
// absent calls, rare markers and Hardy-Weinberg departures removed, and a
// permutation table of `permutations` rows; the work files of st.id land in
// rdir.
inline bool run_example_qc(const PreparedStudy& st, const PreparedStudy& imported, const std::string& trait,
                           char layout, int permutations, const std::string& ldir, const std::string& rdir,
                           const std::string& log) {
  const char* bin_dir = std::getenv("GWAS_BIN_DIR");
  const char* launcher = std::getenv("GWAS_MPIRUN");
  if (bin_dir == nullptr || launcher == nullptr) return false;
  const std::string bin = std::string(bin_dir) + "/", mpirun = launcher;
  const std::string from = imported.base();
  const std::string qc = bin + "genoqc --id " + st.id + " --bmap " + from + ".bmap.dat --bped " + from +
                         ".bped.dat --missingness " + from + ".pm.dat --founders " + from + ".ff.dat --phe " + from +
                         ".phe --pheno-name " + trait + " --row-major " + layout +
                         " --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --nperm " + std::to_string(permutations) +
                         " --seed 42 --ldir " + ldir + " --rdir " + rdir;
  return run_quietly(mpirun + " -np 8 " + qc + " --mode 1", log) && run_quietly(mpirun + " -np 1 " + qc + " --mode 2", log);
}

// Moves the work files of st.id with these suffixes from rdir into the
// study folder, drops the run's folders and marks the folder ready.
inline bool keep_work_files(const PreparedStudy& st, const std::string& ldir, const std::string& rdir,
                            const std::vector<std::string>& suffixes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const std::string& sfx : suffixes) {
    fs::rename(rdir + st.id + sfx, st.base() + sfx, ec);
    if (ec) return false;
  }
  fs::remove_all(ldir, ec);
  fs::remove_all(rdir, ec);
  std::FILE* f = std::fopen((st.dir + "ready").c_str(), "w");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The imported example study prepared by genoqc as the demo prepares it
// (run_example_qc). trait "cc" or "qt"; layout 's' (marker-major
// .sped.dat) or 'i' (individual-major .iped.dat). The work files are
// <dir><id>.bmap.dat, .samples.dat, .sped.dat or .iped.dat, .perm.dat and
// the seeds .rseed.dat.
inline std::optional<PreparedStudy> prepared_study(long persons, long markers, uint32_t seed, const std::string& trait,
                                                   char layout, int permutations) {
  namespace fs = std::filesystem;
  PreparedStudy st;
  st.dir = studies_root() + "/" + std::to_string(persons) + "x" + std::to_string(markers) + "_s" +
           std::to_string(seed) + "_" + trait + "_" + layout + "_p" + std::to_string(permutations) + "/";
  if (fs::exists(st.dir + "ready")) return st;
  const auto imported = imported_study(persons, markers, seed);
  if (!imported) return std::nullopt;
  std::error_code ec;
  fs::remove_all(st.dir, ec);
  const std::string ldir = st.dir + "local/", rdir = st.dir + "shared/";
  fs::create_directories(ldir, ec);
  fs::create_directories(rdir, ec);
  if (!run_example_qc(st, *imported, trait, layout, permutations, ldir, rdir, st.dir + "prepare.log")) {
    return std::nullopt;
  }
  const std::string genotypes = layout == 's' ? ".sped.dat" : ".iped.dat";
  if (!keep_work_files(st, ldir, rdir, {".bmap.dat", ".samples.dat", ".perm.dat", ".rseed.dat", genotypes})) {
    return std::nullopt;
  }
  return st;
}

// The example study prepared as the demo prepares its stratified run: genoqc
// on the cc trait in the marker-major layout (run_example_qc), then
// stratabuild on the phenotype file's "site" column with
// --include-missing, whose table of `permutations` rows keeps every person
// within its site. Its work files are those of prepared_study for 's' (the
// table stratabuild's) and the strata <dir><id>.sol.dat. stratabuild draws
// its table from the clock: the folder keeps the one drawn when it was made.
inline std::optional<PreparedStudy> stratified_study(long persons, long markers, uint32_t seed, int permutations) {
  namespace fs = std::filesystem;
  PreparedStudy st;
  st.dir = studies_root() + "/" + std::to_string(persons) + "x" + std::to_string(markers) + "_s" +
           std::to_string(seed) + "_cc_s_p" + std::to_string(permutations) + "_site/";
  if (fs::exists(st.dir + "ready")) return st;
  const auto imported = imported_study(persons, markers, seed);
  if (!imported) return std::nullopt;
  std::error_code ec;
  fs::remove_all(st.dir, ec);
  const std::string ldir = st.dir + "local/", rdir = st.dir + "shared/", log = st.dir + "prepare.log";
  fs::create_directories(ldir, ec);
  fs::create_directories(rdir, ec);
  if (!run_example_qc(st, *imported, "cc", 's', permutations, ldir, rdir, log) ||
      !run_quietly(std::string(std::getenv("GWAS_BIN_DIR")) + "/stratabuild --id " + st.id + " --covar " +
                       imported->base() + ".phe --covar-name site --include-missing --nperm " +
                       std::to_string(permutations) + " --ldir " + ldir + " --rdir " + rdir,
                   log) ||
      !keep_work_files(st, ldir, rdir, {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat", ".rseed.dat", ".sol.dat"})) {
    return std::nullopt;
  }
  return st;
}

// A marker-major prepared study in memory, as the compute runs read it.
inline std::optional<Study> load_prepared_study(const PreparedStudy& p) {
  auto markers = common::read_marker_records_file(p.base() + ".bmap.dat");
  auto samples = common::read_sample_records_file(p.base() + ".samples.dat");
  auto genotypes = common::read_packed_genotype_file(p.base() + ".sped.dat");
  auto table = association::read_permutation_table(p.base() + ".perm.dat");
  if (!markers || !samples || !genotypes || !table) return std::nullopt;
  return Study{std::move(*samples), std::move(*markers), std::move(*genotypes), std::move(*table)};
}

// Whether bench/run asked for the large study (its --large switch).
inline bool large_study_asked() {
  const char* v = std::getenv("GWAS_BENCH_LARGE");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Calls f(persons, markers, study) for each of the example generator's
// case/control studies as the demo prepares them (2,000 x 20,000, and
// 4,000 x 100,000 when bench/run asks for the large study), with case
// flags set and every sample its own donor; a study that cannot be
// prepared is said and skipped.
template <class F>
void for_each_example_case_control_study(F&& f) {
  std::vector<std::pair<long, long>> sizes = {{2000, 20000}};
  if (large_study_asked()) sizes.emplace_back(4000, 100000);
  for (const auto& [persons, markers] : sizes) {
    const auto prepared = prepared_study(persons, markers, 7, "cc", 's', 10000);
    auto st = prepared ? load_prepared_study(*prepared) : std::nullopt;
    if (!st) {
      std::printf("example study %ld x %ld: not prepared (GWAS_BIN_DIR and GWAS_MPIRUN name the programs)\n", persons,
                  markers);
      continue;
    }
    common::set_case_flags(st->samples);
    association::set_self_sources(st->samples);
    f(persons, markers, *st);
  }
}

}  // namespace gwas::bench
