#pragma once
// Whole-line text reading (no fixed buffers: lines of any length) and the
// ctime text of the logs.

#include <cstdio>
#include <memory>
#include <string>

namespace gwas::common {

// An open C stream that closes itself on every path.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const std::string& path, const char* mode);
// Closes a file that was written; true when every byte reached it.
[[nodiscard]] bool close_written_file(FilePtr& f);

// Reads one line into `line`. With keep_end the line end ("\n" or "\r\n")
// stays in the text; without it both are removed. False at end of file
// when nothing was read.
bool read_line(std::FILE* f, std::string& line, bool keep_end = false);

// The current date and time in the standard ctime form, "\n" included.
std::string current_ctime_text();

}  // namespace gwas::common
