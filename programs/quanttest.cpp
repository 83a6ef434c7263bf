// quanttest: regression of a quantitative phenotype on each SNP, with
// permutation and adjusted p-values. A compute run on P processes leaves
// per-rank count files and ".adj.dat"; a merge run (--merge) on one process
// writes ".assoc.csv".

#include "association/quant_program.h"
#include "common/frame.h"

// Fills in a program definition and hands it to the shared runner, together with the option table
// and the callbacks. The option callback passes text values into the settings of the context and
// records --merge in a local flag. That flag is captured by reference, so the callbacks that give
// the required count and choose between the merge and compute runs see what option parsing stored,
// not the initial false.
int main(int argc, char** argv) {
  using gwas::common::OptionRole;
  using gwas::common::ProgramContext;
  bool merge = false;

  gwas::common::ProgramDef def;
  def.name = "quanttest";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearRdir |
              gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.options = {
      {"bmap", 1, 'm', true},
      {"samples", 1, 's', true},
      {"sped", 1, 'p', true},
      {"id", 1, 'i', true},
      {"rdir", 1, 'r', true},
      {"ldir", 1, 'l', true},
      {"perm", 1, 'P', true},
      {"merge", 2, 'M', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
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
      case 'P': return gwas::common::take_text_option(s.perm, arg);
      case 'M': merge = true; return true;
      case 'S':
        // An absent or empty sort key is accepted and leaves the setting as it was.
        if (arg == nullptr || arg[0] == '\0') return true;
        return gwas::common::take_text_option(s.sort_by, arg);
      default: return true;
    }
  };
  // Seven equals the number of entries marked true in the option table, so the two belong together
  // when an option is added.
  def.required_count = [&merge](const ProgramContext&) { return merge ? 3 : 7; };
  def.run = [&merge](ProgramContext& ctx) {
    return merge ? gwas::association::run_quant_merge(ctx) : gwas::association::run_quant_compute(ctx);
  };
  return gwas::common::run_program(argc, argv, def);
}
