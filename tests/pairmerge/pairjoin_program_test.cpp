// The three pair merges run as a user runs them, on per-rank files built here
// from their layouts (no program of the suite writes them).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/binary_io.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::pairmerge {
namespace {

namespace t = gwas::testing;

// The test parameter. The name is both the executable to start and the directory of its golden
// files; the two flags tell the shared tests where the input and output of the three programs
// differ.
struct Program {
  const char* name;
  bool linear;  // pair lines carry the second value x
  bool ratio;   // normal-tail P, no P column in ".bepi.csv", no chromosome columns
};
const Program kPrograms[] = {
    {"pairjoinlinear", true, false},
    {"pairjoinlogit", false, false},
    {"pairjoinratio", false, true},
};

// Both values are kept as text, so a test decides the exact spelling that reaches the parser, such
// as "0" or "2.0".
struct PairLine {
  int s1, s2;
  const char* x;
  const char* z;
};

// Builds one line of a rank's pair file without its line end, so callers can choose LF, CR LF or
// none. {0, 1, "0.5", "2.0"} becomes "0,1,0.5,2.0" for pairjoinlinear and "0,1,2.0" for the other
// two.
std::string pair_line(const Program& p, const PairLine& q) {
  std::ostringstream o;
  o << q.s1 << "," << q.s2 << ",";
  if (p.linear) o << q.x << ",";
  o << q.z;
  return o.str();
}

// The position in these two arrays is the marker number used in the rank files, so marker 3 is
// rs13 on chromosome 2. The chromosomes are not in ascending order: 23 comes before 3.
const char* const kNames[] = {"rs10", "rs11", "rs12", "rs13", "rs14", "rs15"};
const int16_t kChromosomes[] = {1, 1, 2, 2, 23, 3};

// One run id "st" with a shared and a local directory and a six-marker map.
struct MergeRun {
  // The directory strings are joined to file names without a separator, so they have to end in
  // one, as make_dir returns them.
  t::TempDir tmp;
  std::string shared, local;
  Program prog;
  explicit MergeRun(const Program& p, int markers = 6) : prog(p) {
    shared = tmp.make_dir("shared");
    local = tmp.make_dir("local");
    std::vector<common::MarkerRecord> map;
    for (int i = 0; i < markers; ++i) {
      common::MarkerRecord m{};
      // Markers from 6 on are named m6, m7 and so on. The temporary string lives until the end of
      // the full expression, so its c_str() is still valid while snprintf copies it.
      std::snprintf(m.name, sizeof m.name, "%s", i < 6 ? kNames[i] : ("m" + std::to_string(i)).c_str());
      m.position = 1000 * (i + 1);
      m.chromosome = i < 6 ? kChromosomes[i] : 1;
      m.flag_a = m.flag_b = 1;
      m.allele1[0] = 'A';
      m.allele2[0] = 'G';
      map.push_back(m);
    }
    // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(common::write_marker_records(shared + "st.bmap.dat", map));
  }
  std::string path(const std::string& sfx) const { return shared + "st" + sfx; }
  std::string rank_path(int r, const std::string& sfx) const { return shared + "st_" + std::to_string(r) + sfx; }
  void put(const std::string& sfx, const std::string& text) const { t::write_text(path(sfx), text); }
  void put_rank(int r, const std::string& sfx, const std::string& text) const { t::write_text(rank_path(r, sfx), text); }
  // Starts the program with its four required options and returns the exit code: 0 for success,
  // 255 for a refused or failed run. The extra text is appended as it is, so it has to begin with
  // a space.
  int merge(const std::string& extra = "") const {
    return t::run_serial(prog.name, "--id st --bmap " + path(".bmap.dat") + " --rdir " + shared + " --ldir " + local +
                                        extra)
        .exit_code;
  }
  int permuted() const { return merge(" --permuted"); }
  std::vector<std::string> shared_files() const { return t::list_dir(shared); }
};

// The log with its date line replaced, after checking that line's form.
std::string log_without_date(const std::string& text) {
  // A malformed date line comes back as a "bad date line" text instead of failing here, so the
  // caller's comparison fails and shows the log. The test for a missing line end has to come
  // before the subtraction that uses its position.
  const auto end = text.find('\n');
  if (text.rfind("Dated=", 0) != 0 || end == std::string::npos) return "bad date line: " + text;
  // ctime text: "Thu Dec 31 14:08:45 2026"
  if (end - 6 != 24) return "bad date line: " + text;
  // "Dated=" takes 6 characters and the ctime text 24, so the line end sits at index 30 and the
  // rest of the log is kept from index 31.
  return "Dated=<ctime>\n" + text.substr(end + 1);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string golden(const Program& p, const std::string& name) {
  return t::test_data_path(std::string("pairmerge/") + p.name + "/" + name);
}

class PairJoin : public ::testing::TestWithParam<Program> {};

// Ranks 0..2. Rank 1's pair file has no final line end and rank 2's first
// pair line ends in CR LF; marker 1 has the same best statistic in ranks 0
// and 1, marker 4 only -2.5, marker 2 a NaN, marker 5 no line at all.
void put_study_ranks(const MergeRun& run) {
  const Program& p = run.prog;
  run.put_rank(0, "_epi.dat", "3\n" + pair_line(p, {0, 1, "0.5", "2.0"}) + "\n" + pair_line(p, {0, 2, "0.25", "-1.5"}) + "\n");
  run.put_rank(1, "_epi.dat", "3\n" + pair_line(p, {1, 3, "0.125", "3.0"}) + "\n" + pair_line(p, {2, 3, "-0.5", "0"}));
  run.put_rank(2, "_epi.dat",
               "3\r\n" + pair_line(p, {0, 4, "1.5", "2.5"}) + "\r\n" + pair_line(p, {3, 5, "0.75", "-0.5"}) + "\n");
  // The columns are marker, significant pairs, tested pairs, best statistic and best partner.
  // Marker 0 has 2.0 with partner 1 here and 2.5 with partner 4 in rank 2, so the larger statistic
  // arrives in a later file and the merge cannot just keep the first line it meets.
  run.put_rank(0, "_bepi.dat", "0,1,2,2.0,1\n1,1,2,3.0,2\n2,0,1,-1.5,0\n");
  run.put_rank(1, "_bepi.dat", "1,1,2,3.0,3\n3,2,2,3.0,1\n4,0,1,-2.5,0\n");
  run.put_rank(2, "_bepi.dat", "0,1,2,2.5,4\n3,0,1,-0.5,5\n4,0,1,-2.5,0\n2,0,0,nan,3\n");
}

// Per-marker permutation counts: rank 0's file is missing, ranks 1 and 2
// ran 50 and 49 permutations; marker 3 reaches 4 of 99.
const int kMarkerCounts[2][6] = {{1, 0, 2, 3, 0, 1}, {0, 1, 0, 1, 0, -1}};  // -1: no line
// ".repi.dat" lines: first, second, R, RMAX, V; (4,5) is no pair of the run.
struct RepiLine {
  int first, second, r, rmax, v;
};
// For pair (0,1) ranks 0 and 1 add up to R = 3, RMAX = 4 and V = 70, which gives EMP1 = 4 / 71 and
// EMP2 = 5 / 71. Pair (2,3) is reached in 30 of 30 and gives 1. Pair (3,5) has no line anywhere
// and also gives 1, from (0 + 1) / (0 + 1).
const std::vector<RepiLine> kRepi[3] = {
    {{0, 1, 2, 3, 40}, {1, 3, 0, 0, 40}, {4, 5, 7, 7, 40}},
    {{0, 1, 1, 1, 30}, {2, 3, 30, 30, 30}, {0, 4, 5, 6, 30}},
    {{0, 2, 9, 9, 29}, {1, 3, 1, 2, 29}},
};

void put_permutation_ranks(const MergeRun& run) {
  const int perms[2] = {50, 49};
  // Rank 0 ran no permutation: its file says so and adds nothing.
  run.put_rank(0, ".rbepi.dat", "3\n0\n");
  // The first line is the process count, the second the permutations of this rank, then one count
  // per marker.
  for (int r = 1; r <= 2; ++r) {
    std::string text = "3\n" + std::to_string(perms[r - 1]) + "\n";
    // The count lines carry no marker number; their position is the marker. A -1 therefore works
    // only at the end of a row, as for marker 5 in rank 2: in the middle it would shift the later
    // counts to the wrong markers.
    for (int k = 0; k < 6; ++k)
      if (kMarkerCounts[r - 1][k] >= 0) text += std::to_string(kMarkerCounts[r - 1][k]) + "\n";
    run.put_rank(r, ".rbepi.dat", text);
  }
  for (int r = 0; r < 3; ++r) {
    // The V of a rank's first line doubles as the permutation count in the header. It must not be
    // smaller than the V of another line in the same file, since a line with more valid
    // permutations than its rank ran is refused.
    std::string text = "3\n" + std::to_string(kRepi[r].empty() ? 0 : kRepi[r][0].v) + "\n";
    for (const RepiLine& l : kRepi[r]) {
      char line[96];
      std::snprintf(line, sizeof line, "%i,%i,%i,%i,%i\n", l.first, l.second, l.r, l.rmax, l.v);
      text += line;
    }
    run.put_rank(r, ".repi.dat", text);
  }
}

// A final line end adds no empty entry, so the row counts in the tests are the same with or
// without one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// An empty field at the end of a line is dropped: "a,b," gives two fields, not three.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (std::getline(in, f, ',')) out.push_back(f);
  return out;
}

// Prints as the EMP columns do, so expected and written values are compared as text, digit by
// digit.
std::string fixed16(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%1.16f", v);
  return b;
}

TEST_P(PairJoin, PlainAndPermutedRunsWriteTheGoldenFiles) {
  const Program& p = GetParam();
  MergeRun run(p);
  put_study_ranks(run);
  // The plain run has to come first: it makes the ".epi.dat" and ".bepi.csv" that the permuted run
  // reads.
  ASSERT_EQ(run.merge(), 0);
  EXPECT_TRUE(t::matches_golden(golden(p, "st.epi.dat"), t::read_bytes(run.path(".epi.dat"))));
  EXPECT_TRUE(t::matches_golden(golden(p, "st.bepi.csv"), t::read_bytes(run.path(".bepi.csv"))));
  EXPECT_TRUE(t::matches_golden(golden(p, "st.d.dat"), t::read_bytes(run.path(".d.dat"))));
  EXPECT_TRUE(t::matches_golden(golden(p, "st.mlog.txt"), bytes_of(log_without_date(t::read_text(run.path(".mlog.txt"))))));
  // The consumed rank files are gone from both directories.
  EXPECT_EQ(run.shared_files(),
            (std::vector<std::string>{"st.bepi.csv", "st.bmap.dat", "st.d.dat", "st.epi.dat", "st.mlog.txt"}));
  EXPECT_TRUE(t::list_dir(run.local).empty());

  // Written only after the directory listing above, which would otherwise show these files too.
  put_permutation_ranks(run);
  ASSERT_EQ(run.permuted(), 0);
  EXPECT_TRUE(t::matches_golden(golden(p, "st.fbepi.csv"), t::read_bytes(run.path(".fbepi.csv"))));
  EXPECT_TRUE(t::matches_golden(golden(p, "st.fepi.csv"), t::read_bytes(run.path(".fepi.csv"))));
  // ".epi.dat" survives; ".bepi.csv" and the count files are consumed.
  EXPECT_EQ(run.shared_files(), (std::vector<std::string>{"st.bmap.dat", "st.d.dat", "st.epi.dat", "st.fbepi.csv",
                                                          "st.fepi.csv", "st.mlog.txt"}));
  EXPECT_TRUE(t::list_dir(run.local).empty());

  // EMP values against the counts added up here, rows ascending by EMP1.
  std::map<std::pair<std::string, std::string>, RepiLine> sums;
  const std::vector<std::pair<int, int>> pairs = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {0, 4}, {3, 5}};
  // All six pairs of the run start at zero, so a pair without any permutation line can still be
  // looked up when its row is checked. The map is keyed by names because the table holds names,
  // not marker numbers.
  for (auto [a, b] : pairs) sums[{kNames[a], kNames[b]}] = {a, b, 0, 0, 0};
  for (const auto& rank : kRepi)
    for (const RepiLine& l : rank) {
      auto it = sums.find(std::make_pair(std::string(kNames[l.first]), std::string(kNames[l.second])));
      // Drops the line of (4,5), which has counts but was never a pair of the run. It must not
      // produce a row either, as the row count below confirms.
      if (it == sums.end()) continue;
      it->second.r += l.r;
      it->second.rmax += l.rmax;
      it->second.v += l.v;
    }
  const auto rows = lines_of(t::read_text(run.path(".fepi.csv")));
  // The header and six pairs, including (3,5), which has no counts.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "SNP1,SNP2,CHISQ,P,EMP1,EMP2");
  double last = 0.0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields_of(rows[i]);
    ASSERT_EQ(f.size(), 6u) << rows[i];
    const RepiLine& c = sums.at(std::make_pair(f[0], f[1]));
    // One is added to both parts of the ratio, so a pair never reached gets a small value and not
    // 0, and a pair with no valid permutation does not divide by zero.
    EXPECT_EQ(f[4], fixed16((c.r + 1.0) / (c.v + 1.0))) << rows[i];
    EXPECT_EQ(f[5], fixed16((c.rmax + 1.0) / (c.v + 1.0))) << rows[i];
    EXPECT_GE(std::atof(f[4].c_str()), last) << rows[i];
    last = std::atof(f[4].c_str());
  }
  // BP_PERM_RATIO of marker 3 (rs13): (4 + 1) / (99 + 1).
  const auto best_rows = lines_of(t::read_text(run.path(".fbepi.csv")));
  ASSERT_EQ(best_rows.size(), 7u);
  // Row 4 is marker 3, because row 0 is the header and the table keeps marker order. pairjoinratio
  // prints sixteen decimals and the other two programs six.
  EXPECT_EQ(fields_of(best_rows[4]).back(), p.ratio ? "0.0500000000000000" : "0.050000");
}

TEST_P(PairJoin, LostPairRanksAreLoggedAndARepeatSucceedsOnceTheyAppear) {
  const Program& p = GetParam();
  MergeRun run(p);
  // Ranks 0 and 1 are missing; rank 2 says the run had 4 processes.
  run.put_rank(2, "_epi.dat", "4\n" + pair_line(p, {0, 1, "1", "2"}) + "\n");
  run.put_rank(2, "_bepi.dat", "0,1,1,2,1\n");
  run.put_rank(3, "_epi.dat", "4\n" + pair_line(p, {3, 5, "0", "1"}) + "\n");
  run.put_rank(3, "_bepi.dat", "3,1,1,1,5\n");
  // Taken before the run, so the later comparison shows that a failed merge deletes none of the
  // rank files and adds nothing but its log.
  const auto before = run.shared_files();
  EXPECT_EQ(run.merge(), 255);
  EXPECT_EQ(log_without_date(t::read_text(run.path(".mlog.txt"))),
            "Dated=<ctime>\nInteractions=0\nNumprocs=4\nFailed Ranks=0 1 \n");
  EXPECT_FALSE(t::file_exists(run.path(".epi.dat")));
  EXPECT_FALSE(t::file_exists(run.path(".bepi.csv")));
  auto after = run.shared_files();
  std::erase(after, "st.mlog.txt");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(t::list_dir(run.local).empty());

  for (int r : {0, 1}) {
    run.put_rank(r, "_epi.dat", "4\n" + pair_line(p, {r, 5, "0", "1"}) + "\n");
    run.put_rank(r, "_bepi.dat", std::to_string(r) + ",1,1,1,5\n");
  }
  // The repeat needs nothing beyond the two lost ranks, because the first attempt left ranks 2 and
  // 3 in place. The log is written anew: the "Failed Ranks" line is gone and Interactions goes
  // from 0 to 4.
  ASSERT_EQ(run.merge(), 0);
  EXPECT_EQ(log_without_date(t::read_text(run.path(".mlog.txt"))), "Dated=<ctime>\nInteractions=4\nNumprocs=4\n");
  const auto epi = t::read_bytes(run.path(".epi.dat"));
  // A 4-byte count and four 40-byte records. Record k starts at 4 + 40 * k with its first marker,
  // which is all the loop below needs to see the order.
  ASSERT_EQ(epi.size(), 4u + 4 * 40u);
  EXPECT_EQ(common::get_i32(epi.data()), 4);
  // Rank order: (0,5), (1,5), (0,1) from rank 2, (3,5).
  const int firsts[] = {0, 1, 0, 3};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(common::get_i32(epi.data() + 4 + 40 * k), firsts[k]);
}

TEST_P(PairJoin, LostBestPartnerRankLeavesThePairFileAndEveryRankFile) {
  const Program& p = GetParam();
  MergeRun run(p);
  for (int r = 0; r < 2; ++r) run.put_rank(r, "_epi.dat", "2\n" + pair_line(p, {r, 2, "0", "1.5"}) + "\n");
  run.put_rank(0, "_bepi.dat", "0,1,1,1.5,2\n");
  EXPECT_EQ(run.merge(), 255);
  // Both pair lines are already counted, since the pair file is finished before the best-partner
  // files are read. Only rank 1 of the second kind is reported.
  EXPECT_EQ(log_without_date(t::read_text(run.path(".mlog.txt"))),
            "Dated=<ctime>\nInteractions=2\nNumprocs=2\nFailed Ranks=1 \n");
  EXPECT_TRUE(t::file_exists(run.path(".epi.dat")));
  EXPECT_FALSE(t::file_exists(run.path(".bepi.csv")));
  EXPECT_FALSE(t::file_exists(run.path(".d.dat")));
  for (const char* sfx : {"_epi.dat"}) EXPECT_TRUE(t::file_exists(run.rank_path(1, sfx)));
  EXPECT_TRUE(t::file_exists(run.rank_path(0, "_bepi.dat")));
  EXPECT_TRUE(t::list_dir(run.local).empty());

  run.put_rank(1, "_bepi.dat", "1,1,1,1.5,2\n");
  // The pair file of the failed attempt is still in the shared directory, and the repeat has to
  // succeed in spite of it. Only now are the rank files removed.
  ASSERT_EQ(run.merge(), 0);
  EXPECT_TRUE(t::file_exists(run.path(".d.dat")));
  EXPECT_FALSE(t::file_exists(run.rank_path(0, "_epi.dat")));
}

TEST_P(PairJoin, MoreThanTenRanksAreAllCopied) {
  const Program& p = GetParam();
  // Thirteen markers, because each pair line names marker 12 as its partner and the default map
  // ends at 5.
  MergeRun run(p, 13);
  for (int r = 0; r < 12; ++r) {
    run.put_rank(r, "_epi.dat", "12\n" + pair_line(p, {r, 12, "0", "1"}) + "\n");
    run.put_rank(r, "_bepi.dat", std::to_string(r) + ",1,1,1,12\n");
  }
  ASSERT_EQ(run.merge(), 0);
  const auto epi = t::read_bytes(run.path(".epi.dat"));
  ASSERT_EQ(epi.size(), 4u + 12 * 40u);
  // Records follow the rank number. Ordering by file name would put ranks 10 and 11 before rank 2.
  for (int r = 0; r < 12; ++r) EXPECT_EQ(common::get_i32(epi.data() + 4 + 40 * r), r);
  EXPECT_EQ(lines_of(t::read_text(run.path(".mlog.txt")))[2], "Numprocs=12");
  EXPECT_FALSE(t::file_exists(run.rank_path(11, "_epi.dat")));
}

TEST_P(PairJoin, RunWithoutPairLinesWritesAnEmptyPairFileAndThePermutedRunNoPairTable) {
  const Program& p = GetParam();
  MergeRun run(p);
  run.put_rank(0, "_epi.dat", "1\n");
  run.put_rank(0, "_bepi.dat", "0,0,1,2.0,3\n");
  ASSERT_EQ(run.merge(), 0);
  // A run without pairs still publishes a pair file, made of the count 0 alone.
  EXPECT_EQ(t::read_bytes(run.path(".epi.dat")), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(lines_of(t::read_text(run.path(".mlog.txt")))[1], "Interactions=0");

  // One process, nine permutations, and a count of 1 for marker 0. The remaining markers have no
  // line.
  run.put_rank(0, ".rbepi.dat", "1\n9\n1\n");
  run.put_rank(0, ".repi.dat", "1\n9\n0,3,1,1,9\n");
  ASSERT_EQ(run.permuted(), 0);
  EXPECT_TRUE(t::file_exists(run.path(".fbepi.csv")));
  EXPECT_FALSE(t::file_exists(run.path(".fepi.csv")));
  // Without a pair table the pair counts were not used, so their file stays. The marker counts
  // went into ".fbepi.csv" and are removed, together with ".bepi.csv".
  EXPECT_TRUE(t::file_exists(run.rank_path(0, ".repi.dat")));
  EXPECT_FALSE(t::file_exists(run.rank_path(0, ".rbepi.dat")));
  EXPECT_FALSE(t::file_exists(run.path(".bepi.csv")));
  EXPECT_TRUE(t::list_dir(run.local).empty());
}

// Inputs that must not make a table. Each leaves every shared input in
// place; `published` lists the files that do reach the shared directory.
struct Refused {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // name after "st", text
  std::vector<std::string> published;
  const char* failed_ranks;  // "Failed Ranks=" line of the log, or null for no log
};

// Runs one case in a fresh directory. The file names start after "st", so "_0_epi.dat" is a rank
// file and ".bmap.dat" replaces the map that MergeRun wrote.
void check_refused(const Program& p, const Refused& c, bool permuted, const std::string& extra = "") {
  MergeRun run(p);
  for (const auto& [name, text] : c.files) run.put(name, text);
  const auto before = run.shared_files();
  EXPECT_EQ(run.merge((permuted ? " --permuted" : "") + extra), 255) << c.what;
  auto after = run.shared_files();
  // Expected new files are taken out of the listing, and what remains must equal the listing from
  // before the run. This catches a deleted input as well as an unexpected output, including a log
  // where failed_ranks is null.
  for (const std::string& f : c.published) {
    EXPECT_TRUE(t::file_exists(run.shared + f)) << c.what << ": " << f;
    std::erase(after, f);
  }
  if (c.failed_ranks != nullptr) {
    const auto log = lines_of(t::read_text(run.path(".mlog.txt")));
    // The date, Interactions, Numprocs and Failed Ranks. The size is asserted first because log[3]
    // is read next.
    ASSERT_EQ(log.size(), 4u) << c.what;
    EXPECT_EQ(log[3], c.failed_ranks) << c.what;
    std::erase(after, "st.mlog.txt");
  }
  EXPECT_EQ(after, before) << c.what;
}

TEST_P(PairJoin, RefusedPlainInputsLeaveTheSharedFiles) {
  const Program& p = GetParam();
  const std::string line = pair_line(p, {0, 1, "0", "2"}) + "\n";
  const std::string best = "0,1,1,2.0,1\n";
  // The map has markers 0 to 5, so 6 is the first number beyond it. Cases that list "st.epi.dat"
  // fail only at the best-partner files, after the pair file is published. The map texts are built
  // with an explicit length because their zero bytes would otherwise end the string; the last one
  // claims 7 records and holds none.
  const std::vector<Refused> cases = {
      {"two runs' counts", {{"_0_epi.dat", "2\n" + line}, {"_1_epi.dat", "3\n" + line}}, {}, nullptr},
      {"a count above 65536", {{"_0_epi.dat", "65537\n" + line}}, {}, nullptr},
      {"no count", {{"_0_epi.dat", "x\n" + line}}, {}, nullptr},
      {"a rank file without this run's count",
       {{"_0_epi.dat", "2\n" + line}, {"_1_epi.dat", "0\n" + line}, {"_0_bepi.dat", best}, {"_1_bepi.dat", best}},
       {},
       "Failed Ranks=1 "},
      {"a best-partner marker beyond the map",
       {{"_0_epi.dat", "1\n" + line}, {"_0_bepi.dat", best + "6,1,1,9.0,0\n"}},
       {"st.epi.dat"},
       "Failed Ranks=0 "},
      {"a negative best-partner marker",
       {{"_0_epi.dat", "1\n" + line}, {"_0_bepi.dat", "-1,1,1,9.0,0\n"}},
       {"st.epi.dat"},
       "Failed Ranks=0 "},
      {"an empty map",
       {{"_0_epi.dat", "1\n" + line}, {"_0_bepi.dat", best}, {".bmap.dat", std::string(4, '\0')}},
       {},
       nullptr},
      {"a map count beyond its records",
       {{"_0_epi.dat", "1\n" + line}, {"_0_bepi.dat", best}, {".bmap.dat", std::string("\x07\0\0\0", 4)}},
       {},
       nullptr},
  };
  for (const Refused& c : cases) check_refused(p, c, false);
}

TEST_P(PairJoin, CommandLinesWithoutTheFourOptionsAreRefused) {
  const Program& p = GetParam();
  MergeRun run(p);
  // These inputs are complete, so the command line is the only reason for a refusal. The run with
  // short options at the end succeeds on the same files.
  run.put_rank(0, "_epi.dat", "1\n");
  run.put_rank(0, "_bepi.dat", "0,0,1,2.0,3\n");
  const std::string id = " --id st", bmap = " --bmap " + run.path(".bmap.dat"), rdir = " --rdir " + run.shared,
                    ldir = " --ldir " + run.local;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no option", ""},
      {"ldir left out", id + bmap + rdir},
      // The count is met, and rdir keeps its empty start-up value: no rank
      // file is found in the current directory.
      {"id twice, rdir left out", id + id + bmap + ldir},
      {"a fifth counted option", id + id + bmap + rdir + ldir},
      {"an id too long for its field", " --id " + std::string(80, 'a') + bmap + rdir + ldir},
  };
  for (const auto& [what, args] : cases) {
    EXPECT_EQ(t::run_serial(p.name, args).exit_code, 255) << what;
    EXPECT_FALSE(t::file_exists(run.path(".mlog.txt"))) << what;
  }
  // Short options: -i and -m act as id and bmap; -v and -f are ignored.
  EXPECT_EQ(t::run_serial(p.name, "-i st -m " + run.path(".bmap.dat") + rdir + ldir + " -v 3 -f x").exit_code, 0);
}

// A permuted run's inputs: the plain run's ".bepi.csv" and ".epi.dat" with
// one pair (0,1), and one rank of counts.
std::vector<std::pair<std::string, std::string>> permuted_inputs(const Program& p, const std::string& bepi_extra = "",
                                                                 int32_t second = 1) {
  // The plain run's table with markers 0 and 1 as each other's partner. pairjoinratio has other
  // column names and no P column.
  std::string bepi = p.ratio ? "SNP,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP\n0,1,1,4.000000,1\n1,1,1,4.000000,0\n"
                             : "SNP_INDEX,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP_INDEX,P\n0,1,1,4.000000,1,0.045500\n"
                               "1,1,1,4.000000,0,0.045500\n";
  common::Bytes epi;
  common::put_i32(epi, 1);
  common::put_i32(epi, 0);
  common::put_i32(epi, second);
  common::put_f64(epi, 2.0);
  // Three zero doubles fill the last 24 bytes of the record: x and the four 4-byte counters. With
  // the count, two markers and z this gives 4 + 8 + 8 + 24 = 44 bytes.
  for (int k = 0; k < 3; ++k) common::put_f64(epi, 0.0);
  epi.resize(44);
  return {{".bepi.csv", bepi + bepi_extra},
          {".epi.dat", std::string(epi.begin(), epi.end())},
          {"_0.rbepi.dat", "1\n9\n2\n1\n"},
          {"_0.repi.dat", "1\n9\n0,1,3,4,9\n"}};
}

std::vector<std::pair<std::string, std::string>> without(std::vector<std::pair<std::string, std::string>> files,
                                                         const std::string& name) {
  // The list is passed by value, so the caller's base list stays whole for the next case. A name
  // that is not in the list changes nothing.
  std::erase_if(files, [&](const auto& f) { return f.first == name; });
  return files;
}

std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> files,
                                                      const std::string& name, const std::string& text) {
  // Removing the name first keeps it unique, so this replaces an existing file or adds a new one,
  // such as the files of rank 1.
  files = without(std::move(files), name);
  files.emplace_back(name, text);
  return files;
}

TEST_P(PairJoin, RefusedPermutedInputsLeaveTheSharedFiles) {
  const Program& p = GetParam();
  const auto base = permuted_inputs(p);
  // A missing ".repi.dat" is noticed only after ".fbepi.csv" is published, but wrong counts inside
  // it stop the run before that, even on a line whose pair is not in the run. 4294967298 is 2^32 +
  // 2: cut to 32 bits it would pass as the correct count 2. The base file has 9 permutations, so
  // 50 hits or 10 valid permutations are impossible.
  const std::vector<Refused> cases = {
      {"a .bepi.csv field of 80 characters", permuted_inputs(p, "2,1,1," + std::string(80, '1') + ",0\n"), {}, nullptr},
      {"no .rbepi.dat", without(base, "_0.rbepi.dat"), {}, nullptr},
      {".rbepi.dat counts beyond the map", with(base, "_0.rbepi.dat", "1\n9\n1\n1\n1\n1\n1\n1\n1\n"), {}, nullptr},
      {".rbepi.dat of two runs", with(base, "_1.rbepi.dat", "2\n9\n1\n"), {}, nullptr},
      {"no .bepi.csv", without(base, ".bepi.csv"), {}, nullptr},
      {".epi.dat naming a marker beyond the map", permuted_inputs(p, "", 6), {"st.fbepi.csv"}, nullptr},
      {"no .repi.dat", without(base, "_0.repi.dat"), {"st.fbepi.csv"}, nullptr},
      // Counts no run gives: refused before anything is published.
      {".rbepi.dat count above its permutations", with(base, "_0.rbepi.dat", "1\n9\n50\n1\n"), {}, nullptr},
      {".rbepi.dat negative count", with(base, "_0.rbepi.dat", "1\n9\n2\n-1\n"), {}, nullptr},
      {".rbepi.dat negative permutations", with(base, "_0.rbepi.dat", "1\n-9\n"), {}, nullptr},
      {".rbepi.dat nan", with(base, "_0.rbepi.dat", "1\n9\nnan\n1\n"), {}, nullptr},
      {".rbepi.dat count too large to read", with(base, "_0.rbepi.dat", "1\n9\n4294967298\n1\n"), {}, nullptr},
      {".repi.dat nan and a negative count", with(base, "_0.repi.dat", "1\n9\n0,1,nan,-5,0\n"), {}, nullptr},
      {".repi.dat count above its valid permutations", with(base, "_0.repi.dat", "1\n9\n0,1,3,8,7\n"), {}, nullptr},
      {".repi.dat valid permutations above the rank's", with(base, "_0.repi.dat", "1\n9\n0,1,3,4,10\n"), {}, nullptr},
      {".repi.dat line of a pair not in the run", with(base, "_0.repi.dat", "1\n9\n0,1,3,4,9\n2,3,-1,0,9\n"), {},
       nullptr},
  };
  for (const Refused& c : cases) check_refused(p, c, true);
}

// Counts of two ranks: a lost one of either kind fails the run and deletes
// nothing; once it is back the repeat publishes both tables.
TEST_P(PairJoin, PermutedRunRefusesALostRankAndARepeatSucceeds) {
  const Program& p = GetParam();
  // Every file now states 2 processes, which is how a missing rank is noticed. Rank 0 ran 9
  // permutations and rank 1 ran 11, so the pair's R adds up to 3 + 2 = 5 and its V to 20.
  auto two = with(with(permuted_inputs(p), "_0.rbepi.dat", "2\n9\n2\n1\n"), "_0.repi.dat", "2\n9\n0,1,3,4,9\n");
  two = with(with(two, "_1.rbepi.dat", "2\n11\n1\n0\n"), "_1.repi.dat", "2\n11\n0,1,2,2,11\n");
  const std::vector<Refused> cases = {
      {"rank 1 of .rbepi.dat lost", without(two, "_1.rbepi.dat"), {}, nullptr},
      {"rank 0 of .rbepi.dat lost", without(two, "_0.rbepi.dat"), {}, nullptr},
      {"rank 1 of .repi.dat lost", without(two, "_1.repi.dat"), {"st.fbepi.csv"}, nullptr},
  };
  for (const Refused& c : cases) check_refused(p, c, true);

  MergeRun run(p);
  // The failed attempt publishes ".fbepi.csv" but keeps its inputs, so adding the one lost file is
  // enough for the repeat.
  for (const auto& [name, text] : without(two, "_1.repi.dat")) run.put(name, text);
  EXPECT_EQ(run.permuted(), 255);
  EXPECT_FALSE(t::file_exists(run.path(".fepi.csv")));
  run.put_rank(1, ".repi.dat", "2\n11\n0,1,2,2,11\n");
  ASSERT_EQ(run.permuted(), 0);
  const auto rows = lines_of(t::read_text(run.path(".fepi.csv")));
  ASSERT_EQ(rows.size(), 2u);
  // Five of twenty permutations reached the pair: (5 + 1) / (20 + 1).
  EXPECT_EQ(fields_of(rows[1])[4], fixed16(6.0 / 21.0));
}

TEST_P(PairJoin, PermutedRunWithoutCountsIsRepeatedOnceTheyAppear) {
  const Program& p = GetParam();
  MergeRun run(p);
  for (const auto& [name, text] : without(permuted_inputs(p), "_0.repi.dat")) run.put(name, text);
  EXPECT_EQ(run.permuted(), 255);
  EXPECT_TRUE(t::file_exists(run.path(".fbepi.csv")));
  EXPECT_FALSE(t::file_exists(run.path(".fepi.csv")));
  run.put_rank(0, ".repi.dat", "1\n9\n0,1,3,4,9\n");
  ASSERT_EQ(run.permuted(), 0);
  const auto rows = lines_of(t::read_text(run.path(".fepi.csv")));
  ASSERT_EQ(rows.size(), 2u);
  // Three of nine permutations reached the pair: (3 + 1) / (9 + 1).
  EXPECT_EQ(fields_of(rows[1])[4], fixed16(4.0 / 10.0));
  // The permuted run writes no log, and both count files and ".bepi.csv" are gone after success.
  EXPECT_EQ(run.shared_files(), (std::vector<std::string>{"st.bmap.dat", "st.epi.dat", "st.fbepi.csv", "st.fepi.csv"}));
}

TEST_P(PairJoin, PermutedRunWhoseMarkerCountsCannotBeCopied) {
  const Program& p = GetParam();
  MergeRun run(p);
  for (const auto& [name, text] : permuted_inputs(p)) run.put(name, text);
  // A directory in the way of the local copy makes the copy fail.
  (void)run.tmp.make_dir("local/st_0.rbepi.dat");
  const auto before = run.shared_files();
  EXPECT_EQ(run.permuted(), 255);
  EXPECT_EQ(run.shared_files(), before);
  // pairjoinratio still writes its pair table, which stays unpublished.
  EXPECT_EQ(t::file_exists(run.local + "st.fepi.csv"), p.ratio);
}

TEST_P(PairJoin, PermutedRunWithoutPairFileSucceedsOnTheBestPartnerTable) {
  const Program& p = GetParam();
  MergeRun run(p);
  for (const auto& [name, text] : without(permuted_inputs(p), ".epi.dat")) run.put(name, text);
  ASSERT_EQ(run.permuted(), 0);
  // A missing pair file is no failure, unlike missing pair counts beside an existing pair file. No
  // ".fepi.csv" is made, and the unused ".repi.dat" stays.
  EXPECT_EQ(run.shared_files(), (std::vector<std::string>{"st.bmap.dat", "st.fbepi.csv", "st_0.repi.dat"}));
}

// Runs every PairJoin test once per program. GoogleTest accepts only letters, digits and
// underscores in these names and needs them unique, so a new entry in kPrograms has to keep to
// that.
INSTANTIATE_TEST_SUITE_P(Programs, PairJoin, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace gwas::pairmerge
