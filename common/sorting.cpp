#include "common/sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/text_io.h"

namespace gwas::common {

namespace {


bool ends_field(char c) { return c == ',' || c == '\r' || c == '\n'; }

// Fields of a line in order, empty ones included; the first CR or LF ends
// the last field.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == line.size() || ends_field(line[i])) {
      fields.emplace_back(line, start, i - start);
      if (i == line.size() || line[i] != ',') break;
      start = i + 1;
    }
  }
  return fields;
}

// In a row, CR and LF separate fields as commas do (a stray CR does not end
// the row's fields, unlike the header's).
double row_key(std::string_view line, int n) {
  if (n < 1) return -1.0;
  int seen = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && !ends_field(line[i])) continue;
    if (i > start && ++seen == n) {
      const std::string field(line.substr(start, i - start));
      return field == "NA" ? 1.0 : std::atof(field.c_str());
    }
    start = i + 1;
  }
  return -1.0;
}

}  // namespace

// NaN keys (a "nan" text read by atof) sort after every number and equal to
// each other, so the ordering stays a strict weak ordering.
namespace {

int compare_keys(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

}  // namespace

int compare_row_keys(const SortRow& a, const SortRow& b) { return compare_keys(a.key, b.key); }

namespace {

// A row of a table held in memory: its key and where its text lies.
struct RowSpan {
  double key = -1.0;
  std::size_t begin = 0, end = 0;
};

// Sorts the rows by key and writes the header and them to `path`.
// std::sort makes the same moves for the same comparisons whatever a row
// holds, so rows that share a key come out in the same order either way.
template <class Row, class TextOf>
bool write_sorted_rows(const std::string& path, std::string_view header, std::vector<Row>& rows, TextOf text_of) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return compare_keys(a.key, b.key) < 0; });
  std::string text(header);
  std::size_t size = text.size();
  for (const auto& row : rows) size += text_of(row).size();
  text.reserve(size);
  for (const auto& row : rows) text += text_of(row);
  return write_file_bytes(path, text.data(), text.size());
}

// 0-based position of `column` among the header's fields, counting no
// more fields than the header has non-empty ones; -1 when it is not there.
int column_position(const std::string& header, const std::string& column) {
  const auto fields = split_fields(header);
  const auto non_empty = static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [](const std::string& f) { return !f.empty(); }));
  for (std::size_t i = 0; i < fields.size() && i < non_empty; ++i)
    if (fields[i] == column) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool sort_csv_by_column(const std::string& path, int n) {
  if (path.empty()) return false;
  FilePtr in(std::fopen(path.c_str(), "rb"));
  if (!in) return false;
  std::string header;
  if (!read_line(in.get(), header, true)) return false;
  std::vector<SortRow> rows;
  std::string line;
  while (read_line(in.get(), line, true)) {
    SortRow row;
    row.key = row_key(line, n);
    row.text = std::move(line);
    rows.push_back(std::move(row));
  }
  if (std::ferror(in.get())) return false;
  in.reset();
  return write_sorted_rows(path + ".sort.csv", header, rows, [](const SortRow& r) -> std::string_view { return r.text; });
}

bool sort_and_publish_csv(std::string& local, const std::string& shared, const std::string& column) {
  if (local.empty() || shared.empty() || column.empty()) return false;
  std::string header;
  {
    FilePtr in(std::fopen(local.c_str(), "rb"));
    if (!in) return false;
    if (!read_line(in.get(), header, false) || header.empty()) return false;
  }
  const int position = column_position(header, column);
  if (position < 0) return false;
  if (!sort_csv_by_column(local, position + 1)) return false;
  if (!delete_file(local)) return false;
  local += ".sort.csv";
  return transfer_file(local, shared);
}

bool publish_sorted_csv(const std::string& table, std::string& local, const std::string& shared,
                        const std::string& column) {
  if (local.empty() || shared.empty() || column.empty()) return false;
  // Lines as getline splits them: each up to and with its LF.
  auto line_end = [&](std::size_t from) {
    const std::size_t lf = table.find('\n', from);
    return lf == std::string::npos ? table.size() : lf + 1;
  };
  const std::size_t header_end = line_end(0);
  std::string header = table.substr(0, header_end);
  if (!header.empty() && header.back() == '\n') header.pop_back();
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const int position = header.empty() ? -1 : column_position(header, column);
  const std::string_view all(table);
  std::vector<RowSpan> rows;
  bool sorted = false;
  if (position >= 0) {
    for (std::size_t at = header_end; at < table.size();) {
      const std::size_t end = line_end(at);
      rows.push_back({row_key(all.substr(at, end - at), position + 1), at, end});
      at = end;
    }
    sorted = write_sorted_rows(local + ".sort.csv", all.substr(0, header_end), rows,
                               [&](const RowSpan& r) { return all.substr(r.begin, r.end - r.begin); });
  }
  if (!sorted) {
    // What the file's way leaves behind: the unsorted table.
    (void)write_file_bytes(local, table.data(), table.size());
    return false;
  }
  // The unsorted table that a refused sort of an earlier run left.
  (void)delete_file(local);
  local += ".sort.csv";
  return transfer_file(local, shared);
}

}  // namespace gwas::common
