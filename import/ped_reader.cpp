/*
 * Turns the text of settings.ped into person records in the IndividualList and two bit bytes per
 * person in each marker's column of the MarkerStore. The file is read twice through LineStream: a
 * first pass counts the records so that storage can be sized once, and a second parses them. Each
 * record's genotypes become packed codes in a scratch block, which is spread into the columns when
 * it is full and once more at the end. A fast loop codes the common genotype shape and hands the
 * rest to a slower general path, which also learns each marker's two alleles. The marker map must
 * be loaded first, because the number, order and names of the markers come from the store.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/records.h"
#include "import/import.h"

namespace gwas::imp {

namespace {

// Blanks separate the fields and alleles of a PED line; a CR before the LF
// is one of them, so CRLF files read like LF files.
constexpr bool blank_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Filled at compile time, so testing a character is one load without branches. Index it with an
// unsigned char: a plain char above 127 may be negative and would read before the array.
struct BlankTable {
  bool is_blank[256] = {};
  constexpr BlankTable() {
    for (int c = 0; c < 256; ++c) is_blank[c] = blank_byte(static_cast<unsigned char>(c));
  }
};
constexpr BlankTable kBlanks{};

// Streams a file in large blocks and hands out whole lines (without their
// "\n") of any length. A line that lies inside one block is returned in
// place; only a line that straddles blocks is copied.
class LineStream {
 public:
  // A failed open leaves fd_ at -1, so the caller must ask is_open() before reading lines.
  explicit LineStream(const char* path) : buffer_(kBlock) { fd_ = ::open(path, O_RDONLY); }
  ~LineStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // next_line() returns false both at the end of the file and on a read error; only this tells
  // them apart.
  bool failed() const { return failed_; }

  // The view points into buffer_ or joined_ and holds only until the next call, which may refill
  // the one and clears the other. An empty line comes back as an empty view with true, so false
  // alone ends the loop.
  bool next_line(std::string_view& line) {
    joined_.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buffer_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl != nullptr) {
          const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
          pos_ += n + 1;
          if (joined_.empty()) {
            line = std::string_view(start, n);
          } else {
            joined_.append(start, n);
            line = joined_;
          }
          return true;
        }
        // No LF is left in this block. The tail must be copied out before fill() overwrites the
        // buffer, and a line longer than several blocks grows here block by block.
        joined_.append(start, len_ - pos_);
        pos_ = len_;
      }
      if (!fill()) {
        // At the end of the file, collected text is a last line without LF and is still delivered.
        // After a read error it may be cut short, so it is dropped.
        if (failed_ || joined_.empty()) return false;
        line = joined_;
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;

  // Overwrites the whole buffer, so it may run only when pos_ has reached len_. The end of the
  // file and an error are both remembered, and no further read is tried after either.
  bool fill() {
    if (eof_ || failed_) return false;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      // A signal interrupted the read before it delivered data; this is not an error, so it is
      // tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failed_ = true;
        return false;
      }
      if (got == 0) {
        eof_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::string joined_;
};

enum class LineKind { Blank, Comment, Record };

// The first pass counts by this rule and read_line() skips by the same one: blank lines and those
// whose first non-blank character is '#'. If the two differed, the count would not match the
// stored persons and the import would fail.
LineKind classify_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && kBlanks.is_blank[static_cast<unsigned char>(line[i])]) ++i;
  if (i == line.size()) return LineKind::Blank;
  return line[i] == '#' ? LineKind::Comment : LineKind::Record;
}

// An allele text of one or two characters as one number (its bytes and its
// length), so that comparing alleles is comparing integers.
constexpr uint32_t kNoAllele = 0;
// Real keys have only 1 or 2 above their low 16 bits, so this value equals none of them, and
// neither does kNoAllele.
constexpr uint32_t kNeverMatches = 0xFFFFFFFFu;

// n must be 1 or 2. "A" gives 0x10041 and "AC" gives 0x24341; the length in bits 16 and up also
// keeps a key from being kNoAllele.
inline uint32_t allele_key(const unsigned char* s, std::size_t n) {
  return n == 1 ? (s[0] | (1u << 16)) : (s[0] | (static_cast<uint32_t>(s[1]) << 8) | (2u << 16));
}

// Inverse of allele_key() for real keys; kNeverMatches has no text and must not be passed.
void key_to_text(uint32_t key, char (&text)[3]) {
  const uint32_t n = key >> 16;
  text[0] = static_cast<char>(key & 0xFF);
  text[1] = n == 2 ? static_cast<char>((key >> 8) & 0xFF) : '\0';
  text[2] = '\0';
}

// Empty text and text of more than kMaxAllele characters both give kNoAllele, so the result alone
// does not tell which it was.
uint32_t text_to_key(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > kMaxAllele) return kNoAllele;
  return allele_key(reinterpret_cast<const unsigned char*>(text), n);
}

// Family id, person id, paternal id, maternal id, sex and phenotype, in this order.
constexpr int kLeadingFields = 6;

// Packed code by (missing, A differs from B, A is not allele 1): a missing
// allele wins, then heterozygous, then the homozygote of A.
constexpr uint8_t kCodeOfShape[8] = {
    common::kPackedHom1,    common::kPackedHom2,    common::kPackedHet,     common::kPackedHet,
    common::kPackedMissing, common::kPackedMissing, common::kPackedMissing, common::kPackedMissing,
};

// Persons whose codes wait in a scratch block before they are spread into
// the marker columns: each column then receives a run of bytes at once
// instead of one scattered byte per person and marker.
constexpr int kPersonBlock = 64;

// Serves one run(). It holds references to the caller's list, store and settings, which must
// outlive it, and it changes all three: settings receive the trait type.
class PedParser {
 public:
  PedParser(IndividualList& list, MarkerStore& store, RunSettings& settings)
      : list_(list), store_(store), settings_(settings), markers_(store.count) {}

  int run();

 private:
  // Texts appear only in verbose mode; the failure itself travels through the return values.
  void message(const std::string& text) const {
    if (settings_.verbose) std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  }
  // The first snprintf only measures, the second writes. Its size includes the terminating NUL,
  // for which the string has room behind its last character.
  std::string format(const char* fmt, auto... args) const {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
  }
  int count_records();
  bool allocate(int64_t file_bytes);
  bool read_line(std::string_view line);
  bool read_genotypes(const char* p, const char* end, const IndividualRecord& record, uint8_t* codes);
  bool learn(int32_t marker, uint32_t allele, const IndividualRecord& record, uint32_t a, uint32_t b,
             bool first_of_pair);
  std::string allele_text(uint32_t key) const;
  void flush_block();
  bool token_count_error(int64_t found);

  IndividualList& list_;
  MarkerStore& store_;
  RunSettings& settings_;
  // Taken from the store at construction; markers added later would not be seen.
  const int32_t markers_;
  int32_t persons_ = 0;
  // Persons stored so far, and thus also the list slot of the next one. Messages give stored_ + 1
  // as the line, which counts records only.
  int32_t stored_ = 0;
  uint32_t missing_key_ = kNeverMatches;
  // Views the text inside settings_, which must stay unchanged during the run.
  std::string_view missing_text_;
  // Keys of the texts in the marker entries, kept as flat arrays for the fast loop. learn()
  // updates key and text together; they must not drift apart.
  std::vector<uint32_t> allele1_;
  std::vector<uint32_t> allele2_;
  // Packed codes of up to kPersonBlock persons, marker-major: the code of
  // block row r at marker j is block_[j * kPersonBlock + r].
  std::vector<uint8_t> block_;
  int32_t block_first_ = 0;  // person index of the block's first row
  int32_t block_rows_ = 0;
};

// Returns -1 when the file cannot be opened or read, or holds more records than an int32 can
// count; 0 is a valid count that run() handles itself.
int PedParser::count_records() {
  LineStream in(settings_.ped);
  if (!in.is_open()) return -1;
  int64_t records = 0;
  std::string_view line;
  while (in.next_line(line)) {
    if (classify_line(line) == LineKind::Record) ++records;
  }
  if (in.failed() || records > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int>(records);
}

bool PedParser::allocate(int64_t file_bytes) {
  // The shortest line of N persons and M markers: 6 + 2M one-character
  // tokens and the blanks between them. A file too small to hold them
  // cannot be valid, so nothing of size N x M is allocated for it.
  const int64_t line_room = 2 * (kLeadingFields + 2 * static_cast<int64_t>(markers_));
  // With 2 markers line_room is 20: ten tokens, nine blanks and the LF. The added byte stands for
  // an LF missing from the last line, so 3 persons need at least 59 bytes.
  if ((file_bytes + 1) / line_room < persons_) return false;
  if (!alloc_individual_list(list_, persons_)) return false;
  for (int32_t j = 0; j < markers_; ++j) {
    GenotypeColumn& column = *store_.columns[static_cast<std::size_t>(j)];
    if (!alloc_column_one(column, persons_) || !alloc_column_two(column, persons_)) return false;
  }
  try {
    allele1_.resize(static_cast<std::size_t>(markers_));
    allele2_.resize(static_cast<std::size_t>(markers_));
    block_.resize(static_cast<std::size_t>(kPersonBlock) * static_cast<std::size_t>(markers_));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t j = 0; j < markers_; ++j) {
    const MarkerEntry& entry = *store_.entries[static_cast<std::size_t>(j)];
    // Alleles an entry already has are kept as known; an empty text becomes kNoAllele, a slot for
    // learn() to fill.
    allele1_[static_cast<std::size_t>(j)] = text_to_key(entry.allele1);
    allele2_[static_cast<std::size_t>(j)] = text_to_key(entry.allele2);
  }
  return true;
}

// Bit 0 of a code goes to the first column and bit 1 to the second: code 2 is stored as 0 and 1.
// Only block_rows_ rows are copied, so a part-filled block leaves later persons untouched.
void PedParser::flush_block() {
  const std::size_t m = static_cast<std::size_t>(markers_);
  const std::size_t rows = static_cast<std::size_t>(block_rows_);
  for (std::size_t j = 0; j < m; ++j) {
    const uint8_t* code = block_.data() + j * kPersonBlock;
    GenotypeColumn& column = *store_.columns[j];
    uint8_t* first = column.first.data() + block_first_;
    uint8_t* second = column.second.data() + block_first_;
    for (std::size_t r = 0; r < rows; ++r) {
      first[r] = code[r] & 1u;
      second[r] = static_cast<uint8_t>(code[r] >> 1);
    }
  }
  // Must follow the copying, which uses the old block_first_ as its offset into the columns.
  block_first_ += block_rows_;
  block_rows_ = 0;
}

// Returns false so that callers can pass the failure on in one statement. A found value above the
// expected one means only "more"; the surplus is not counted.
bool PedParser::token_count_error(int64_t found) {
  const int64_t expected = kLeadingFields + 2 * static_cast<int64_t>(markers_);
  // The messages print with %i, and 6 + 2 * M passes the int range from 1,073,741,821 markers on,
  // so larger values are capped.
  const auto as_int = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max())); };
  if (found > expected) {
    message(format("Problem with line %i in [%s]\nExpecting %i + 2 * %i = %i columns, but found more.", stored_ + 1,
                   settings_.ped, kLeadingFields, markers_, as_int(expected)));
  } else {
    message(format("Problem with line %i in [%s]\nExpecting %i + 2 * %i = %i columns, but found %i.", stored_ + 1,
                   settings_.ped, kLeadingFields, markers_, as_int(expected), as_int(found)));
  }
  return false;
}

// The missing key may be kNeverMatches, which key_to_text() cannot turn back, so the configured
// text is given instead.
std::string PedParser::allele_text(uint32_t key) const {
  if (key == missing_key_) return std::string(missing_text_);
  char text[3];
  key_to_text(key, text);
  return text;
}

// Expects an allele that is neither missing nor known at this marker. The free slots fill in order
// of appearance, so the first allele in the file becomes allele 1; a third distinct one fails the
// file.
bool PedParser::learn(int32_t marker, uint32_t allele, const IndividualRecord& record, uint32_t a, uint32_t b,
                      bool first_of_pair) {
  uint32_t& a1 = allele1_[static_cast<std::size_t>(marker)];
  uint32_t& a2 = allele2_[static_cast<std::size_t>(marker)];
  MarkerEntry& entry = *store_.entries[static_cast<std::size_t>(marker)];
  if (a1 == kNoAllele) {
    a1 = allele;
    key_to_text(allele, entry.allele1);
    return true;
  }
  if (a2 == kNoAllele) {
    a2 = allele;
    key_to_text(allele, entry.allele2);
    return true;
  }
  message(
      format("%sLocus %s has >2 alleles: \n individual %s %s has genotype [%s %s]\n but we've already seen [%s] "
             "and [%s]\n",
             first_of_pair ? "this " : "", entry.name.c_str(), record.family_id.c_str(), record.individual_id.c_str(),
             allele_text(a).c_str(), allele_text(b).c_str(), entry.allele1, entry.allele2));
  return false;
}

// The hot loop of the import, kept apart so its few live values stay in
// registers: codes markers from j on while each genotype has the common
// shape (blank, one-character allele, blank, one-character allele, blank)
// and carries only known alleles or the missing one. Returns the first
// marker it left for the general path (or M), with p after the last coded
// genotype.
[[gnu::noinline]] int32_t code_regular_genotypes(const unsigned char*& p_ref, const unsigned char* end, int32_t j,
                                                 int32_t markers, const uint32_t* k1, const uint32_t* k2, uint32_t mk,
                                                 uint8_t* codes) {
  const bool* const blank = kBlanks.is_blank;
  const unsigned char* p = p_ref;
  for (; j < markers; ++j) {
    // The test below reads p[0] to p[4]. The last genotype of a line without a trailing blank has
    // only four bytes left and therefore takes the general path.
    if (end - p < 5) break;
    // Bitwise tests throughout: which allele a genotype carries is random,
    // so short-circuit branches would be mispredicted all the time.
    if (!(blank[p[0]] & !blank[p[1]] & blank[p[2]] & !blank[p[3]] & blank[p[4]])) break;
    // The same key allele_key() gives for one character, so it can be compared with the learned
    // keys.
    const uint32_t a = p[1] | (1u << 16);
    const uint32_t b = p[3] | (1u << 16);
    const uint32_t a1 = k1[j];
    const uint32_t a2 = k2[j];
    const bool known = ((a == mk) | (a == a1) | (a == a2)) & ((b == mk) | (b == a1) | (b == a2));
    // A new allele must go through learn(), which this loop does not call. An unfilled slot holds
    // kNoAllele and matches nothing here.
    if (!known) break;
    // With A as allele 1 and G as allele 2, "A A" gives 0, "G G" 1, "A G" 2 and "G A" 3; a missing
    // allele adds 4, which selects the missing code whatever the lower bits are.
    const unsigned shape = (static_cast<unsigned>((a == mk) | (b == mk)) << 2) | (static_cast<unsigned>(a != b) << 1) |
                           static_cast<unsigned>(a != a1);
    codes[static_cast<std::size_t>(j) * kPersonBlock] = kCodeOfShape[shape];
    // Four bytes, not five: the blank at p[4] is also the leading blank of the next genotype.
    p += 4;
  }
  p_ref = p;
  return j;
}

// Expects line_p just behind the phenotype. codes points at this person's row in the block, where
// consecutive markers lie kPersonBlock bytes apart.
bool PedParser::read_genotypes(const char* line_p, const char* line_end, const IndividualRecord& record,
                               uint8_t* codes) {
  const auto* p = reinterpret_cast<const unsigned char*>(line_p);
  const auto* const end = reinterpret_cast<const unsigned char*>(line_end);
  const bool* const blank = kBlanks.is_blank;
  const uint32_t mk = missing_key_;
  for (int32_t j = 0;; ++j) {
    // Resumes at j and returns the marker it could not code. That one marker is handled below,
    // then ++j lets the fast loop take over again.
    j = code_regular_genotypes(p, end, j, markers_, allele1_.data(), allele2_.data(), mk, codes);
    if (j == markers_) break;
    // The general path: any blanks, alleles of two characters, the missing
    // text, new alleles, and the end of the line.
    uint32_t keys[2];
    for (int t = 0; t < 2; ++t) {
      while (p < end && blank[*p]) ++p;
      // Counts the tokens seen so far: a line ending after the first allele of marker index 3 has
      // 6 + 2 * 3 + 1 = 13.
      if (p == end) return token_count_error(kLeadingFields + 2 * static_cast<int64_t>(j) + t);
      const unsigned char* s = p;
      while (p < end && !blank[*p]) ++p;
      const std::size_t n = static_cast<std::size_t>(p - s);
      if (n <= kMaxAllele) {
        keys[t] = allele_key(s, n);
      } else if (std::string_view(reinterpret_cast<const char*>(s), n) == missing_text_) {
        // A missing text longer than two characters has no key of its own, so mk is kNeverMatches
        // here. It still equals mk in the tests below, which makes the genotype missing.
        keys[t] = mk;
      } else {
        message(format("Allele [%.*s] of marker %s for individual %s %s is longer than %i characters.",
                       static_cast<int>(n), reinterpret_cast<const char*>(s),
                       store_.entries[static_cast<std::size_t>(j)]->name.c_str(), record.family_id.c_str(),
                       record.individual_id.c_str(), static_cast<int>(kMaxAllele)));
        return false;
      }
    }
    const uint32_t a = keys[0];
    const uint32_t b = keys[1];
    uint32_t a1 = allele1_[static_cast<std::size_t>(j)];
    uint32_t a2 = allele2_[static_cast<std::size_t>(j)];
    if (a != mk && a != a1 && a != a2) {
      // a is learned before b, so for a new marker "A G" makes A allele 1. The keys are then
      // reread: with the old a1 a first "A A" would be coded as homozygous for allele 2.
      if (!learn(j, a, record, a, b, true)) return false;
      a1 = allele1_[static_cast<std::size_t>(j)];
      a2 = allele2_[static_cast<std::size_t>(j)];
    }
    if (b != mk && b != a && b != a1 && b != a2) {
      if (!learn(j, b, record, a, b, false)) return false;
      a1 = allele1_[static_cast<std::size_t>(j)];
    }
    const unsigned shape = (static_cast<unsigned>((a == mk) | (b == mk)) << 2) | (static_cast<unsigned>(a != b) << 1) |
                           static_cast<unsigned>(a != a1);
    codes[static_cast<std::size_t>(j) * kPersonBlock] = kCodeOfShape[shape];
  }
  while (p < end && blank[*p]) ++p;
  // A token is left after the last marker. The largest value stands for "more than expected".
  if (p != end) return token_count_error(std::numeric_limits<int64_t>::max());
  return true;
}

// True means the line was stored or skipped, false fails the whole file. The person counts only
// after every field and genotype has been accepted.
bool PedParser::read_line(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  std::string_view fid;
  if (!read_ped_field(p, end, fid)) return true;  // blank line
  if (fid.front() == '#') return true;
  // Tests only the first three characters, so a header line starting with FID is refused, and so
  // is an id such as "FID12".
  if (fid.substr(0, 3) == "FID") {
    message("FID is a reserved ID... please select a different family ID.");
    return false;
  }
  std::string_view lead[kLeadingFields];
  lead[0] = fid;
  for (int k = 1; k < kLeadingFields; ++k) {
    // k fields were found before the line ended, which is the count to report.
    if (!read_ped_field(p, end, lead[k])) return token_count_error(k);
  }
  for (const std::string_view& field : lead) {
    // This bound also protects the fixed buffer into which the phenotype is copied below.
    if (field.size() > kMaxField) {
      message(format("Field [%.*s...] on line %i in [%s] is longer than %i characters.", 20, field.data(), stored_ + 1,
                     settings_.ped, static_cast<int>(kMaxField)));
      return false;
    }
  }
  // The list and the columns have room for persons_ entries only; one more record would be written
  // past their ends.
  if (stored_ >= persons_) return false;  // the file changed between the passes

  auto record = new_individual_record();
  record->family_id.assign(fid);
  if (!set_individual_iid(*record, lead[1]) || !set_individual_paternal_id(*record, lead[2]) ||
      !set_individual_maternal_id(*record, lead[3]) || !set_individual_sex_text(*record, lead[4])) {
    return false;
  }
  const std::string_view sex = lead[4];
  if (sex == "1") {
    record->male = 1;
  } else if (sex == "2") {
    record->male = 0;
  } else {
    record->male = 0;
    // Any sex text other than "1" or "2" takes the person's phenotype away unless the setting
    // keeps it; the person and the genotypes stay.
    if (!settings_.keep_ambiguous_sex_phenotype) record->phenotype_missing = 1;
  }
  record->founder = (lead[2] == "0" && lead[3] == "0") ? 1 : 0;

  const std::string_view phenotype = lead[5];
  // Compared as text, not as a number: with "-9" configured, "-9.0" is read as an ordinary value.
  if (phenotype == std::string_view(settings_.missing_phenotype)) {
    record->phenotype_missing = 1;
  } else {
    char text[kMaxField + 1];
    // The field is a view into the line without a NUL of its own, which atof needs.
    std::memcpy(text, phenotype.data(), phenotype.size());
    text[phenotype.size()] = '\0';
    record->phenotype = std::atof(text);
    const double whole = std::trunc(record->phenotype);
    if (!(whole == 0.0 || whole == 1.0 || whole == 2.0)) {
      // One such phenotype switches the trait type for the whole run, and no later line switches
      // it back.
      settings_.quantitative = 1;
      settings_.binary_trait = 0;
    }
  }

  uint8_t* codes = block_.data() + block_rows_;
  if (!read_genotypes(p, end, *record, codes)) return false;
  // Stored only after the genotypes were read. A refused line leaves codes in its block row, but
  // block_rows_ does not count it, so they are not spread.
  list_.slots[static_cast<std::size_t>(stored_)] = std::move(record);
  ++stored_;
  if (++block_rows_ == kPersonBlock) flush_block();
  return true;
}

// Returns 1 only when the second pass stored exactly as many persons as the first counted. On a
// failure during the second pass the persons already read stay in the list; freeing them is left
// to the caller.
int PedParser::run() {
  // Other layouts of the leading fields are not read by the import.
  if (settings_.ped_no_fid || settings_.ped_no_parents || settings_.ped_no_sex || settings_.ped_no_phenotype ||
      settings_.ped_extra_field) {
    return 0;
  }
  // read_marker_map() creates the columns only with snp_major set and map_no_columns unset;
  // without one column per marker there is nowhere to put genotypes.
  if (markers_ <= 0 || store_.column_count != markers_ || static_cast<int32_t>(store_.entries.size()) != markers_) {
    return 0;
  }
  for (const auto& column : store_.columns) {
    if (!column) return 0;
  }
  missing_text_ = settings_.missing_allele;
  // A missing text without a usable key gets kNeverMatches, so no allele key can equal it; one
  // longer than two characters is recognised by its text in read_genotypes().
  missing_key_ = missing_text_.empty() ? kNeverMatches : text_to_key(settings_.missing_allele);
  if (missing_key_ == kNoAllele) missing_key_ = kNeverMatches;

  const int counted = count_records();
  if (counted < 0) return 0;
  if (counted == 0) {
    message(format("Inputted PED file [%s] contains on records.", settings_.ped));
    return 0;
  }
  persons_ = counted;
  struct stat st {};
  // The file size lets allocate() refuse an implausible number of persons before it reserves the
  // columns.
  if (::stat(settings_.ped, &st) != 0 || !allocate(static_cast<int64_t>(st.st_size))) {
    message(format("Unable to allocate Inputted PED file [%s] storage array.", settings_.ped));
    return 0;
  }

  LineStream in(settings_.ped);
  if (!in.is_open()) return 0;
  std::string_view line;
  while (in.next_line(line)) {
    if (!read_line(line)) {
      // Brings the columns level with the persons in the list, so that list_.count describes both.
      if (block_rows_ > 0) flush_block();
      list_.count = stored_;
      return 0;
    }
  }
  if (block_rows_ > 0) flush_block();
  list_.count = stored_;
  // Catches a read error and a file that lost records between the two passes.
  if (in.failed() || stored_ != persons_) return 0;

  // Computed in 64 bits and capped: 65,536 persons give 2,147,450,880 pairs, which still fits an
  // int32, while 65,537 do not.
  const int64_t pairs = static_cast<int64_t>(persons_) * (persons_ - 1) / 2;
  list_.pair_count = static_cast<int32_t>(std::min<int64_t>(pairs, std::numeric_limits<int32_t>::max()));
  if (settings_.verbose) {
    int males = 0, females = 0, unknown = 0;
    for (int32_t i = 0; i < stored_; ++i) {
      const std::string& sex = list_.slots[static_cast<std::size_t>(i)]->sex_text;
      if (sex == "1") {
        ++males;
      } else if (sex == "2") {
        ++females;
      } else {
        ++unknown;
      }
    }
    std::printf("%i individuals read from [ %s ]\n", stored_, settings_.ped);
    std::printf("%i males, %i females, and %i of unspecified sex\n", males, females, unknown);
  }
  return 1;
}

}  // namespace

// The cursor stops on the blank behind the field, not after it; the fast genotype loop relies on
// that leading blank. It also moves when the result is false, and field is then empty.
bool read_ped_field(const char*& cursor, const char* end, std::string_view& field) {
  const char* p = cursor;
  while (p < end && kBlanks.is_blank[static_cast<unsigned char>(*p)]) ++p;
  const char* start = p;
  while (p < end && !kBlanks.is_blank[static_cast<unsigned char>(*p)]) ++p;
  cursor = p;
  field = std::string_view(start, static_cast<std::size_t>(p - start));
  return p > start;
}

int read_ped_file(IndividualList& list, MarkerStore& store, RunSettings& settings) {
  PedParser parser(list, store, settings);
  return parser.run();
}

// The source path is saved before settings.ped is overwritten with the local name, which it keeps
// afterwards. Parsing and messages therefore refer to the local copy, and a failed release fails
// the step even after a good read.
int stage_and_read_ped_file(IndividualList& list, MarkerStore& store, RunSettings& settings, int rank) {
  const std::string source = settings.ped;
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".ped");
  if (source.empty() || !common::set_text_field(settings.ped, local)) return 0;
  const auto staged = common::stage_shared_file(source, local);
  if (!staged) return 0;
  if (!read_ped_file(list, store, settings)) return 0;
  return common::release_staged_file(*staged) ? 1 : 0;
}

}  // namespace gwas::imp
