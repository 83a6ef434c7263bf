/*
 * Turns a filled marker store and person list into output files: missingness per person, sex and
 * founder flags, the binary marker map, the binary genotypes and a text summary. The writers check
 * counts and array sizes before their loops index the data, and return 1 only when the file was
 * written. Most output goes to a local name under ldir first and then through publish, which
 * transfers it to the shared name under rdir or defers that when a Publication is given. The
 * marker map is the exception and goes straight to settings.bmap.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/publication.h"
#include "common/records.h"
#include "common/text_io.h"
#include "import/import.h"

namespace gwas::imp {

namespace {

using common::FilePtr;


// Every marker has its entry and a column holding the same N persons in
// both bit arrays.
bool columns_hold(const MarkerStore& store, int32_t persons) {
  // Recorded sizes and real vector sizes are both compared, because the writers index every person
  // without bounds checks. There must be exactly count columns, whereas entries may hold more than
  // count.
  if (store.count <= 0 || store.column_count != store.count ||
      store.columns.size() != static_cast<std::size_t>(store.count) ||
      store.entries.size() < static_cast<std::size_t>(store.count)) {
    return false;
  }
  for (int32_t j = 0; j < store.count; ++j) {
    if (!store.entries[static_cast<std::size_t>(j)]) return false;
  }
  for (const auto& column : store.columns) {
    if (!column || column->first_size != persons || column->second_size != persons ||
        column->first.size() != static_cast<std::size_t>(persons) ||
        column->second.size() != static_cast<std::size_t>(persons)) {
      return false;
    }
  }
  return true;
}

bool list_holds(const IndividualList& list) {
  if (list.count <= 0 || list.slots.size() < static_cast<std::size_t>(list.count)) return false;
  for (int32_t i = 0; i < list.count; ++i) {
    if (!list.slots[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

// Only the pair (1, 0) means missing; every other pair counts as a genotype.
bool is_missing(uint8_t first, uint8_t second) { return first == 1 && second == 0; }

int publish(const std::string& local, const std::string& shared, bool written, common::Publication* publication) {
  // A failed write ends here, so a partial local file is not passed on to the shared name.
  if (!written) return 0;
  if (publication != nullptr) {
    common::defer_transfer(*publication, local, shared);
    // Here 1 means only that the transfer was handed over. Its outcome is not known yet, and the
    // local file has to stay in place until it is done.
    return 1;
  }
  return common::transfer_file(local, shared) ? 1 : 0;
}

}  // namespace

// Compares instead of subtracting, since a - b would overflow for INT32_MIN and 1.
int compare_int32(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int32_t median_of_sorted(const int32_t* counts, std::size_t n) {
  if (n == 0) return 0;
  if (n % 2 == 1) return counts[n / 2];
  // The sum is taken in 64 bits, as two large counts could exceed int32_t, and the halving
  // truncates: middle counts 3 and 6 give 4. The counts must already be in ascending order.
  return static_cast<int32_t>((static_cast<int64_t>(counts[n / 2 - 1]) + counts[n / 2]) / 2);
}

// Computes each person's share of missing genotypes over the markers that apply to that person.
// With 10 markers, 2 of them on Y, a person who is not male is judged on 8, and 2 missing among
// those give 0.25. The text file holds n, then one fraction per line in list order, so a person is
// identified by line position alone.
int write_person_missingness(const MarkerStore& store, const IndividualList& list, const RunSettings& settings,
                             const ChromosomeTable& table, const std::string& path) {
  if (!list_holds(list) || settings.id[0] == '\0' || settings.ldir[0] == '\0') return 0;
  const int32_t n = list.count;
  if (!columns_hold(store, n)) return 0;
  std::vector<int32_t> missing(static_cast<std::size_t>(n), 0);
  std::vector<int32_t> considered(static_cast<std::size_t>(n), 0);
  std::vector<uint8_t> male(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) male[static_cast<std::size_t>(i)] = list.slots[static_cast<std::size_t>(i)]->male;
  for (int32_t j = 0; j < store.count; ++j) {
    const GenotypeColumn& column = *store.columns[static_cast<std::size_t>(j)];
    const bool on_y = common::chromosome_is_y(table, store.entries[static_cast<std::size_t>(j)]->chromosome);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      // A Y genotype says nothing about a person who is not male.
      if (on_y && male[i] != 1) continue;
      ++considered[i];
      missing[i] += is_missing(column.first[i], column.second[i]) ? 1 : 0;
    }
  }
  FilePtr file(std::fopen(path.c_str(), "w"));
  if (!file) return 0;
  std::fprintf(file.get(), "%i\n", n);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    // considered stays 0 for a person who is not male when all markers are on Y; testing for it
    // avoids dividing 0 by 0 and printing nan.
    const double fraction =
        (considered[i] == 0 || missing[i] == 0) ? 0.0 : static_cast<double>(missing[i]) / considered[i];
    std::fprintf(file.get(), "%2.16f\n", fraction);
  }
  return common::close_written_file(file) ? 1 : 0;
}

int publish_person_missingness(const MarkerStore& store, const IndividualList& list, const RunSettings& settings,
                               const ChromosomeTable& table, int rank, common::Publication* publication) {
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".pm.dat");
  const std::string shared = common::whole_run_name(settings.rdir, settings.id, ".pm.dat");
  // The write is an argument of the call, so the local file is finished before publish starts.
  return publish(local, shared, write_person_missingness(store, list, settings, table, local) == 1, publication);
}

// Writes the count, then all male flags, then all founder flags. For n = 3 that is 10 bytes: the
// count in 0 to 3, male in 4 to 6, founder in 7 to 9. Stored values other than 1 are written as 0.
int write_founder_flags(const IndividualList& list, const RunSettings& settings, const std::string& path) {
  if (!list_holds(list) || settings.id[0] == '\0' || settings.ldir[0] == '\0') return 0;
  const int32_t n = list.count;
  common::Bytes out;
  out.reserve(4 + 2 * static_cast<std::size_t>(n));
  common::put_i32(out, n);
  for (int32_t i = 0; i < n; ++i) common::put_u8(out, list.slots[static_cast<std::size_t>(i)]->male == 1 ? 1 : 0);
  for (int32_t i = 0; i < n; ++i) common::put_u8(out, list.slots[static_cast<std::size_t>(i)]->founder == 1 ? 1 : 0);
  return common::write_file_bytes(path, out) ? 1 : 0;
}

int publish_founder_flags(const IndividualList& list, const RunSettings& settings, int rank,
                          common::Publication* publication) {
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".ff.dat");
  const std::string shared = common::whole_run_name(settings.rdir, settings.id, ".ff.dat");
  return publish(local, shared, write_founder_flags(list, settings, local) == 1, publication);
}

int write_bmap_file(const MarkerStore& store, const ChromosomeTable& table, const RunSettings& settings) {
  if (store.count <= 0 || store.entries.size() < static_cast<std::size_t>(store.count) || !table.built ||
      settings.bmap[0] == '\0') {
    return 0;
  }
  // All records are built in memory first, so a refused name returns before settings.bmap is
  // touched.
  common::Bytes out;
  out.reserve(4 + common::kMarkerRecordBytes * static_cast<std::size_t>(store.count));
  common::put_i32(out, store.count);
  for (int32_t j = 0; j < store.count; ++j) {
    const MarkerEntry& entry = *store.entries[static_cast<std::size_t>(j)];
    // Refused, not cut: a cut name could collide with another marker's.
    if (entry.name.size() > kMaxMarkerName) return 0;
    // Starts zero-filled, so the bytes after a shorter name or allele are 0.
    common::MarkerRecord rec{};
    std::memcpy(rec.name, entry.name.data(), entry.name.size());
    rec.position = entry.position;
    rec.chromosome = static_cast<int16_t>(entry.chromosome);
    rec.flag_a = 1;
    rec.flag_b = 1;
    std::memcpy(rec.allele1, entry.allele1, std::min<std::size_t>(std::strlen(entry.allele1), 2));
    std::memcpy(rec.allele2, entry.allele2, std::min<std::size_t>(std::strlen(entry.allele2), 2));
    common::encode_marker_record(out, rec);
  }
  return common::write_file_bytes(settings.bmap, out) ? 1 : 0;
}

// After the 8-byte header the rows follow in marker order, each holding both bits of person 0,
// then of person 1 and so on. The pair for marker j and person i starts at byte 8 + 2 * n * j + 2
// * i.
int write_bped_file(const RunSettings& settings, const MarkerStore& store, const std::string& path) {
  if (settings.ldir[0] == '\0' || settings.id[0] == '\0' || store.count <= 0 || store.columns.empty() ||
      !store.columns[0]) {
    return 0;
  }
  // The first column sets the number of persons; columns_hold then demands the same of the others.
  const int32_t n = store.columns[0]->first_size;
  if (n <= 0 || !columns_hold(store, n)) return 0;
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return 0;
  common::Bytes header;
  common::put_i32(header, store.count);
  common::put_i32(header, n);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return 0;
  // Rows are interleaved a few markers at a time, so the file is written in
  // large pieces without holding a second copy of the genotypes.
  const std::size_t row = 2 * static_cast<std::size_t>(n);
  // Aims at 1 MiB per write: n = 1000 gives rows of 2000 bytes and 524 rows per chunk. Above
  // 524288 persons the division gives 0, and the max keeps one row per chunk so that the loop
  // still advances.
  const std::size_t rows_per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / row);
  std::vector<uint8_t> chunk(row * rows_per_chunk);
  for (std::size_t j = 0; j < static_cast<std::size_t>(store.count);) {
    const std::size_t rows = std::min(rows_per_chunk, static_cast<std::size_t>(store.count) - j);
    for (std::size_t r = 0; r < rows; ++r) {
      const GenotypeColumn& column = *store.columns[j + r];
      uint8_t* out = chunk.data() + r * row;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        out[2 * i] = column.first[i];
        out[2 * i + 1] = column.second[i];
      }
    }
    if (std::fwrite(chunk.data(), 1, rows * row, file.get()) != rows * row) return 0;
    j += rows;
  }
  return common::close_written_file(file) ? 1 : 0;
}

int publish_bped_file(const RunSettings& settings, const MarkerStore& store, int rank,
                      common::Publication* publication) {
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".bped.dat");
  const std::string shared = common::whole_run_name(settings.rdir, settings.id, ".bped.dat");
  return publish(local, shared, write_bped_file(settings, store, local) == 1, publication);
}

// Y markers count for everyone here, unlike in write_person_missingness, so the person figures can
// differ from the fractions in that file.
int write_missingness_summary(const RunSettings& settings, const MarkerStore& store,
                              common::Publication* publication) {
  if (settings.ldir[0] == '\0' || settings.rdir[0] == '\0' || settings.id[0] == '\0' || store.count <= 0 ||
      store.columns.empty() || !store.columns[0]) {
    return 0;
  }
  const int32_t n = store.columns[0]->first_size;
  if (n <= 0 || !columns_hold(store, n)) return 0;
  std::vector<int32_t> marker_missing;
  std::vector<int32_t> person_missing;
  try {
    marker_missing.assign(static_cast<std::size_t>(store.count), 0);
    person_missing.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(store.count); ++j) {
    const GenotypeColumn& column = *store.columns[j];
    int32_t count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const int32_t miss = is_missing(column.first[i], column.second[i]) ? 1 : 0;
      count += miss;
      person_missing[i] += miss;
    }
    marker_missing[j] = count;
  }
  const auto ascending = [](int32_t a, int32_t b) { return compare_int32(a, b) < 0; };
  // Sorting in place loses which marker or person a count belongs to; only minimum, maximum and
  // median are taken afterwards.
  std::sort(marker_missing.begin(), marker_missing.end(), ascending);
  std::sort(person_missing.begin(), person_missing.end(), ascending);
  const double persons = n;
  const double markers = store.count;
  // persons and markers are doubles, so these are real divisions, and the checks above keep both
  // over 0. The median is truncated as a count first: middle counts 3 and 6 among 100 persons give
  // 0.04, not 0.045.
  const double values[6] = {
      marker_missing.front() / persons,
      marker_missing.back() / persons,
      median_of_sorted(marker_missing.data(), marker_missing.size()) / persons,
      person_missing.front() / markers,
      person_missing.back() / markers,
      median_of_sorted(person_missing.data(), person_missing.size()) / markers,
  };
  const std::string local = common::whole_run_name(settings.ldir, settings.id, ".summary.txt");
  const std::string shared = common::whole_run_name(settings.rdir, settings.id, ".summary.txt");
  FilePtr file(std::fopen(local.c_str(), "w"));
  if (!file) return 0;
  std::fprintf(file.get(), "SNP_MIN_MISSINGNESS=%1.10f\n", values[0]);
  std::fprintf(file.get(), "SNP_MAX_MISSINGNESS=%1.10f\n", values[1]);
  std::fprintf(file.get(), "SNP_MEDIAN_MISSINGNESS=%1.10f\n", values[2]);
  std::fprintf(file.get(), "PERSON_MIN_MISSINGNESS=%1.10f\n", values[3]);
  std::fprintf(file.get(), "PERSON_MAX_MISSINGNESS=%1.10f\n", values[4]);
  std::fprintf(file.get(), "PERSON_MEDIAN_MISSINGNESS=%1.10f\n", values[5]);
  return publish(local, shared, common::close_written_file(file), publication);
}

}  // namespace gwas::imp
