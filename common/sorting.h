#pragma once
// Sorting results tables by a named column and publishing them.

#include <string>

namespace gwas::common {

struct SortRow {
  std::string text;  // the row as read, line end included
  double key = -1.0;
};

int compare_row_keys(const SortRow& a, const SortRow& b);
// Writes path + ".sort.csv": the header, then the rows in ascending key
// order of their n-th non-empty field (1-based); "NA" is 1.0, a row without
// the field -1.0.
[[nodiscard]] bool sort_csv_by_column(const std::string& path, int n);
// Sorts the local table by the column named `column`, deletes the unsorted
// file, appends ".sort.csv" to `local` and moves the sorted file to
// `shared`. A column missing from the header publishes nothing.
[[nodiscard]] bool sort_and_publish_csv(std::string& local, const std::string& shared, const std::string& column);
// The same for a table held in memory (`table`, the whole file's text):
// the same rows in the same order published from the local name + ".sort.csv",
// with no unsorted file written first. When the table is not published
// because of the column or its sorted file, the unsorted table is left at
// `local`, as the file's way leaves it.
[[nodiscard]] bool publish_sorted_csv(const std::string& table, std::string& local, const std::string& shared,
                                      const std::string& column);

}  // namespace gwas::common
