// stratatest: Cochran-Mantel-Haenszel test of each SNP within strata of
// samples, with permutation and adjusted p-values. A compute run on P
// processes leaves per-rank count files and ".adj.dat"; a merge run
// (--merge) on one process writes ".cmh.csv".

#include "association/strata_program.h"
#include "common/frame.h"

int main(int argc, char** argv) {
  using gwas::common::ProgramContext;
  bool merge = false;

  gwas::common::ProgramDef def;
  def.name = "stratatest";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearRdir |
              gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = gwas::association::strata_options();
  def.on_option = [&merge](ProgramContext& ctx, int letter, const char* arg) {
    return gwas::association::take_strata_option(ctx, merge, letter, arg);
  };
  def.required_count = [](const ProgramContext&) { return gwas::association::kStrataCounted; };
  def.one_process_run = [&merge](const ProgramContext&) { return merge; };
  def.run = [&merge](ProgramContext& ctx) {
    return merge ? gwas::association::run_strata_merge(ctx) : gwas::association::run_strata_compute(ctx);
  };
  return gwas::common::run_program(argc, argv, def);
}
