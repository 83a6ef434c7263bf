#pragma once
// The pair-scan driver shared by the pair-scan programs: five modes that
// meet only through files in the shared directory.
//   1  scan a slice of all pairs per rank, write ".epi.raw.dat" per rank
//   2  (one process) collect the slices, keep the pairs whose statistic
//      reaches the two-sided epi_alpha1 threshold, adjust, write ".adj.dat"
//   3  (one process) publish ".fepi.csv" without permutations
//   4  run a slice of permutations per rank, write ".repi.dat" per rank
//   5  (one process) add the counts and publish ".fepi.csv"
// A program plugs in its model, its genotype reader and its table layout.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/records.h"
#include "pairscan/pair_results.h"

namespace gwas::pairscan {

using common::ProgramContext;

struct PairScanData {
  std::vector<MarkerRecord> markers;
  std::vector<common::SampleRecord> samples;
  common::PackedGenotypeMatrix genotypes;
  std::vector<uint8_t> testable;  // per marker: not on X, Y or MT
};

// A batch of permutations scanned at once: for entry b, largest[b] is the
// largest valid statistic over all pairs (-1000 when none) and
// kept_z[k * batch + b] the statistic of kept pair k (below 0 when not
// valid).
using PermutedBatchScan =
    std::function<void(const RunSettings&, PairScanData&, const std::vector<std::vector<int32_t>>& perms,
                       const std::vector<PairResult>& kept, std::vector<double>& largest, std::vector<double>& kept_z)>;

struct PairScanModel {
  // Reads the genotype file of modes 1 and 4 into data.genotypes (the
  // samples are read by then).
  std::function<bool(const RunSettings&, PairScanData&)> read_genotypes;
  // Rows of the genotype file: samples (".iped.dat") or markers
  // (".sped.dat"); its counts must match the samples and the map.
  bool marker_major = false;
  // Builds the model for the data (once per run).
  std::function<bool(const RunSettings&, const PairScanData&)> setup;
  // Visits the pairs numbered first..last, skipping untestable markers,
  // and hands every valid fit to the sink in numbering order (mode 2
  // refuses a rank file out of that order).
  std::function<void(const RunSettings&, const PairScanData&, int64_t first, int64_t last, const PairSink& sink)> scan;
  // Gives receiver j the phenotype of donor perm[j].
  std::function<void(PairScanData&, const std::vector<int32_t>& perm)> apply_permutation;
  // When set, mode 4 hands `batch` permutations at a time to it instead of
  // applying and scanning them one by one.
  PermutedBatchScan permuted_batch;
  int batch = 1;
  // Mode 4 on rank 0 prints "Permutation: %i\r" before each permutation.
  bool progress = false;
  // P of mode 2, and whether the coefficient of a raw record is carried.
  PValueRule p_value = chi_square_rule();
  bool has_coefficient = true;
  const char* table_header = kLinearTableHeader;
  // Appends one row of the table.
  std::function<void(std::string&, const MarkerRecord&, const MarkerRecord&, const PairResult&, double, double)>
      write_row;
  bool sped_input = false;  // which genotype file the closing modes delete
};

// The genotype reader of the ".iped.dat" scans: the individual-major packed
// genotypes named by `iped` into data.genotypes.
bool read_iped_genotypes(const RunSettings& s, PairScanData& data);

struct PairScanOptions {
  int mode = 0;
};

// Modes 2, 3 and 5, which run on one process only.
inline bool closing_mode(int mode) { return mode == 2 || mode == 3 || mode == 5; }

// The option table of the linear and logistic scans.
std::vector<common::ProgramOption> pair_scan_options();
// Stores one option; false when the value is refused.
bool take_pair_scan_option(ProgramContext& ctx, PairScanOptions& options, int letter, const char* arg);

int run_pair_scan(ProgramContext& ctx, int mode, const PairScanModel& model);

// The model and table of pairscanlinear.
int run_pair_scan_linear(ProgramContext& ctx, const PairScanOptions& options);

}  // namespace gwas::pairscan
