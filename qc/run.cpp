#include "qc/run.h"

#include <mpi.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/option_values.h"
#include "common/random.h"
#include "common/text_io.h"
#include "qc/filters.h"
#include "qc/inputs.h"
#include "qc/outputs.h"
#include "common/publication.h"
#include "qc/workfiles.h"

namespace gwas::qc {

using common::ProgramContext;
using common::ProgramOption;

namespace {

double in_unit_range_or(double v, double fallback) { return v >= 0.0 && v <= 1.0 ? v : fallback; }

using File = common::FilePtr;

// Person inputs of a filtering run, all checked against the person count of
// ".bped.dat".
struct PersonInputs {
  std::vector<double> missing_fraction;
  std::vector<uint8_t> sex_founder;  // n male flags, then n founder flags
  std::vector<double> phenotypes;
  std::vector<uint8_t> missing_flags;
  std::vector<uint8_t> person_flags;
};

bool load_person_inputs(common::RunSettings& s, int32_t n, PersonInputs& in) {
  // A named exclusion list that cannot be read would exclude nobody and
  // the run would look like a success.
  if (s.exclude_list[0] != '\0' && !common::open_file(s.exclude_list, "r")) return false;
  int32_t pm_count = 0, ff_count = 0;
  auto missing = read_person_missingness(s, pm_count);
  auto sex = read_sex_founder_flags(s, ff_count);
  if (!missing || !sex || pm_count != n || ff_count != n) return false;
  auto pheno = read_phenotypes(s, n, in.missing_flags, true);
  if (!pheno) return false;
  in.missing_fraction = std::move(*missing);
  in.sex_founder = std::move(*sex);
  in.phenotypes = std::move(*pheno);
  in.person_flags.assign(static_cast<std::size_t>(n), 0);
  return true;
}

PersonData person_view(const PersonInputs& in, int32_t n) {
  PersonData p;
  p.n = n;
  p.person_flags = in.person_flags.data();
  p.male_flags = in.sex_founder.data();
  p.founder_flags = in.sex_founder.data() + n;
  p.phenotypes = in.phenotypes.data();
  return p;
}

void apply_person_filters(const common::RunSettings& s, const QcOptions& opt, int32_t n, PersonInputs& in) {
  if (opt.exclude_given) (void)apply_exclusion_list(s, n, in.person_flags.data());
  apply_missingness_filter(s.mind, in.missing_fraction.data(), n, in.person_flags.data());
}

bool filter_markers(MarkerBlock& block, const PersonInputs& in, int32_t n, const ProgramContext& ctx) {
  if (block.count == 0) return true;
  const PersonData persons = person_view(in, n);
  if (filter_snp_block(block, persons, ctx.settings, ctx.chromosomes) == 0) return false;
  if (ctx.settings.hwe_on != 0 && filter_hwe_block(block, persons, ctx.settings, ctx.chromosomes) == 0) {
    return false;
  }
  return true;
}

int32_t count_kept(const uint8_t* flags, int32_t count) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) kept += flags[i] == 0;
  return kept;
}

// The whole-run files that need no gathered array: every process holds the
// same person flags and settings.
enum class SharedFile { PersonFlags, SettingsLog };
// With several processes ranks 1, 2, ... move them while process 0 moves
// the files of the gathered arrays, so the transfer pauses overlap instead
// of adding up on process 0.
int shared_file_writer(SharedFile file, int procs) {
  if (procs == 1) return 0;
  if (procs == 2) return 1;
  return 1 + static_cast<int>(file) % (procs - 1);
}

// This process's share of ".std.dat", ".ptd.dat", ".flog.txt" and
// ".fslog.txt", in that order; markers (the results of all markers) is
// given on process 0 only. The settings log does not decide success.
// ".dims.txt" is not among them: it tells mode 2 that the whole run
// succeeded, so it is published alone, after all of these.
bool write_whole_run_outputs(const ProgramContext& ctx, const QcOptions& opt, const MarkerResults* markers,
                             const std::vector<common::MarkerRecord>& records, const PersonInputs& in, int32_t n) {
  const common::RunSettings& s = ctx.settings;
  auto mine = [&](SharedFile f) { return shared_file_writer(f, ctx.procs) == ctx.rank; };
  if (markers != nullptr && write_flag_file(markers->snp_flags, markers->count, s, ".std.dat") == 0) return false;
  if (mine(SharedFile::PersonFlags) && write_flag_file(in.person_flags.data(), n, s, ".ptd.dat") == 0) return false;
  if (markers != nullptr) {
    std::optional<std::vector<int32_t>> listed;
    if (opt.exclude_given) listed = read_exclusion_flags(s, n);
    if (write_filter_log(*markers, records, in.person_flags.data(), in.missing_fraction.data(), n, listed, s) == 0) {
      return false;
    }
  }
  if (mine(SharedFile::SettingsLog)) (void)write_settings_log(s);
  return true;
}

bool publish_dims(const ProgramContext& ctx, const PersonInputs& in, int32_t n, int32_t kept_markers) {
  return write_dims_file(ctx.procs, kept_markers, count_kept(in.person_flags.data(), n), ctx.settings) != 0;
}

// A collective call that fails leaves the processes out of step: no later
// meeting could be trusted, so the job ends here on every process.
void require_collective(int code) {
  if (code != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 1);
}

// A meeting of all processes: every one must report success. Every process
// comes with its flag, whatever failed before, so that all fail together.
bool meet(bool ok, int procs) {
  require_collective(MPI_Barrier(MPI_COMM_WORLD));
  int flag = ok ? 1 : 0, sum = 0;
  require_collective(MPI_Allreduce(&flag, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
  return sum == procs;
}

// Runs one step of a process between two meetings: an exception (a failed
// allocation, say) fails the step here, so that the process still reaches
// the next meeting with its flag.
template <class Step>
bool guarded(Step&& step) {
  try {
    return step();
  } catch (...) {
    return false;
  }
}

int run_mode1(ProgramContext& ctx, const QcOptions& opt) {
  common::RunSettings& s = ctx.settings;
  const int procs = ctx.procs, rank = ctx.rank;

  int32_t markers = 0, n = 0;
  int64_t block_size = 0, first = 0, last = 0;
  std::vector<uint8_t> rows;
  std::vector<common::MarkerRecord> records;
  PersonInputs in;
  std::vector<uint8_t> snp_flags, codes, all_flags, all_codes;
  std::vector<double> values, all_values;
  const bool loaded = guarded([&] {
    File bped(s.bped[0] != '\0' ? std::fopen(s.bped, "rb") : nullptr);
    if (!bped || !read_genotype_header(bped.get(), markers, n)) return false;
    block_size = (static_cast<int64_t>(markers) + procs - 1) / procs;
    first = std::min<int64_t>(rank * block_size, markers);
    last = first + block_size;
    if (last > markers || rank == procs - 1) last = markers;
    // More processes than blocks leaves the last ones an empty part.
    if (last > first) {
      auto got = read_genotype_rows(bped.get(), markers, n, static_cast<int32_t>(first), static_cast<int32_t>(last));
      auto recs = read_marker_range(s, static_cast<int32_t>(first), static_cast<int32_t>(last));
      if (!got || !recs) return false;
      rows = std::move(*got);
      records = std::move(*recs);
    }
    if (read_marker_count(s) != markers || !load_person_inputs(s, n, in)) return false;
    const std::size_t b = static_cast<std::size_t>(block_size);
    snp_flags.assign(b, 0);
    codes.assign(b, 0);
    values.assign(b, -1.0);
    if (rank == 0) {
      const std::size_t total = b * static_cast<std::size_t>(procs);
      all_flags.resize(total);
      all_codes.resize(total);
      all_values.resize(total);
    }
    return true;
  });
  if (!meet(loaded, procs)) return -1;

  // From here on this run replaces the run id's mode-1 outputs: a
  // ".dims.txt" of an earlier run must not vouch for them if this one fails.
  if (rank == 0) (void)common::delete_file(common::whole_run_name(s.rdir, s.id, ".dims.txt"));
  const int32_t count = static_cast<int32_t>(last - first);
  const int32_t b = static_cast<int32_t>(block_size);
  const bool filtered = guarded([&] {
    apply_person_filters(s, opt, n, in);
    MarkerBlock block{rows.data(), records.data(), snp_flags.data(), codes.data(), values.data(), count};
    return filter_markers(block, in, n, ctx);
  });
  // Blocks that keep no marker are empty parts, but a run that keeps none
  // at all would only leave parts nobody can use: it stops before writing.
  int kept_here = filtered ? count_kept(snp_flags.data(), count) : 0, kept_total = 0;
  require_collective(MPI_Allreduce(&kept_here, &kept_total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
  const bool written = filtered && kept_total > 0 && guarded([&] {
    return write_filtered_genotype_part(rows.data(), count, n, snp_flags.data(), in.person_flags.data(), rank, s) != 0;
  });
  rows = {};
  if (!meet(written, procs)) return -1;

  require_collective(
      MPI_Gather(snp_flags.data(), b, MPI_UNSIGNED_CHAR, all_flags.data(), b, MPI_UNSIGNED_CHAR, 0, MPI_COMM_WORLD));
  require_collective(MPI_Gather(codes.data(), b, MPI_CHAR, all_codes.data(), b, MPI_CHAR, 0, MPI_COMM_WORLD));
  require_collective(MPI_Gather(values.data(), b, MPI_DOUBLE, all_values.data(), b, MPI_DOUBLE, 0, MPI_COMM_WORLD));

  const bool outputs = guarded([&] {
    if (rank != 0) return write_whole_run_outputs(ctx, opt, nullptr, records, in, n);
    auto map = common::read_marker_records(s);
    if (!map || map->size() != static_cast<std::size_t>(markers)) return false;
    const MarkerResults results{all_flags.data(), all_codes.data(), all_values.data(), markers};
    return write_whole_run_outputs(ctx, opt, &results, *map, in, n);
  });
  // The last meeting: only when every process and process 0's whole-run
  // files are in place does ".dims.txt" tell mode 2 that the run is whole.
  if (!meet(outputs, procs)) return -1;
  if (rank != 0) return 0;
  return guarded([&] { return publish_dims(ctx, in, n, kept_total); }) ? 0 : -1;
}

// Every name mode 2 builds must fit its 256-byte field; a name that does
// not is refused before anything is written.
bool mode2_names_fit(const common::RunSettings& s) {
  const std::string id = s.id;
  std::vector<std::string> names = {common::whole_run_name(s.ldir, id, ".bmap.dat"),
                                    common::whole_run_name(s.ldir, id, ".rseed.txt")};
  for (const char* sfx : {".bmap.dat", ".iped.dat", ".sped.dat", ".samples.dat", ".rseed.dat", ".perm.dat",
                          ".rseed.txt"}) {
    names.push_back(common::whole_run_name(s.rdir, id, sfx));
    names.push_back(common::rank_after_suffix_name(s.ldir, id + "_0", sfx, 0));
  }
  for (const std::string& name : names) {
    if (name.size() > 255) return false;
  }
  return true;
}

int run_mode2(ProgramContext& ctx, const QcOptions& opt, uint32_t master_seed) {
  common::RunSettings& s = ctx.settings;
  if (ctx.procs != 1 || opt.layout == PackedLayout::None) return -1;
  int32_t snp_count = 0, n = 0, ff_count = 0;
  auto snp_flags = read_flag_file(s, ".std.dat", snp_count);
  auto person_flags = read_flag_file(s, ".ptd.dat", n);
  if (!snp_flags || !person_flags) return -1;
  std::vector<uint8_t> missing(static_cast<std::size_t>(n), 0);
  auto phenotypes = read_phenotypes(s, n, missing, true);
  auto records = common::read_marker_records(s);
  auto sex = read_sex_founder_flags(s, ff_count);
  if (!phenotypes || !records || !sex || ff_count != n) return -1;

  // Everything mode 1 left must describe the same markers and persons.
  int32_t parts = 0, kept_snps = 0, kept_persons = 0;
  if (read_dims_file(parts, kept_snps, kept_persons, s) == 0) return -1;
  int32_t unflagged_snps = 0, unflagged_persons = 0;
  for (uint8_t f : *snp_flags) unflagged_snps += f == 0;
  for (uint8_t f : *person_flags) unflagged_persons += f == 0;
  if (unflagged_snps != kept_snps || unflagged_persons != kept_persons) return -1;
  // A mode 2 killed after it replaced the import's map by the filtered one
  // left the kept records themselves: its rerun goes on from them.
  std::vector<uint8_t> map_flags = std::move(*snp_flags);
  if (records->size() != map_flags.size()) {
    if (records->size() != static_cast<std::size_t>(kept_snps)) return -1;
    map_flags.assign(records->size(), 0);
  }

  if (!mode2_names_fit(s)) return -1;

  // Mode 2 is all or nothing: every work file is written in the local
  // directory first, and only then do they all replace their shared names.
  // A failure (a full disk, say) leaves the shared directory as mode 1 left
  // it, so the same command can be run again. The move of each file draws
  // its number where the move stands in the order, so the seeds and
  // permutations are those of files moved one by one. ".samples.dat", which
  // every reader of the work files reads, is the set's keystone
  // (publication.h): a mode 2 killed on its way leaves none, and the import's
  // map or the filtered one, from either of which the rerun goes on.
  imp::IndividualList list;
  imp::MarkerStore store;
  Publication out;
  out.keystone = common::whole_run_name(s.rdir, s.id, ".samples.dat");
  auto fail = [&out] {
    abandon_publication(out);
    return -1;
  };
  if (build_individual_list(list, n, phenotypes->data(), person_flags->data(), missing.data(), sex->data()) == 0) {
    return -1;
  }
  if (load_filtered_parts(s, store) == 0) return -1;
  if (write_filtered_marker_map(*records, map_flags, s, &out) == 0) return fail();
  if (opt.layout == PackedLayout::IndividualMajor) {
    if (transpose_to_individuals(store, list) == 0 || publish_individual_major_file(s, list, 0, &out) == 0) {
      return fail();
    }
  } else if (publish_snp_major_file(s, store, 0, &out) == 0) {
    return fail();
  }
  store = {};
  if (publish_sample_file(s, list, 0, &out) == 0) return fail();
  if (opt.rng) {
    if (publish_seed_file(s, opt.available_procs, 0, &out) == 0) return fail();
    if (publish_permutation_file(s, s.nperm, list.count, 0, &out) == 0) return fail();
  }
  if (!publish_all(out)) return fail();
  if (opt.rng) (void)write_seed_text(s, master_seed);
  (void)remove_intermediate_files(s);
  return 0;
}

}  // namespace

std::vector<ProgramOption> qc_option_table(bool with_preserve) {
  std::vector<ProgramOption> table = {
      {"bmap", 1, 'm', true},
      {"bped", 1, 'B', true},
      {"phe", 1, 'f', true},
      {"id", 1, 'i', false},
      {"ldir", 1, 'd', true},
      {"rdir", 1, 'R', true},
      {"mpheno", 1, 'n', false},
      {"hwe", 1, 'a', false},
      {"hwe2", 1, 'b', false},
      {"mind", 1, 'e', false},
      {"geno", 1, 'g', false},
      {"maf", 1, 'h', false},
      {"available-procs", 1, 'N', false},
      {"row-major", 1, 'r', false},
      {"nperm", 1, 'W', false},
      {"seed", 1, 'S', false},
      {"mode", 1, 'M', false},
      {"exclude-list", 1, 'E', false},
      {"missingness", 1, 'Q', true},
      {"founders", 1, 'F', true},
      {"no-rng", 2, 'z', false},
      {"pheno-name", 1, 'Z', false},
  };
  if (with_preserve) table.push_back({"preserve", 2, 'p', false});
  return table;
}

bool apply_qc_option(ProgramContext& ctx, QcOptions& opt, int letter, const char* arg) {
  common::RunSettings& s = ctx.settings;
  using common::take_text_option;
  switch (letter) {
    case 'm':
      return take_text_option(s.bmap, arg);
    case 'B':
      return take_text_option(s.bped, arg);
    case 'f':
      return take_text_option(s.phe, arg);
    case 'i':
      return take_text_option(s.id, arg);
    case 'd':
      return take_text_option(s.ldir, arg);
    case 'R':
      return take_text_option(s.rdir, arg);
    case 'Q':
      return take_text_option(s.missingness, arg);
    case 'F':
      return take_text_option(s.founders, arg);
    case 'Z':
      return take_text_option(s.pheno_name, arg);
    case 'E':
      opt.exclude_given = true;
      return take_text_option(s.exclude_list, arg);
    case 'n': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      s.mpheno = *v < 0 ? 1 : *v;
      return true;
    }
    case 'a':
    case 'b': {
      const auto v = common::parse_real_option(arg);
      if (!v) return false;
      s.hwe_on = 1;
      s.hwe_chisq = letter == 'b' ? 1 : 0;
      s.hwe_limit = in_unit_range_or(*v, 0.001);
      return true;
    }
    case 'e':
    case 'g':
    case 'h': {
      const auto v = common::parse_real_option(arg);
      if (!v) return false;
      if (letter == 'e') s.mind = in_unit_range_or(*v, 1.0);
      if (letter == 'g') s.geno = in_unit_range_or(*v, 1.0);
      if (letter == 'h') s.maf = in_unit_range_or(*v, 0.01);
      return true;
    }
    case 'N': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      opt.available_procs = *v == 0 ? 102 : *v;
      return true;
    }
    case 'r':
      if (arg != nullptr && (arg[0] == 'i' || arg[0] == 's')) {
        opt.layout = arg[0] == 'i' ? PackedLayout::IndividualMajor : PackedLayout::SnpMajor;
        ++ctx.counted;
      }
      return true;
    case 'W': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      s.nperm = *v < 1 ? 10000 : *v;
      return true;
    }
    case 'S': {
      const auto v = common::parse_seed_option(arg);
      if (!v) return false;
      opt.seed = static_cast<int32_t>(*v);
      return true;
    }
    case 'M': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      opt.mode = *v;
      if (opt.mode >= 1 && opt.mode <= 3) ++ctx.counted;
      return true;
    }
    case 'z':
      opt.rng = false;
      return true;
    case 'p':
      s.preserve = 1;
      return true;
    default:
      return true;
  }
}

namespace {
uint32_t master_seed_of(const ProgramContext& ctx, const QcOptions& opt) {
  return opt.seed != 0 ? static_cast<uint32_t>(opt.seed) : ctx.start_time;
}
}  // namespace

int run_genoqc(ProgramContext& ctx, const QcOptions& opt) {
  const uint32_t master = master_seed_of(ctx, opt);
  common::seed_random_generator(master);
  // Modes 1 and 2 write each file locally before moving it: with one
  // directory their local files would be the shared ones.
  if ((opt.mode == 1 || opt.mode == 2) && common::same_directory(ctx.settings.ldir, ctx.settings.rdir)) return -1;
  switch (opt.mode) {
    case 1:
      return run_mode1(ctx, opt);
    case 2:
      return run_mode2(ctx, opt, master);
    case 3:
      (void)remove_intermediate_files(ctx.settings);
      return 0;
    default:
      return -1;
  }
}

int run_genoqcsingle(ProgramContext& ctx, const QcOptions& opt) {
  common::seed_random_generator(master_seed_of(ctx, opt));
  if (opt.mode != 1) return -1;
  common::RunSettings& s = ctx.settings;
  if (common::same_directory(s.ldir, s.rdir)) return -1;
  s.preserve = 0;
  int32_t markers = 0, n = 0;
  std::vector<uint8_t> rows;
  {
    File bped(s.bped[0] != '\0' ? std::fopen(s.bped, "rb") : nullptr);
    if (!bped || !read_genotype_header(bped.get(), markers, n)) return -1;
    auto got = read_all_genotype_rows(bped.get(), markers, n);
    if (!got) return -1;
    rows = std::move(*got);
  }
  PersonInputs in;
  auto map = common::read_marker_records(s);
  if (!map || map->size() != static_cast<std::size_t>(markers) || !load_person_inputs(s, n, in)) return -1;

  std::vector<uint8_t> snp_flags(static_cast<std::size_t>(markers), 0);
  std::vector<uint8_t> codes(static_cast<std::size_t>(markers), 0);
  std::vector<double> values(static_cast<std::size_t>(markers), -1.0);
  apply_person_filters(s, opt, n, in);
  MarkerBlock block{rows.data(), map->data(), snp_flags.data(), codes.data(), values.data(), markers};
  if (!filter_markers(block, in, n, ctx) || count_kept(snp_flags.data(), markers) == 0) return -1;
  if (write_filtered_genotype_part(rows.data(), markers, n, snp_flags.data(), in.person_flags.data(), 0, s) == 0) {
    return -1;
  }
  rows = {};
  const MarkerResults results{snp_flags.data(), codes.data(), values.data(), markers};
  if (!write_whole_run_outputs(ctx, opt, &results, *map, in, n)) return -1;
  return publish_dims(ctx, in, n, count_kept(snp_flags.data(), markers)) ? 0 : -1;
}

}  // namespace gwas::qc
