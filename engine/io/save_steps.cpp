#include "engine/io/save_steps.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

// Older C libraries name fewer statx attributes; the kernel's values.
#ifndef STATX_ATTR_IMMUTABLE
#define STATX_ATTR_IMMUTABLE 0x00000010
#endif
#ifndef STATX_ATTR_APPEND
#define STATX_ATTR_APPEND 0x00000020
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace tamrel {

std::string SaveFailure::reason() const {
  const std::string why = std::generic_category().message(error);
  switch (step) {
    case Step::NONE: return {};
    case Step::NO_FILE: return error == EISDIR ? "it is a directory" : "the path is empty";
    case Step::LOOKUP: return words.empty() ? "it cannot be looked up: " + why : words;
    case Step::CREATE: return "a new file cannot be created in " + directory + ": " + why;
    case Step::NAME: return "its name cannot be made there: " + why;
    case Step::KEPT_WHOLE:
      return "its directory " + directory + " refuses new files, so the file could only be written in place";
    case Step::RENAME_REFUSED:
      switch (refusal) {
        case Refusal::DIRECTORY_IMMUTABLE:
          return "its directory " + directory + " is immutable, so no file in it can be replaced";
        case Refusal::DIRECTORY_APPEND_ONLY:
          return "its directory " + directory + " is append-only, so no file in it can be replaced";
        case Refusal::MOUNT_POINT: return "it is a mount point, which a rename cannot replace";
        case Refusal::IMMUTABLE: return "it is immutable, so a rename cannot replace it";
        case Refusal::APPEND_ONLY: return "it is append-only, so a rename cannot replace it";
        case Refusal::STICKY:
          return "it belongs to another user in " + directory +
                 ", a directory with the sticky bit, where only its owner may replace it";
        case Refusal::NONE: break;
      }
      return why;
    case Step::RECORD: return words.empty() ? why : words;  // the system's reason, as for the files
    case Step::RENAME:
      return mixed ? why + "; the files renamed before it hold the new set and the rest the old, until the next run "
                           "on these files finishes the switch"
                   : words.empty() ? why : why + "; " + words;
    case Step::WRITE:
    case Step::SYNC_DIRECTORY: return why;
  }
  return why;
}

namespace save_steps {

namespace {

using Route = SaveTarget::Route;

// The most links one lookup passes through: the kernel's own limit.
constexpr int kMaxLinks = 40;

// Failures of fsync that say a directory cannot be synced, not that anything was lost.
bool cannot_sync_directories(int err) {
  return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF;
}

// What statx reports of name in dir ("" for dir itself; its links not
// followed), all zero when it reports nothing.
struct statx attributes_of(int dir, const std::string& name) {
  struct statx stx {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0),
              STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
    stx = {};
  return stx;
}

bool has(const struct statx& stx, std::uint64_t attribute) {
  return (stx.stx_attributes_mask & stx.stx_attributes & attribute) != 0;
}

// Whether this process holds capability cap in its effective set.
bool effective_capability(int cap) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  const unsigned word = static_cast<unsigned>(cap) / 32, bit = static_cast<unsigned>(cap) % 32;
  return word < _LINUX_CAPABILITY_U32S_3 && (data[word].effective & (1u << bit)) != 0;
}

SaveFailure refused(SaveFailure::Refusal refusal, int error, const std::string& directory) {
  return {SaveFailure::Step::RENAME_REFUSED, error, 0, directory, refusal};
}

// The text of a small file of the system's, or "" when it cannot be read.
std::string text_of(const char* path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Whether this process's user namespace maps the owner (or group) id that
// stat gave: the kernel honours CAP_FOWNER only for a file whose owner and
// group are both mapped. A map that cannot be read is the initial one.
bool mapped(const char* map, const char* overflow, unsigned long id) {
  const std::string text = text_of(map), overflow_text = text_of(overflow);
  const unsigned long overflow_id = overflow_text.empty() ? 65534 : std::strtoul(overflow_text.c_str(), nullptr, 10);
  return text.empty() || namespace_maps(text, overflow_id, id);
}

// The user a link belongs to, in words: the name where the system knows it.
std::string user_in_words(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  return std::to_string(uid);
}

// Whether the kernel's fs.protected_* rules stop this process from
// following (a link) or writing into (a pipe, a file) a file of owner's in
// dir: a world-writable sticky directory, owner neither the process's
// effective user nor the directory's.
bool another_users_in_shared_directory(int dir, uid_t owner) {
  struct stat ds {};
  return owner != ::geteuid() && ::fstat(dir, &ds) == 0 &&
         (ds.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && owner != ds.st_uid;
}

// Why this process may not follow link (in dir, status st), in words; empty when it may.
std::string forbidden_link(int dir, const std::string& link, const struct stat& st) {
  if (!another_users_in_shared_directory(dir, st.st_uid)) return {};
  return "it passes through the link " + link + " of user " + user_in_words(st.st_uid) + " in " +
         directory_of(link) +
         ", a directory every user may write to with the sticky bit, where only the links of its owner or of "
         "the user who follows them are followed";
}

// Whether the links in dir are the kernel's own: /proc's, whose texts are no paths.
bool kernels_links(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

SaveTarget save_target(const std::string& path, Last last_is) {
  SaveTarget t;
  const bool absolute = !path.empty() && path[0] == '/';
  // at: the walk so far in words, links replaced; rest: the names still to walk.
  std::string at = absolute ? "/" : "", rest = path;
  const auto failed = [&t](int error) {
    t.route = Route::NONE;
    t.error = error;
    return std::move(t);
  };
  t.dir.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int links = 0;;) {
    if (t.dir.get() < 0) return failed(errno);
    const std::size_t from = rest.find_first_not_of('/');
    if (from == std::string::npos) {  // the path (or a link) ends at a directory
      t.file = at;
      t.name = ".";
      return failed(path.empty() ? ENOENT : EISDIR);
    }
    const std::size_t to = rest.find('/', from);
    t.name = rest.substr(from, to - from);
    rest.erase(0, to);  // npos: all of it
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    t.file = at + (at.empty() || at.back() == '/' ? "" : "/") + t.name;
    if (last && last_is == Last::NAMED) {
      t.exists = ::fstatat(t.dir.get(), t.name.c_str(), &t.old, AT_SYMLINK_NOFOLLOW) == 0;
      t.route = Route::REPLACE;
      return t;
    }
    // A directory on the way is opened as one at once; a link or any other file is looked at first.
    Descriptor fd(last ? -1 : ::openat(t.dir.get(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
      t.dir = std::move(fd);
      at = t.file;
      continue;
    }
    fd.reset(::openat(t.dir.get(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    t.descriptor = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode) && kernels_links(t.dir.get());
    if (t.descriptor) fd.reset(::openat(t.dir.get(), t.name.c_str(), O_PATH | O_CLOEXEC));  // the kernel follows it
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      // A name not taken (a link to nothing included) is a file to make
      // there; a missing directory on the way is the save's to meet; a
      // descriptor's link leads nowhere once its descriptor is closed.
      if (err == ENOENT && last && rest.empty() && !t.descriptor) {
        t.route = Route::REPLACE;
        return t;
      }
      t.file += rest;
      return failed(t.descriptor && err == ENOENT ? EBADF : err);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return failed(ELOOP);  // the kernel's limit for one lookup
      t.link = forbidden_link(t.dir.get(), t.file, st);
      if (!t.link.empty()) return failed(EACCES);
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n <= 0) return failed(n < 0 ? errno : ENOENT);
      if (text[0] == '/') {
        at = "/";
        t.dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      rest = std::string(text, static_cast<std::size_t>(n)) + rest;
      continue;
    }
    if (!last || S_ISDIR(st.st_mode)) {  // a directory on the way, or at the end
      if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      t.dir = std::move(fd);
      at = t.file;
      if (!last) continue;
      t.name = ".";
      return failed(EISDIR);
    }
    if (!rest.empty()) return failed(ENOTDIR);  // "file/" names no file
    t.route = S_ISREG(st.st_mode) && !t.descriptor ? Route::REPLACE : Route::IN_PLACE;
    t.exists = true;
    t.old = st;
    return t;
  }
}

SaveFailure unsavable(const SaveTarget& t) {
  using Step = SaveFailure::Step;
  if (t.route != Route::NONE && (!t.descriptor || !S_ISREG(t.old.st_mode))) return {};
  if (t.route != Route::NONE)
    return {Step::LOOKUP, EINVAL, 0, {}, SaveFailure::Refusal::NONE, false,
            "it leads through " + t.file + " to the regular file of an open descriptor, which a rename cannot replace"};
  const Step step = t.error == EISDIR || t.file.empty() ? Step::NO_FILE : t.error == ENOENT ? Step::CREATE : Step::LOOKUP;
  return {step, t.error, 0, step == Step::CREATE ? directory_of(t.file) : "", SaveFailure::Refusal::NONE, false, t.link};
}

int open_target(const SaveTarget& t, int flags) {
  return ::openat(t.dir.get(), t.name.c_str(), flags | O_CLOEXEC | (t.descriptor ? 0 : O_NOFOLLOW));
}

std::string directory_part(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);  // npos + 1 is 0: a bare name has none
}

std::string name_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/'), end = path.find_last_not_of('/', slash);
  return slash == std::string::npos ? "." : end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string temporary_name(const std::string& name, bool short_form) {
  static std::atomic<std::uint64_t> names{0};
  std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (names.fetch_add(1, std::memory_order_relaxed) + 1) * 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  std::string s(TEMPORARY_CHARS, 'a');
  for (char& c : s) {
    c = TEMPORARY_ALPHABET[x % TEMPORARY_ALPHABET.size()];
    x /= TEMPORARY_ALPHABET.size();
  }
  return temporary_name_of(name, s, short_form);
}

std::string temporary_name_of(const std::string& name, const std::string& chars, bool short_form) {
  return (short_form ? "." : name + ".") + chars + ".tmp";
}

bool short_form_needed(int dir, const std::string& name) {
  const long name_max = ::fpathconf(dir, _PC_NAME_MAX);
  return name_max > 0 && temporary_name_of(name, std::string(TEMPORARY_CHARS, 'a'), false).size() >
                             static_cast<std::size_t>(name_max);
}

bool temporary_of(const std::string& n, const std::string& stem) {
  return n.size() == stem.size() + TEMPORARY_CHARS + 4 && n.compare(0, stem.size(), stem) == 0 &&
         n.compare(n.size() - 4, 4, ".tmp") == 0 && temporary_chars(n.substr(stem.size(), TEMPORARY_CHARS));
}

// Not mkstemp: it creates mode 0600 whatever the umask (which cannot be
// read without racing other threads), and its random part must end the name.
int create_exclusively(int dir, const std::string& name, mode_t mode, int& err, FileWaits waits) {
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (!retry_after(err, waits)) return -1;
  }
}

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

// open() on a pipe waits for a reader, for ever if none comes; without
// blocking, a pipe with no reader refuses at once (ENXIO). The file must be
// the one t looked at: a pipe another user swapped meanwhile for a link
// would take the bytes to the file the link names.
int open_in_place(const SaveTarget& t, Descriptor& fd, FileWaits waits) {
  for (int err = 0; fd.get() < 0;) {
    fd.reset(open_target(t, O_WRONLY | O_NONBLOCK));
    if (fd.get() < 0 && (err = errno, !retry_after(err, waits))) return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != t.old.st_dev || st.st_ino != t.old.st_ino) return ESTALE;
  if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && another_users_in_shared_directory(t.dir.get(), st.st_uid))
    return EACCES;
  return 0;
}

// A pipe or a device stays non-blocking: a slow reader is waited for in
// slices, asking waits. A regular file is truncated, blocks and is synced.
int write_in_place(Descriptor& fd, std::string_view bytes, FileWaits waits) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd.get(), 0) != 0)
      return errno;
  }
  int err = write_all(fd.get(), bytes, waits);
  if (err == 0 && regular && ::fsync(fd.get()) != 0) err = errno;
  if (!fd.close() && err == 0) err = errno;
  return err;
}

// The permissions first, while the file is still the saver's (a saver
// that may give a file away but not change another's mode, as root
// without CAP_FOWNER, would be refused them after). Only root may give a
// file away; any user may give it a group of their own, so the group alone
// is tried next, and whatever the system still refuses stays the saver's.
// A change of owner clears the set-user-ID and set-group-ID bits: they are
// asked for again last, where the system allows them.
bool keep_owner_and_mode(int fd, const struct stat& old) {
  if (::fchmod(fd, old.st_mode & 0777) != 0) return false;
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  if ((old.st_mode & 07000) != 0) [[maybe_unused]] const int set_ids_kept = ::fchmod(fd, old.st_mode & 07777);
  return true;
}

int sync_directory(int dir) {
  const int dfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == EACCES || errno == EPERM ? 0 : errno;
  int err = ::fsync(dfd) == 0 || cannot_sync_directories(errno) ? 0 : errno;
  if (::close(dfd) != 0 && err == 0) err = errno;
  return err;
}

SaveFailure rename_refusal(const SaveTarget& t) {
  using Refusal = SaveFailure::Refusal;
  const std::string dir = directory_of(t.file);
  const struct statx d = attributes_of(t.dir.get(), "");
  if (has(d, STATX_ATTR_IMMUTABLE)) return refused(Refusal::DIRECTORY_IMMUTABLE, EPERM, dir);
  if (has(d, STATX_ATTR_APPEND)) return refused(Refusal::DIRECTORY_APPEND_ONLY, EPERM, dir);
  if (!t.exists) return {};
  const struct statx f = attributes_of(t.dir.get(), t.name);
  // A file mounted on its own (a bind mount, as containers are given
  // files): the rename meets a mount point (EBUSY).
  if (has(f, STATX_ATTR_MOUNT_ROOT) ||
      ((f.stx_mask & d.stx_mask & STATX_MNT_ID) != 0 && f.stx_mnt_id != d.stx_mnt_id))
    return refused(Refusal::MOUNT_POINT, EBUSY, dir);
  if (has(f, STATX_ATTR_IMMUTABLE)) return refused(Refusal::IMMUTABLE, EPERM, dir);
  if (has(f, STATX_ATTR_APPEND)) return refused(Refusal::APPEND_ONLY, EPERM, dir);
  // The sticky rule (the kernel's check_sticky): in a directory with the
  // sticky bit, a file may be replaced only by its owner, the directory's
  // owner, or a holder of CAP_FOWNER in a user namespace that maps the
  // file's owner and group (capable_wrt_inode_uidgid).
  struct stat ds {};
  if (::fstat(t.dir.get(), &ds) == 0 && (ds.st_mode & S_ISVTX) != 0) {
    const uid_t me = ::geteuid();
    const bool fowner = effective_capability(CAP_FOWNER) &&
                        mapped("/proc/self/uid_map", "/proc/sys/kernel/overflowuid", t.old.st_uid) &&
                        mapped("/proc/self/gid_map", "/proc/sys/kernel/overflowgid", t.old.st_gid);
    if (t.old.st_uid != me && ds.st_uid != me && !fowner) return refused(Refusal::STICKY, EPERM, dir);
  }
  return {};
}

bool namespace_maps(const std::string& map, unsigned long overflow, unsigned long id) {
  unsigned long inside = 0, outside = 0, count = 0;
  int used = 0;
  bool in_range = false, initial = false;
  for (const char* p = map.c_str(); std::sscanf(p, "%lu %lu %lu%n", &inside, &outside, &count, &used) == 3; p += used) {
    in_range = in_range || (id >= inside && id - inside < count);
    initial = initial || (inside == 0 && outside == 0 && count == 4294967295UL);
  }
  return initial || (in_range && id != overflow);
}

FileIdentity identity_of(const std::string& path) {
  const SaveTarget t = save_target(path);
  FileIdentity id;
  struct stat ds {};
  if (t.route == Route::NONE || (!t.exists && ::fstat(t.dir.get(), &ds) != 0)) return id;
  id.known = true;
  id.exists = t.exists;
  id.dev = t.exists ? t.old.st_dev : ds.st_dev;
  id.ino = t.exists ? t.old.st_ino : ds.st_ino;
  if (!t.exists) id.name = t.name;
  return id;
}

}  // namespace save_steps

}  // namespace tamrel
