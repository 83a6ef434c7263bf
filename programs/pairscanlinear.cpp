// pairscanlinear: pairwise interaction scan of a quantitative trait in a
// linear model, in five modes (scan, select, report, permute, merge).

#include "common/frame.h"
#include "pairscan/driver.h"

int main(int argc, char** argv) {
  using namespace gwas;
  pairscan::PairScanOptions options;
  common::ProgramDef def;
  def.name = "pairscanlinear";
  def.mpi = common::MpiUse::Any;
  def.clear = common::kClearId | common::kClearLdir | common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = pairscan::pair_scan_options();
  def.on_option = [&options](common::ProgramContext& ctx, int letter, const char* arg) {
    return pairscan::take_pair_scan_option(ctx, options, letter, arg);
  };
  def.required_count = [](const common::ProgramContext&) { return -1; };
  def.one_process_run = [&options](const common::ProgramContext&) { return pairscan::closing_mode(options.mode); };
  def.run = [&options](common::ProgramContext& ctx) { return pairscan::run_pair_scan_linear(ctx, options); };
  return common::run_program(argc, argv, def);
}
