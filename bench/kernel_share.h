#pragma once
// The share of the popcount limit that a plane engine's counting reaches
// per process: alone, and with several processes counting at once as the
// ranks of a compute run do (they share the caches and the memory bus).

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "association/bit_planes.h"
#include "association/run_protocol.h"
#include "bench/whole_run.h"

namespace gwas::bench {

// A rate by the wall clock and by the process's own CPU time: on a machine
// shared with other work the second leaves out the time the process waited
// for a core, and keeps what the caches and the memory bus cost it.
struct Rate {
  double wall = 0.0;
  double cpu = 0.0;
};
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// What one core ANDs and counts from cache (bits per second of its own CPU
// time, so that other work on the machine does not lower it): one marker's
// three planes against eight masks, all in L1, over and over.
inline double popcount_limit_bits(const gwas::association::BitPlanes& p) {
  std::vector<uint64_t> masks(8 * static_cast<std::size_t>(p.words));
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  const uint64_t* ptr[8];
  for (int q = 0; q < 8; ++q) ptr[q] = masks.data() + static_cast<std::size_t>(q) * p.words;
  gwas::association::PlaneCounts out[8];
  const int64_t markers = std::min<int64_t>(p.markers, 8);
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    constexpr int kRounds = 100000;
    int64_t sink = 0;
    const double c0 = cpu_seconds();
    for (int k = 0; k < kRounds; ++k) {
      const int64_t j = k % markers;
      gwas::association::tally_planes(p.hom1(j), p.het(j), p.hom2(j), p.words, ptr, 8, true, out);
      sink += out[k & 7].hom1;
    }
    const double seconds = cpu_seconds() - c0;
    if (sink == -1) std::printf("%lld\n", static_cast<long long>(sink));
    best = std::max(best, kRounds * 8.0 * 3.0 * 64.0 * p.words / seconds);
  }
  return best;
}

// Best of `passes` runs of `work`, which does `items` items each time.
inline Rate best_rate(double items, int passes, const std::function<void()>& work) {
  double wall = 1e300, cpu = 1e300;
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    work();
    cpu = std::min(cpu, cpu_seconds() - c0);
    wall = std::min(wall, seconds_since(t0));
  }
  return {items / wall, items / cpu};
}

// The compute run's counting of `engine` over the first `rows` rows of
// `table`, in marker-permutations per second, best of `passes`.
inline Rate engine_counting_rate(const association::MarkerStatistics& engine, const association::PermutationTable& table,
                                 int32_t rows, int passes) {
  std::vector<double> observed(static_cast<std::size_t>(engine.markers));
  engine.observed(observed, nullptr);
  return best_rate(static_cast<double>(engine.markers) * rows, passes, [&] {
    association::ExceedanceCounts counts(observed.size());
    association::count_permutation_rows(engine, table, association::PermutationBlock{0, rows}, observed, counts);
  });
}

// Runs the counting that `setup` returns in `procs` forked processes at
// once: each process first makes its own set-up (its own planes, as a rank
// does), and all start counting together. The rates the processes return;
// empty when a process failed.
inline std::vector<Rate> rates_at_once(int procs, const std::function<std::function<Rate()>()>& setup) {
  int ready[2], go[2], results[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0) return {};
  std::vector<pid_t> children;
  for (int k = 0; k < procs; ++k) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      const std::function<Rate()> run = setup();
      char c = 1;
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
      const Rate rate = run();
      _exit(write(results[1], &rate, sizeof rate) == static_cast<ssize_t>(sizeof rate) ? 0 : 1);
    }
    children.push_back(pid);
  }
  const int started = static_cast<int>(children.size());
  char c = 0;
  for (int k = 0; k < started; ++k) {
    if (read(ready[0], &c, 1) != 1) break;
  }
  const std::vector<char> all(static_cast<std::size_t>(started), 1);
  bool ok = write(go[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
  std::vector<Rate> rates;
  for (int k = 0; k < started && ok; ++k) {
    Rate rate;
    ok = read(results[0], &rate, sizeof rate) == static_cast<ssize_t>(sizeof rate);
    if (ok) rates.push_back(rate);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  for (int fd : {ready[0], ready[1], go[0], go[1], results[0], results[1]}) close(fd);
  if (!ok || started != procs) return {};
  return rates;
}

// "<name> kernel" lines: the rate alone and the slowest of `procs` at once
// (by the wall clock and on the CPU), each as a share of the limit.
inline void print_kernel_shares(const char* name, double bits_per_marker_permutation, double limit_bits,
                                const Rate& alone, const std::vector<Rate>& at_once, int procs, double target) {
  auto share = [&](double rate) { return 100.0 * rate * bits_per_marker_permutation / limit_bits; };
  std::printf("%s kernel, 1 process: %.3e marker-permutations/s (%.3e on the CPU), %.3e bits ANDed and counted/s, "
              "%.0f%% of the limit (%.0f%% on the CPU)\n",
              name, alone.wall, alone.cpu, alone.wall * bits_per_marker_permutation, share(alone.wall), share(alone.cpu));
  if (at_once.empty()) {
    std::printf("%s kernel, %d processes at once: failed\n", name, procs);
    return;
  }
  double wall = 1e300, cpu = 1e300;
  for (const Rate& r : at_once) {
    wall = std::min(wall, r.wall);
    cpu = std::min(cpu, r.cpu);
  }
  std::printf("%s kernel, %d processes at once, slowest: %.3e marker-permutations/s per process, %.0f%% of the limit; "
              "on the CPU %.3e, %.0f%%",
              name, procs, wall, share(wall), cpu, share(cpu));
  if (target > 0.0) {
    std::printf(" (target %.0f%%: %s by the wall clock, %s on the CPU)", 100.0 * target,
                share(wall) >= 100.0 * target ? "met" : "missed", share(cpu) >= 100.0 * target ? "met" : "missed");
  }
  std::printf("\n");
}

}  // namespace gwas::bench
