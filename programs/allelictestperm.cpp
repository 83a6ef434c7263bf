// allelictestperm: allelic case/control test whose permutations each rank
// draws from its own seed of ".rseed.dat". A compute run on P processes
// leaves per-rank ".abc.dat" counts and ".adj.dat"; a merge run (--merge)
// on one process writes ".assoc.csv".

#include "association/allelic_perm.h"
#include "association/single_marker_options.h"
#include "common/frame.h"
#include "common/option_values.h"

int main(int argc, char** argv) {
  using gwas::common::ProgramContext;
  bool merge = false;

  gwas::common::ProgramDef def;
  def.name = "allelictestperm";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearRdir |
              gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = gwas::association::single_marker_options(/*perm_counted=*/false, /*with_ci=*/true);
  def.options.push_back({"nperm", 1, 'w', false});
  def.on_option = [&merge](ProgramContext& ctx, int letter, const char* arg) {
    switch (letter) {
      case 'P': return true;  // accepted for the shared command line; nothing reads it
      case 'w': {
        const auto nperm = gwas::common::parse_int_option(arg);
        // A negative count has no block split: the run is refused.
        if (!nperm || *nperm < 0) return false;
        ctx.settings.nperm = *nperm == 0 ? 10000 : *nperm;
        return true;
      }
      default: return gwas::association::take_single_marker_option(ctx, merge, letter, arg);
    }
  };
  def.required_count = [&merge](const ProgramContext&) { return merge ? 3 : 6; };
  def.one_process_run = [&merge](const ProgramContext&) { return merge; };
  def.run = [&merge](ProgramContext& ctx) {
    return merge ? gwas::association::run_allelic_perm_merge(ctx) : gwas::association::run_allelic_perm_compute(ctx);
  };
  return gwas::common::run_program(argc, argv, def);
}
