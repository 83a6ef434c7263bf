#include "export/matrix.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qc/text_table.h"

namespace gwas::exporting {

int run_matrix_na_rewrite(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return -1;
  const std::string input = argv[1];
  if (input.size() > kMaxMatrixPathChars) return -1;
  const std::string output = input + ".2";

  auto lines = qc::read_text_lines(input);
  if (!lines || lines->empty()) return -1;
  const int columns = qc::count_fields(lines->front());
  if (columns < 1) return -1;
  const auto c = static_cast<std::size_t>(columns);

  // Every cell is checked before the output exists, so a refused matrix
  // leaves no partial file.
  std::vector<std::vector<std::string_view>> cells;
  cells.reserve(lines->size());
  for (const std::string& line : *lines) {
    cells.push_back(qc::split_positional_fields(line, c));
    for (std::string_view cell : cells.back())
      if (cell.size() > qc::kMaxFieldChars) return -1;
  }

  // Written beside the output and renamed over it when complete: a full
  // disk leaves the earlier "<path>.2" (or none), never a cut one.
  const std::string partial = output + ".part";
  std::FILE* f = std::fopen(partial.c_str(), "w");
  if (f == nullptr) return -1;
  std::string text;
  for (const auto& row : cells) {
    text.clear();
    for (std::size_t j = 0; j < c; ++j) {
      if (j < row.size()) {
        const std::string_view cell = row[j];
        if (cell.find('#') != std::string_view::npos)
          text += "NA";
        else
          text += cell;
      }
      text += ' ';
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), f);
  }
  const bool written = std::ferror(f) == 0;
  if (std::fclose(f) != 0 || !written || std::rename(partial.c_str(), output.c_str()) != 0) {
    std::remove(partial.c_str());
    return -1;
  }
  return 0;
}

}  // namespace gwas::exporting
