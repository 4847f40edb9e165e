#include "engine/io/save_steps.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/io/descriptor.h"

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

namespace tamrel::save_steps {

namespace {

namespace fs = std::filesystem;

// The most links one path may pass through: the kernel's own limit for one
// lookup, so that a save follows exactly the links the kernel would.
constexpr int kMaxLinks = 40;

// Failures of fsync that say the file system cannot sync a directory (or
// not through this descriptor), not that anything was lost.
bool cannot_sync_directories(int err) {
  return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF;
}

// What statx reports of a name (its links not followed): the attributes the
// file system knows of, and the mount it lies on where the kernel says.
struct Attributes {
  bool read = false;
  std::uint64_t known = 0;  // stx_attributes_mask
  std::uint64_t set = 0;    // stx_attributes
  bool has_mount = false;
  std::uint64_t mount = 0;
  bool has(std::uint64_t attribute) const { return read && (known & attribute) != 0 && (set & attribute) != 0; }
};

Attributes attributes_of(const std::string& name) {
  Attributes a;
  struct statx stx {};
  if (::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return a;
  a.read = true;
  a.known = stx.stx_attributes_mask;
  a.set = stx.stx_attributes;
  a.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
  a.mount = stx.stx_mnt_id;
  return a;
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

// Whether a file of owner's at name lies where the kernel's fs.protected_*
// rules stop this process from following it (a link) or writing into it (a
// pipe, a regular file): a world-writable directory with the sticky bit,
// owner neither this process's effective user nor the directory's.
bool another_users_in_shared_directory(const std::string& name, uid_t owner) {
  struct stat ds {};
  return owner != ::geteuid() && ::stat(directory_of(name).c_str(), &ds) == 0 &&
         (ds.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && owner != ds.st_uid;
}

// Why this process may not follow link (status st), in words; empty when
// it may (the kernel's fs.protected_symlinks rule).
std::string forbidden_link(const std::string& link, const struct stat& st) {
  if (!another_users_in_shared_directory(link, st.st_uid)) return {};
  return "it passes through the link " + link + " of user " + user_in_words(st.st_uid) + " in " +
         directory_of(link) +
         ", a directory every user may write to with the sticky bit, where only the links of its owner or of "
         "the user who follows them are followed";
}

}  // namespace

// One walk, as the kernel's own lookup: each name of the path in turn, each
// link met replaced by its text (a relative one read from the link's
// directory, joined, never normalised, so that ".." means what it means to
// the kernel), so that every link is judged once, by the status it is
// followed by, and the file reached names no link at all.
SaveTarget save_target(const std::string& path) {
  SaveTarget t;
  // at: the walk so far, links replaced; rest: the names still to walk.
  std::string at = !path.empty() && path[0] == '/' ? "/" : "", rest = path;
  int links = 0;
  for (;;) {
    const std::size_t from = rest.find_first_not_of('/');
    if (from == std::string::npos) {  // the path (or a link) ends at a directory
      t.file = at;
      t.error = path.empty() ? ENOENT : EISDIR;
      return t;
    }
    const std::size_t to = rest.find('/', from);
    const std::string name = at + (at.empty() || at.back() == '/' ? "" : "/") + rest.substr(from, to - from);
    rest.erase(0, to);  // npos: all of it
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      // A name not taken (a link to nothing included) is a file to make
      // there; a missing directory on the way is the save's to meet.
      t.error = errno == ENOENT ? 0 : errno;
      t.route = t.error == 0 ? SaveTarget::Route::REPLACE : SaveTarget::Route::NONE;
      t.file = name + rest;
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      t.error = ++links > kMaxLinks ? ELOOP : 0;  // the kernel's limit for one lookup
      if (t.error == 0) t.link = forbidden_link(name, st);
      std::error_code ec;
      const std::string text = t.error == 0 && t.link.empty() ? fs::read_symlink(name, ec).string() : "";
      if (t.error == 0) t.error = !t.link.empty() ? EACCES : ec ? ec.value() : text.empty() ? ENOENT : 0;
      if (t.error != 0) return t;
      if (text[0] == '/') at = "/";
      rest = text + rest;
      continue;
    }
    at = name;
    if (!last) continue;  // a directory on the way (the next name says ENOTDIR otherwise)
    t.file = name;
    if (S_ISDIR(st.st_mode) || !rest.empty()) {  // "file/" names no file
      t.error = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
      return t;
    }
    t.route = S_ISREG(st.st_mode) ? SaveTarget::Route::REPLACE : SaveTarget::Route::IN_PLACE;
    t.exists = true;
    t.old = st;
    return t;
  }
}

std::string directory_part(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);  // npos + 1 is 0: a bare name has none
}

std::string directory_of(const std::string& file) {
  const std::string dir = fs::path(file).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

std::string temporary_name(const std::string& target, bool short_form) {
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
  return temporary_name_of(target, s, short_form);
}

std::string temporary_name_of(const std::string& target, const std::string& chars, bool short_form) {
  if (short_form) return (fs::path(target).parent_path() / ("." + chars + ".tmp")).string();
  return target + "." + chars + ".tmp";
}

bool short_form_needed(const std::string& target) {
  const long name_max = ::pathconf(directory_of(target).c_str(), _PC_NAME_MAX);
  const std::string long_name = fs::path(temporary_name_of(target, std::string(TEMPORARY_CHARS, 'a'), false)).filename();
  return name_max > 0 && long_name.size() > static_cast<std::size_t>(name_max);
}

// Made by hand rather than by mkstemp, which does the same exclusive
// creation: mkstemp creates mode 0600 whatever the umask (and the umask
// cannot be read without setting it, which races with other threads), so a
// new name would not get the permissions of any new file; its random part
// must end the name, where ours is followed by ".tmp"; and a name too long
// for a suffix needs the short form anyway.
int create_exclusively(const std::string& name, mode_t mode, int& err, FileWaits waits) {
  for (;;) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

// open() on a pipe waits until someone opens it for reading, for ever if no
// one does; without blocking, a pipe with no reader refuses at once (ENXIO).
// Reopened by name, a pipe another user swapped meanwhile for a link would
// have taken the bytes to the file the link names: the descriptor must be
// the file t looked at. A pipe or a device stays non-blocking: a reader
// that takes its time is waited for in slices, and waits may give up
// between them. A regular file is truncated, blocks as usual and is synced.
int write_in_place(const SaveTarget& t, std::string_view bytes, FileWaits waits) {
  Descriptor fd(-1);
  for (int err = 0; fd.get() < 0;) {
    fd.reset(::open(t.file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 && (err = errno, !retry_after(err, waits))) return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != t.old.st_dev || st.st_ino != t.old.st_ino) return ESTALE;
  const bool regular = S_ISREG(st.st_mode);
  if ((regular || S_ISFIFO(st.st_mode)) && another_users_in_shared_directory(t.file, st.st_uid)) return EACCES;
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

int sync_directory(const std::string& dir) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == EACCES || errno == EPERM ? 0 : errno;
  int err = ::fsync(dfd) == 0 || cannot_sync_directories(errno) ? 0 : errno;
  if (::close(dfd) != 0 && err == 0) err = errno;
  return err;
}

int sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

SaveFailure rename_refusal(const SaveTarget& t) {
  using Refusal = SaveFailure::Refusal;
  const std::string dir = directory_of(t.file);
  // The directory as the rename meets it, through a link to it.
  const Attributes d = attributes_of(dir + "/.");
  if (d.has(STATX_ATTR_IMMUTABLE)) return refused(Refusal::DIRECTORY_IMMUTABLE, EPERM, dir);
  if (d.has(STATX_ATTR_APPEND)) return refused(Refusal::DIRECTORY_APPEND_ONLY, EPERM, dir);
  if (!t.exists) return {};
  const Attributes f = attributes_of(t.file);
  // A file mounted on its own (a bind mount, as containers are given
  // files): the rename meets a mount point (EBUSY).
  if (f.has(STATX_ATTR_MOUNT_ROOT) || (f.has_mount && d.has_mount && f.mount != d.mount))
    return refused(Refusal::MOUNT_POINT, EBUSY, dir);
  if (f.has(STATX_ATTR_IMMUTABLE)) return refused(Refusal::IMMUTABLE, EPERM, dir);
  if (f.has(STATX_ATTR_APPEND)) return refused(Refusal::APPEND_ONLY, EPERM, dir);
  // The sticky rule (the kernel's check_sticky): in a directory with the
  // sticky bit, a file may be replaced only by its owner, the directory's
  // owner, or a holder of CAP_FOWNER in a user namespace that maps the
  // file's owner and group (capable_wrt_inode_uidgid).
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) != 0) {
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
  if (t.route == SaveTarget::Route::NONE) return id;
  struct stat ds {};
  if (!t.exists && ::stat(directory_of(t.file).c_str(), &ds) != 0) return id;
  id.known = true;
  id.exists = t.exists;
  id.dev = t.exists ? t.old.st_dev : ds.st_dev;
  id.ino = t.exists ? t.old.st_ino : ds.st_ino;
  if (!t.exists) id.name = fs::path(t.file).filename().string();
  return id;
}

}  // namespace tamrel::save_steps
