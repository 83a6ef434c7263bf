#include "common/text_io.h"

#include <sys/types.h>

#include <cstdlib>
#include <ctime>

namespace gwas::common {

FilePtr open_file(const std::string& path, const char* mode) { return FilePtr(std::fopen(path.c_str(), mode)); }

bool close_written_file(FilePtr& f) {
  std::FILE* raw = f.release();
  if (raw == nullptr) return false;
  const bool write_error = std::ferror(raw) != 0;
  return std::fclose(raw) == 0 && !write_error;
}

namespace {
// getline's buffer, kept between calls so long files cost no allocation per line.
struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};
thread_local LineBuffer line_buffer;
}  // namespace

bool read_line(std::FILE* f, std::string& line, bool keep_end) {
  line.clear();
  if (f == nullptr) return false;
  const ssize_t n = ::getline(&line_buffer.data, &line_buffer.capacity, f);
  if (n <= 0) return false;
  line.assign(line_buffer.data, static_cast<std::size_t>(n));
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
