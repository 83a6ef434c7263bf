/*
 * Cuts the markers around one chosen SNP out of a binary genotype file and writes them as text
 * tables that share one name prefix. The options fill the run settings; the export then loads
 * marker records and person flags, finds the window, reads just that window's genotype rows and
 * passes them to the writers. A window is half-open, start included and end not, and its indices
 * count in the full marker list, while the genotype rows begin at the window's start. Finders and
 * writers return 1 for success and 0 for failure, which the export turns into exit status 0 or -1.
 */
#include "export/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/option_values.h"
#include "common/text_io.h"
#include "qc/inputs.h"
#include "qc/text_table.h"

namespace gwas::exporting {

namespace {

using common::FilePtr;
using common::open_file;

// Nothing is put between directory and id, so ldir must bring its own slash: "out/" and "run1"
// give "out/run1.tped".
std::string output_name(const RunSettings& s, const char* suffix) {
  return std::string(s.ldir) + s.id + suffix;
}

// fclose reports the write errors buffered until then.
bool close_ok(FilePtr& f) {
  // The error flag has to be read before fclose ends the stream. release() gives up ownership
  // first, so the pointer does not close the file a second time.
  bool ok = std::ferror(f.get()) == 0;
  ok = std::fclose(f.release()) == 0 && ok;
  return ok;
}

// A name may fill its whole array with no terminating zero, hence strnlen. The view points into
// the record and must not outlive it.
std::string_view record_name(const MarkerRecord& r) { return {r.name, strnlen(r.name, sizeof r.name)}; }

// First record named exactly `snp`, or -1; a target at position 0 is none.
int32_t find_target(const std::vector<MarkerRecord>& records, const std::string& snp) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The first match decides: if it sits at position 0, a later duplicate of the name is not
    // tried.
    if (record_name(records[i]) == snp) return records[i].position == 0 ? -1 : static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

// Walks outwards from the target and stops at the first marker outside the range or on another
// chromosome, so the records must be sorted by chromosome and position. The lower bound is
// included, the upper is not: a target at 250000 with kb 100 takes 150000 up to 349999. Clamping
// the lower bound to 1 keeps unplaced markers at position 0 out.
int find_window_by_distance(const std::vector<MarkerRecord>& records, const std::string& snp, int64_t kb,
                            MarkerWindow& window) {
  if (records.empty() || snp.empty() || kb <= 0) return 0;
  const int32_t t = find_target(records, snp);
  if (t < 0) return 0;
  const int64_t bp = records[t].position;
  const int64_t width = kb * 1000;
  int64_t lo = bp - width;
  if (lo <= 0) lo = 1;
  const int64_t hi = bp + width;
  const int16_t chrom = records[t].chromosome;
  auto inside_low = [&](int32_t i) { return records[i].chromosome == chrom && records[i].position >= lo; };
  auto inside_high = [&](int32_t i) { return records[i].chromosome == chrom && records[i].position < hi; };
  if (!inside_low(t) || !inside_high(t)) return 0;
  int32_t start = t;
  while (start > 0 && inside_low(start - 1)) --start;
  int32_t end = t + 1;
  const auto count = static_cast<int32_t>(records.size());
  while (end < count && inside_high(end)) ++end;
  window = {start, end, t};
  return 1;
}

// Takes up to c neighbours on each side, fewer at a chromosome or list end. With c = 2 and the
// target at index 5, start becomes 3 and end 8, which is five markers. Markers at position 0 count
// as neighbours here, although write_tped_file skips them.
int find_window_by_count(const std::vector<MarkerRecord>& records, const std::string& snp, int64_t c,
                         MarkerWindow& window) {
  if (records.empty() || snp.empty() || c <= 0) return 0;
  const int32_t t = find_target(records, snp);
  if (t < 0) return 0;
  const int16_t chrom = records[t].chromosome;
  const auto count = static_cast<int32_t>(records.size());
  int32_t start = t;
  while (start > 0 && t - start < c && records[start - 1].chromosome == chrom) --start;
  int32_t end = t + 1;
  while (end < count && end - t - 1 < c && records[end].chromosome == chrom) ++end;
  window = {start, end, t};
  return 1;
}

int write_tped_file(const RunSettings& settings, const std::vector<uint8_t>& rows,
                    const std::vector<MarkerRecord>& records, int32_t start, int32_t end, int32_t persons) {
  if (records.empty() || start < 0 || end <= 0 || persons <= 0 || start > end || settings.id[0] == '\0' ||
      settings.ldir[0] == '\0')
    return 0;
  // Each person takes two bytes, one per allele, so 3 persons and a window of 4 markers need 24
  // bytes.
  const auto row_bytes = static_cast<std::size_t>(persons) * 2;
  if (static_cast<std::size_t>(end) > records.size() ||
      rows.size() < static_cast<std::size_t>(end - start) * row_bytes)
    return 0;
  const std::string path = output_name(settings, ".tped");
  FilePtr f = open_file(path, "w");
  if (!f) return 0;
  const char* missing = settings.missing_allele;
  int lines = 0;
  for (int32_t m = start; m < end; ++m) {
    const MarkerRecord& r = records[m];
    if (r.position == 0) continue;
    const uint8_t* row = rows.data() + static_cast<std::size_t>(m - start) * row_bytes;
    // Homozygotes of either kind are counted per marker to choose the coding. With three 0/0 and
    // five 1/1 persons, 0/0 is written "1 1" and 1/1 "2 2"; with four of each it is the other way
    // round.
    int64_t c1 = 0, c2 = 0;
    for (int32_t i = 0; i < persons; ++i) {
      c1 += row[2 * i] == 0 && row[2 * i + 1] == 0;
      c2 += row[2 * i] == 1 && row[2 * i + 1] == 1;
    }
    // Code 1 goes to the allele with fewer homozygotes; a tie gives it to allele 2.
    const char* hom1 = c2 > c1 ? " 1 1" : " 2 2";
    const char* hom2 = c2 > c1 ? " 2 2" : " 1 1";
    std::string line = std::to_string(r.chromosome) + " " + std::string(record_name(r)) + " 0 " +
                       std::to_string(r.position);
    for (int32_t i = 0; i < persons; ++i) {
      const uint8_t a = row[2 * i], b = row[2 * i + 1];
      if (a == 0 && b == 0) {
        line += hom1;
      } else if (a == 0 && b == 1) {
        line += " 1 2";
      } else if (a == 1 && b == 1) {
        line += hom2;
      } else {
        // Every other pair, 1/0 included, is written as missing.
        line += ' ';
        line += missing;
        line += ' ';
        line += missing;
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f.get());
    ++lines;
  }
  const bool ok = close_ok(f);
  // An empty window, or one with only position 0 markers, counts as failure, and no file is left
  // behind.
  if (lines == 0 || !ok) {
    std::remove(path.c_str());
    return 0;
  }
  return 1;
}

namespace {

int write_person_table(const RunSettings& settings, const uint8_t* male_flags, int32_t persons, const char* suffix,
                       bool gphe) {
  if (male_flags == nullptr || persons <= 0 || settings.id[0] == '\0' || settings.ldir[0] == '\0') return 0;
  FilePtr f = open_file(output_name(settings, suffix), "w");
  if (!f) return 0;
  if (gphe) std::fputs("id sex phe\n", f.get());
  for (int32_t i = 0; i < persons; ++i) {
    const bool male = male_flags[i] != 0;
    if (gphe)
      std::fprintf(f.get(), "%i %i NA\n", i + 1, male ? 1 : 0);
    else
      std::fprintf(f.get(), "1 %i 0 0 %i -9\n", i + 1, male ? 1 : 2);
  }
  return close_ok(f) ? 1 : 0;
}

}  // namespace

int write_tfam_file(const RunSettings& settings, const uint8_t* male_flags, int32_t persons) {
  return write_person_table(settings, male_flags, persons, ".tfam", false);
}

int write_gphe_file(const RunSettings& settings, const uint8_t* male_flags, int32_t persons) {
  return write_person_table(settings, male_flags, persons, ".gphe.dat", true);
}

int write_smap_file(const RunSettings& settings, const std::vector<MarkerRecord>& records, int32_t start, int32_t end,
                    int32_t target) {
  if (records.empty() || start < 0 || end <= 0 || start > end || static_cast<std::size_t>(end) > records.size() ||
      settings.id[0] == '\0' || settings.ldir[0] == '\0')
    return 0;
  FilePtr f = open_file(output_name(settings, ".smap.txt"), "w");
  if (!f) return 0;
  std::fputs("SNP BP\n", f.get());
  for (int32_t m = start; m < end; ++m) {
    // The copy supplies the terminating zero that "%s" needs.
    const std::string name(record_name(records[m]));
    std::fprintf(f.get(), "%s%s %i\n", m == target ? "<<<<<<<" : "", name.c_str(), records[m].position);
  }
  return close_ok(f) ? 1 : 0;
}

std::vector<common::ProgramOption> window_option_table() {
  return {
      {"bmap", 1, 'm', true},     {"bped", 1, 'p', true},         {"founders", 1, 'f', true},
      {"id", 1, 'i', true},       {"ldir", 1, 'd', true},         {"rdir", 1, 'r', true},
      {"snp", 1, 's', false},     {"ld-window", 1, 'n', false},   {"ld-window-kb", 1, 'w', false},
  };
}

// Returns false only for a value that is refused; unknown letters are ignored. A positive count
// switches to the count window for good, whatever kb value comes before or after it.
bool apply_window_option(common::ProgramContext& ctx, WindowOptions& options, int letter, const char* arg) {
  RunSettings& s = ctx.settings;
  switch (letter) {
    case 'm': return common::take_text_option(s.bmap, arg);
    case 'p': return common::take_text_option(s.bped, arg);
    case 'f': return common::take_text_option(s.founders, arg);
    case 'i': return common::take_text_option(s.id, arg);
    case 'd': return common::take_text_option(s.ldir, arg);
    case 'r': return common::take_text_option(s.rdir, arg);
    case 's':
      if (arg == nullptr || arg[0] == '\0') return true;
      if (std::strlen(arg) > qc::kMaxFieldChars) return false;
      options.snp = arg;
      ++ctx.counted;
      return true;
    case 'n': {
      auto v = common::parse_int_option(arg);
      if (!v) return false;
      if (*v > 0) {
        s.ld_window = *v;
        options.by_count = true;
      }
      return true;
    }
    case 'w': {
      auto v = common::parse_int_option(arg);
      if (!v) return false;
      // Zero is stored too, and find_window_by_distance then finds no window; a negative value
      // leaves the setting as it was.
      if (*v >= 0) s.ld_window_kb = *v;
      return true;
    }
    default: return true;
  }
}

int run_ld_window_export(common::ProgramContext& ctx, const WindowOptions& options) {
  const RunSettings& s = ctx.settings;
  auto records = common::read_marker_records(s);
  if (!records || records->empty()) return -1;
  int32_t persons = 0;
  auto flags = qc::read_sex_founder_flags(s, persons);
  if (!flags || persons <= 0) return -1;

  // find_target compares exactly, so both sides are lowercased to make the search ignore case. The
  // output files therefore show lowercase names.
  for (MarkerRecord& r : *records)
    for (std::size_t i = 0; i < sizeof r.name && r.name[i] != '\0'; ++i)
      if (r.name[i] >= 'A' && r.name[i] <= 'Z') r.name[i] = static_cast<char>(r.name[i] - 'A' + 'a');
  std::string snp = options.snp;
  qc::lowercase_text(snp);

  MarkerWindow window;
  const int found = options.by_count ? find_window_by_count(*records, snp, s.ld_window, window)
                                     : find_window_by_distance(*records, snp, s.ld_window_kb, window);
  if (found == 0) return -1;

  FilePtr bped = open_file(s.bped, "rb");
  if (!bped) return -1;
  int32_t markers = 0, bped_persons = 0;
  if (!qc::read_genotype_header(bped.get(), markers, bped_persons)) return -1;
  // Window indices come from the marker records but select rows in the genotype file, so both must
  // describe the same markers and persons.
  if (static_cast<std::size_t>(markers) != records->size() || bped_persons != persons) return -1;
  auto rows = qc::read_genotype_rows(bped.get(), markers, persons, window.start, window.end);
  if (!rows) return -1;

  const uint8_t* male = flags->data();
  if (write_tped_file(s, *rows, *records, window.start, window.end, persons) == 0) return -1;
  if (write_tfam_file(s, male, persons) == 0) return -1;
  if (write_gphe_file(s, male, persons) == 0) return -1;
  write_smap_file(s, *records, window.start, window.end, window.target);
  return 0;
}

}  // namespace gwas::exporting
