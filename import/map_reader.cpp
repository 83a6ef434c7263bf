#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/text_io.h"
#include "import/import.h"

namespace gwas::imp {

namespace {

bool is_map_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

void report_map_line(const std::string& raw) {
  std::string text = "Problem with map file line:";
  text += raw;
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
}

// Leading number of a field, as atof / atoi read it.
// A missing field reads as the empty text, which gives 0.
void field_text(std::string_view field, char (&buf)[kMaxField + 1]) {
  if (!field.empty()) std::memcpy(buf, field.data(), field.size());
  buf[field.size()] = '\0';
}

double field_to_double(std::string_view field) {
  char buf[kMaxField + 1];
  field_text(field, buf);
  return std::atof(buf);
}

// The leading number as atoi reads it, or nothing when that number does not
// fit the int32 of ".bmap.dat" (atoi would wrap it into another position).
std::optional<int32_t> field_to_int(std::string_view field) {
  char buf[kMaxField + 1];
  field_text(field, buf);
  errno = 0;
  const long long v = std::strtoll(buf, nullptr, 10);
  if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

int read_marker_map(MarkerStore& store, RunSettings& settings, const ChromosomeTable& table) {
  std::FILE* f = std::fopen(settings.map, "r");
  if (f == nullptr) return 0;
  try {
    store.entries.clear();
    store.entries.reserve(kMarkerGrowth);
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return 0;
  }
  store.count = 0;
  store.capacity = kMarkerGrowth;

  const std::size_t expected = settings.map_three_fields ? 3 : 4;
  std::string raw;
  std::string_view fields[4];
  int32_t lines_with_fields = 0;
  int ok = 1;
  while (common::read_line(f, raw, true)) {
    // A NUL ends the text of a line, as it would in a C string.
    std::string_view line(raw.data(), std::strlen(raw.c_str()));
    if (line.empty()) continue;

    std::size_t count = 0;
    bool too_long = false;
    for (std::size_t i = 0; i < line.size();) {
      if (is_map_separator(line[i])) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < line.size() && !is_map_separator(line[i])) ++i;
      std::string_view field = line.substr(start, i - start);
      if (field.size() > kMaxField) too_long = true;
      if (count < 4) fields[count] = field;
      ++count;
    }
    if (count == 0) continue;
    for (std::size_t k = count; k < 4; ++k) fields[k] = std::string_view();

    // The name and the position must fit ".bmap.dat"; over-long texts are
    // refused rather than cut, so two markers can never end up with one
    // name, and a position too large is refused rather than wrapped.
    const std::optional<int32_t> position =
        too_long ? std::nullopt : field_to_int(fields[settings.map_three_fields ? 2 : 3]);
    if (!position || fields[1].size() > kMaxMarkerName) {
      report_map_line(raw);
      ok = 0;
      break;
    }
    if (count != expected) report_map_line(raw);

    auto entry = std::make_unique<MarkerEntry>();
    entry->generic = settings.map_generic;
    if (!fields[1].empty() && !set_marker_name(*entry, fields[1])) {
      ok = 0;
      break;
    }
    entry->position = *position;
    entry->genetic_position = settings.map_three_fields ? 0.0 : field_to_double(fields[2]);
    if (!settings.map_cm_scaled && entry->genetic_position > 50 && settings.verbose) {
      std::fprintf(stderr, "ERROR: %s\n", "looks like you need to specify --cm ?? ");
    }
    if (settings.map_cm_scaled) entry->genetic_position /= 100;
    entry->chromosome = common::lookup_chromosome(table, fields[0]);
    entry->ordinal = lines_with_fields++;

    if (entry->name.empty()) continue;
    if (store.count == store.capacity) {
      // A marker that cannot be stored would shift every later genotype
      // column, so a failed growth fails the map.
      if (store.capacity > std::numeric_limits<int32_t>::max() - kMarkerGrowth ||
          !grow_marker_list(store.capacity + kMarkerGrowth, store)) {
        ok = 0;
        break;
      }
    }
    store.entries.push_back(std::move(entry));
    ++store.count;
  }
  std::fclose(f);
  if (!ok) return 0;

  if (settings.verbose) {
    std::printf("%i markers to be included from %s\n", store.count, settings.map);
    if (settings.map_generic) std::printf("%s\n", "Read in as generic variants, rather than SNPS");
  }
  if (store.count == 0) return 0;
  if (!settings.snp_major || settings.map_no_columns) return 1;
  try {
    store.columns.clear();
    store.columns.reserve(static_cast<std::size_t>(store.count));
    for (int32_t i = 0; i < store.count; ++i) store.columns.push_back(std::make_unique<GenotypeColumn>());
  } catch (const std::bad_alloc&) {
    store.columns.clear();
    store.column_count = 0;
    return 0;
  }
  store.column_count = store.count;
  return 1;
}

int stage_and_read_marker_map(MarkerStore& store, RunSettings& settings, const ChromosomeTable& table, int rank) {
  const std::string source = settings.map;
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".map");
  if (source.empty() || !common::set_text_field(settings.map, local)) return 0;
  const auto staged = common::stage_shared_file(source, local);
  if (!staged) return 0;
  if (!read_marker_map(store, settings, table)) return 0;
  return common::release_staged_file(*staged) ? 1 : 0;
}

}  // namespace gwas::imp
