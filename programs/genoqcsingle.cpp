// genoqcsingle: the filters of genoqc mode 1 in one process without MPI.
#include "common/frame.h"
#include "qc/run.h"

int main(int argc, char** argv) {
  using namespace gwas;
  // Filled by on_option and read by run, both through a reference, so it has to outlive the
  // run_program call.
  qc::QcOptions options;
  common::ProgramDef def;
  def.name = "genoqcsingle";
  def.mpi = common::MpiUse::None;
  def.clear = common::kClearLdir | common::kClearRdir | common::kClearVerbose;
  def.build_chromosomes = true;
  def.options = qc::qc_option_table(false);
  // Shares its option handler with genoqc; the table built with false above decides which options
  // this program offers.
  def.on_option = [&](common::ProgramContext& ctx, int letter, const char* arg) {
    return qc::apply_qc_option(ctx, options, letter, arg);
  };
  def.required_count = [](const common::ProgramContext&) { return qc::kQcCountedOptions; };
  def.run = [&](common::ProgramContext& ctx) { return qc::run_genoqcsingle(ctx, options); };
  return common::run_program(argc, argv, def);
}
