#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <streambuf>
#include <system_error>

namespace tamrel {

namespace {

// A stream buffer over a descriptor: a save writes through the descriptor
// that created its file and never opens it by name again.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

  // Writes out what is buffered; false if any write failed.
  bool flush_all() { return flush_buffer() && !failed_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!flush_buffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  // Large blocks (network weights, database tables) go straight through.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(sizeof buf_)) return std::streambuf::xsputn(s, n);
    if (!flush_buffer() || !write_all(s, static_cast<std::size_t>(n))) return 0;
    return n;
  }

  int sync() override { return flush_buffer() ? 0 : -1; }

 private:
  bool flush_buffer() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    return n == 0 || write_all(buf_, n);
  }

  bool write_all(const char* p, std::size_t n) {
    while (n > 0 && !failed_) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        break;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return !failed_;
  }

  int fd_;
  bool failed_ = false;
  char buf_[1 << 14];
};

bool write_through(int fd, const std::function<bool(std::ostream&)>& write) {
  DescriptorBuf buf(fd);
  std::ostream out(&buf);
  const bool wrote = write(out);
  out.flush();
  return wrote && !out.fail() && buf.flush_all();
}

// Truncates and writes the file a path names (creating it through a link to
// nothing), for files that cannot be replaced.
bool write_in_place(const std::string& path, const std::function<bool(std::ostream&)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = false;
  try {
    ok = write_through(fd, write);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const bool closed = ::close(fd) == 0;
  return ok && closed;
}

// Eight characters that make a temporary name. A name already taken only
// costs another try (the file is created exclusively), so they need to
// differ between saves, not to be secret.
std::string fresh_characters() {
  static std::atomic<std::uint64_t> saves{0};
  std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (saves.fetch_add(1, std::memory_order_relaxed) + 1) * 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'a');
  for (char& c : s) {
    c = kAlphabet[x % 36];
    x /= 36;
  }
  return s;
}

// Names already taken are skipped; this many in a row means something else
// is wrong.
constexpr int kNameAttempts = 64;

// Creates the save's own file in target's directory: "<target>.<8>.tmp",
// or ".<8>.tmp" there when the target's name leaves no room for more.
// Returns its descriptor, or -1 with the reason in err.
int create_beside(const std::string& target, mode_t mode, std::string& tmp, int& err) {
  const std::filesystem::path dir = std::filesystem::path(target).parent_path();
  bool short_name = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    tmp = short_name ? (dir / ("." + fresh_characters() + ".tmp")).string() : target + "." + fresh_characters() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (err == ENAMETOOLONG && !short_name) {
      short_name = true;
    } else if (err != EEXIST && err != EINTR) {
      return -1;
    }
  }
  return -1;
}

}  // namespace

bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write) {
  namespace fs = std::filesystem;

  // 1. What the path names: nothing to write into, something only to write
  // into, or a file (through its link) to replace.
  if (path.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return false;
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return write_in_place(path, write);
  std::string target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return write_in_place(path, write);
    target = resolved.string();
  }

  // 2. The save's own file beside the target, with the old file's
  // permissions (open applies the umask; fchmod sets them as they were).
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  const mode_t mode = had_old ? (old.st_mode & 07777) : 0666;
  std::string tmp;
  int err = 0;
  const int fd = create_beside(target, mode, tmp, err);
  if (fd < 0) {
    // A directory that refuses new files may still hold a file that may be
    // written: the save goes there directly rather than failing.
    if (had_old && (err == EACCES || err == EPERM)) return write_in_place(target, write);
    return false;
  }

  // 3. Written, synced and closed, then renamed over the target; on any
  // failure only the save's own file goes.
  bool ok = false;
  try {
    ok = (!had_old || ::fchmod(fd, mode) == 0) && write_through(fd, write) && ::fsync(fd) == 0;
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  const bool closed = ::close(fd) == 0;
  if (ok && closed && std::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace tamrel
