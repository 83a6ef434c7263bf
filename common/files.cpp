#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/random.h"
#include "common/text_io.h"

namespace gwas::common {

std::string whole_run_name(const std::string& dir, const std::string& id, const std::string& sfx) {
  return dir + id + sfx;
}

std::string per_rank_name(const std::string& dir, const std::string& id, int r, const std::string& sfx) {
  return dir + id + "_" + std::to_string(r) + sfx;
}

std::string rank_after_suffix_name(const std::string& dir, const std::string& id, const std::string& sfx, int r) {
  return dir + id + sfx + "_" + std::to_string(r);
}

namespace {

constexpr mode_t kNormalMode = 0644;

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies the rest of in to out: in the kernel where the file systems allow
// it, else through a large buffer.
bool copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return false;
    break;  // both offsets stand where the kernel copy stopped
  }
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    if (!write_all(out, buf.data(), static_cast<std::size_t>(r))) return false;
  }
}

// Copies the bytes of src into a new file tmp with normal permissions;
// durable: on disk before it returns, so a rename cannot publish a file whose
// data a crash would lose.
bool copy_to_new_file(const std::string& src, const std::string& tmp, bool durable) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  ::unlink(tmp.c_str());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, kNormalMode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = copy_bytes(in, out);
  ::close(in);
  // The umask may have narrowed the creation mode.
  if (ok && ::fchmod(out, kNormalMode) != 0) ok = false;
  if (ok && durable && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_directory(const std::string& ldir, const std::string& rdir) {
  const auto split = [](const std::string& prefix) {
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>{".", prefix};
    return std::pair<std::string, std::string>{prefix.substr(0, slash + 1), prefix.substr(slash + 1)};
  };
  const auto [ldir_part, lname] = split(ldir);
  const auto [rdir_part, rname] = split(rdir);
  return lname == rname && same_file(ldir_part, rdir_part);
}

namespace {

// Replaces dst by a copy of src in one rename, so dst is always either the
// old file or the whole new one. The copy beside has one fixed name: a
// process killed while copying leaves it, and the rerun that writes dst
// again replaces it instead of leaving it in the shared directory for good.
bool publish_copy(const std::string& src, const std::string& dst, bool durable) {
  if (src.empty() || dst.empty()) return false;
  if (same_file(src, dst)) return false;
  const std::string tmp = dst + ".tmp";
  if (!copy_to_new_file(src, tmp, durable)) return false;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool transfer_file(const std::string& src, const std::string& dst) {
  if (!publish_copy(src, dst, true)) return false;
  if (::unlink(src.c_str()) != 0) return false;
  transfer_pause(next_random_u32());
  return true;
}

namespace {
std::atomic<int64_t> paused_ms{0};
}  // namespace

void transfer_pause(uint32_t draw) {
  const auto pause_ms =
      50 + static_cast<int>(std::trunc(50.0 * (static_cast<double>(draw) + 0.5) * 2.3283064365386963e-10));
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  paused_ms += pause_ms;
}

int64_t transfer_paused_ms() { return paused_ms.load(); }

bool copy_file_over(const std::string& src, const std::string& dst) { return publish_copy(src, dst, false); }

std::optional<StagedFile> stage_shared_file(const std::string& src, const std::string& local_name) {
  if (src.empty() || local_name.empty()) return std::nullopt;
  if (same_file(src, local_name)) return StagedFile{local_name, false};
  if (!publish_copy(src, local_name, false)) return std::nullopt;
  return StagedFile{local_name, true};
}

bool release_staged_file(const StagedFile& staged) { return !staged.copied || delete_file(staged.path); }

bool delete_file(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int agreed_process_count(int probe_ranks, const std::function<std::optional<int64_t>(int rank)>& claim) {
  int64_t procs = 0;
  const auto agrees = [&](int r) {
    const auto c = claim(r);
    if (!c) return true;
    if (*c < 1 || *c > kMaxProcessCount) return false;
    if (procs == 0) procs = *c;
    return *c == procs;
  };
  for (int r = 0; r < probe_ranks; ++r) {
    if (!agrees(r)) return -1;
  }
  for (int r = probe_ranks; r < procs; ++r) {
    if (!agrees(r)) return -1;
  }
  return static_cast<int>(procs);
}

std::optional<int64_t> first_line_count_claim(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "r"));
  std::string line;
  if (!f || !read_line(f.get(), line)) return std::nullopt;
  std::string_view text(line);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace gwas::common
