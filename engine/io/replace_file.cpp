#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/io/descriptor.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

// An empty path, or one naming a directory: nothing a save may write.
bool names_no_file(const std::string& path) {
  std::error_code ec;
  return path.empty() || fs::is_directory(fs::status(path, ec));
}

// Writes all of bytes. A descriptor that does not block (a pipe, a device)
// is waited on for room; EINTR asks waits. Returns 0, or why it failed.
int write_all(int fd, const std::string& bytes, FileWaits waits) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      int error = errno;
      if (error == EAGAIN) error = wait_until_ready(fd, POLLOUT, waits);
      if (error == 0 || retry_after(error, waits)) continue;
      return error;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Opens a path to write into, without waiting; EINTR asks waits.
int open_without_waiting(const std::string& path, FileWaits waits) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) return fd;
    int error = errno;
    if (!retry_after(error, waits)) return -1;
  }
}

// Truncates and writes the file a path names (creating it through a link to
// nothing), for files that cannot be replaced. open() on a pipe waits until
// someone opens it for reading, for ever if no one does; without blocking,
// a pipe with no reader refuses at once (ENXIO). A pipe or a device stays
// non-blocking: a reader that takes its time is waited for in slices, and
// waits may give up between them. A regular file blocks as usual and is
// synced.
bool write_in_place(const std::string& path, const std::string& bytes, FileWaits waits) {
  Descriptor fd(open_without_waiting(path, waits));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  }
  const bool ok = write_all(fd.get(), bytes, waits) == 0 && (!regular || ::fsync(fd.get()) == 0);
  const bool closed = fd.close();
  return ok && closed;
}

// The save's own temporary file: closed, and removed unless it was renamed
// over the target, however the save ends (an exception from waits included).
class OwnFile {
 public:
  OwnFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OwnFile() {
    if (!renamed_) ::unlink(path_.c_str());  // the descriptor closes after
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  int fd() const { return fd_.get(); }
  bool close() { return fd_.close(); }
  bool rename_over(const std::string& target) {
    renamed_ = std::rename(path_.c_str(), target.c_str()) == 0;
    return renamed_;
  }

 private:
  Descriptor fd_;
  std::string path_;
  bool renamed_ = false;
};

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
// Returns its descriptor, or -1 with the reason in err. EINTR asks waits.
//
// Made by hand rather than by mkstemp, which does the same exclusive
// creation: mkstemp creates mode 0600 whatever the umask (and the umask
// cannot be read without setting it, which races with other threads), so a
// new name would not get the permissions of any new file; its random part
// must end the name, where ours is followed by ".tmp"; and a name too long
// for a suffix needs the short fallback anyway.
int create_beside(const std::string& target, mode_t mode, std::string& tmp, int& err, FileWaits waits) {
  const fs::path dir = fs::path(target).parent_path();
  bool short_name = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    tmp = short_name ? (dir / ("." + fresh_characters() + ".tmp")).string() : target + "." + fresh_characters() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (err == ENAMETOOLONG && !short_name) {
      short_name = true;
    } else if (err != EEXIST && !retry_after(err, waits)) {
      return -1;
    }
  }
  return -1;
}

// Gives the save's file the old file's owner and group, then its
// permissions. Only root may give a file away; any user may give it a group
// of their own, so the group alone is tried next, and whatever the system
// still refuses stays the saver's. The mode comes last because a change of
// owner clears the set-user-ID and set-group-ID bits.
bool keep_owner_and_mode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Failures of fsync that say the file system cannot sync a directory (or
// not through this descriptor), not that anything was lost.
bool cannot_sync_directories(int err) {
  return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF;
}

// Makes the directory's entries durable: without this the rename may be lost
// in a power cut although the file's own bytes were synced. A directory the
// saver may write but not read cannot be opened to sync; it is taken as it
// is, like a file system that cannot sync directories.
bool sync_directory(const fs::path& dir) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == EACCES || errno == EPERM;
  const bool synced = ::fsync(dfd) == 0 || cannot_sync_directories(errno);
  const bool closed = ::close(dfd) == 0;
  return synced && closed;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& bytes, FileWaits waits) {
  // 1. What the path names: nothing to write into, something only to write
  // into, or a file (through its link) to replace.
  if (names_no_file(path)) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return write_in_place(path, bytes, waits);
  std::string target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return write_in_place(path, bytes, waits);
    target = resolved.string();
  }

  // 2. Create: the save's own file beside the target, never more open than
  // the old file while it is written (open applies the umask).
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  std::string tmp;
  int err = 0;
  const int fd = create_beside(target, had_old ? (old.st_mode & 07777) : 0666, tmp, err, waits);
  if (fd < 0) {
    // A directory that refuses new files may still hold a file that may be
    // written: the save goes there directly rather than failing.
    if (had_old && (err == EACCES || err == EPERM)) return write_in_place(target, bytes, waits);
    return false;
  }

  // 3. Write, set owner and mode, sync (last, so that it covers the owner
  // and mode too), close and rename over the target; however the save ends
  // before the rename, only the save's own file goes.
  OwnFile own(fd, tmp);
  const bool written = write_all(own.fd(), bytes, waits) == 0 && (!had_old || keep_owner_and_mode(own.fd(), old)) &&
                       ::fsync(own.fd()) == 0;
  const bool closed = own.close();
  if (!written || !closed || !own.rename_over(target)) return false;

  // 4. Sync the directory, so that the rename outlives a power loss.
  return sync_directory(fs::path(target).parent_path());
}

bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits) {
  if (names_no_file(path)) return false;
  std::ostringstream out;
  if (!write(out) || !out) return false;
  return replace_file(path, out.str(), waits);
}

}  // namespace tamrel
