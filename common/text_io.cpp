#include "common/text_io.h"

#include <ctime>

namespace gwas::common {

bool read_line(std::FILE* f, std::string& line, bool keep_end) {
  line.clear();
  if (f == nullptr) return false;
  bool any = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (!any) return false;
  if (!keep_end) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return true;
}

std::string current_ctime_text() {
  const std::time_t now = std::time(nullptr);
  char buf[64];
  // ctime_r gives the same text as ctime without its shared buffer.
  if (ctime_r(&now, buf) == nullptr) return "\n";
  return buf;
}

}  // namespace gwas::common
