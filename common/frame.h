#pragma once
// The shared start-up of every program: MPI start, seeding, settings
// defaults, cleared fields, long-option parsing with getopt_long, the
// counted-option rule, the rerun rule and MPI finalisation on every path.
//
// A program declares a ProgramDef (its option table and start-up choices)
// and three callbacks; run_program does the rest and returns the exit code
// (0 or -1) that main returns.

#include <functional>
#include <string>
#include <vector>

#include "common/chromosomes.h"
#include "common/settings.h"

namespace gwas::common {

enum class MpiUse {
  None,        // serial program: no MPI at all
  Any,         // MPI program on any number of processes
  OneProcess,  // MPI program that refuses more than one process (and does
               // without MPI in a job the launcher gave one process)
};

enum ClearField : unsigned {
  kClearNone = 0,
  kClearId = 1u << 0,
  kClearLdir = 1u << 1,
  kClearRdir = 1u << 2,
  kClearVerbose = 1u << 3,
};

// What the frame itself does with an option besides handing it over.
enum class OptionRole {
  Plain,        // handed to on_option
  MissedRank,   // rerun rule: a whole decimal number, parsed by the frame
  MissedProcs,  // rerun rule: a whole decimal number, parsed by the frame
};

struct ProgramOption {
  const char* name;
  int has_arg;  // 1: argument required, 2: optional argument (a switch)
  int letter;   // value returned by getopt_long
  bool counted;
  OptionRole role = OptionRole::Plain;
};

struct ProgramContext {
  RunSettings settings{};
  ChromosomeTable chromosomes{};
  // Effective rank and process count: MPI's, or missed-rank / missed-procs
  // in a rerun of one lost process.
  int rank = 0;
  int procs = 1;
  int mpi_rank = 0;
  int mpi_procs = 1;
  bool mpi_started = false;
  bool rerun = false;
  int missed_rank = -1;
  int missed_procs = -1;
  int counted = 0;        // occurrences of counted options, repeats included
  unsigned start_time = 0;  // seconds, taken before MPI start
};

struct ProgramDef {
  const char* name;
  MpiUse mpi = MpiUse::Any;
  unsigned clear = kClearNone;
  bool rerun_rule = false;
  bool build_chromosomes = false;
  // The processes meet in collective calls: one that stopped on an
  // exception would leave the others waiting at the next meeting for ever,
  // so an exception that escapes the run aborts the whole job instead.
  bool collective = false;
  std::vector<ProgramOption> options;
  // Called for every option letter of the table (arg may be null for an
  // optional argument). Returns false when the value is refused (a text too
  // long for its field): the run then exits -1 after parsing.
  std::function<bool(ProgramContext&, int letter, const char* arg)> on_option;
  // The number of counted occurrences the run needs, or -1 for no rule.
  // Called after parsing, so it may depend on the run kind.
  std::function<int(const ProgramContext&)> required_count;
  // When set: whether the parsed run is one that runs on one process only
  // (a merge, a closing pair-scan mode). Started by a launcher that gave the
  // job one process, such a run does not start MPI (rank 0 of 1 is all MPI
  // would tell it); its options are then parsed before MPI would start.
  std::function<bool(const ProgramContext&)> one_process_run;
  // The program's steps; returns 0 on success and -1 on failure.
  std::function<int(ProgramContext&)> run;
};

// The whole life of a program; returns its exit status (0 or -1).
int run_program(int argc, char** argv, const ProgramDef& def);

// Copies an option text into a fixed settings field (false when too long).
template <std::size_t N>
[[nodiscard]] bool take_text_option(char (&field)[N], const char* arg) {
  return arg != nullptr && set_text_field(field, arg);
}

}  // namespace gwas::common
