// A small MPI program on the shared frame that prints what it parsed, so
// the frame's command-line rules can be checked through real runs.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/frame.h"

namespace {

using gwas::common::MpiUse;
using gwas::common::OptionRole;
using gwas::common::ProgramContext;
using gwas::common::ProgramDef;

// "-" marks an option that was never taken, which keeps it distinct from one given with empty
// text.
struct Parsed {
  std::string hwe = "-", hwe2 = "-", ldw = "-", ldwkb = "-", map = "-";
  int merge = 0;
};
// At file scope because the option callback fills it, while the captureless lambdas in main and
// the report read it.
Parsed parsed;

// Receives the letter from the option table, for long and short forms alike. False means the text
// was refused, as with an 80-character id, and the run then ends with an error. Letters without a
// case here, such as 'k' and 'q', are accepted and left alone.
bool take(ProgramContext& ctx, int letter, const char* arg) {
  auto& s = ctx.settings;
  switch (letter) {
    case 'i': return gwas::common::take_text_option(s.id, arg);
    case 'l': return gwas::common::take_text_option(s.ldir, arg);
    case 'r': return gwas::common::take_text_option(s.rdir, arg);
    case 'm': parsed.map = arg != nullptr ? arg : "(null)"; return true;
    case 'w': parsed.hwe = arg; return true;
    case 'W': parsed.hwe2 = arg; return true;
    case 'a': parsed.ldw = arg; return true;
    case 'b': parsed.ldwkb = arg; return true;
    // The argument is dropped, so "--merge" and "--merge=yes" act the same.
    case 'g': parsed.merge = 1; return true;
    default: return true;
  }
}

int report(ProgramContext& ctx) {
  // The frame tests search for pieces of this line, so field order and spacing matter. In a rerun
  // the pairs differ: rank=2 procs=3 beside mpi_rank=0 mpi_procs=1.
  std::printf("rank=%d procs=%d mpi_rank=%d mpi_procs=%d mpi_started=%d rerun=%d counted=%d id=%s ldir=%s rdir=%s "
              "map=%s hwe=%s hwe2=%s ldw=%s ldwkb=%s merge=%d verbose=%d\n",
              ctx.rank, ctx.procs, ctx.mpi_rank, ctx.mpi_procs, ctx.mpi_started ? 1 : 0, ctx.rerun ? 1 : 0, ctx.counted,
              ctx.settings.id, ctx.settings.ldir, ctx.settings.rdir, parsed.map.c_str(), parsed.hwe.c_str(),
              parsed.hwe2.c_str(), parsed.ldw.c_str(), parsed.ldwkb.c_str(), parsed.merge, ctx.settings.verbose);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramDef def{};
  def.name = "frame_probe";
  def.mpi = std::getenv("FRAME_PROBE_ONE_PROCESS") != nullptr ? MpiUse::OneProcess : MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  // The last flag marks options that add to counted, which is compared with required_count.
  def.options = {
      {"id", 1, 'i', true},
      {"ldir", 1, 'l', true},
      {"rdir", 1, 'r', true},
      {"map", 1, 'm', false},
      {"merge", 2, 'g', false},
      {"hwe", 1, 'w', false},
      {"hwe2", 1, 'W', false},
      {"ld-window", 1, 'a', false},
      {"ld-window-kb", 1, 'b', false},
      {"missed-rank", 1, 'k', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'q', false, OptionRole::MissedProcs},
  };
  def.on_option = take;
  // A merge run needs only the id; a compute run id, ldir and rdir.
  def.required_count = [](const ProgramContext&) { return parsed.merge ? 1 : 3; };
  // Reads what take stored, so it is meaningful after parsing. When true in a job of one process,
  // MPI stays unstarted.
  def.one_process_run = [](const ProgramContext&) { return parsed.merge != 0; };
  def.run = report;
  return gwas::common::run_program(argc, argv, def);
}
