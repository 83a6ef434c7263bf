// Quality control mode 1 over 1, 2, 4 and 8 processes on generated import
// files (default 2000 persons x 50000 markers), with the wall-time ratio of
// each run to the one-process run, raw and net of the fixed cost of a run
// (a 16-marker study of the same persons), and the cost of starting and
// ending the MPI job (mode 3, which finds nothing to remove).
//   qc_bench [persons] [markers] [dir]   (a given dir is kept afterwards)
// Environment: GWAS_BIN_DIR (genoqc), GWAS_MPIRUN (the project's wrapper),
// GWAS_BENCH_REPEATS (rounds, default 2; each figure is the best round).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/binary_io.h"

namespace {

namespace fs = std::filesystem;

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

bool write_all(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

bool generate(const std::string& prefix, int32_t persons, int32_t markers) {
  using namespace gwas::common;
  std::FILE* f = std::fopen((prefix + ".bped.dat").c_str(), "wb");
  if (f == nullptr) return false;
  Bytes head;
  put_i32(head, markers);
  put_i32(head, persons);
  std::fwrite(head.data(), 1, head.size(), f);
  Rng rng;
  std::vector<uint8_t> row(2 * static_cast<std::size_t>(persons));
  for (int32_t m = 0; m < markers; ++m) {
    const uint32_t p = 15 + rng.next() % 70;  // allele-1 frequency in percent
    for (int32_t i = 0; i < persons; ++i) {
      const uint32_t r = rng.next();
      const bool a = r % 100 >= p, b = (r >> 8) % 100 >= p;
      uint8_t first = a && b, second = a || b;
      if ((r >> 16) % 100 < 2) first = 1, second = 0;
      row[2 * static_cast<std::size_t>(i)] = first;
      row[2 * static_cast<std::size_t>(i) + 1] = second;
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  if (std::fclose(f) != 0) return false;

  Bytes map;
  put_i32(map, markers);
  for (int32_t m = 0; m < markers; ++m) {
    char name[16];
    std::snprintf(name, sizeof name, "rs%d", m % 100000000);
    put_fixed_text(map, name, 12);
    put_i32(map, 1000 + 37 * m);
    put_i16(map, static_cast<int16_t>(1 + static_cast<int64_t>(m) * 24 / markers));
    put_u8(map, 1);
    put_u8(map, 1);
    put_fixed_text(map, "A", 2);
    put_fixed_text(map, "C", 2);
  }
  std::string pm = std::to_string(persons) + "\n", phe;
  Bytes ff;
  put_i32(ff, persons);
  for (int32_t i = 0; i < persons; ++i) put_u8(ff, static_cast<uint8_t>(i & 1));
  for (int32_t i = 0; i < persons; ++i) put_u8(ff, 1);
  for (int32_t i = 0; i < persons; ++i) {
    pm += "0.0200000000000000\n";
    char line[64];
    std::snprintf(line, sizeof line, "F%d I%d %d\n", i, i, i % 2 == 0 ? 2 : 1);
    phe += line;
  }
  return write_all(prefix + ".bmap.dat", std::string(map.begin(), map.end())) &&
         write_all(prefix + ".ff.dat", std::string(ff.begin(), ff.end())) && write_all(prefix + ".pm.dat", pm) &&
         write_all(prefix + ".phe", phe);
}

double run_seconds(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  if (rc != 0) return -1.0;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Best of the given runs; a negative entry is a failed run.
double best_of(const std::vector<double>& times) {
  double best = -1.0;
  for (double t : times) {
    if (t < 0) return -1.0;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

void print_load_average(const char* when) {
  double load[1];
  if (::getloadavg(load, 1) == 1) std::printf("load_average_%s=%.2f\n", when, load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t persons = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t markers = argc > 2 ? std::atoi(argv[2]) : 50000;
  const char* repeat_text = std::getenv("GWAS_BENCH_REPEATS");
  const int repeats = repeat_text != nullptr && std::atoi(repeat_text) > 0 ? std::atoi(repeat_text) : 2;
  const char* bin = std::getenv("GWAS_BIN_DIR");
  const char* mpirun = std::getenv("GWAS_MPIRUN");
  if (bin == nullptr || mpirun == nullptr || persons <= 0 || markers <= 0) {
    std::fprintf(stderr, "qc_bench needs GWAS_BIN_DIR and GWAS_MPIRUN\n");
    return 1;
  }
  const bool keep = argc > 3;
  const fs::path root =
      keep ? fs::path(argv[3]) : fs::temp_directory_path() / ("qc_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "in");
  const std::string in = (root / "in").string() + "/";
  // The tiny study measures what a run costs whatever its size: MPI start,
  // the person files, and the pause of every file transfer.
  if (!generate(in + "study", persons, markers) || !generate(in + "tiny", persons, 16)) {
    std::fprintf(stderr, "qc_bench: could not write the study\n");
    return 1;
  }
  std::printf("persons=%d\n", persons);
  std::printf("markers=%d\n", markers);
  std::printf("repeats=%d\n", repeats);
  print_load_average("start");
  auto run_genoqc = [&](const std::string& study, int procs, int mode) {
    const std::string p = in + study;
    const fs::path shared = root / ("shared" + std::to_string(procs));
    const fs::path local = root / ("local" + std::to_string(procs));
    fs::create_directories(shared);
    fs::create_directories(local);
    const std::string command = std::string(mpirun) + " -np " + std::to_string(procs) + " " + bin + "/genoqc --bmap " +
                                p + ".bmap.dat --bped " + p + ".bped.dat --phe " + p + ".phe --missingness " + p +
                                ".pm.dat --founders " + p + ".ff.dat --ldir " + local.string() + "/ --rdir " +
                                shared.string() +
                                "/ --id b --mode " + std::to_string(mode) +
                                " --row-major s --maf 0.05 --geno 0.1 --hwe 0.000001 > /dev/null";
    const double t = run_seconds(command);
    fs::remove_all(shared);
    fs::remove_all(local);
    return t;
  };

  // The process counts take turns within each round, so a change of the
  // machine's load falls on all of them; each figure is the best round.
  const std::vector<int> counts = {1, 2, 4, 8};
  std::vector<std::vector<double>> start(counts.size()), fixed(counts.size()), full(counts.size());
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      // Mode 3 on an empty shared directory: MPI start, options, MPI end.
      start[c].push_back(run_genoqc("tiny", counts[c], 3));
      fixed[c].push_back(run_genoqc("tiny", counts[c], 1));
      full[c].push_back(run_genoqc("study", counts[c], 1));
    }
  }
  print_load_average("end");

  double one = 0.0, one_net = 0.0;
  int status = 0;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    const int procs = counts[c];
    const double t = best_of(full[c]), f = best_of(fixed[c]);
    if (t < 0 || f < 0) {
      std::fprintf(stderr, "qc_bench: genoqc failed on %d processes\n", procs);
      status = 1;
      continue;
    }
    const double net = t - f;
    if (procs == 1) {
      one = t;
      one_net = net;
    }
    std::printf("mode1_np%d_seconds=%.3f\n", procs, t);
    std::printf("mode1_np%d_fixed_seconds=%.3f\n", procs, f);
    std::printf("mpi_start_end_np%d_seconds=%.3f\n", procs, best_of(start[c]));
    if (procs > 1 && one > 0) {
      std::printf("mode1_np%d_ratio=%.2f\n", procs, one / t);
      if (net > 0 && one_net > 0) std::printf("mode1_np%d_ratio_without_fixed=%.2f\n", procs, one_net / net);
    }
  }
  if (!keep) fs::remove_all(root);
  return status;
}
