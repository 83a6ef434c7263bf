// genoimport: a text PED file and its MAP file into the run's import files
// (".pm.dat", ".ff.dat", ".bmap.dat", ".bped.dat", ".summary.txt") in the
// shared directory. One MPI process only.

#include "common/frame.h"
#include "import/import.h"

namespace {

using gwas::common::ProgramContext;
using gwas::common::take_text_option;

bool take_option(ProgramContext& ctx, int letter, const char* arg) {
  auto& s = ctx.settings;
  switch (letter) {
    case 'm':
      return take_text_option(s.map, arg);
    case 'p':
      return take_text_option(s.ped, arg);
    case 'i':
      return take_text_option(s.id, arg);
    case 'd':
      return take_text_option(s.ldir, arg);
    case 'R':
      return take_text_option(s.rdir, arg);
    default:
      return true;
  }
}

int run_ped_import(ProgramContext& ctx) {
  return gwas::imp::import_study(ctx.settings, ctx.chromosomes, ctx.rank) == 1 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gwas::common;
  ProgramDef def;
  def.name = "genoimport";
  def.mpi = MpiUse::OneProcess;
  def.clear = kClearId | kClearLdir | kClearRdir | kClearVerbose;
  def.rerun_rule = false;
  def.build_chromosomes = false;
  def.options = {
      {"map", 1, 'm', true},
      {"ped", 1, 'p', true},
      {"id", 1, 'i', true},
      {"ldir", 1, 'd', true},
      {"rdir", 1, 'R', true},
  };
  def.on_option = take_option;
  def.required_count = [](const ProgramContext&) { return 5; };
  def.run = run_ped_import;
  return run_program(argc, argv, def);
}
