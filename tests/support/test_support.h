#pragma once
// Helpers for tests that run the real programs in a fresh directory.

#include <cstdint>
#include <string>
#include <vector>

namespace gwas::testing {

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away (kept when GWAS_KEEP_TEMP is set).
struct TempDir {
  std::string path;  // ends with "/"
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // path + name; subdirectories are created on demand by make_dir.
  std::string file(const std::string& name) const { return path + name; }
  std::string make_dir(const std::string& name) const;  // returns it with "/"
};

// Path of a built program (GWAS_BIN_DIR, set by CTest).
std::string program_path(const std::string& name);
// Source tree and fixture folder (GWAS_SOURCE_DIR, GWAS_TEST_DATA).
std::string source_dir();
std::string test_data_path(const std::string& name);

struct CommandResult {
  int exit_code = -1;  // exit status 0..255; -1 when not exited normally
  std::string output;  // stdout and stderr together
};
// Runs a shell command line, capturing its output.
CommandResult run_command(const std::string& command);
// Runs a program under the project's mpirun wrapper with np processes:
// "<wrapper> -np <np> <program> <args>".
CommandResult run_mpi(int np, const std::string& program, const std::string& args);
// The same from the directory dir, so that relative paths in args start there.
CommandResult run_mpi_in(const std::string& dir, int np, const std::string& program, const std::string& args);
// The project's mpirun wrapper, for command lines of one's own.
std::string mpirun_wrapper();
// Runs a program directly (serial programs).
CommandResult run_serial(const std::string& program, const std::string& args);

bool file_exists(const std::string& path);
std::string read_text(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_text(const std::string& path, const std::string& text);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Names of the files in a directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);

// Golden-file comparison: equal returns true; otherwise writes <golden>.new
// beside the golden file and returns false. With GWAS_REDO_OUTPUTS set the
// golden file is rewritten instead and the comparison passes.
bool matches_golden(const std::string& golden_path, const std::vector<uint8_t>& actual);

}  // namespace gwas::testing
