// stratabuild: covariate strata and permutations within strata.
#include "common/frame.h"
#include "qc/strata_build.h"

// Ties the strata options to the shared runner. One local options object is captured by reference,
// filled by the option callback and then read by the run, so it has to outlive the run_program
// call.
int main(int argc, char** argv) {
  using namespace gwas;
  qc::StrataOptions options;
  common::ProgramDef def;
  def.name = "stratabuild";
  def.mpi = common::MpiUse::None;
  def.clear = common::kClearNone;
  def.options = qc::strata_option_table();
  def.on_option = [&](common::ProgramContext& ctx, int letter, const char* arg) {
    return qc::apply_strata_option(ctx, options, letter, arg);
  };
  def.required_count = [](const common::ProgramContext&) { return qc::kStrataCountedOptions; };
  def.run = [&](common::ProgramContext& ctx) { return qc::run_covariate_strata(ctx, options); };
  return common::run_program(argc, argv, def);
}
