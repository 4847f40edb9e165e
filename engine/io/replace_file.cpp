#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/io/descriptor.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

// The most links one path may pass through: the kernel's own limit for one
// lookup, so that a save follows exactly the links the kernel would.
constexpr int kMaxLinks = 40;

// What a save to a path writes, once the path's links are followed. The
// save and its probe both start here, so that they meet every path alike.
struct SaveTarget {
  enum class Route { NONE, IN_PLACE, REPLACE };
  Route route = Route::NONE;
  std::string file;     // the end of the path's links: written in place, or replaced
  bool exists = false;  // REPLACE: a file is there, with status old
  struct stat old {};
  int error = 0;  // NONE: ENOENT for an empty path, EISDIR, or why a lookup failed
};

// The directory part of a path, up to its last slash ("" for a bare name).
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A link's contents; false with errno set when it cannot be read.
bool read_link(const std::string& link, std::string& to) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buf.size()) {
      to.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// Follows path's links one by one, as the kernel would: a relative link is
// read from the directory of the link (the text is joined, never
// normalised, so that ".." means what it means to the kernel). A name not
// taken at the end (a link to nothing included) is a file to make there.
SaveTarget save_target(const std::string& path) {
  SaveTarget t;
  if (path.empty()) {
    t.error = ENOENT;
    return t;
  }
  std::string p = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        t.error = errno;
        return t;
      }
      t.route = SaveTarget::Route::REPLACE;
      t.file = p;
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string to;
      if (links == kMaxLinks) {
        t.error = ELOOP;
        return t;
      }
      if (!read_link(p, to)) {
        t.error = errno;
        return t;
      }
      p = !to.empty() && to[0] == '/' ? to : directory_part(p) + to;
      continue;
    }
    t.file = p;
    if (S_ISDIR(st.st_mode)) {
      t.error = EISDIR;
      return t;
    }
    t.route = S_ISREG(st.st_mode) ? SaveTarget::Route::REPLACE : SaveTarget::Route::IN_PLACE;
    t.exists = true;
    t.old = st;
    return t;
  }
}

// The failure of a path that names no file a save may write.
SaveFailure no_file(const SaveTarget& t, std::size_t file) {
  SaveFailure f;
  f.step = t.error == EISDIR || t.error == ENOENT ? SaveFailure::Step::NO_FILE : SaveFailure::Step::LOOKUP;
  f.error = t.error;
  f.file = file;
  return f;
}

// A failure at step of file, for error (and where a new file was to be made).
SaveFailure failure(SaveFailure::Step step, int error, std::size_t file, std::string directory = {}) {
  SaveFailure f;
  f.step = step;
  f.error = error;
  f.file = file;
  f.directory = std::move(directory);
  return f;
}

// The directory a new file beside target is made in, in words.
std::string directory_of(const std::string& target) {
  const std::string dir = fs::path(target).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// When the save's own file cannot be made beside t (err): a directory that
// refuses new files may still hold a file that may be written, which is
// then written in place where in_place allows it (a failure whose step is
// NONE). Anything else fails the save.
SaveFailure not_created(const SaveTarget& t, int err, std::size_t file, InPlace in_place) {
  using Step = SaveFailure::Step;
  if (!t.exists || (err != EACCES && err != EPERM)) return failure(Step::CREATE, err, file, directory_of(t.file));
  if (in_place == InPlace::NEVER_A_REGULAR_FILE) return failure(Step::KEPT_WHOLE, err, file, directory_of(t.file));
  return {};
}

// Writes all of bytes. A descriptor that does not block (a pipe, a device)
// is waited on for room; EINTR asks waits. Returns 0, or why it failed.
int write_all(int fd, std::string_view bytes, FileWaits waits) {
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

// Opens a path to write into, without waiting; EINTR asks waits. Returns
// the descriptor, or -1 with the reason in err.
int open_without_waiting(const std::string& path, int& err, FileWaits waits) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) return fd;
    err = errno;
    if (!retry_after(err, waits)) return -1;
  }
}

// Truncates and writes the file a path names, for files that cannot be
// replaced. open() on a pipe waits until someone opens it for reading, for
// ever if no one does; without blocking, a pipe with no reader refuses at
// once (ENXIO). A pipe or a device stays non-blocking: a reader that takes
// its time is waited for in slices, and waits may give up between them. A
// regular file blocks as usual and is synced. Returns 0, or why it failed.
int write_in_place(const std::string& path, std::string_view bytes, FileWaits waits) {
  int err = 0;
  Descriptor fd(open_without_waiting(path, err, waits));
  if (fd.get() < 0) return err;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  }
  err = write_all(fd.get(), bytes, waits);
  if (err == 0 && regular && ::fsync(fd.get()) != 0) err = errno;
  if (!fd.close() && err == 0) err = errno;
  return err;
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
    renamed_ = ::rename(path_.c_str(), target.c_str()) == 0;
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
// owner clears the set-user-ID and set-group-ID bits. False, with errno
// set, when the mode could not be set.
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
// is, like a file system that cannot sync directories. Returns 0, or why it
// failed.
int sync_directory(const fs::path& dir) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == EACCES || errno == EPERM ? 0 : errno;
  int err = ::fsync(dfd) == 0 || cannot_sync_directories(errno) ? 0 : errno;
  if (::close(dfd) != 0 && err == 0) err = errno;
  return err;
}

// Creates name exclusively and removes it again (only if it is still the
// file made here): whether a rename could make that name. Taken meanwhile
// (EEXIST) counts as a name that can be made. Returns 0, or why not.
int try_name(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  Descriptor made(fd);
  struct stat mine {}, there {};
  if (::fstat(fd, &mine) == 0 && ::lstat(name.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    ::unlink(name.c_str());
  return 0;
}

}  // namespace

std::string SaveFailure::reason() const {
  const std::string why = std::generic_category().message(error);
  switch (step) {
    case Step::NONE: return {};
    case Step::NO_FILE: return error == EISDIR ? "it is a directory" : "the path is empty";
    case Step::LOOKUP: return "it cannot be looked up: " + why;
    case Step::CREATE: return "a new file cannot be created in " + directory + ": " + why;
    case Step::NAME: return "its name cannot be made there: " + why;
    case Step::KEPT_WHOLE:
      return "its directory " + directory + " refuses new files, so the file could only be written in place";
    case Step::WRITE:
    case Step::RENAME:
    case Step::SYNC_DIRECTORY: return why;
  }
  return why;
}

SaveFailure replace_files(const std::vector<FileToSave>& files, FileWaits waits, InPlace in_place) {
  using Route = SaveTarget::Route;
  using Step = SaveFailure::Step;
  const std::size_t n = files.size();

  // 1. What each path names: nothing to write into fails the set before
  // anything is created.
  std::vector<SaveTarget> targets(n);
  for (std::size_t i = 0; i < n; ++i) {
    targets[i] = save_target(files[i].path);
    if (targets[i].route == Route::NONE) return no_file(targets[i], i);
  }

  // 2. Each file to replace: the save's own file beside the target (never
  // more open than the old file while it is written: open applies the
  // umask), written, given owner and mode, synced (last, so that it covers
  // the owner and mode too) and closed. However the save ends before the
  // renames, only these files go.
  std::vector<std::unique_ptr<OwnFile>> own(n);
  for (std::size_t i = 0; i < n; ++i) {
    SaveTarget& t = targets[i];
    if (t.route != Route::REPLACE) continue;
    std::string tmp;
    int err = 0;
    const int fd = create_beside(t.file, t.exists ? (t.old.st_mode & 07777) : 0666, tmp, err, waits);
    if (fd < 0) {
      const SaveFailure refused = not_created(t, err, i, in_place);
      if (refused) return refused;
      t.route = Route::IN_PLACE;
      continue;
    }
    own[i] = std::make_unique<OwnFile>(fd, tmp);
    err = write_all(fd, files[i].bytes, waits);
    if (err == 0 && t.exists && !keep_owner_and_mode(fd, t.old)) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (!own[i]->close() && err == 0) err = errno;
    if (err != 0) return failure(Step::WRITE, err, i);
  }

  // 3. What cannot be replaced is written in place, still before any
  // rename: a failure there leaves every replaced file as it was.
  for (std::size_t i = 0; i < n; ++i) {
    if (targets[i].route != Route::IN_PLACE) continue;
    const int err = write_in_place(targets[i].file, files[i].bytes, waits);
    if (err != 0) return failure(Step::WRITE, err, i);
  }

  // 4. Every file complete: the renames, in order.
  for (std::size_t i = 0; i < n; ++i)
    if (own[i] && !own[i]->rename_over(targets[i].file)) return failure(Step::RENAME, errno, i);

  // 5. Each directory synced once, so that the renames outlive a power loss.
  std::vector<fs::path> synced;
  for (std::size_t i = 0; i < n; ++i) {
    if (!own[i]) continue;
    const fs::path dir = fs::path(targets[i].file).parent_path();
    if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    const int err = sync_directory(dir);
    if (err != 0) return failure(Step::SYNC_DIRECTORY, err, i);
  }
  return {};
}

SaveFailure probe_save(const std::string& path, InPlace in_place) {
  using Route = SaveTarget::Route;
  using Step = SaveFailure::Step;
  const SaveTarget t = save_target(path);
  if (t.route == Route::NONE) return no_file(t, 0);
  if (t.route == Route::IN_PLACE) return {};

  // The save's own file, made and removed as a save that fails would: a
  // probe never waits (nothing here opens a pipe), so a signal only retries.
  std::string tmp;
  int err = 0;
  const int fd = create_beside(t.file, 0600, tmp, err, wait_without_limit);
  if (fd < 0) return not_created(t, err, 0, in_place);
  ::close(fd);
  ::unlink(tmp.c_str());

  // A new name: whether the rename could make it.
  if (!t.exists) {
    err = try_name(t.file);
    if (err != 0) return failure(Step::NAME, err, 0);
  }
  return {};
}

bool replace_file(const std::string& path, const std::string& bytes, FileWaits waits) {
  return !replace_files({{path, bytes}}, waits, InPlace::WHERE_NEEDED);
}

bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits) {
  if (save_target(path).route == SaveTarget::Route::NONE) return false;
  std::ostringstream out;
  if (!write(out) || !out) return false;
  return replace_file(path, out.str(), waits);
}

}  // namespace tamrel
