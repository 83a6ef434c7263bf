/*
 * Turns filtered genotype parts into packed matrices and writes the marker map, sample, seed and
 * permutation files that go with them. Markers are loaded as columns, then transposed into the
 * records of the kept persons, and each orientation has its own writer. The transposition empties
 * the marker store, so the SNP-major file has to be written before it. The ranked publish
 * functions pass a writer to one helper, which sets the path field that the writer reads and then
 * moves the file to the shared directory, at once or through a Publication.
 */
#include "qc/workfiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/random.h"
#include "common/text_io.h"
#include "qc/outputs.h"
#include "common/publication.h"

namespace gwas::qc {

namespace {

using File = common::FilePtr;

// Runs a writer with the local name <ldir><id>_<rank><sfx>_<rank> in the
// given path field, then moves the file to <rdir><id><sfx>; the path field
// keeps the local name. The ranked id lives only in the name: the writers
// never read the run id, and a run id of the full 79 characters has no room
// for "_<rank>" in its field.
// With a publication the move waits for the rest of the step, and a failed
// write leaves no local file either.
template <std::size_t N, typename Writer>
int publish_ranked(RunSettings& settings, char (&path_field)[N], const char* suffix, int rank, Writer write,
                   Publication* publication) {
  const std::string id = settings.id;
  const std::string ranked_id = id + "_" + std::to_string(rank);
  const std::string local = common::rank_after_suffix_name(settings.ldir, ranked_id, suffix, rank);
  // This has to come before write(), because the writers take their target from this path field.
  // With id "run", rank 0 and ".iped.dat" the local name ends in "run_0.iped.dat_0" and the shared
  // one in "run.iped.dat".
  if (!common::set_text_field(path_field, local)) return 0;
  const std::string shared = common::whole_run_name(settings.rdir, id, suffix);
  if (write() == 0) {
    if (publication != nullptr) (void)common::delete_file(local);
    return 0;
  }
  // Here 1 means that the move is queued. The shared file appears only when the caller publishes
  // the whole set.
  if (publication != nullptr) {
    defer_transfer(*publication, local, shared);
    return 1;
  }
  return common::transfer_file(local, shared) ? 1 : 0;
}

// Packs four genotypes into a byte, the first in the lowest two bits: entry 5 goes to byte 5 >> 2
// = 1, shifted by 2 * (5 & 3) = 2. The row is zeroed first because the bits are ORed in, and
// entries that are not packed stay zero. Vectors of unequal length leave the whole row zero. The
// caller keeps entries within both the vectors and the row.
void pack_row(uint8_t* row, int32_t row_bytes, const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
              int64_t entries) {
  std::fill(row, row + row_bytes, 0);
  if (first.size() != second.size()) return;
  for (int64_t k = 0; k < entries; ++k) {
    row[k >> 2] |= static_cast<uint8_t>(common::pack_genotype_bits(first[k] != 0, second[k] != 0) << (2 * (k & 3)));
  }
}

bool has_dirs(const RunSettings& s) { return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0'; }

}  // namespace

// Records and flags pair by index, and flag 0 keeps a marker. The number of kept markers heads the
// file, so the flags are counted before any record is encoded. With no marker kept, no file is
// made and the result is 0.
int write_filtered_marker_map(const std::vector<MarkerRecord>& records, const std::vector<uint8_t>& snp_flags,
                              const RunSettings& settings, Publication* publication) {
  if (records.empty() || records.size() != snp_flags.size() || !has_dirs(settings)) return 0;
  int32_t kept = 0;
  for (uint8_t f : snp_flags) kept += f == 0;
  if (kept == 0) return 0;
  common::Bytes bytes;
  common::put_i32(bytes, kept);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (snp_flags[i] == 0) common::encode_marker_record(bytes, records[i]);
  }
  const std::string local = common::whole_run_name(settings.ldir, settings.id, ".bmap.dat");
  if (!common::write_file_bytes(local, bytes)) {
    (void)common::delete_file(local);
    return 0;
  }
  const std::string shared = common::whole_run_name(settings.rdir, settings.id, ".bmap.dat");
  if (publication != nullptr) {
    defer_transfer(*publication, local, shared);
    return 1;
  }
  return common::transfer_file(local, shared) ? 1 : 0;
}

// Fills an empty list with one record for each person whose flag is 0, in input order. Slot
// numbers therefore count kept persons only: flags 0, 1, 0 give slot 0 to person 0 and slot 1 to
// person 2. The genotypes are filled in later by transpose_to_individuals, whose column entries
// must follow this same order.
int build_individual_list(IndividualList& list, int32_t n, const double* phenotypes, const uint8_t* person_flags,
                          const uint8_t* missing_flags, const uint8_t* male_flags) {
  if (!list.slots.empty() || list.count != 0 || n <= 0 || phenotypes == nullptr || person_flags == nullptr ||
      missing_flags == nullptr || male_flags == nullptr) {
    return 0;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) kept += person_flags[i] == 0;
  if (kept == 0) return 0;
  list.slots.reserve(static_cast<std::size_t>(kept));
  for (int32_t i = 0; i < n; ++i) {
    if (person_flags[i] != 0) continue;
    auto record = imp::new_individual_record();
    if (!record) return 0;
    record->male = male_flags[i];
    record->phenotype = phenotypes[i];
    record->phenotype_missing = missing_flags[i];
    list.slots.push_back(std::move(record));
  }
  // The counts are set only once all records exist.
  list.count = kept;
  list.capacity = kept;
  return 1;
}

// Gives the store m zeroed columns with two bytes per person, so about 2 * m * n bytes in all. A
// store that already has columns is refused, not extended.
int alloc_genotype_columns(MarkerStore& store, int32_t m, int32_t n) {
  if (m <= 0 || n <= 0 || !store.columns.empty()) return 0;
  store.columns.reserve(static_cast<std::size_t>(m));
  for (int32_t c = 0; c < m; ++c) {
    auto column = std::make_unique<imp::GenotypeColumn>();
    column->first.assign(static_cast<std::size_t>(n), 0);
    column->second.assign(static_cast<std::size_t>(n), 0);
    column->first_size = n;
    column->second_size = n;
    store.columns.push_back(std::move(column));
  }
  store.column_count = m;
  return 1;
}

// Appends the rows of the parts in rank order, so marker numbers follow from the part number and
// the place within the part. A part is an int64 byte count followed by one row of 2 * persons
// bytes per marker. After a failure the store may already hold columns, and it has to be emptied
// before another attempt because a filled store is refused.
int load_filtered_parts(const RunSettings& settings, MarkerStore& store) {
  if (!store.columns.empty() || settings.ldir[0] == '\0' || settings.rdir[0] == '\0') return 0;
  int32_t parts = 0, markers = 0, persons = 0;
  if (read_dims_file(parts, markers, persons, settings) == 0) return 0;
  // The store is as large as the rows that the dimensions announce: the
  // parts must hold them before it is allocated.
  const uint64_t wanted = static_cast<uint64_t>(markers) * static_cast<uint64_t>(persons) * 2;
  uint64_t held = 0;
  // Adds up the part sizes without their 8 head bytes and stops once they suffice. For 100 markers
  // and 50 persons 10000 bytes are wanted, which two parts of 5008 bytes just provide. A part that
  // is absent or has only its head adds nothing.
  for (int32_t a = 0; a < parts && held < wanted; ++a) {
    struct stat st {};
    const std::string shared = common::per_rank_name(settings.rdir, settings.id, a, ".fbped.dat");
    if (::stat(shared.c_str(), &st) == 0 && st.st_size > 8) held += static_cast<uint64_t>(st.st_size) - 8;
  }
  if (held < wanted) return 0;
  // Zero markers or persons pass the size check with wanted = 0 and are refused here.
  if (alloc_genotype_columns(store, markers, persons) == 0) return 0;
  const std::size_t row_bytes = 2 * static_cast<std::size_t>(persons);
  std::vector<uint8_t> row(row_bytes);
  int64_t loaded = 0;
  for (int32_t a = 0; a < parts; ++a) {
    const std::string shared = common::per_rank_name(settings.rdir, settings.id, a, ".fbped.dat");
    const std::string local = common::per_rank_name(settings.ldir, settings.id, a, ".fbped.dat");
    const auto staged = common::stage_shared_file(shared, local);
    // A part that cannot be staged does not end the load by itself. Its rows are then not counted,
    // and the comparison of loaded with markers at the end decides.
    if (!staged) continue;
    File f(std::fopen(staged->path.c_str(), "rb"));
    if (!f) {
      (void)common::release_staged_file(*staged);
      break;
    }
    uint8_t head[8];
    bool whole = true;
    struct stat part_stat {};
    if (std::fread(head, 1, 8, f.get()) == 8) {
      // The byte count at the head must be the rest of the part.
      const int64_t announced = common::get_i64(head);
      if (::fstat(fileno(f.get()), &part_stat) != 0 || announced < 0 || announced != part_stat.st_size - 8) {
        f.reset();
        (void)common::delete_file(local);
        return 0;
      }
      std::size_t got;
      // Only full rows are stored. After the loop got is 0 when the part ended on a row boundary,
      // else the length of the leftover piece.
      while ((got = std::fread(row.data(), 1, row_bytes, f.get())) == row_bytes) {
        if (loaded >= markers) {
          // A row beyond the announced markers has no column to go to. The value markers + 1
          // records the surplus and makes the check after the part fail.
          loaded = markers + 1;
          break;
        }
        imp::GenotypeColumn& column = *store.columns[static_cast<std::size_t>(loaded++)];
        for (int32_t j = 0; j < persons; ++j) {
          // The two bytes of a person lie side by side in the row: person 2 has bytes 4 and 5.
          column.first[static_cast<std::size_t>(j)] = row[2 * static_cast<std::size_t>(j)];
          column.second[static_cast<std::size_t>(j)] = row[2 * static_cast<std::size_t>(j) + 1];
        }
      }
      // A trailing piece of a row means the part was written for another
      // person count.
      whole = got == 0 || loaded > markers;
    }
    f.reset();
    (void)common::release_staged_file(*staged);
    if (!whole || loaded > markers) return 0;
  }
  return loaded == markers ? 1 : 0;
}

// Copies entry i of column j to entry j of record i, then drops the columns, so the store can be
// used for nothing else afterwards. Entry i of a column must belong to the person in slot i; only
// the lengths are checked here, not the order.
int transpose_to_individuals(MarkerStore& store, IndividualList& list) {
  if (list.slots.empty() || store.columns.empty()) return 0;
  const int32_t m = static_cast<int32_t>(store.columns.size());
  // All records get their full length before the copy, which goes column by column and writes into
  // each record at every step.
  for (auto& rec : list.slots) {
    if (!rec) return 0;
    rec->first.assign(static_cast<std::size_t>(m), 0);
    rec->second.assign(static_cast<std::size_t>(m), 0);
  }
  for (std::size_t j = 0; j < store.columns.size(); ++j) {
    const imp::GenotypeColumn& column = *store.columns[j];
    // A longer column is accepted and its surplus entries are ignored. A shorter one ends the call
    // with the store still filled and the record sizes not yet set.
    if (column.first.size() < list.slots.size() || column.second.size() < list.slots.size()) return 0;
    for (std::size_t i = 0; i < list.slots.size(); ++i) {
      list.slots[i]->first[j] = column.first[i];
      list.slots[i]->second[j] = column.second[i];
    }
  }
  for (auto& rec : list.slots) {
    rec->first_size = m;
    rec->second_size = m;
  }
  store.columns.clear();
  store.column_count = 0;
  return 1;
}

// Writes one packed row per person to settings.iped. The first record sets the row width, so this
// must follow transpose_to_individuals: before it the records have no genotypes and the result is
// 0.
int write_individual_major_file(const RunSettings& settings, const IndividualList& list) {
  if (settings.iped[0] == '\0' || list.slots.empty() || !list.slots[0] || list.slots[0]->first.empty()) return 0;
  const int32_t m = static_cast<int32_t>(list.slots[0]->first.size());
  common::PackedGenotypeMatrix matrix = common::make_packed_matrix(static_cast<int32_t>(list.slots.size()), m);
  for (std::size_t i = 0; i < list.slots.size(); ++i) {
    const imp::IndividualRecord& rec = *list.slots[i];
    // A record shorter than the first fills only part of its row: with m = 10 and 8 entries, the
    // last two genotypes stay zero bits.
    const int64_t entries = std::min<int64_t>(m, static_cast<int64_t>(rec.first.size()));
    pack_row(matrix.row(static_cast<int64_t>(i)), matrix.row_bytes, rec.first, rec.second, entries);
  }
  return common::write_packed_genotype_file(settings.iped, matrix) ? 1 : 0;
}

// The lambda holds settings by reference and so sees the path that publish_ranked has just put
// into settings.iped.
int publish_individual_major_file(RunSettings& settings, const IndividualList& list, int rank,
                                  Publication* publication) {
  return publish_ranked(settings, settings.iped, ".iped.dat", rank,
                        [&] { return write_individual_major_file(settings, list); }, publication);
}

// Counterpart of write_individual_major_file with the axes exchanged: one row per marker, one
// entry per person, and the first column sets the width.
int write_snp_major_file(const MarkerStore& store, const RunSettings& settings) {
  if (settings.sped[0] == '\0' || store.columns.empty() || !store.columns[0] || store.columns[0]->first.empty()) {
    return 0;
  }
  const int32_t n = static_cast<int32_t>(store.columns[0]->first.size());
  common::PackedGenotypeMatrix matrix = common::make_packed_matrix(static_cast<int32_t>(store.columns.size()), n);
  for (std::size_t j = 0; j < store.columns.size(); ++j) {
    const imp::GenotypeColumn& column = *store.columns[j];
    const int64_t entries = std::min<int64_t>(n, static_cast<int64_t>(column.first.size()));
    pack_row(matrix.row(static_cast<int64_t>(j)), matrix.row_bytes, column.first, column.second, entries);
  }
  return common::write_packed_genotype_file(settings.sped, matrix) ? 1 : 0;
}

int publish_snp_major_file(RunSettings& settings, const MarkerStore& store, int rank, Publication* publication) {
  return publish_ranked(settings, settings.sped, ".sped.dat", rank,
                        [&] { return write_snp_major_file(store, settings); }, publication);
}

// Writes the persons in slot order, so sample i describes row i of the individual-major file. A
// null slot fails the call before anything is written.
int write_sample_file(const RunSettings& settings, const IndividualList& list) {
  if (settings.samples[0] == '\0' || list.slots.empty()) return 0;
  std::vector<common::SampleRecord> records;
  records.reserve(list.slots.size());
  for (const auto& rec : list.slots) {
    if (!rec) return 0;
    common::SampleRecord s{};
    s.missing = rec->phenotype_missing;
    s.male = rec->male;
    // The individual records supply only the missing flag, sex and phenotype; the remaining fields
    // get the same constants for everyone.
    s.is_case = 0;
    s.phenotype = rec->phenotype;
    s.source = 0;
    s.stratum = -1;
    records.push_back(s);
  }
  return common::write_sample_records(settings.samples, records) ? 1 : 0;
}

int publish_sample_file(RunSettings& settings, const IndividualList& list, int rank, Publication* publication) {
  return publish_ranked(settings, settings.samples, ".samples.dat", rank,
                        [&] { return write_sample_file(settings, list); }, publication);
}

// Scales a 32-bit draw to the range 0 to n - 1: for n = 10 a draw of 2^31 gives 0.5 * 10 = 5. n
// must be positive, since n = 0 would return -1.
int32_t random_below(int32_t n) {
  const uint32_t u = common::next_random_u32();
  const double scaled = static_cast<double>(u) * 0x1p-32 * static_cast<double>(n);
  const auto b = static_cast<int32_t>(scaled);
  return b == n ? n - 1 : b;
}

// Draws count seeds, each below the current time in seconds. Each seed uses up one number of the
// generator, so another count or another place for this call changes what later draws from it
// return.
int write_seed_file(const RunSettings& settings, int32_t count) {
  const auto now = static_cast<int32_t>(std::time(nullptr));
  // std::time reports failure as -1, which would be no valid bound for random_below.
  if (count < 0 || now <= 0 || settings.rseed_path[0] == '\0') return 0;
  std::vector<uint32_t> seeds;
  seeds.reserve(static_cast<std::size_t>(count));
  for (int32_t r = 0; r < count; ++r) seeds.push_back(static_cast<uint32_t>(random_below(now)));
  return common::write_random_seeds(settings.rseed_path, seeds) ? 1 : 0;
}

int publish_seed_file(RunSettings& settings, int32_t count, int rank, Publication* publication) {
  return publish_ranked(settings, settings.rseed_path, ".rseed.dat", rank,
                        [&] { return write_seed_file(settings, count); }, publication);
}

// Writes the row and column counts and then the rows, all as int32, so 1000 rows of 500 columns
// take 8 + 2000000 bytes. Each row is written as soon as it is drawn, and only one is held in
// memory.
int write_permutation_file(const RunSettings& settings, int32_t rows, int32_t columns) {
  if (rows <= 0 || columns <= 0 || settings.perm[0] == '\0') return 0;
  std::vector<int32_t> perm(static_cast<std::size_t>(columns));
  File f(std::fopen(settings.perm, "wb"));
  if (!f) return 0;
  std::vector<char> stream_buffer(1 << 20);
  std::setvbuf(f.get(), stream_buffer.data(), _IOFBF, stream_buffer.size());
  common::Bytes bytes;
  common::put_i32(bytes, rows);
  common::put_i32(bytes, columns);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return 0;
  for (int32_t k = 0; k < rows; ++k) {
    if (common::random_permutation(perm.data(), columns) == 0) return 0;
    bytes.clear();
    for (int32_t v : perm) common::put_i32(bytes, v);
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return 0;
  }
  // Buffered bytes may fail to reach the disk as late as the close, so its result decides the
  // outcome.
  return common::close_written_file(f) ? 1 : 0;
}

int publish_permutation_file(RunSettings& settings, int32_t rows, int32_t columns, int rank,
                             Publication* publication) {
  return publish_ranked(settings, settings.perm, ".perm.dat", rank,
                        [&] { return write_permutation_file(settings, rows, columns); }, publication);
}

// Returns a table only when the file matches its own header exactly and the rows pass the
// permutation check.
std::optional<PermutationTable> read_permutation_file(const std::string& path) {
  common::Bytes bytes;
  if (!common::read_file_bytes(path, bytes)) return std::nullopt;
  common::ByteReader in{bytes.data(), bytes.size()};
  PermutationTable table;
  if (!in.read_i32(table.rows) || !in.read_i32(table.columns) || table.rows < 0 || table.columns < 0) {
    return std::nullopt;
  }
  const uint64_t entries = static_cast<uint64_t>(table.rows) * static_cast<uint64_t>(table.columns);
  // Refuses both a truncated file and one with extra bytes, before memory is taken for the
  // entries: 2 rows of 3 columns need exactly 24 bytes after the header. The product is formed in
  // 64 bits, where even the largest int32 counts do not overflow.
  if (in.remaining() != entries * 4) return std::nullopt;
  table.entries.resize(entries);
  for (auto& v : table.entries) {
    if (!in.read_i32(v)) return std::nullopt;
  }
  if (!common::rows_are_permutations(table.entries.data(), static_cast<uint64_t>(table.rows), table.columns)) {
    return std::nullopt;
  }
  return table;
}

// The longest text, "4294967295\n", has 11 characters and fits the buffer, so len is the full
// length. The name is built with an empty directory, and publish_bytes gets the settings along
// with it.
int write_seed_text(const RunSettings& settings, uint32_t seed) {
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%u\n", seed);
  const std::string name = common::whole_run_name("", settings.id, ".rseed.txt");
  return publish_bytes(settings, name, std::string(text, static_cast<std::size_t>(len))) ? 1 : 0;
}

int remove_intermediate_files(const RunSettings& settings) {
  if (settings.id[0] == '\0' || settings.ldir[0] == '\0') return 0;
  int32_t parts = 0, markers = 0, persons = 0;
  // Without readable dimensions the number of parts is unknown, so nothing is deleted and the call
  // still counts as done.
  if (read_dims_file(parts, markers, persons, settings) == 0) return 1;
  // The parts go before ".dims.txt", which holds their number. If the run stops in between, a
  // later call can still find the rest.
  for (int32_t i = 0; i < parts; ++i) {
    (void)common::delete_file(common::per_rank_name(settings.rdir, settings.id, i, ".fbped.dat"));
  }
  for (const char* sfx : {".dims.txt", ".std.dat", ".flog.txt"}) {
    (void)common::delete_file(common::whole_run_name(settings.rdir, settings.id, sfx));
  }
  // What a mode 2 killed while it published left beside the work files.
  for (const char* sfx : {".bmap.dat", ".iped.dat", ".sped.dat", ".samples.dat", ".rseed.dat", ".perm.dat"}) {
    common::remove_publication_leftovers(common::whole_run_name(settings.rdir, settings.id, sfx));
  }
  return 1;
}

}  // namespace gwas::qc
