#include "common/sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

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
double row_key(const std::string& line, int n) {
  if (n < 1) return -1.0;
  int seen = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && !ends_field(line[i])) continue;
    if (i > start && ++seen == n) {
      const std::string field(line, start, i - start);
      return field == "NA" ? 1.0 : std::atof(field.c_str());
    }
    start = i + 1;
  }
  return -1.0;
}

}  // namespace

// NaN keys (a "nan" text read by atof) sort after every number and equal to
// each other, so the ordering stays a strict weak ordering.
int compare_row_keys(const SortRow& a, const SortRow& b) {
  const bool a_nan = std::isnan(a.key);
  const bool b_nan = std::isnan(b.key);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a.key < b.key) return -1;
  if (a.key > b.key) return 1;
  return 0;
}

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

  std::sort(rows.begin(), rows.end(),
            [](const SortRow& a, const SortRow& b) { return compare_row_keys(a, b) < 0; });

  FilePtr out(std::fopen((path + ".sort.csv").c_str(), "wb"));
  if (!out) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), out.get()) == header.size();
  for (const auto& row : rows) {
    if (!ok) break;
    ok = std::fwrite(row.text.data(), 1, row.text.size(), out.get()) == row.text.size();
  }
  if (std::fclose(out.release()) != 0) ok = false;
  return ok;
}

bool sort_and_publish_csv(std::string& local, const std::string& shared, const std::string& column) {
  if (local.empty() || shared.empty() || column.empty()) return false;
  std::string header;
  {
    FilePtr in(std::fopen(local.c_str(), "rb"));
    if (!in) return false;
    if (!read_line(in.get(), header, false) || header.empty()) return false;
  }
  const auto fields = split_fields(header);
  const auto non_empty = static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [](const std::string& f) { return !f.empty(); }));
  int position = -1;
  for (std::size_t i = 0; i < fields.size() && i < non_empty; ++i) {
    if (fields[i] == column) {
      position = static_cast<int>(i);
      break;
    }
  }
  if (position < 0) return false;
  if (!sort_csv_by_column(local, position + 1)) return false;
  if (!delete_file(local)) return false;
  local += ".sort.csv";
  return transfer_file(local, shared);
}

}  // namespace gwas::common
