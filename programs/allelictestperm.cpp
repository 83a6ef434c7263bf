// allelictestperm: allelic case/control test whose permutations each rank
// draws from its own seed of ".rseed.dat". A compute run on P processes
// leaves per-rank ".abc.dat" counts and ".adj.dat"; a merge run (--merge)
// on one process writes ".assoc.csv".

#include <cstdlib>

#include "association/allelic_perm.h"
#include "common/frame.h"

int main(int argc, char** argv) {
  using gwas::common::OptionRole;
  using gwas::common::ProgramContext;
  bool merge = false;

  gwas::common::ProgramDef def;
  def.name = "allelictestperm";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearRdir |
              gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = {
      {"bmap", 1, 'm', true},
      {"samples", 1, 's', true},
      {"sped", 1, 'p', true},
      {"id", 1, 'i', true},
      {"rdir", 1, 'r', true},
      {"ldir", 1, 'l', true},
      {"perm", 1, 'P', false},
      {"nperm", 1, 'w', false},
      {"merge", 2, 'M', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
      {"ci", 1, 'c', false},
      {"sort-by", 1, 'S', false},
  };
  def.on_option = [&merge](ProgramContext& ctx, int letter, const char* arg) {
    auto& s = ctx.settings;
    switch (letter) {
      case 'm': return gwas::common::take_text_option(s.bmap, arg);
      case 's': return gwas::common::take_text_option(s.samples, arg);
      case 'p': return gwas::common::take_text_option(s.sped, arg);
      case 'i': return gwas::common::take_text_option(s.id, arg);
      case 'r': return gwas::common::take_text_option(s.rdir, arg);
      case 'l': return gwas::common::take_text_option(s.ldir, arg);
      case 'w': {
        const int nperm = std::atoi(arg != nullptr ? arg : "");
        // A negative count has no block split: the run is refused.
        if (nperm < 0) return false;
        s.nperm = nperm == 0 ? 10000 : nperm;
        return true;
      }
      case 'M': merge = true; return true;
      case 'c': {
        const double ci = std::atof(arg != nullptr ? arg : "");
        if (ci >= 0.5 && ci <= 1.0) s.ci = ci;
        return true;
      }
      case 'S':
        if (arg == nullptr || arg[0] == '\0') return true;
        return gwas::common::take_text_option(s.sort_by, arg);
      default: return true;  // perm: accepted and ignored
    }
  };
  def.required_count = [&merge](const ProgramContext&) { return merge ? 3 : 6; };
  def.run = [&merge](ProgramContext& ctx) {
    return merge ? gwas::association::run_allelic_perm_merge(ctx) : gwas::association::run_allelic_perm_compute(ctx);
  };
  return gwas::common::run_program(argc, argv, def);
}
