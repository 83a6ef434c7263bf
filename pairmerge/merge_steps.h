#pragma once
// Steps shared by the plain and the permuted pair merge: the points in which
// the three programs differ, process-count discovery, staging of per-rank
// files and the splitting of text lines into fields.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "pairmerge/pair_merge.h"

namespace gwas::pairmerge {

// Where the three programs part ways.
struct PairMergeTraits {
  int epi_fields;             // fields of a "_epi.dat" pair line: 4 (s1,s2,x,z) or 3 (s1,s2,z)
  bool map_count_only;        // the plain run reads only the map's first int32
  bool bepi_line_end_splits;  // a CR or LF ends a "_bepi.dat" field, as a comma does
  bool bepi_has_p;            // ".bepi.csv" carries the P column
  bool chromosome_columns;    // ".fbepi.csv" with CHR and BEST_CHR
  bool normal_tail;           // P by the two-sided normal tail instead of chi-square
  bool keep_going_without_tables;  // no ".rbepi.dat" or ".bepi.csv" copied: steps 6-9 still run
};
PairMergeTraits traits_of(PairMergeKind kind);

// Larger process counts than this are no count: a first line that says more
// belongs to no run this suite makes.
inline constexpr int kMaxProcs = 65536;

// The process count of a run from the first lines of <rdir><id>_<r><suffix>,
// r = 0..9: the first positive count no larger than kMaxProcs, believed only
// when every other file among them that gives such a count gives the same.
// 0 when there is none or they disagree.
int discover_rank_count(const RunSettings& settings, const std::string& suffix);

// atoi of the first line of a file; false when it does not open.
bool read_first_line_count(const std::string& path, int& count);

// Copies a shared per-rank file to its local name (both non-empty); a file
// that is the local one itself is not copied and counts as a failed copy, so
// that the clean-up never removes a shared file.
[[nodiscard]] bool stage_rank_file(const std::string& shared, const std::string& local);

// Start offsets of the fields of a line; a field ends at any separator and
// the next one begins after it. The list is reused from line to line.
struct FieldStarts {
  std::vector<std::size_t> starts;
  std::size_t count() const { return starts.size(); }
};
void split_at(std::string_view line, bool line_end_splits, FieldStarts& out);

// Length of field k (up to its separator).
std::size_t field_length(std::string_view line, const FieldStarts& f, std::size_t k, bool line_end_splits);

inline bool ends_field(char c, bool line_end_splits) {
  return c == ',' || (line_end_splits && (c == '\r' || c == '\n'));
}

// atoi and atof, with the same results, on their fast paths: plain decimal
// text through std::from_chars, anything else (a sign '+', hexadecimal, a
// value out of range) through the C conversions themselves.
int c_atoi(const char* p);
double c_atof(const char* p);

// A permutation count as atoi reads it (a text without a number is 0), or
// nothing when the number does not fit an int32 or the text is "nan" or
// "inf": no run counts that, and atoi would wrap it or read 0.
std::optional<int32_t> c_count(const char* p);

// atoi / atof of field k, `missing` when the line has fewer fields. The
// conversions stop at the separator themselves.
inline int field_int(const std::string& line, const FieldStarts& f, std::size_t k, int missing) {
  return k < f.count() ? c_atoi(line.c_str() + f.starts[k]) : missing;
}
inline std::optional<int32_t> field_count(const std::string& line, const FieldStarts& f, std::size_t k) {
  return k < f.count() ? c_count(line.c_str() + f.starts[k]) : std::optional<int32_t>(0);
}
inline double field_real(const std::string& line, const FieldStarts& f, std::size_t k, double missing) {
  return k < f.count() ? c_atof(line.c_str() + f.starts[k]) : missing;
}

bool names_present(const RunSettings& s);

}  // namespace gwas::pairmerge
