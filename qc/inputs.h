#pragma once
// Readers of the quality-control inputs: the user's phenotype file and
// exclusion list, the import's ".pm.dat", ".ff.dat", rows of ".bped.dat"
// and a range of ".bmap.dat" records. Each returns its array, or nothing on
// failure, without a message.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/records.h"
#include "common/settings.h"

namespace gwas::qc {

using common::MarkerRecord;
using common::RunSettings;

// Phenotype file (settings.phe): one line per person in ".bped.dat" order:
// family id, individual id, phenotype columns. Data fields are separated by
// runs of blanks, tabs, commas, CR or LF; with pheno_name the first line is
// a header separated by blanks only. Lines "", "\n" and "\r\n" are skipped.
// The column read is field mpheno + 1 (from 0); a pheno_name match at
// header position h sets mpheno := h - 1 (the last match wins). A field
// longer than 79 characters is refused, and so is a value that is neither
// the missing code nor wholly a finite decimal number ("nan", "inf", "2x",
// "0x10"), and a data line whose count of fields differs from the header's
// (without a header: from the first data line's).
//
// Fills n values, sets binary_trait / quantitative (binary unless a chosen
// text is other than "-9", "0", "1", "2") and flags every person whose
// value is the missing code -9 in missing_flags (both trait kinds: a
// quantitative -9 is missing, not a value). With exact_count the file must
// hold no further data line after the n-th: a longer file is refused.
std::optional<std::vector<double>> read_phenotypes(RunSettings& settings, int32_t n,
                                                   std::vector<uint8_t>& missing_flags, bool exact_count = false);

// Exclusion list (settings.exclude_list): one 0-based person index per line,
// the decimal number at the start of the line (a line without one is 0);
// indices outside [0, n) are ignored. An unopenable file excludes nobody.
// Returns 0 when n <= 0, the flags are absent or no list is named.
int apply_exclusion_list(const RunSettings& settings, int32_t n, uint8_t* person_flags);
// n int32 flags, 1 for each listed person; nothing when n <= 0 or no list.
std::optional<std::vector<int32_t>> read_exclusion_flags(const RunSettings& settings, int32_t n);

// ".pm.dat" (settings.missingness), text: line "%i" with the count c, then
// c lines of one fraction each, and nothing after them but blank lines; a
// line that is not one number from 0 to 1 is refused. n := c on success, 0 on
// failure (unchanged when no path is named).
std::optional<std::vector<double>> read_person_missingness(const RunSettings& settings, int32_t& n);

// ".ff.dat" (settings.founders):
//   0  int32    c, persons
//   4  c bytes  male flags (1 male)
//   4+c c bytes founder flags (1 founder)
// Returns the 2c bytes; n := c as read (0 when the file is unopenable or not
// exactly 4 + 2c bytes long).
std::optional<std::vector<uint8_t>> read_sex_founder_flags(const RunSettings& settings, int32_t& n);

// ".bped.dat":
//   0  int32          M, markers
//   4  int32          n, persons
//   8  M * n * 2      per marker, per person: first bit, second bit (bytes)
// The two counts; false unless both are positive and the file is exactly
// the matrix they announce.
[[nodiscard]] bool read_genotype_header(std::FILE* file, int32_t& markers, int32_t& persons);
// Rows [first, last) as (last - first) * persons * 2 bytes; nothing for an
// empty or invalid range, or when the file is not exactly M rows long.
std::optional<std::vector<uint8_t>> read_genotype_rows(std::FILE* file, int32_t markers, int32_t persons, int32_t first,
                                                       int32_t last);
// All M rows after the header.
std::optional<std::vector<uint8_t>> read_all_genotype_rows(std::FILE* file, int32_t markers, int32_t persons);

// Records [first, last) of settings.bmap; its count must be positive and at
// least last, and the file exactly that many records long.
std::optional<std::vector<MarkerRecord>> read_marker_range(const RunSettings& settings, int32_t first, int32_t last);
// The record count at the head of settings.bmap, or -1.
int32_t read_marker_count(const RunSettings& settings);

}  // namespace gwas::qc
