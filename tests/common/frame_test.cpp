#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using gwas::testing::CommandResult;
using gwas::testing::run_command;

// One run of the probe: its command line, and what its output must and
// must not contain. The probe prints "rank=..." only when its run starts.
struct ProbeRun {
  std::string args;
  int exit_code = 0;
  std::vector<std::string> shows{};
  std::vector<std::string> hides{};
  int np = 1;
  std::string env{};
};

CommandResult probe(const ProbeRun& run) {
  const char* wrapper = std::getenv("GWAS_MPIRUN");
  const std::string cmd = run.env + (run.env.empty() ? "" : " ") + (wrapper != nullptr ? wrapper : "mpirun") +
                          " -np " + std::to_string(run.np) + " " + FRAME_PROBE_PATH + " " + run.args;
  return run_command(cmd);
}

// Runs are started together: most of their time is MPI start-up and, for a
// failing run, the launcher's wait after a non-zero exit.
void check(const std::vector<ProbeRun>& runs) {
  constexpr std::size_t kParallel = 8;
  for (std::size_t start = 0; start < runs.size(); start += kParallel) {
    const std::size_t end = std::min(runs.size(), start + kParallel);
    std::vector<std::future<CommandResult>> running;
    for (std::size_t i = start; i < end; ++i)
      running.push_back(std::async(std::launch::async, [&runs, i] { return probe(runs[i]); }));
    for (std::size_t i = start; i < end; ++i) {
      const ProbeRun& run = runs[i];
      const CommandResult r = running[i - start].get();
      const std::string where = "np " + std::to_string(run.np) + " " + run.env + " " + run.args + "\n" + r.output;
      EXPECT_EQ(r.exit_code, run.exit_code) << where;
      for (const auto& text : run.shows) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << where;
      for (const auto& text : run.hides) EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << where;
      if (run.exit_code != 0) {
        EXPECT_EQ(r.output.find("rank="), std::string::npos) << where;
      }
      // Every way out finalises MPI, or the launcher complains.
      EXPECT_EQ(r.output.find("finalize"), std::string::npos) << where;
    }
  }
}

const std::string kBase = "--id a --ldir l/ --rdir r/ ";

TEST(Frame, ParsesTheTableWithAbbreviationsAndExactNames) {
  check({
      {"--ldir l/ --rdir r/ --id x", 0,
       {"rank=0 procs=1 mpi_rank=0 mpi_procs=1 mpi_started=1 rerun=0 counted=3 id=x ldir=l/ rdir=r/", "verbose=0"}},
      {"--id=run7 --ldi=l/ --rd r/", 0, {"id=run7 ldir=l/ rdir=r/"}},
      // An exact name wins over the longer names it prefixes.
      {kBase + "--hwe 0.01 --hwe2 0.2", 0, {"hwe=0.01 hwe2=0.2"}},
      {kBase + "--hwe2 0.2", 0, {"hwe=- hwe2=0.2"}},
      {kBase + "--ld-window 5", 0, {"ldw=5 ldwkb=-"}},
      {kBase + "--ld-window-k 7", 0, {"ldw=- ldwkb=7"}},
      // A required argument may start with "-".
      {kBase + "--map -x", 0, {"map=-x"}},
      // Short options act as the long option of their letter.
      {"-i shortid --ldir l/ --rdir r/ -m m.map", 0, {"id=shortid ldir=l/ rdir=r/ map=m.map"}},
      // "-v" takes its argument and is ignored: here it swallows "--id=zz".
      {"--id a -v --id=zz --ldir l/ --rdir r/", 0, {"id=a ldir=l/"}},
      // Non-options are skipped.
      {"pos1 --id a pos2 --ldir l/ --rdir r/ pos3", 0, {"id=a ldir=l/ rdir=r/"}},
      // An optional argument is taken only after "="; the switch is counted.
      {"--merge --id a", 0, {"counted=1 id=a ldir=./ rdir= map=- hwe=- hwe2=- ldw=- ldwkb=- merge=1"}},
      {"--merge=yes --id a", 0, {"merge=1"}},
  });
}

TEST(Frame, BadOptionsAreIgnoredWithTheParsersMessage) {
  check({
      {"--id a --bogus --ldir l/ --rdir r/", 0, {"unrecognized option", "id=a ldir=l/ rdir=r/"}},
      // "--ld-win" prefixes two options and "--m" two more: both are ambiguous.
      {kBase + "--ld-win 3 --m x", 0, {"ambiguous", "map=- hwe=- hwe2=- ldw=- ldwkb=-"}},
      {kBase + "-z", 0, {"invalid option", "id=a"}},
      {kBase + "--hwe", 0, {"requires an argument", "hwe=-"}},
  });
}

TEST(Frame, CountedOptionsCountEveryOccurrence) {
  check({
      // A repeat makes up for a missing option; the later text wins.
      {"--ldir a/ --ldir b/ --id x", 0, {"counted=3 id=x ldir=b/ rdir= "}},
      {"--ldir a/ --id x", 255},
      {"--ldir a/ --id x --rdir r/ --rdir s/", 255},
      {"", 255},
      // The required number may depend on the run kind.
      {"--merge --id x", 0, {"counted=1"}},
      {"--merge --id x --ldir l/", 255},
  });
}

TEST(Frame, RefusedOptionTextEndsTheRun) {
  check({
      {"--ldir l/ --rdir r/ --id " + std::string(80, 'a'), 255},
      {"--ldir l/ --rdir r/ --id " + std::string(79, 'a'), 0, {"id=" + std::string(79, 'a') + " "}},
  });
}

TEST(Frame, RerunRuleStandsInForOneLostProcess) {
  std::vector<ProbeRun> runs = {
      {kBase + "--missed-rank 2 --missed-procs 3", 0, {"rank=2 procs=3 mpi_rank=0 mpi_procs=1 mpi_started=1 rerun=1"}},
      {kBase + "--missed-rank 0 --missed-procs 4", 0, {"rank=0 procs=4 mpi_rank=0 mpi_procs=1 mpi_started=1 rerun=1"}},
      {kBase + "--missed-rank=1 --missed-p=2", 0, {"rank=1 procs=2 mpi_rank=0 mpi_procs=1 mpi_started=1 rerun=1"}},
      {kBase + "--missed-rank -4 --missed-procs -2", 0, {"rank=0 procs=1 mpi_rank=0 mpi_procs=1 mpi_started=1 rerun=0"}},
      {kBase + "--missed-rank -4", 0, {"rerun=0"}},
      {kBase + "--missed-rank 1 --missed-procs 3", 255, {}, {}, 2},
  };
  // A rank outside 0..procs-1 belongs to no run; a value that is no whole
  // number is no rank ("abc" once meant rank 0).
  for (const char* extra : {"--missed-rank 3", "--missed-procs 3", "--missed-rank 3 --missed-procs 2",
                            "--missed-rank 3 --missed-procs 3", "--missed-rank -1 --missed-procs 3",
                            "--missed-rank -2 --missed-procs 3", "--missed-rank 0 --missed-procs 0",
                            "--missed-rank 2 --missed-procs -1", "--missed-rank abc --missed-procs 3",
                            "--missed-rank 1x --missed-procs 3", "--missed-rank 1 --missed-procs 3.0",
                            "--missed-rank= --missed-procs 3", "--missed-rank 0 --missed-procs 99999999999"})
    runs.push_back({kBase + extra, 255});
  check(runs);
}

TEST(Frame, ProcessCountsAndOneProcessPrograms) {
  const std::string one = "FRAME_PROBE_ONE_PROCESS=1";
  check({
      {kBase, 0,
       {"rank=0 procs=2 mpi_rank=0 mpi_procs=2 mpi_started=1 rerun=0", "rank=1 procs=2 mpi_rank=1 mpi_procs=2 mpi_started=1 rerun=0"}, {}, 2},
      {kBase, 0, {"rank=0 procs=1 mpi_rank=0 mpi_procs=1 mpi_started=0"}, {}, 1, one},
      {kBase, 255, {}, {}, 2, one},
      // Refused before parsing: the parser says nothing about a bad option.
      {kBase + "--bogus", 255, {}, {"unrecognized", "bogus"}, 2, one},
  });
}

// A run the program only ever runs on one process, in a job of one
// process, does without MPI; the same run in a larger job starts it (and
// the program then refuses the job as before).
TEST(Frame, OneProcessRunsOnOneProcessLeaveMpiUnstarted) {
  check({
      {"--merge --id a", 0, {"rank=0 procs=1 mpi_rank=0 mpi_procs=1 mpi_started=0 rerun=0 counted=1 id=a "}},
      {"--merge --id a --missed-rank 1 --missed-procs 3", 0, {"rank=1 procs=3 mpi_rank=0 mpi_procs=1 mpi_started=0 rerun=1"}},
      {"--merge --id a --bogus", 0, {"unrecognized", "mpi_started=0"}},
      {"--merge --id a --id b", 255},
      {"--merge --id a --missed-rank 3", 255},
      {"--merge --id a", 0, {"rank=0 procs=2 mpi_rank=0 mpi_procs=2 mpi_started=1", "rank=1 procs=2 mpi_rank=1 mpi_procs=2 mpi_started=1"}, {}, 2},
      {kBase, 0, {"mpi_procs=1 mpi_started=1"}},
  });
}

TEST(Frame, PosixlyCorrectStopsAtTheFirstNonOption) {
  const std::string posix = "POSIXLY_CORRECT=1";
  check({
      {"--id a --ldir l/ pos --rdir r/", 255, {}, {}, 1, posix},
      {kBase + "pos --hwe 1", 0, {"hwe=-"}, {}, 1, posix},
      {kBase + "pos --hwe 1", 0, {"hwe=1"}},
  });
}

}  // namespace
