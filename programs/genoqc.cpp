// genoqc: quality control over MPI processes (mode 1), the work files of
// the tests on one process (mode 2), removal of the intermediates (mode 3).
#include "common/frame.h"
#include "qc/run.h"

int main(int argc, char** argv) {
  using namespace gwas;
  qc::QcOptions options;
  common::ProgramDef def;
  def.name = "genoqc";
  def.mpi = common::MpiUse::Any;
  def.clear = common::kClearLdir | common::kClearRdir | common::kClearVerbose;
  def.build_chromosomes = true;
  def.collective = true;
  def.options = qc::qc_option_table(true);
  def.on_option = [&](common::ProgramContext& ctx, int letter, const char* arg) {
    return qc::apply_qc_option(ctx, options, letter, arg);
  };
  def.required_count = [](const common::ProgramContext&) { return qc::kQcCountedOptions; };
  def.run = [&](common::ProgramContext& ctx) { return qc::run_genoqc(ctx, options); };
  return common::run_program(argc, argv, def);
}
