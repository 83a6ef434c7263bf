/*
 * Provides the small steps of a pair merge: traits per kind, C-style number parsing, finding how
 * many ranks wrote files, copying a file and cutting lines into fields. The parsers try
 * std::from_chars first and turn to the C library for spellings it does not read. split_at records
 * where fields start, and field_length finds their ends, so both need the same line and the same
 * line_end_splits.
 */
#include "pairmerge/merge_steps.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/text_io.h"

namespace gwas::pairmerge {

PairMergeTraits traits_of(PairMergeKind kind) {
  switch (kind) {
    case PairMergeKind::Linear:
      return {4, false, false, true, true, false, false};
    case PairMergeKind::Logistic:
      return {3, false, false, true, true, false, false};
    case PairMergeKind::Ratio:
      // Ratio leaves the switch and takes the return below, as would a value outside the listed
      // kinds.
      break;
  }
  return {3, true, true, false, false, true, true};
}

namespace {

// isspace of the "C" locale, which the programs never leave.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* p) {
  while (is_c_space(*p)) ++p;
  return p;
}

// End of the text from_chars may look at: digits, sign, point, exponent and
// the letters of inf and nan; the NUL or a separator stops it.
const char* number_end(const char* p) {
  const char* e = p;
  while (*e != '\0' && *e != ',' && !is_c_space(*e)) ++e;
  return e;
}

}  // namespace

int c_atoi(const char* p) {
  const char* q = skip_space(p);
  long v = 0;
  const auto [ptr, ec] = std::from_chars(q, number_end(q), v);
  if (ec == std::errc() && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
  // from_chars rejects a leading '+', so "+5" goes on to atoi and gives 5, while "abc" is 0 at
  // once.
  if (ec == std::errc::invalid_argument && *q != '+') return 0;
  return std::atoi(p);
}

double c_atof(const char* p) {
  const char* q = skip_space(p);
  double v = 0.0;
  // For "0x1A" this reads 0 and stops at the x; ptr then shows that atof has to read the text,
  // which gives 26.
  const auto [ptr, ec] = std::from_chars(q, number_end(q), v);
  // strtod alone reads hexadecimal ("0x..."), a leading '+' and saturates
  // out-of-range values.
  if (ec == std::errc() && *ptr != 'x' && *ptr != 'X') return v;
  if (ec == std::errc::invalid_argument && *q != '+' && *q != '.') return 0.0;
  return std::atof(p);
}

// Separates values that fit no int32_t from plain text: "3000000000", "nan" and "-inf" give
// nullopt, while "abc" gives 0. Negative numbers such as "-5" are returned as they are, so the
// sign is left to the caller.
std::optional<int32_t> c_count(const char* p) {
  const char* q = skip_space(p);
  long v = 0;
  const auto [ptr, ec] = std::from_chars(q, number_end(q), v);
  if (ec == std::errc()) {
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  const char* word = (*q == '+' || *q == '-') ? q + 1 : q;
  if (strncasecmp(word, "nan", 3) == 0 || strncasecmp(word, "inf", 3) == 0) return std::nullopt;
  if (*q != '+') return 0;
  errno = 0;
  const long long w = std::strtoll(q, nullptr, 10);
  if (errno == ERANGE || w < INT32_MIN || w > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(w);
}

bool names_present(const RunSettings& s) { return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0'; }

// True means only that the file could be opened; an empty file gives true with count 0.
bool read_first_line_count(const std::string& path, int& count) {
  count = 0;
  common::FilePtr f = common::open_file(path, "r");
  if (!f) return false;
  std::string line;
  if (common::read_line(f.get(), line)) count = std::atoi(line.c_str());
  return true;
}

int discover_rank_count(const RunSettings& settings, const std::string& suffix) {
  int chosen = 0;
  for (int r = 0; r <= 9; ++r) {
    int count = 0;
    if (!read_first_line_count(common::per_rank_name(settings.rdir, settings.id, r, suffix), count)) continue;
    if (count <= 0 || count > kMaxProcs) continue;  // no count; the rank's own check refuses the file later
    // The first usable count is kept and later ones must match it: 4, an unreadable file and 4
    // give 4, but 4 and 8 give 0. A result of 0 therefore covers both no count and conflicting
    // counts.
    if (chosen == 0) {
      chosen = count;
    } else if (count != chosen) {
      return 0;  // files of two runs: neither count can be trusted
    }
  }
  return chosen;
}

bool stage_rank_file(const std::string& shared, const std::string& local) {
  if (shared.empty() || local.empty()) return false;
  return common::copy_file_over(shared, local);
}

void split_at(std::string_view line, bool line_end_splits, FieldStarts& out) {
  // With a comma as separator, "a,,b" gives starts 0, 2 and 3, and field_length returns 1, 0 and
  // 1. An empty line still has one field, and a trailing separator adds an empty one.
  out.starts.clear();
  out.starts.push_back(0);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (ends_field(line[i], line_end_splits)) out.starts.push_back(i + 1);
  }
}

std::size_t field_length(std::string_view line, const FieldStarts& f, std::size_t k, bool line_end_splits) {
  if (k >= f.count()) return 0;
  std::size_t end = f.starts[k];
  while (end < line.size() && !ends_field(line[end], line_end_splits)) ++end;
  return end - f.starts[k];
}

}  // namespace gwas::pairmerge
