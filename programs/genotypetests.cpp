// genotypetests: case/control association under one genotype model (trend,
// allelic, genotypic, dominant or recessive) with permutation and adjusted
// p-values. A compute run on P processes leaves per-rank count files,
// ".adj.dat" and ".options.txt"; a merge run (--merge) on one process writes
// ".model.csv" for the model the compute run recorded.

#include <vector>

#include "association/model_program.h"
#include "association/single_marker_options.h"
#include "common/frame.h"
#include "common/option_values.h"

int main(int argc, char** argv) {
  using gwas::common::ProgramContext;
  bool merge = false;
  int model_options = 0;

  gwas::common::ProgramDef def;
  def.name = "genotypetests";
  def.mpi = gwas::common::MpiUse::Any;
  def.clear = gwas::common::kClearId | gwas::common::kClearLdir | gwas::common::kClearRdir |
              gwas::common::kClearVerbose;
  def.rerun_rule = true;
  def.build_chromosomes = true;
  def.options = gwas::association::single_marker_options(/*perm_counted=*/true, /*with_ci=*/true);
  for (const auto& model : std::vector<gwas::common::ProgramOption>{{"dominant", 2, 'D', false},
                                                                     {"recessive", 2, 'R', false},
                                                                     {"trend", 2, 'T', false},
                                                                     {"genotypic", 2, 'G', false},
                                                                     {"allelic", 2, 'A', false}}) {
    def.options.push_back(model);
  }
  def.on_option = [&merge, &model_options](ProgramContext& ctx, int letter, const char* arg) {
    auto& s = ctx.settings;
    switch (letter) {
      case 'D': s.dominant = 1; ++model_options; return true;
      case 'R': s.recessive = 1; ++model_options; return true;
      case 'T': s.trend = 1; ++model_options; return true;
      case 'G': s.genotypic = 1; ++model_options; return true;
      case 'A': s.allelic = 1; ++model_options; return true;
      case 'c': {
        // A level that is not a number is refused; one outside [0.5, 1]
        // keeps the default.
        const auto ci = gwas::common::parse_real_option(arg);
        if (!ci) return false;
        if (*ci >= 0.5 && *ci <= 1.0) s.ci = *ci;
        return true;
      }
      default: return gwas::association::take_single_marker_option(ctx, merge, letter, arg);
    }
  };
  def.required_count = [&merge](const ProgramContext&) { return merge ? 3 : 7; };
  def.one_process_run = [&merge](const ProgramContext&) { return merge; };
  def.run = [&merge, &model_options](ProgramContext& ctx) {
    return merge ? gwas::association::run_model_merge(ctx, model_options)
                 : gwas::association::run_model_compute(ctx, model_options);
  };
  return gwas::common::run_program(argc, argv, def);
}
