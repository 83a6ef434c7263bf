/*
 * Reads a text file into lines and takes those lines apart at blanks, CRs and LFs, by count or by
 * position, with helpers for ordering and lower-casing the pieces. Counting skips empty fields and
 * positions do not: "a  b\n" counts two fields, yet b is at position 2.
 */
#include "qc/text_table.h"

#include <cstdio>
#include <memory>

#include "common/text_io.h"

namespace gwas::qc {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::vector<std::string>> read_text_lines(const std::string& path) {
  if (path.empty()) return std::nullopt;
  common::FilePtr file = common::open_file(path, "r");
  if (!file) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (common::read_line(file.get(), line, true)) lines.push_back(line);
  // An error and the end of the file both end the loop, so without ferror a partly read file would
  // pass as whole.
  if (std::ferror(file.get()) || lines.empty()) return std::nullopt;
  return lines;
}

int count_fields(std::string_view line) {
  int count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t begin = pos;
    while (pos < line.size() && !is_separator(line[pos])) ++pos;
    if (pos > begin) ++count;
    if (pos < line.size()) ++pos;
  }
  return count;
}

bool extract_field(std::string_view line, std::string& buffer, int k) {
  if (k < 0 || line.empty()) return false;
  std::size_t pos = 0;
  for (int field = 0;; ++field) {
    std::size_t begin = pos;
    while (pos < line.size() && !is_separator(line[pos])) ++pos;
    buffer.assign(line.substr(begin, pos - begin));
    if (pos < line.size()) ++pos;
    if (field == k) return true;
    // "a\n" ends here after field 0, while "a \n" still has an empty field 1.
    if (pos >= line.size()) return false;
  }
}

std::vector<std::string_view> split_positional_fields(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // An empty line gives no field at all, not one empty field.
  while (!line.empty() && fields.size() < limit) {
    std::size_t begin = pos;
    while (pos < line.size() && !is_separator(line[pos])) ++pos;
    fields.push_back(line.substr(begin, pos - begin));
    if (pos < line.size()) ++pos;
    if (pos >= line.size()) break;
  }
  return fields;
}

int compare_strings(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, bytes from 0x80 up sort after ASCII whether or not plain char is
    // signed.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void lowercase_text(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

int lowercase_strings(std::vector<std::string>& array) {
  if (array.empty()) return 0;
  for (std::string& s : array) lowercase_text(s);
  return 1;
}

}  // namespace gwas::qc
