/*
 * Turns the results of quality control into files and reads two of those files back. A flag of 0
 * means kept, both in memory and on disk. Binary files start with a count or size, which the
 * reader checks against the bytes that follow, while text files are built line by line in one
 * string. Small files are assembled whole and handed to publish_bytes; genotype parts are
 * streamed, because they can be large, and make their own move from ldir to rdir.
 */
#include "qc/outputs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/text_io.h"

namespace gwas::qc {

namespace {

using File = common::FilePtr;

// Directories are later put before file names as plain text, so ldir and rdir must carry their own
// trailing slash.
bool has_names(const RunSettings& s) { return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0'; }


// Formats twice: the first pass only measures, the second writes into the grown string. snprintf
// also writes a terminating zero, so one extra byte is reserved and then cut off. An empty or
// failed format leaves the string unchanged.
void append_format(std::string& out, const char* fmt, auto... args) {
  int len = std::snprintf(nullptr, 0, fmt, args...);
  if (len <= 0) return;
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(len) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(len) + 1, fmt, args...);
  out.resize(at + static_cast<std::size_t>(len));
}

}  // namespace

// A failed local write returns before the transfer, so rdir is not touched by it.
bool publish_bytes(const RunSettings& settings, const std::string& name, const std::string& data) {
  const std::string local = std::string(settings.ldir) + name;
  if (!common::write_file_bytes(local, data.data(), data.size())) return false;
  return common::transfer_file(local, std::string(settings.rdir) + name);
}

int write_filtered_genotype_part(const uint8_t* rows, int32_t block_markers, int32_t n, const uint8_t* snp_flags,
                                 const uint8_t* person_flags, int32_t part, const RunSettings& settings) {
  if (n <= 0 || person_flags == nullptr || part < 0 || block_markers < 0 || !has_names(settings)) return 0;
  // An empty block may come with null rows and flags, since nothing is read from them; it still
  // produces a part.
  if (block_markers > 0 && (rows == nullptr || snp_flags == nullptr)) return 0;
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < n; ++i) {
    if (person_flags[i] == 0) kept.push_back(i);
  }
  if (kept.empty()) return 0;
  const bool all_kept = kept.size() == static_cast<std::size_t>(n);
  // Counted before any row is written, because the size stands at the head of the file.
  int64_t kept_markers = 0;
  for (int32_t m = 0; m < block_markers; ++m) kept_markers += snp_flags[m] == 0;

  const std::string name = common::per_rank_name("", settings.id, part, ".fbped.dat");
  const std::string local = std::string(settings.ldir) + name;
  File f(std::fopen(local.c_str(), "wb"));
  if (!f) return 0;
  // Rows go out in writes of several megabytes: a part can hold hundreds of
  // thousands of rows of a few kilobytes each.
  const std::size_t out_row = kept.size() * 2;
  // The buffer always has room for the size field plus one row, so it never grows past its
  // reservation. With 1000 kept persons a row takes 2000 bytes, and the first write carries the 8
  // size bytes and 2097 rows, 4194008 of 4194304 bytes.
  const std::size_t chunk = std::max<std::size_t>(std::size_t{4} << 20, out_row + 8);
  common::Bytes buffer;
  buffer.reserve(chunk);
  common::put_i64(buffer, kept_markers * static_cast<int64_t>(kept.size()) * 2);
  // Clearing keeps the capacity, so the same reservation serves every write.
  auto flush = [&] {
    const bool ok = std::fwrite(buffer.data(), 1, buffer.size(), f.get()) == buffer.size();
    buffer.clear();
    return ok;
  };
  for (int32_t m = 0; m < block_markers; ++m) {
    if (snp_flags[m] != 0) continue;
    if (buffer.size() + out_row > chunk && !flush()) return 0;
    // Input rows span all n persons, not just the kept ones. The 64-bit product matters: marker
    // 50000 with 30000 persons starts at byte 3000000000, beyond int32.
    const uint8_t* row = rows + static_cast<int64_t>(m) * n * 2;
    const std::size_t at = buffer.size();
    buffer.resize(at + out_row);
    uint8_t* out = buffer.data() + at;
    if (all_kept) {
      std::memcpy(out, row, out_row);
      continue;
    }
    for (int32_t i : kept) {
      *out++ = row[2 * static_cast<int64_t>(i)];
      *out++ = row[2 * static_cast<int64_t>(i) + 1];
    }
  }
  // The last flush writes the remaining rows, or just the 8 size bytes of an empty part. The file
  // is closed before the move so that bytes still buffered by stdio are in it.
  if (!flush() || !common::close_written_file(f)) return 0;
  return common::transfer_file(local, std::string(settings.rdir) + name) ? 1 : 0;
}

int write_flag_file(const uint8_t* flags, int32_t count, const RunSettings& settings, const char* suffix) {
  if (flags == nullptr || count <= 0 || suffix == nullptr || !has_names(settings)) return 0;
  common::Bytes bytes;
  common::put_i32(bytes, count);
  common::put_bytes(bytes, flags, static_cast<std::size_t>(count));
  const std::string name = common::whole_run_name("", settings.id, suffix);
  // The string is built from a range, not a C string, so the zero bytes of kept entries do not end
  // it early. Flags 0, 1, 0 give 7 bytes: the count 3, then the flags.
  return publish_bytes(settings, name, std::string(bytes.begin(), bytes.end())) ? 1 : 0;
}

std::optional<std::vector<uint8_t>> read_flag_file(const RunSettings& settings, const char* suffix, int32_t& count) {
  if (suffix == nullptr || suffix[0] == '\0' || settings.id[0] == '\0' || settings.rdir[0] == '\0') {
    return std::nullopt;
  }
  count = 0;
  common::Bytes bytes;
  if (!common::read_file_bytes(common::whole_run_name(settings.rdir, settings.id, suffix), bytes)) {
    return std::nullopt;
  }
  common::ByteReader in{bytes.data(), bytes.size()};
  int32_t c = 0;
  if (!in.read_i32(c)) return std::nullopt;
  // The count is passed on before it is checked, so a zero or negative one reaches the caller
  // together with an empty result.
  count = c;
  if (c <= 0) return std::nullopt;
  // Both a truncated file and one with trailing bytes are refused.
  if (in.remaining() != static_cast<std::size_t>(c)) {
    count = 0;
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + c);
}

int write_filter_log(const MarkerResults& markers, const std::vector<MarkerRecord>& records,
                     const uint8_t* person_flags, const double* missing_fraction, int32_t n,
                     const std::optional<std::vector<int32_t>>& exclusion_flags, const RunSettings& settings) {
  if (markers.snp_flags == nullptr || markers.codes == nullptr || markers.values == nullptr || markers.count <= 0 ||
      person_flags == nullptr || missing_fraction == nullptr || n <= 0 ||
      records.size() < static_cast<std::size_t>(markers.count) || !has_names(settings)) {
    return 0;
  }
  // Without exclusion flags nobody counts as listed, and every flagged person is logged.
  if (exclusion_flags && exclusion_flags->size() < static_cast<std::size_t>(n)) return 0;
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    // A listed person is left out of the log even if the missingness filter would have excluded
    // them too. Person 7, unlisted, with fraction 0.125 gives "7 1 0.125000".
    const bool listed = exclusion_flags && (*exclusion_flags)[static_cast<std::size_t>(i)] != 0;
    if (person_flags[i] != 0 && !listed) append_format(text, "%i %i %2.6f\n", i, 1, missing_fraction[i]);
  }
  for (int32_t m = 0; m < markers.count; ++m) {
    if (markers.snp_flags[m] == 0) continue;
    // The 12 name bytes may fill the field without a terminator; the thirteenth byte stays zero
    // and ends the string.
    char name[13] = {};
    std::memcpy(name, records[static_cast<std::size_t>(m)].name, 12);
    append_format(text, "%s %i %1.16f\n", name, static_cast<int>(markers.codes[m]), markers.values[m]);
  }
  return publish_bytes(settings, common::whole_run_name("", settings.id, ".flog.txt"), text) ? 1 : 0;
}

// Zero kept markers or persons can be written, but read_dims_file reports such a file as 0.
int write_dims_file(int32_t parts, int32_t kept_markers, int32_t kept_persons, const RunSettings& settings) {
  if (parts <= 0 || kept_markers < 0 || kept_persons < 0 || !has_names(settings)) return 0;
  std::string text;
  append_format(text, "%i %i %i\n", parts, kept_markers, kept_persons);
  return publish_bytes(settings, common::whole_run_name("", settings.id, ".dims.txt"), text) ? 1 : 0;
}

int read_dims_file(int32_t& parts, int32_t& snps, int32_t& persons, const RunSettings& settings) {
  if (settings.id[0] == '\0' || settings.ldir[0] == '\0') return 0;
  parts = snps = persons = 0;
  File f(std::fopen(common::whole_run_name(settings.rdir, settings.id, ".dims.txt").c_str(), "r"));
  std::string line;
  if (!f || !common::read_line(f.get(), line)) return 0;
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Two blanks in a row give an empty field, which reads as 0. The line "4 1200" gives the fields
  // 4 and 1200, and the third becomes 1200 as well.
  while (fields.size() < 3) {
    std::size_t end = line.find_first_of(" \r\n", start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos || line[end] != ' ') break;
    start = end + 1;
  }
  while (fields.size() < 3) fields.push_back(fields.back());
  // Maps text without a leading number, negative values and values above INT32_MAX to 0, which the
  // final test refuses.
  auto value = [](const std::string& t) {
    long v = std::strtol(t.c_str(), nullptr, 10);
    return v > 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
  };
  parts = value(fields[0]);
  snps = value(fields[1]);
  persons = value(fields[2]);
  return parts > 0 && snps > 0 && persons > 0 ? 1 : 0;
}

int write_settings_log(const RunSettings& s) {
  if (!has_names(s)) return 0;
  // No line end is added here, so the date text has to bring its own.
  std::string text = "Dated=" + common::current_ctime_text();
  append_format(text, "id=%s\n", s.id);
  append_format(text, "rdir=%s\n", s.rdir);
  append_format(text, "bmap=%s\n", s.bmap);
  append_format(text, "bped=%s\n", s.bped);
  append_format(text, "phe=%s\n", s.phe);
  append_format(text, "missingness=%s\n", s.missingness);
  append_format(text, "founders=%s\n", s.founders);
  append_format(text, "exclude=%s\n", s.exclude_list);
  append_format(text, "mpheno=%i\n", s.mpheno);
  append_format(text, "pheno-name=%s\n", s.pheno_name);
  append_format(text, "maf=%f\n", s.maf);
  append_format(text, "geno=%f\n", s.geno);
  append_format(text, "mind=%f\n", s.mind);
  append_format(text, "nperm=%i\n", s.nperm);
  if (s.hwe_on != 0) {
    // The key tells which test was chosen and the value is always 1; without a test neither this
    // line nor the limit appears.
    append_format(text, s.hwe_chisq != 0 ? "hwe2=%i\n" : "hwe=%i\n", 1);
    append_format(text, "hwe_limit=%f\n", s.hwe_limit);
  }
  return publish_bytes(s, common::whole_run_name("", s.id, ".fslog.txt"), text) ? 1 : 0;
}

}  // namespace gwas::qc
