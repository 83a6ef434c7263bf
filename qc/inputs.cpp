/*
 * Reads the text and binary inputs of quality control into vectors: phenotypes, exclusion list,
 * missingness, sex and founder flags, genotype rows and marker records. Most readers give an empty
 * optional when a file is absent or malformed, so callers must test the result before using it.
 * The binary readers compare the file size with the count in the header before they allocate,
 * which catches cut or extended files early. Persons are identified by position throughout, so the
 * files must list them in the same order.
 */
#include "qc/inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/binary_io.h"
#include "common/option_values.h"
#include "common/text_io.h"

namespace gwas::qc {

namespace {

// A longer field makes split_fields fail, and with it the whole phenotype read, rather than being
// cut short.
constexpr std::size_t kMaxFieldChars = 79;

using File = common::FilePtr;

// The holder is empty when fopen fails, so each caller tests it before reading.
File open_file(const char* path, const char* how) { return File(std::fopen(path, how)); }

// Asks the open handle instead of the path, so the size belongs to the very file being read even
// if the path is replaced meanwhile.
std::optional<uint64_t> open_file_size(std::FILE* f) {
  struct stat st {};
  if (::fstat(fileno(f), &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The byte range [offset, offset + bytes) in large positioned reads, so a
// process reads its own block and nothing around it, whatever the stream's
// position and buffer.
bool read_at(std::FILE* f, uint8_t* out, uint64_t bytes, uint64_t offset) {
  const int fd = fileno(f);
  if (fd < 0) return false;
  while (bytes > 0) {
    // One call may return fewer bytes than asked, so the loop advances by what arrived. Requests
    // are capped at 1 GiB, and a range of 2.5 GiB takes at least three calls.
    const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(std::min<uint64_t>(bytes, 1u << 30)),
                                static_cast<off_t>(offset));
    // A signal can interrupt the call before any byte is read; that is no failure, and the same
    // range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended inside the range, which counts as a failure because the caller
    // would get a partly filled buffer.
    if (got <= 0) return false;
    out += got;
    bytes -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool is_data_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }
bool is_header_separator(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Splits a line into its non-empty fields. False when a field is longer
// than the stored limit.
template <typename Sep>
bool split_fields(const std::string& line, Sep is_sep, std::vector<std::string_view>& fields) {
  // The fields are views into the line, so they are valid only until the line is read again or
  // changed.
  fields.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_sep(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_sep(line[i])) ++i;
    if (i > start) {
      if (i - start > kMaxFieldChars) return false;
      fields.emplace_back(line.data() + start, i - start);
    }
  }
  return true;
}

bool only_blanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return *p == '\0';
}

bool is_skipped_line(const std::string& line) { return line.empty() || line == "\n" || line == "\r\n"; }

// atoi without its undefined overflow: the leading decimal number, clamped.
long leading_integer(const std::string& text) {
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  // The clamp lets the result be held in 32 bits: 3000000000 becomes 2147483647, which the range
  // and size checks of the callers can then judge.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return v;
}

// Entries are zero-based person indices, one per line. Those outside 0 to n - 1 are ignored, and a
// repeated index does no harm because the callers only set a flag to 1.
template <typename Mark>
bool for_each_listed_person(const RunSettings& settings, int32_t n, Mark mark) {
  File f = open_file(settings.exclude_list, "r");
  if (!f) return false;
  std::string line;
  while (common::read_line(f.get(), line)) {
    long v = leading_integer(line);
    if (v >= 0 && v < n) mark(static_cast<int32_t>(v));
  }
  return true;
}

}  // namespace

// Returns one value per person in file order and flags the missing ones; the identifiers in the
// leading columns are not compared with anything. It also writes to the settings: the trait type
// is reset to binary and corrected while reading, and a column chosen by name replaces mpheno.
// These changes remain even when the read fails later.
std::optional<std::vector<double>> read_phenotypes(RunSettings& settings, int32_t n,
                                                   std::vector<uint8_t>& missing_flags, bool exact_count) {
  if (n <= 0 || settings.mpheno < 1 || settings.phe[0] == '\0') return std::nullopt;
  missing_flags.assign(static_cast<std::size_t>(n), 0);
  settings.binary_trait = 1;
  settings.quantitative = 0;
  const double missing_value = std::atof(settings.missing_phenotype);
  std::vector<double> values(static_cast<std::size_t>(n), missing_value);

  File f = open_file(settings.phe, "r");
  if (!f) return std::nullopt;

  std::string line;
  std::vector<std::string_view> fields;
  // Every data line has the fields of the header, or of the first data
  // line without one: runs of separators count once, so an empty field (two
  // blanks in a row) or a decimal comma would move a value into the wrong
  // column silently.
  std::size_t line_fields = 0;
  if (settings.pheno_name[0] != '\0') {
    if (!common::read_line(f.get(), line, true)) return std::nullopt;
    if (!split_fields(line, is_header_separator, fields)) return std::nullopt;
    line_fields = fields.size();
    bool found = false;
    for (std::size_t h = 0; h < fields.size(); ++h) {
      if (fields[h] == settings.pheno_name) {
        // Phenotype numbers start after two leading columns, so header field 2 becomes mpheno 1,
        // and the column computed below leads back to field 2. If the name occurs twice, the last
        // one wins because the loop does not stop.
        settings.mpheno = static_cast<int32_t>(h) - 1;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }

  // The addition is done in 64 bits, so a very large mpheno cannot overflow; it simply names a
  // column that no line has.
  const std::size_t column = static_cast<std::size_t>(static_cast<int64_t>(settings.mpheno) + 1);
  int32_t stored = 0;
  while (stored < n && common::read_line(f.get(), line, true)) {
    if (is_skipped_line(line)) continue;
    if (!split_fields(line, is_data_separator, fields)) return std::nullopt;
    // A line too short for the column ends the loop, and the check on stored after it then turns
    // this into a failed read.
    if (fields.size() <= column) break;
    // Without a header, the first data line sets the width that all later ones must match.
    if (line_fields == 0) line_fields = fields.size();
    if (fields.size() != line_fields) return std::nullopt;
    const std::string text(fields[column]);
    // The codes are compared as text, and a single other value makes the whole trait quantitative
    // for good. Even 1.0 does so, since it is not written as 1.
    if (settings.binary_trait != 0 && text != "-9" && text != "0" && text != "1" && text != "2") {
      settings.binary_trait = 0;
      settings.quantitative = 1;
    }
    // A phenotype is the missing code or wholly a finite decimal number:
    // "nan" or "inf" would pass every comparison of the tests silently, and
    // "0x1A" is no number a user writes.
    double v = missing_value;
    if (text != settings.missing_phenotype) {
      const std::optional<double> number = common::parse_real_option(text.c_str());
      if (!number) return std::nullopt;
      v = *number;
    }
    values[static_cast<std::size_t>(stored++)] = v;
  }
  // Every person needs a value, so a file with too few data lines is refused instead of being
  // padded with the missing code.
  if (stored < n) return std::nullopt;
  if (exact_count) {
    // A further data line means the file describes other persons than
    // ".bped.dat": the columns would be matched to the wrong people.
    while (common::read_line(f.get(), line, true)) {
      if (!split_fields(line, is_data_separator, fields)) return std::nullopt;
      if (!fields.empty()) return std::nullopt;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    // Missingness is decided by number, not text, so with a missing code of -9 a value written as
    // -9.0 is flagged too.
    if (values[static_cast<std::size_t>(i)] == missing_value) missing_flags[static_cast<std::size_t>(i)] = 1;
  }
  return values;
}

// Adds the listed persons to flags that may already be set by other filters; none is cleared. A
// return of 0 means the arguments gave nothing to work on.
int apply_exclusion_list(const RunSettings& settings, int32_t n, uint8_t* person_flags) {
  if (n <= 0 || person_flags == nullptr || settings.exclude_list[0] == '\0') return 0;
  for_each_listed_person(settings, n, [&](int32_t i) { person_flags[i] = 1; });
  return 1;
}

// Gives the same list as a fresh array of 0 and 1, leaving it to the caller to combine it with
// other exclusions.
std::optional<std::vector<int32_t>> read_exclusion_flags(const RunSettings& settings, int32_t n) {
  if (n <= 0 || settings.exclude_list[0] == '\0') return std::nullopt;
  std::vector<int32_t> flags(static_cast<std::size_t>(n), 0);
  for_each_listed_person(settings, n, [&](int32_t i) { flags[static_cast<std::size_t>(i)] = 1; });
  return flags;
}

// Expects a count on the first line and then one fraction per person. The count is handed back in
// n only once the whole file has been accepted; after any failure past the path check n is 0.
std::optional<std::vector<double>> read_person_missingness(const RunSettings& settings, int32_t& n) {
  if (settings.missingness[0] == '\0') return std::nullopt;
  n = 0;
  File f = open_file(settings.missingness, "r");
  if (!f) return std::nullopt;
  auto size = open_file_size(f.get());
  std::string line;
  if (!size || !common::read_line(f.get(), line)) return std::nullopt;
  long count = leading_integer(line);
  // Every value takes at least one character and a line end.
  if (count <= 0 || static_cast<uint64_t>(count) > *size / 2) return std::nullopt;
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    if (!common::read_line(f.get(), line)) return std::nullopt;
    // Each line is one fraction as the import writes it; anything else
    // means lines were lost, split or joined, or the values are no
    // missingness (the person filter would keep or drop on nonsense).
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    // The range test is negated so that NaN, for which every comparison is false, is refused as
    // well. An empty line is caught by end not having moved.
    if (end == line.c_str() || !(v >= 0.0 && v <= 1.0) || !only_blanks(end)) return std::nullopt;
    values.push_back(v);
  }
  // The count covers the whole file: a further value belongs to nobody.
  while (common::read_line(f.get(), line)) {
    if (!only_blanks(line.c_str())) return std::nullopt;
  }
  n = static_cast<int32_t>(count);
  return values;
}

// The file holds a 4-byte count followed by two flag bytes per person, so 100 persons take 204
// bytes. Callers should test the optional and not n, which keeps a count of zero or less read from
// the file.
std::optional<std::vector<uint8_t>> read_sex_founder_flags(const RunSettings& settings, int32_t& n) {
  n = 0;
  File f = open_file(settings.founders, "rb");
  if (!f) return std::nullopt;
  uint8_t head[4];
  if (std::fread(head, 1, 4, f.get()) != 4) return std::nullopt;
  int32_t count = common::get_i32(head);
  n = count;
  if (count <= 0) return std::nullopt;
  auto size = open_file_size(f.get());
  const uint64_t want = 2 * static_cast<uint64_t>(count);
  if (!size || !common::holds_exactly(*size, 4, want, 1)) {
    n = 0;
    return std::nullopt;
  }
  std::vector<uint8_t> flags(want);
  if (std::fread(flags.data(), 1, want, f.get()) != want) {
    n = 0;
    return std::nullopt;
  }
  return flags;
}

// Reads the two counts at the start of the file without moving the stream position. Both outputs
// stay 0 unless the size fits: 3 markers and 5 persons need 8 + 3 * 10 = 38 bytes.
bool read_genotype_header(std::FILE* file, int32_t& markers, int32_t& persons) {
  markers = 0;
  persons = 0;
  if (file == nullptr) return false;
  uint8_t head[8];
  if (!read_at(file, head, 8, 0)) return false;
  int32_t m = common::get_i32(head);
  int32_t p = common::get_i32(head + 4);
  auto size = open_file_size(file);
  if (m <= 0 || p <= 0 || !size || *size < 8) return false;
  if (!common::holds_exactly(*size, 8, static_cast<uint64_t>(m), static_cast<uint64_t>(p) * 2)) return false;
  markers = m;
  persons = p;
  return true;
}

// Reads the markers from first up to but not including last, so processes can share one file by
// taking adjoining ranges. The counts must be those from read_genotype_header, as the size is
// checked against them again.
std::optional<std::vector<uint8_t>> read_genotype_rows(std::FILE* file, int32_t markers, int32_t persons, int32_t first,
                                                       int32_t last) {
  if (file == nullptr || markers <= 0 || persons <= 0 || first < 0 || last <= 0 || last <= first) {
    return std::nullopt;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(persons) * 2;
  // With 5 persons a row has 10 bytes, so markers 2 to 4 (last excluded) start at byte 8 + 20 = 28
  // and take 20 bytes.
  const uint64_t offset = 8 + static_cast<uint64_t>(first) * row_bytes;
  const uint64_t bytes = static_cast<uint64_t>(last - first) * row_bytes;
  auto size = open_file_size(file);
  if (!size || last > markers || !common::holds_exactly(*size, 8, static_cast<uint64_t>(markers), row_bytes)) {
    return std::nullopt;
  }
  std::vector<uint8_t> rows(bytes);
  if (!read_at(file, rows.data(), bytes, offset)) return std::nullopt;
  return rows;
}

std::optional<std::vector<uint8_t>> read_all_genotype_rows(std::FILE* file, int32_t markers, int32_t persons) {
  return read_genotype_rows(file, markers, persons, 0, markers);
}

// Returns the count as stored, without comparing it to the file size; read_marker_range makes that
// check. A result of -1 means the header could not be read, and callers should treat any count
// below 1 as unusable.
int32_t read_marker_count(const RunSettings& settings) {
  if (settings.bmap[0] == '\0') return -1;
  File f = open_file(settings.bmap, "rb");
  uint8_t head[4];
  if (!f || std::fread(head, 1, 4, f.get()) != 4) return -1;
  return common::get_i32(head);
}

// Takes the same half-open range as read_genotype_rows, so one pair of bounds selects matching
// records and rows.
std::optional<std::vector<MarkerRecord>> read_marker_range(const RunSettings& settings, int32_t first, int32_t last) {
  if (first < 0 || last <= 0 || first >= last || settings.bmap[0] == '\0') return std::nullopt;
  File f = open_file(settings.bmap, "rb");
  if (!f) return std::nullopt;
  uint8_t head[4];
  if (std::fread(head, 1, 4, f.get()) != 4) return std::nullopt;
  int32_t count = common::get_i32(head);
  if (count <= 0 || count < last) return std::nullopt;
  const uint64_t bytes = static_cast<uint64_t>(last - first) * common::kMarkerRecordBytes;
  // The 4 bytes skipped are the count, and records have a fixed size, so any record can be reached
  // directly.
  const uint64_t offset = 4 + static_cast<uint64_t>(first) * common::kMarkerRecordBytes;
  auto size = open_file_size(f.get());
  if (!size || !common::holds_exactly(*size, 4, static_cast<uint64_t>(count), common::kMarkerRecordBytes)) {
    return std::nullopt;
  }
  if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return std::nullopt;
  std::vector<uint8_t> raw(bytes);
  if (std::fread(raw.data(), 1, bytes, f.get()) != bytes) return std::nullopt;
  std::vector<MarkerRecord> records;
  records.reserve(static_cast<std::size_t>(last - first));
  for (uint64_t i = 0; i < bytes; i += common::kMarkerRecordBytes) {
    // Records are decoded one by one from the raw bytes, so the layout of MarkerRecord in memory
    // need not match the file.
    records.push_back(common::decode_marker_record(raw.data() + i));
  }
  return records;
}

}  // namespace gwas::qc
