#include "common/frame.h"

#include <getopt.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/option_values.h"
#include "common/random.h"

namespace gwas::common {

namespace {

// Exit code of an aborted job: non-zero, so that the launcher reports the
// failure.
constexpr int kMpiAbortCode = 1;

bool mpi_check(int code, const char* what) {
  if (code == MPI_SUCCESS) return true;
  std::fprintf(stderr, "MPI Failed: code=%i, %s\n", code, what);
  MPI_Abort(MPI_COMM_WORLD, kMpiAbortCode);
  return false;
}

void clear_fields(RunSettings& s, unsigned clear) {
  if (clear & kClearId) clear_text_field(s.id);
  if (clear & kClearLdir) clear_text_field(s.ldir);
  if (clear & kClearRdir) clear_text_field(s.rdir);
  if (clear & kClearVerbose) s.verbose = 0;
}

const ProgramOption* find_option(const ProgramDef& def, int letter) {
  for (const auto& o : def.options)
    if (o.letter == letter) return &o;
  return nullptr;
}

// Parses the command line into ctx; false when an option value was refused.
bool parse_options(int argc, char** argv, const ProgramDef& def, ProgramContext& ctx, bool& rank_given,
                   bool& procs_given) {
  std::vector<option> table;
  table.reserve(def.options.size() + 1);
  for (const auto& o : def.options) table.push_back(option{o.name, o.has_arg, nullptr, o.letter});
  table.push_back(option{nullptr, 0, nullptr, 0});

  bool accepted = true;
  optind = 0;  // full re-initialisation, POSIXLY_CORRECT included
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, "m:v:p:f:i:", table.data(), nullptr)) != -1) {
    if (c == '?' || c == ':') continue;
    const ProgramOption* opt = find_option(def, c);
    if (opt == nullptr) continue;
    if (opt->counted) ++ctx.counted;
    switch (opt->role) {
      case OptionRole::MissedRank:
      case OptionRole::MissedProcs: {
        // "abc" must not stand for rank 0: a value that is no whole number
        // refuses the run.
        const auto value = parse_int_option(optarg);
        if (!value) accepted = false;
        if (opt->role == OptionRole::MissedRank) {
          ctx.missed_rank = value.value_or(-1);
          rank_given = true;
        } else {
          ctx.missed_procs = value.value_or(-1);
          procs_given = true;
        }
        break;
      }
      case OptionRole::Plain:
        if (def.on_option && !def.on_option(ctx, c, optarg)) accepted = false;
        break;
    }
  }
  return accepted;
}

// A rerun redoes the share of one lost process: a single process standing
// in for rank missed_rank of a missed_procs-process run.
bool apply_rerun_rule(ProgramContext& ctx, bool rank_given, bool procs_given) {
  if (ctx.missed_rank < 0 && ctx.missed_procs < 0) return true;
  if (ctx.mpi_procs != 1) return false;
  if (!rank_given || !procs_given) return false;
  if (ctx.missed_rank == -1 || ctx.missed_procs == -1) return false;
  // Only ranks 0..missed_procs-1 belong to a run of missed_procs processes;
  // any other would write a rank file that no merge reads.
  if (ctx.missed_rank < 0 || ctx.missed_rank >= ctx.missed_procs) return false;
  ctx.rank = ctx.missed_rank;
  ctx.procs = ctx.missed_procs;
  ctx.rerun = true;
  return true;
}

struct Parsed {
  bool accepted = false;
  bool rank_given = false;
  bool procs_given = false;
};

// Seeding, settings defaults, cleared fields and the command line.
Parsed parse_run(int argc, char** argv, const ProgramDef& def, ProgramContext& ctx) {
  seed_random_generator(ctx.start_time);
  init_run_settings(ctx.settings);
  if (def.build_chromosomes) init_human_chromosomes(ctx.chromosomes);
  clear_fields(ctx.settings, def.clear);
  Parsed p;
  p.accepted = parse_options(argc, argv, def, ctx, p.rank_given, p.procs_given);
  return p;
}

// The counted-option rule, the rerun rule and the program's steps.
int finish_run(const ProgramDef& def, ProgramContext& ctx, const Parsed& p) {
  if (!p.accepted) return -1;
  if (def.required_count) {
    const int need = def.required_count(ctx);
    if (need >= 0 && ctx.counted != need) return -1;
  }
  if (def.rerun_rule && !apply_rerun_rule(ctx, p.rank_given, p.procs_given)) return -1;
  if (!def.run) return 0;
  return def.run(ctx) == 0 ? 0 : -1;
}

// The process count the launcher gave the job, from its environment (Open
// MPI's and the PMI launchers'), or -1 when none says it.
int launcher_world_size() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}) {
    if (const auto n = parse_int_option(std::getenv(name))) return *n;
  }
  return -1;
}

bool start_mpi(ProgramContext& ctx, int& argc, char**& argv) {
  if (!mpi_check(MPI_Init(&argc, &argv), "Initialisation")) return false;
  if (!mpi_check(MPI_Comm_size(MPI_COMM_WORLD, &ctx.mpi_procs), "Number of processors")) return false;
  if (!mpi_check(MPI_Comm_rank(MPI_COMM_WORLD, &ctx.mpi_rank), "Processor number")) return false;
  ctx.mpi_started = true;
  ctx.rank = ctx.mpi_rank;
  ctx.procs = ctx.mpi_procs;
  return true;
}

}  // namespace

int run_program(int argc, char** argv, const ProgramDef& def) {
  ProgramContext ctx;
  ctx.start_time = static_cast<unsigned>(static_cast<int32_t>(std::time(nullptr)));

  int result = -1;
  try {
    // A one-process run (a merge, a closing pair-scan mode, a one-process
    // program) in a job the launcher started on one process would learn
    // only rank 0 of 1 from MPI, whose start and end are most of such a
    // run's time: its options are read first, and MPI is started only for
    // the other runs.
    if (def.mpi == MpiUse::Any && def.one_process_run && launcher_world_size() == 1) {
      const Parsed p = parse_run(argc, argv, def, ctx);
      if (p.accepted && def.one_process_run(ctx)) {
        result = finish_run(def, ctx, p);
      } else if (start_mpi(ctx, argc, argv)) {
        result = finish_run(def, ctx, p);
      }
    } else if (def.mpi == MpiUse::OneProcess && launcher_world_size() == 1) {
      result = finish_run(def, ctx, parse_run(argc, argv, def, ctx));
    } else if (def.mpi == MpiUse::None || start_mpi(ctx, argc, argv)) {
      // A one-process program refuses a larger job before anything else
      // runs, so no process prints a parser message or draws from the
      // generator.
      if (def.mpi != MpiUse::OneProcess || ctx.mpi_procs == 1) result = finish_run(def, ctx, parse_run(argc, argv, def, ctx));
    }
  } catch (...) {
    if (def.collective && ctx.mpi_started && ctx.mpi_procs > 1) MPI_Abort(MPI_COMM_WORLD, kMpiAbortCode);
    result = -1;
  }
  free_chromosome_table(ctx.chromosomes);
  if (ctx.mpi_started) MPI_Finalize();
  return result;
}

}  // namespace gwas::common
