/*
 * Runs programs through the shell and gives tests the scratch directories, file access and
 * golden-file checks to judge the results. Environment variables choose the locations, each with a
 * fallback, and are read afresh on every call. The run_mpi, run_mpi_in and run_serial helpers only
 * build a command line; run_command executes it and collects output and exit code.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace gwas::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "gwas_test_XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  if (std::getenv("GWAS_KEEP_TEMP") != nullptr) return;
  // The error_code overload reports failure without throwing a filesystem error, which would
  // terminate the program if it left this destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string TempDir::make_dir(const std::string& name) const {
  std::string dir = path + name;
  fs::create_directories(dir);
  return dir + "/";
}

// Only an unset variable selects the fallback; one set to an empty string is returned as is.
static std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

std::string program_path(const std::string& name) {
  return env_or("GWAS_BIN_DIR", ".") + "/" + name;
}

std::string source_dir() { return env_or("GWAS_SOURCE_DIR", "."); }

std::string test_data_path(const std::string& name) {
  return env_or("GWAS_TEST_DATA", "tests/data") + "/" + name;
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  // Drain the pipe to its end before pclose, or a child with much output could block on a full
  // pipe. Appending by count keeps NUL bytes.
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  // pclose yields a wait status, not the exit code: exit 3 must be unpacked by WEXITSTATUS.
  // Otherwise exit_code stays -1.
  int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string mpirun_wrapper() { return env_or("GWAS_MPIRUN", source_dir() + "/scripts/mpirun.sh"); }

CommandResult run_mpi(int np, const std::string& program, const std::string& args) {
  return run_command(mpirun_wrapper() + " -np " + std::to_string(np) + " " + program_path(program) + " " + args);
}

CommandResult run_mpi_in(const std::string& dir, int np, const std::string& program, const std::string& args) {
  // The cd affects only the spawned shell, and a failed cd skips the run. Relative wrapper or
  // program paths also resolve from dir.
  return run_command("cd '" + dir + "' && " + mpirun_wrapper() + " -np " + std::to_string(np) + " " +
                     program_path(program) + " " + args);
}

CommandResult run_serial(const std::string& program, const std::string& args) {
  return run_command(program_path(program) + " " + args);
}

bool file_exists(const std::string& path) {
  // True for directories too, since only stat's success counts.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators copy raw bytes, whitespace included; an unopenable file gives an empty
  // vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  // With ec, a directory that cannot be opened gives an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool matches_golden(const std::string& golden_path, const std::vector<uint8_t>& actual) {
  if (std::getenv("GWAS_REDO_OUTPUTS") != nullptr) {
    write_bytes(golden_path, actual);
    return true;
  }
  // The existence check matters when actual is empty, because read_bytes also returns empty for a
  // missing file.
  if (file_exists(golden_path) && read_bytes(golden_path) == actual) {
    std::error_code ec;
    // Drop the leftover from an earlier mismatch.
    fs::remove(golden_path + ".new", ec);
    return true;
  }
  write_bytes(golden_path + ".new", actual);
  return false;
}

}  // namespace gwas::testing
