// windowexport: the markers around one SNP as transposed pedigree text.
#include "common/frame.h"
#include "export/window.h"

// Collects the window options in a local object that the option callback fills and the export run
// reads, both by reference, so it must live until run_program returns. General settings travel
// separately in the program context.
int main(int argc, char** argv) {
  using namespace gwas;
  exporting::WindowOptions options;
  common::ProgramDef def;
  def.name = "windowexport";
  def.mpi = common::MpiUse::None;
  def.clear = common::kClearId | common::kClearLdir | common::kClearRdir | common::kClearVerbose;
  def.options = exporting::window_option_table();
  def.on_option = [&](common::ProgramContext& ctx, int letter, const char* arg) {
    return exporting::apply_window_option(ctx, options, letter, arg);
  };
  def.required_count = [](const common::ProgramContext&) { return exporting::kWindowCountedOptions; };
  def.run = [&](common::ProgramContext& ctx) { return exporting::run_ld_window_export(ctx, options); };
  return common::run_program(argc, argv, def);
}
