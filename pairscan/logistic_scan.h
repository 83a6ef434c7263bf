#pragma once
// The fast form of the logistic interaction scan. Without the sex column a
// pair's fit sees the samples only through the 3 x 3 genotype classes and
// the cases in each (x 2 by sex with it), so the scan counts those by
// popcounts of ANDed bit planes and runs the Newton steps of the direct
// model on at most 9 (18) weighted rows: same start at 0, same step rule,
// same twenty-step limit, same collinearity test and validation.
//
// Two hand-overs keep its answers those of the direct model. A pair whose
// collinearity test is too close to a threshold to decide from the exact
// class moments goes to the direct model itself. A pair whose tallied fit
// lands near a threshold (the step rule, the twenty-step limit, the
// validation, a near-singular information matrix), and every pair whose
// statistic reaches the run's selection level (or lies at the permutation
// floor), is replayed: the direct model's arithmetic, sample by sample in
// sample order, taken from the pair's class codes, which gives the direct
// model's numbers bit for bit at a fraction of its cost. Pairs that can
// reach a published table thus carry exactly the direct model's values.

#include <cstdint>
#include <vector>

#include "common/records.h"
#include "common/settings.h"
#include "pairscan/bit_planes.h"
#include "pairscan/logistic_model.h"
#include "pairscan/pair_results.h"

namespace gwas::pairscan {

// One genotype class (x sex) of a pair: its design row, samples and cases.
struct LogisticCell {
  double x[5] = {};
  double count = 0.0;
  double cases = 0.0;
};

enum class LogisticTally { Valid, Invalid, Replay, Direct };

// The tallied fit over `cells` with p = 4 or 5 coefficients; on Valid sets
// z and the interaction coefficient b.
LogisticTally fit_logistic_cells(const LogisticCell* cells, int cell_count, int p, double& z, double& b);

struct LogisticPairScan {
  int samples = 0;
  int markers = 0;
  int words = 0;
  bool sex_effect = false;
  ClassCounter count = nullptr;
  std::vector<uint64_t> planes;  // bit_planes.h layout
  std::vector<uint64_t> male;
  // Per pass (phenotype sources change between passes):
  std::vector<uint64_t> usable;  // sample and donor not excluded
  std::vector<uint64_t> cases;   // usable, and the donor is a case
  std::vector<uint8_t> outcome;  // per sample: the donor's case flag
  // The row marker's planes ANDed with usable, cases (and male of both).
  std::vector<uint64_t> row_planes;
  // Statistics at or above `exact_z` (the two-sided epi_alpha1 level of
  // the run) are replayed exactly; so are those at the permutation floor.
  double exact_z = 0.0;
  double floor_z = 0.0;
  // Replay buffers: per usable sample of the pair its class code.
  std::vector<uint8_t> codes;
  LogisticModel reference;  // for pairs the tallies cannot decide
  int64_t direct_fits = 0;  // pairs handed to the direct model
  int64_t replays = 0;      // pairs replayed exactly
};

// Builds the planes and buffers; 0 on a shape mismatch or allocation
// failure. Case flags must be set on the samples.
[[nodiscard]] int setup_logistic_pair_scan(LogisticPairScan& scan, const common::RunSettings& settings,
                                           const std::vector<SampleRecord>& samples,
                                           const common::PackedGenotypeMatrix& genotypes, int markers);

// Visits the pairs numbered first..last (inclusive) in numbering order,
// skipping pairs with a marker whose `testable` flag is 0, and hands every
// valid fit to `sink` as (i, j, z, b) in numbering order. Phenotype
// sources are read from `samples` at the start of each call.
void scan_logistic_pairs(LogisticPairScan& scan, const common::RunSettings& settings,
                         const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                         const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink);

// The same walk with the direct n x p model on every pair (the reference).
void scan_logistic_pairs_direct(LogisticModel& model, const common::RunSettings& settings,
                                const std::vector<SampleRecord>& samples,
                                const common::PackedGenotypeMatrix& genotypes, const std::vector<uint8_t>& testable,
                                int64_t first, int64_t last, const PairSink& sink);

// The direct model's fit of (i, j) replayed from class codes: the same
// numbers bit for bit, for a pair whose design passes the collinearity
// test. Needs `prepare` of the pass (done by scan_logistic_pairs).
bool replay_logistic_pair(LogisticPairScan& scan, int32_t i, int32_t j, const common::PackedGenotypeMatrix& genotypes,
                          const std::vector<SampleRecord>& samples, double& z, double& b);
void prepare_logistic_pass(LogisticPairScan& scan, const std::vector<SampleRecord>& samples);

}  // namespace gwas::pairscan
