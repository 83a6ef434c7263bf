#include "qc/strata_build.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/option_values.h"
#include "common/random.h"
#include "qc/outputs.h"
#include "common/publication.h"
#include "qc/text_table.h"
#include "qc/workfiles.h"

namespace gwas::qc {

namespace {

constexpr int kDefaultPermutations = 10000;

bool write_all(std::FILE* f, const void* data, std::size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

// Index of `value` among the sorted levels, or -1.
int find_level(const std::vector<std::string>& levels, const std::string& value) {
  auto it = std::lower_bound(levels.begin(), levels.end(), value,
                             [](const std::string& a, const std::string& b) { return compare_strings(a, b) < 0; });
  if (it == levels.end() || *it != value) return -1;
  return static_cast<int>(it - levels.begin());
}

// The header position of `name` among the first count_fields positions, or
// -1. A searched field too long to be stored refuses the file (-2).
int find_header_column(const std::string& header, const char* name) {
  const int fields = count_fields(header);
  if (fields <= 0) return -1;
  const auto positions = split_positional_fields(header, static_cast<std::size_t>(fields));
  for (std::size_t j = 0; j < positions.size(); ++j) {
    if (positions[j].size() > kMaxCovariateChars) return -2;
    if (positions[j] == name) return static_cast<int>(j);
  }
  return -1;
}

// ".sol.dat" text; member lists get the kept index of every kept person
// whose value is a level.
std::string strata_text(const std::vector<std::string>& ids, const std::vector<std::string>& values,
                        const std::vector<uint8_t>& flags, const std::vector<std::string>& levels, int leave_out,
                        std::vector<std::vector<int32_t>>& members) {
  std::string text;
  int32_t q = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) continue;
    if (values[i] == "-9") {
      if (leave_out == 0) text += ids[i] + " 1 -9\n";
    } else {
      int m = find_level(levels, values[i]);
      if (m >= 0) {
        members[static_cast<std::size_t>(m)].push_back(q);
      } else {
        m = 0;
      }
      text += ids[i] + " 1 " + std::to_string(m) + "\n";
    }
    ++q;
  }
  return text;
}

// Writes the R rows of the table; false on any failed write.
bool write_strata_permutations(std::FILE* f, int32_t rows, int32_t columns,
                               const std::vector<std::vector<int32_t>>& members) {
  common::Bytes head;
  common::put_i32(head, rows);
  common::put_i32(head, columns);
  if (!write_all(f, head.data(), head.size())) return false;
  std::size_t largest = 0;
  for (const auto& list : members) largest = std::max(largest, list.size());
  std::vector<int32_t> row(static_cast<std::size_t>(columns));
  std::vector<int32_t> shuffle(std::max<std::size_t>(largest, 1));
  common::Bytes out;
  out.reserve(row.size() * 4);
  for (int32_t k = 0; k < rows; ++k) {
    for (int32_t j = 0; j < columns; ++j) row[static_cast<std::size_t>(j)] = j;
    for (const auto& list : members) {
      // One member or none: the identity, and no draw.
      if (list.size() < 2) continue;
      if (common::random_permutation(shuffle.data(), static_cast<int64_t>(list.size())) == 0) return false;
      for (std::size_t t = 0; t < list.size(); ++t) {
        row[static_cast<std::size_t>(list[t])] = list[static_cast<std::size_t>(shuffle[t])];
      }
    }
    out.clear();
    for (int32_t v : row) common::put_i32(out, v);
    if (!write_all(f, out.data(), out.size())) return false;
  }
  return true;
}

}  // namespace

std::vector<common::ProgramOption> strata_option_table() {
  return {
      {"id", required_argument, 'i', true},
      {"covar", required_argument, 'c', true},
      // Counted by apply_strata_option, and only for a value of 0 or more.
      {"covar-number", required_argument, 'n', false},
      {"covar-name", required_argument, 'C', true},
      {"ldir", required_argument, 'l', true},
      {"rdir", required_argument, 'r', true},
      {"include-missing", optional_argument, 'k', false},
      {"nperm", required_argument, 'p', false},
  };
}

bool apply_strata_option(common::ProgramContext& ctx, StrataOptions& options, int letter, const char* arg) {
  RunSettings& s = ctx.settings;
  switch (letter) {
    case 'i':
      return common::take_text_option(s.id, arg);
    case 'c':
      return common::take_text_option(s.phe, arg);
    case 'n': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      s.mpheno = *v;
      if (s.mpheno >= 0) ++ctx.counted;
      return true;
    }
    case 'C':
      // An empty name would silently fall back to the column number.
      return arg != nullptr && arg[0] != '\0' && common::take_text_option(s.covar_name, arg);
    case 'l':
      return common::take_text_option(s.ldir, arg);
    case 'r':
      return common::take_text_option(s.rdir, arg);
    case 'k':
      options.include_missing = true;
      return true;
    case 'p': {
      // Zero or a negative count asks for the default table size.
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      s.nperm = *v <= 0 ? kDefaultPermutations : *v;
      return true;
    }
    default:
      return true;
  }
}

std::optional<std::vector<uint8_t>> read_ptd_flags(const RunSettings& settings, int32_t& n) {
  return read_flag_file(settings, ".ptd.dat", n);
}

int collect_covariate_levels(std::vector<std::string>& values, const std::vector<uint8_t>& flags,
                             std::vector<std::string>& levels) {
  levels.clear();
  if (values.size() != flags.size()) return 0;
  lowercase_strings(values);
  auto usable = [](const std::string& v) { return !v.empty() && v != "-9"; };
  bool kept_value = false;
  for (std::size_t i = 0; i < values.size() && !kept_value; ++i) kept_value = flags[i] == 0 && usable(values[i]);
  if (!kept_value) return 0;
  for (const std::string& v : values) {
    if (!usable(v) || std::find(levels.begin(), levels.end(), v) != levels.end()) continue;
    if (levels.size() == kMaxCovariateLevels) {
      levels.clear();
      return 0;
    }
    levels.push_back(v);
  }
  std::sort(levels.begin(), levels.end(),
            [](const std::string& a, const std::string& b) { return compare_strings(a, b) < 0; });
  if (levels.size() < 2) {
    levels.clear();
    return 0;
  }
  return 1;
}

int build_covariate_strata(RunSettings& settings, int leave_out) {
  if (leave_out != 0 && leave_out != 1) return 0;
  if (settings.mpheno < 0 || settings.mpheno == INT_MAX) return 0;
  if (settings.phe[0] == '\0' || settings.ldir[0] == '\0' || settings.rdir[0] == '\0' || settings.id[0] == '\0') {
    return 0;
  }
  if (settings.nperm <= 0) return 0;
  // Its local ".perm.dat" would be the run's table itself.
  if (common::same_directory(settings.ldir, settings.rdir)) return 0;
  // Without genoqc mode 2's keystone the run is not prepared: a later mode 2
  // would replace the table built here by one that ignores the strata.
  if (!common::file_exists(common::whole_run_name(settings.rdir, settings.id, ".samples.dat"))) return 0;
  int column = settings.mpheno + 1;

  int32_t n = 0;
  const auto flags = read_ptd_flags(settings, n);
  if (!flags || n <= 0) return 0;
  const auto kept = static_cast<int32_t>(std::count(flags->begin(), flags->end(), uint8_t{0}));
  if (kept == 0) return 0;

  const auto copy = common::stage_shared_file(settings.phe, common::whole_run_name(settings.ldir, settings.id, ".phe"));
  if (!copy) return 0;
  auto lines = read_text_lines(copy->path);
  (void)common::release_staged_file(*copy);
  if (!lines) return 0;

  std::size_t first_data = 0;
  if (settings.covar_name[0] != '\0') {
    const int found = find_header_column((*lines)[0], settings.covar_name);
    if (found < 0) return 0;
    column = found;
    settings.mpheno = found;
    first_data = 1;
  }
  // Data lines pair with persons by position alone. A person without a
  // line has an empty id and value, which only an excluded person may
  // have; lines after the n-th (a trailing blank line, say) are not read.
  const std::size_t data_lines = lines->size() - first_data;
  std::vector<std::string> ids(static_cast<std::size_t>(n));
  std::vector<std::string> values(static_cast<std::size_t>(n));
  std::string field;
  for (std::size_t d = 0; d < ids.size(); ++d) {
    if (d >= data_lines) {
      if ((*flags)[d] == 0) return 0;
      continue;
    }
    const std::string& line = (*lines)[first_data + d];
    if (extract_field(line, field, 0)) ids[d] = field;
    if (extract_field(line, field, column)) values[d] = field;
    if (ids[d].size() > kMaxPersonIdChars || values[d].size() > kMaxCovariateChars) return 0;
  }
  lines.reset();

  std::vector<std::string> levels;
  if (collect_covariate_levels(values, *flags, levels) == 0) return 0;

  std::vector<std::vector<int32_t>> members(levels.size());
  const std::string text = strata_text(ids, values, *flags, levels, leave_out, members);
  // The strata and their table reach the shared directory together or not
  // at all: a ".sol.dat" beside another run's table would pair strata with
  // permutations that ignore them. The move of ".sol.dat" draws its number
  // before the rows, as when it is moved at once.
  // ".sol.dat", which stratatest needs with the table, is the set's keystone.
  Publication out;
  out.keystone = common::whole_run_name(settings.rdir, settings.id, ".sol.dat");
  const std::string sol = common::whole_run_name(settings.ldir, settings.id, ".sol.dat");
  std::FILE* f = std::fopen(sol.c_str(), "w");
  if (f == nullptr) return 0;
  const bool written = write_all(f, text.data(), text.size());
  if (std::fclose(f) != 0 || !written) {
    abandon_publication(out, sol);
    return 0;
  }
  defer_transfer(out, sol, common::whole_run_name(settings.rdir, settings.id, ".sol.dat"));

  const std::string perm = common::whole_run_name(settings.ldir, settings.id, ".perm.dat");
  f = std::fopen(perm.c_str(), "wb");
  if (f == nullptr) {
    abandon_publication(out);
    return 0;
  }
  const bool complete = write_strata_permutations(f, settings.nperm, kept, members);
  if (std::fclose(f) != 0 || !complete) {
    abandon_publication(out, perm);
    return 0;
  }
  defer_transfer(out, perm, common::whole_run_name(settings.rdir, settings.id, ".perm.dat"));
  if (!publish_all(out)) {
    abandon_publication(out);
    return 0;
  }
  return 1;
}

int run_covariate_strata(common::ProgramContext& ctx, const StrataOptions& options) {
  if (build_covariate_strata(ctx.settings, options.include_missing ? 0 : 1) == 0) return -1;
  (void)write_seed_text(ctx.settings, ctx.start_time);
  return 0;
}

}  // namespace gwas::qc
