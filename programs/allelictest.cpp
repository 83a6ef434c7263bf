// allelictest: allelic case/control test with permutation and adjusted
// p-values. A compute run on P processes leaves per-rank count files and
// ".adj.dat"; a merge run (--merge) on one process writes ".assoc.csv".

#include "association/allelic_program.h"
#include "association/single_marker_options.h"
#include "common/frame.h"

int main(int argc, char** argv) {
  using gwas::common::ProgramContext;
  bool merge = false;

  gwas::common::ProgramDef def;
  def.name = "allelictest";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = gwas::association::single_marker_options(/*perm_counted=*/true, /*with_ci=*/true);
  def.on_option = [&merge](ProgramContext& ctx, int letter, const char* arg) {
    return gwas::association::take_single_marker_option(ctx, merge, letter, arg);
  };
  def.required_count = [&merge](const ProgramContext&) { return merge ? 3 : 7; };
  def.one_process_run = [&merge](const ProgramContext&) { return merge; };
  def.run = [&merge](ProgramContext& ctx) {
    return merge ? gwas::association::run_allelic_merge(ctx) : gwas::association::run_allelic_compute(ctx);
  };
  return gwas::common::run_program(argc, argv, def);
}
