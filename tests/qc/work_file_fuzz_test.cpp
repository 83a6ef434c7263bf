// Every reader of a binary work file against damaged copies of a sound
// file: exactly as long as the header says, and a fixed-seed run of a few
// hundred mutations per file kind. A mutation that changes a count, the
// length or an index must be refused; any other (a flipped byte) may be
// accepted but must not crash or read outside the file, which the
// sanitizer build checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "association/adjust.h"
#include "association/allelic_perm.h"
#include "association/run_protocol.h"
#include "common/binary_io.h"
#include "common/chromosomes.h"
#include "common/records.h"
#include "common/text_io.h"
#include "import/import.h"
#include "pairscan/pair_results.h"
#include "qc/inputs.h"
#include "qc/outputs.h"
#include "qc/strata_build.h"
#include "qc/workfiles.h"
#include "tests/support/test_support.h"

namespace gwas {
namespace {

using common::Bytes;
using testing::TempDir;

// A 32-bit count at `offset`; `unit` bytes of the file follow from each
// step of it (so a changed count is always a changed implied length).
struct CountField {
  std::size_t offset;
};

struct FileKind {
  const char* name;
  Bytes sound;
  std::size_t head;         // bytes before the records
  std::size_t record;       // bytes per record
  std::vector<CountField> counts;
  // Offsets of 32-bit indices whose value must stay a valid index (in
  // [lo, hi) and, for permutation rows, distinct within a row).
  std::vector<std::size_t> indices;
  int32_t index_hi = 0;
  // Writes the bytes where the reader looks and runs it; true when accepted.
  std::function<bool(const Bytes&)> accepts;
};

void put_pair_result(Bytes& b, int32_t first, int32_t second) {
  for (double v : {0.5, 0.4, 0.3, 0.01}) common::put_f64(b, v);
  common::put_i32(b, first);
  common::put_i32(b, second);
  common::put_f64(b, 2.5);
  common::put_f64(b, 0.1);
}

struct Fixture {
  TempDir dir;
  std::string shared = dir.make_dir("shared");
  std::string local = dir.make_dir("local");
  common::RunSettings settings{};

  Fixture() {
    common::init_run_settings(settings);
    EXPECT_TRUE(common::set_text_field(settings.rdir, shared));
    EXPECT_TRUE(common::set_text_field(settings.ldir, local));
    EXPECT_TRUE(common::set_text_field(settings.id, "f"));
  }
  std::string put(const std::string& name, const Bytes& bytes) {
    testing::write_bytes(shared + name, bytes);
    return shared + name;
  }

  std::vector<FileKind> kinds() {
    std::vector<FileKind> k;
    const int32_t markers = 5, persons = 7;

    Bytes bmap;
    common::put_i32(bmap, markers);
    for (int32_t i = 0; i < markers; ++i) {
      common::MarkerRecord r{};
      std::snprintf(r.name, sizeof r.name, "rs%d", i);
      r.position = 100 * (i + 1);
      r.chromosome = static_cast<int16_t>(1 + i);
      r.flag_a = r.flag_b = 1;
      r.allele1[0] = 'A';
      r.allele2[0] = 'G';
      common::encode_marker_record(bmap, r);
    }
    k.push_back({".bmap.dat", bmap, 4, 24, {{0}}, {}, 0, [this](const Bytes& b) {
                   const std::string p = put("f.bmap.dat", b);
                   auto whole = common::read_marker_records_file(p);
                   EXPECT_TRUE(common::set_text_field(settings.bmap, p));
                   auto range = qc::read_marker_range(settings, 1, 3);
                   EXPECT_EQ(whole.has_value(), range.has_value());
                   return whole.has_value() && range.has_value();
                 }});

    Bytes samples;
    common::put_i32(samples, persons);
    for (int32_t i = 0; i < persons; ++i) {
      common::SampleRecord s{};
      s.phenotype = 1.0 + (i % 2);
      s.male = static_cast<uint8_t>(i % 2);
      common::encode_sample_record(samples, s);
    }
    k.push_back({".samples.dat", samples, 4, 32, {{0}}, {}, 0, [this](const Bytes& b) {
                   return common::read_sample_records_file(put("f.samples.dat", b)).has_value();
                 }});

    Bytes seeds;
    common::put_i32(seeds, 6);
    for (uint32_t s = 0; s < 6; ++s) common::put_u32(seeds, 1000 + s);
    k.push_back({".rseed.dat", seeds, 4, 4, {{0}}, {}, 0, [this](const Bytes& b) {
                   put("f.rseed.dat", b);
                   return common::read_random_seeds(settings).has_value();
                 }});

    // Persons 7 need 14 bits: one word a row, bits 14..31 padding.
    common::PackedGenotypeMatrix packed = common::make_packed_matrix(markers, persons);
    for (int32_t r = 0; r < markers; ++r)
      for (int32_t j = 0; j < persons; ++j) common::set_packed_genotype(packed.row(r), j, static_cast<uint8_t>((r + j) % 4));
    Bytes sped;
    common::put_i32(sped, packed.rows);
    common::put_i32(sped, packed.inner);
    common::put_i32(sped, packed.row_bytes);
    common::put_bytes(sped, packed.data.data(), packed.data.size());
    k.push_back({".sped.dat", sped, 12, 4, {{0}, {4}, {8}}, {}, 0, [this](const Bytes& b) {
                   return common::read_packed_genotype_file(put("f.sped.dat", b)).has_value();
                 }});

    Bytes bped;
    common::put_i32(bped, markers);
    common::put_i32(bped, persons);
    for (int32_t i = 0; i < markers * persons; ++i) {
      common::put_u8(bped, static_cast<uint8_t>(i % 2));
      common::put_u8(bped, static_cast<uint8_t>((i / 2) % 2));
    }
    k.push_back({".bped.dat", bped, 8, 2 * persons, {{0}, {4}}, {}, 0, [this](const Bytes& b) {
                   common::FilePtr f(std::fopen(put("f.bped.dat", b).c_str(), "rb"));
                   int32_t m = 0, n = 0;
                   if (!f || !qc::read_genotype_header(f.get(), m, n)) return false;
                   return qc::read_genotype_rows(f.get(), m, n, 0, m).has_value() &&
                          qc::read_genotype_rows(f.get(), m, n, m - 1, m).has_value();
                 }});

    Bytes ff;
    common::put_i32(ff, persons);
    for (int32_t i = 0; i < 2 * persons; ++i) common::put_u8(ff, static_cast<uint8_t>(i % 2));
    k.push_back({".ff.dat", ff, 4, 2, {{0}}, {}, 0, [this](const Bytes& b) {
                   EXPECT_TRUE(common::set_text_field(settings.founders, put("f.ff.dat", b)));
                   int32_t n = 0;
                   return qc::read_sex_founder_flags(settings, n).has_value();
                 }});

    for (const char* sfx : {".std.dat", ".ptd.dat"}) {
      Bytes flags;
      common::put_i32(flags, persons);
      for (int32_t i = 0; i < persons; ++i) common::put_u8(flags, static_cast<uint8_t>(i == 3));
      k.push_back({sfx, flags, 4, 1, {{0}}, {}, 0, [this, sfx](const Bytes& b) {
                     put(std::string("f") + sfx, b);
                     int32_t n = 0;
                     return qc::read_flag_file(settings, sfx, n).has_value();
                   }});
    }

    const int32_t rows = 4;
    Bytes perm;
    common::put_i32(perm, rows);
    common::put_i32(perm, persons);
    std::vector<std::size_t> donor_offsets;
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t j = 0; j < persons; ++j) {
        donor_offsets.push_back(perm.size());
        common::put_i32(perm, (j + r) % persons);
      }
    k.push_back({".perm.dat", perm, 8, 4 * persons, {{0}, {4}}, donor_offsets, persons, [this](const Bytes& b) {
                   const std::string p = put("f.perm.dat", b);
                   const bool by_qc = qc::read_permutation_file(p).has_value();
                   const bool by_tests = association::read_permutation_table(p).has_value();
                   EXPECT_EQ(by_qc, by_tests);
                   return by_qc && by_tests;
                 }});

    Bytes adj;
    common::put_i32(adj, markers);
    for (int32_t i = 0; i < markers; ++i) {
      for (double v : {0.2, 0.3, 0.4, 3.5}) common::put_f64(adj, v);
      common::put_i32(adj, 1);
      common::put_i32(adj, 0);
    }
    k.push_back({"single-marker .adj.dat", adj, 4, 40, {{0}}, {}, 0, [this](const Bytes& b) {
                   EXPECT_TRUE(common::set_text_field(settings.adjust_path, put("f.single.adj.dat", b)));
                   return association::read_adjust_file(settings).has_value();
                 }});

    Bytes pair_adj;
    common::put_i32(pair_adj, 3);
    std::vector<std::size_t> pair_offsets;
    const int32_t pairs[3][2] = {{0, 1}, {0, 4}, {2, 3}};
    for (const auto& pr : pairs) {
      pair_offsets.push_back(pair_adj.size() + 32);
      pair_offsets.push_back(pair_adj.size() + 36);
      put_pair_result(pair_adj, pr[0], pr[1]);
    }
    // Pair indices: refused when negative or out of order; the map check of
    // the scans does the rest.
    k.push_back({"pair .adj.dat", pair_adj, 4, 56, {{0}}, pair_offsets, -1, [this](const Bytes& b) {
                   put("f.adj.dat", b);
                   return pairscan::read_adj_file(settings).has_value();
                 }});

    Bytes abc;
    common::put_i32(abc, 1);
    common::put_i32(abc, 9);
    for (int32_t i = 0; i < 2 * markers; ++i) common::put_i32(abc, i % 9);
    // The permutation count at 4 bounds the counts but is not implied by
    // anything else in the file; the process count at 0 names the other
    // ranks that must be present.
    k.push_back({".abc.dat", abc, 8, 8, {{0}}, {}, 0, [this](const Bytes& b) {
                   put("f_0.abc.dat", b);
                   auto merged = association::merge_rank_counts_binary(settings, markers, association::kAbcProbeRanks);
                   return merged && merged->complete;
                 }});

    // The ".fbped.dat" parts behind ".dims.txt": 2 parts, 5 kept markers.
    Bytes part;
    common::put_i64(part, 3 * 2 * persons);
    for (int32_t i = 0; i < 3 * 2 * persons; ++i) common::put_u8(part, static_cast<uint8_t>(i % 2));
    k.push_back({".fbped.dat", part, 8, 2 * persons, {}, {}, 0, [this, persons](const Bytes& b) {
                   testing::write_text(shared + "f.dims.txt", "2 5 " + std::to_string(persons) + "\n");
                   put("f_0.fbped.dat", b);
                   Bytes second;
                   common::put_i64(second, 2 * 2 * persons);
                   second.resize(second.size() + 2 * 2 * static_cast<std::size_t>(persons), 0);
                   put("f_1.fbped.dat", second);
                   imp::MarkerStore store;
                   return qc::load_filtered_parts(settings, store) != 0;
                 }});
    return k;
  }
};

TEST(WorkFileLengths, SoundFilesPassAndEveryLengthChangeIsRefused) {
  Fixture fx;
  for (const FileKind& kind : fx.kinds()) {
    ASSERT_TRUE(kind.accepts(kind.sound)) << kind.name;
    struct Change {
      const char* what;
      Bytes bytes;
    };
    Bytes longer = kind.sound, one_record_more = kind.sound, shorter = kind.sound, one_record_less = kind.sound;
    longer.push_back(0);
    one_record_more.resize(one_record_more.size() + kind.record, 0);
    shorter.pop_back();
    one_record_less.resize(one_record_less.size() - kind.record);
    const Change changes[] = {{"one byte more", longer},
                              {"one record more", one_record_more},
                              {"one byte less", shorter},
                              {"one record less", one_record_less}};
    for (const Change& c : changes) EXPECT_FALSE(kind.accepts(c.bytes)) << kind.name << ": " << c.what;
  }
}

TEST(WorkFileLengths, PersonMissingnessHoldsExactlyItsCountOfFractions) {
  Fixture fx;
  const std::string path = fx.shared + "f.pm.dat";
  ASSERT_TRUE(common::set_text_field(fx.settings.missingness, path));
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2\n0.5000000000000000\n0.0000000000000000\n", true},
      {"2\n0.5\n0.25\n\n", true},
      {"2\n0.5\n0.25\n0.125\n", false},  // a fraction for nobody
      {"2\n0.5\n", false},
      {"2\n0.5 0.25\n", false},  // two values joined on one line
      {"2\n0.5\nx\n", false},
      {"2\n0.5\nnan\n", false},
      {"2\n0.5\n1.5\n", false},  // no fraction
      {"2\n-0.25\n0\n", false},
      {"2\n1\n0\n", true},
  };
  for (const Case& c : cases) {
    testing::write_text(path, c.text);
    int32_t n = -1;
    EXPECT_EQ(qc::read_person_missingness(fx.settings, n).has_value(), c.ok) << c.text;
  }
}

// The fuzzing proper: a fixed seed, some hundreds of mutations per kind.
TEST(WorkFileFuzz, MutationsOfCountsLengthsAndIndicesAreRefused) {
  Fixture fx;
  std::mt19937 rng(20261231u);
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr int kMutations = 300;
  for (const FileKind& kind : fx.kinds()) {
    int refused_expected = 0;
    for (int t = 0; t < kMutations; ++t) {
      Bytes b = kind.sound;
      bool must_refuse = true;
      std::string what;
      switch (t % 7) {
        case 0: {  // insert
          const std::size_t k = 1 + below(8);
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), k, static_cast<uint8_t>(rng()));
          what = "insert";
          break;
        }
        case 1: {  // delete
          const std::size_t at = below(b.size());
          const std::size_t k = std::min<std::size_t>(1 + below(8), b.size() - at);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + k));
          what = "delete";
          break;
        }
        case 2:  // truncate
          b.resize(below(b.size()));
          what = "truncate";
          break;
        case 3:  // append
          b.resize(b.size() + 1 + below(2 * kind.record + 2), static_cast<uint8_t>(rng()));
          what = "append";
          break;
        case 4: {  // another count
          if (kind.counts.empty()) {
            must_refuse = false;
            break;
          }
          const std::size_t at = kind.counts[below(kind.counts.size())].offset;
          const int32_t old = common::get_i32(b.data() + at);
          const int32_t deltas[] = {1, -1, 2, 1 << 16, -old, static_cast<int32_t>(rng())};
          int32_t v = old + deltas[below(std::size(deltas))];
          if (v == old) v = old + 1;
          // A packed row of 7 genotypes has room for 16: a header that
          // claims 8 to 16 reads zero padding as genotypes, which no file
          // can tell from a written row. The programs catch it against the
          // sample count; every other count changes the implied length.
          if (kind.head == 12 && at == 4 && v > old && common::packed_row_bytes(v) == common::packed_row_bytes(old))
            must_refuse = false;
          Bytes c;
          common::put_i32(c, v);
          std::copy(c.begin(), c.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
          what = "count " + std::to_string(old) + " -> " + std::to_string(v);
          break;
        }
        case 5: {  // another index
          if (kind.indices.empty()) {
            must_refuse = false;
            break;
          }
          const std::size_t at = kind.indices[below(kind.indices.size())];
          const int32_t old = common::get_i32(b.data() + at);
          int32_t v;
          if (kind.index_hi > 0) {
            // Out of range, or another row member's donor (a repeat).
            const int32_t choices[] = {-1, kind.index_hi, kind.index_hi + 7,
                                       static_cast<int32_t>((old + 1 + below(static_cast<std::size_t>(kind.index_hi - 1))) %
                                                            kind.index_hi)};
            v = choices[below(std::size(choices))];
          } else if ((at - 4) % 56 == 32) {
            v = below(2) ? -1 : 9;  // a negative first, or one above its second
          } else {
            v = below(2) ? -3 : 0;  // a second not above its first
          }
          Bytes c;
          common::put_i32(c, v);
          std::copy(c.begin(), c.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
          what = "index " + std::to_string(old) + " -> " + std::to_string(v);
          break;
        }
        default: {  // flip a byte: accepted or not, but never a crash
          b[below(b.size())] ^= static_cast<uint8_t>(1 + below(255));
          must_refuse = false;
          what = "flip";
          break;
        }
      }
      const bool accepted = kind.accepts(b);
      if (must_refuse) {
        ++refused_expected;
        EXPECT_FALSE(accepted) << kind.name << ": " << what << " (mutation " << t << ")";
      }
    }
    EXPECT_GT(refused_expected, kMutations / 2) << kind.name;
  }
}

// The text inputs a user writes by hand: MAP, PED, phenotype and covariate
// files. Random edits (an inserted, dropped or replaced character, a line
// cut, lost or repeated) may be read or refused but never crash; a
// phenotype made no number or too large for a double, a MAP position too
// large for its int32 (a MAP number with text after it still reads as its
// leading number), and a line that gains or loses a field or a genotype
// token, must be refused.
struct TextKind {
  const char* name;
  std::string sound;
  int random_edits;
  std::function<bool(const std::string&)> accepts;
  // Each makes, from the sound text, a damaged one that must be refused.
  std::vector<std::pair<const char*, std::function<std::string(std::mt19937&)>>> refused;
};

std::size_t below(std::mt19937& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// [start, end) of the lines of a text (line ends excluded).
std::vector<std::pair<std::size_t, std::size_t>> line_spans(const std::string& t) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t end = t.find('\n', at);
    if (end == std::string::npos) end = t.size();
    out.emplace_back(at, end);
    at = end + 1;
  }
  return out;
}

// [start, end) of field k of a blank-separated line starting at `from`.
std::pair<std::size_t, std::size_t> field_span(const std::string& t, std::size_t from, int k) {
  std::size_t start = from;
  for (int i = 0; i < k; ++i) start = t.find(' ', start) + 1;
  std::size_t end = start;
  while (end < t.size() && t[end] != ' ' && t[end] != '\n') ++end;
  return {start, end};
}

std::string random_edit(std::string t, std::mt19937& rng) {
  static const std::string kAlphabet = "0123456789 \t,\r\n-+.eEx#nafiAG";
  const auto lines = line_spans(t);
  const auto line = lines[below(rng, lines.size())];
  switch (rng() % 6) {
    case 0:
      t.insert(below(rng, t.size() + 1), 1, kAlphabet[below(rng, kAlphabet.size())]);
      break;
    case 1: {
      const std::size_t at = below(rng, t.size());
      t.erase(at, 1 + below(rng, 4));
      break;
    }
    case 2:
      t.resize(below(rng, t.size()));
      break;
    case 3: {  // a line repeated
      const std::string copy = t.substr(line.first, line.second + 1 - line.first);
      t.insert(line.first, copy);
      break;
    }
    case 4:  // a line lost
      t.erase(line.first, line.second + 1 - line.first);
      break;
    default:  // any byte, NUL and bytes above 127 too
      t[below(rng, t.size())] = static_cast<char>(rng() % 256);
      break;
  }
  return t;
}

struct TextFixture {
  TempDir dir;
  std::string shared = dir.make_dir("shared");
  std::string local = dir.make_dir("local");
  common::RunSettings settings{};
  common::ChromosomeTable table;
  static constexpr int32_t kPersons = 4;
  // Markers rs0..rs4; person i has the phenotypes of line i.
  const std::string map = "1 rs0 0.5 1000\n1 rs1 0 2000\nX rs2 1.25 30000\n2 rs3 0 400\n22 rs4 3 2147483647\n";
  const std::string ped =
      "F0 I0 0 0 1 2 A G A A C C 0 0 T T\n"
      "F1 I1 0 0 2 1 G G A T C G A A T T\n"
      "F2 I2 F0 I0 1 -9 A A T T G G A A 0 0\n"
      "F3 I3 0 0 2 1.5 A G A T C C A C T T\n";
  const std::string phenotypes = "F0 I0 1 2.5\nF1 I1 2 -9\nF2 I2 -9 3.25\nF3 I3 1 1e2\n";
  const std::string covariates = "FID IID AGE SITE\nF0 I0 30 north\nF1 I1 41 south\nF2 I2 -9 north\nF3 I3 52 east\n";

  TextFixture() {
    common::init_run_settings(settings);
    settings.verbose = 0;
    settings.nperm = 2;
    common::init_human_chromosomes(table);
    EXPECT_TRUE(common::set_text_field(settings.rdir, shared));
    EXPECT_TRUE(common::set_text_field(settings.ldir, local));
    EXPECT_TRUE(common::set_text_field(settings.id, "f"));
    Bytes ptd;
    common::put_i32(ptd, kPersons);
    for (int32_t i = 0; i < kPersons; ++i) common::put_u8(ptd, 0);
    testing::write_bytes(shared + "f.ptd.dat", ptd);
    // The covariate file is read only for a run genoqc mode 2 prepared.
    testing::write_text(shared + "f.samples.dat", "x");
  }

  bool read_map(const std::string& text, imp::MarkerStore& store) {
    testing::write_text(dir.file("in.map"), text);
    EXPECT_TRUE(common::set_text_field(settings.map, dir.file("in.map")));
    // Malformed lines are reported on the error stream.
    ::testing::internal::CaptureStderr();
    const int ok = imp::read_marker_map(store, settings, table);
    (void)::testing::internal::GetCapturedStderr();
    return ok == 1;
  }

  bool reads_phenotypes(const std::string& text, const char* pheno_name) {
    testing::write_text(dir.file("in.phe"), text);
    EXPECT_TRUE(common::set_text_field(settings.phe, dir.file("in.phe")));
    EXPECT_TRUE(common::set_text_field(settings.pheno_name, pheno_name));
    settings.mpheno = 2;
    std::vector<uint8_t> missing;
    const auto values = qc::read_phenotypes(settings, kPersons, missing, true);
    if (!values) return false;
    for (double v : *values) EXPECT_TRUE(std::isfinite(v)) << text;
    return true;
  }

  // The phenotype file's chosen column (field 3) of data line i, made
  // something that is no finite decimal number.
  static std::string spoil_number(std::string t, std::size_t first_data, std::mt19937& rng) {
    const auto lines = line_spans(t);
    const std::size_t at = lines[first_data + below(rng, lines.size() - first_data)].first;
    const auto [a, b] = field_span(t, at, 3);
    switch (rng() % 3) {
      case 0:
        t.insert(a + below(rng, b - a + 1), 1, "xq#/!:"[below(rng, 6)]);
        break;
      case 1:
        t.insert(b, "e999");  // beyond a double
        break;
      default:
        t.replace(a, b - a, "0x1A");
        break;
    }
    return t;
  }

  // A blank inside a field of one data line: one field more than the others.
  static std::string split_field(std::string t, std::size_t first_data, std::mt19937& rng) {
    const auto lines = line_spans(t);
    const std::size_t at = lines[first_data + below(rng, lines.size() - first_data)].first;
    const auto [a, b] = field_span(t, at, static_cast<int>(below(rng, 2)));  // the ids have 2 characters
    t.insert(a + 1 + below(rng, b - a - 1), 1, " \t,"[below(rng, 3)]);
    return t;
  }

  std::vector<TextKind> kinds() {
    std::vector<TextKind> k;
    k.push_back({"MAP", map, 300,
                 [this](const std::string& t) {
                   imp::MarkerStore store;
                   const bool ok = read_map(t, store);
                   (void)imp::free_marker_store(store);
                   return ok;
                 },
                 {{"position beyond int32", [this](std::mt19937& rng) {
                     std::string t = map;
                     const auto lines = line_spans(t);
                     const auto [a, b] = field_span(t, lines[below(rng, lines.size())].first, 3);
                     const int64_t v = (int64_t{1} << 31) + static_cast<int64_t>(rng() % 100000000000ull);
                     t.replace(a, b - a, rng() % 2 ? std::to_string(v) : "-" + std::to_string(v + 1));
                     return t;
                   }}}});
    k.push_back({"PED", ped, 300,
                 [this](const std::string& t) {
                   imp::MarkerStore store;
                   imp::IndividualList list;
                   EXPECT_TRUE(read_map(map, store));
                   testing::write_text(dir.file("in.ped"), t);
                   EXPECT_TRUE(common::set_text_field(settings.ped, dir.file("in.ped")));
                   const int ok = imp::read_ped_file(list, store, settings);
                   (void)imp::free_individual_list(list);
                   (void)imp::free_marker_store(store);
                   return ok == 1;
                 },
                 {{"one allele more or less", [this](std::mt19937& rng) {
                     std::string t = ped;
                     const auto line = line_spans(t)[below(rng, kPersons)];
                     if (rng() % 2) {
                       t.insert(line.second, " A");
                     } else {
                       t.erase(t.rfind(' ', line.second - 1), line.second - t.rfind(' ', line.second - 1));
                     }
                     return t;
                   }}}});
    for (const char* header : {"", "FID IID T1 T2\n"}) {
      const std::string sound = header + phenotypes;
      const char* name = header[0] != '\0' ? "T2" : "";
      const std::size_t first_data = header[0] != '\0' ? 1 : 0;
      k.push_back({header[0] != '\0' ? "phenotype file with header" : "phenotype file", sound, 300,
                   [this, name](const std::string& t) { return reads_phenotypes(t, name); },
                   {{"number that does not parse or fit",
                     [sound, first_data](std::mt19937& rng) { return spoil_number(sound, first_data, rng); }},
                    {"field split in two",
                     [sound, first_data](std::mt19937& rng) { return split_field(sound, first_data, rng); }}}});
    }
    // Each accepted edit publishes two files, with the pause of every move:
    // a few dozen edits.
    k.push_back({"covariate file", covariates, 16,
                 [this](const std::string& t) {
                   testing::write_text(dir.file("in.cov"), t);
                   EXPECT_TRUE(common::set_text_field(settings.phe, dir.file("in.cov")));
                   EXPECT_TRUE(common::set_text_field(settings.covar_name, "SITE"));
                   return qc::build_covariate_strata(settings, 1) == 1;
                 },
                 {}});
    return k;
  }
};

TEST(TextInputFuzz, EditsAreReadOrRefusedAndBrokenNumbersAndFieldsRefused) {
  TextFixture fx;
  std::mt19937 rng(20270101u);
  constexpr int kRefusedPerRule = 40;
  for (const TextKind& kind : fx.kinds()) {
    ASSERT_TRUE(kind.accepts(kind.sound)) << kind.name;
    for (int t = 0; t < kind.random_edits; ++t) (void)kind.accepts(random_edit(kind.sound, rng));
    for (const auto& [rule, spoil] : kind.refused) {
      for (int t = 0; t < kRefusedPerRule; ++t) {
        const std::string text = spoil(rng);
        EXPECT_FALSE(kind.accepts(text)) << kind.name << ", " << rule << ":\n" << text;
      }
    }
  }
}

}  // namespace
}  // namespace gwas
