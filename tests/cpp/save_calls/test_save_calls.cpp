// What a save asks of the system: the file synced before its rename over
// the target and the directory after it, so that a save reported done
// survives a power loss; the old file's owner and group asked for, and
// kept where the system allows; and a write a signal cuts short asks the
// save's caller before it is made again, which may end the save with the
// old file whole and no file of the save's left.
//
// A trainer's weights saves that fail part-way through its run end the run
// at the first one, with the system's reason, and a checkpoint of several
// networks is saved whole or not at all. A process killed between two of a
// checkpoint's renames, or whose rename the system refuses part-way,
// leaves a record that the next start settles: every network one
// checkpoint's, the history naming it, no temporary file left; a kill
// during the check before the first game leaves no file at a weights name
// and nothing the next start does not remove.
//
// This program's own fsync, renameat, fchown, write, flock, unlinkat and
// openat stand in front of the C library's: the engine is linked into it,
// so its calls come here.
// They live in a program of their own so that no other test's calls pass
// through them.
#include <dlfcn.h>
#include <stdarg.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/io/explained_error.h"
#include "engine/io/replace_file.h"
#include "engine/io/switch_record.h"
#include "engine/nn/network.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_train.h"
#include "tests/support/forked_child.h"
#include "tests/support/saved_files.h"
#include "tests/support/td_support.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait_answers.h"

// ------------------------------------------------------------ watched calls
// While a test watches, each call is recorded in order (what was synced: a
// directory, by device and inode, or a file; what was renamed to what; the
// owner and group fchown was asked for), and the test may make directory
// syncs or fchown fail as a file system or a refusing system would, file
// syncs fail with EIO once a number of them have passed (a disk that fails
// part-way through a run), one chosen file sync fail with EIO (a fault that
// passes), or writes to regular files fail with EINTR as a signal would.
// Otherwise they only pass the call on.
namespace {

struct Call {
  enum Kind { kSyncFile, kSyncDirectory, kRename, kChown, kWritePipe } kind;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string to;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Watch {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::vector<Call> calls;
  int directory_sync_errno = 0;  // 0: directory syncs succeed as they do
  int fchown_errno = 0;          // 0: fchown does what the system allows
  int interrupted_writes = 0;    // writes to regular files still to fail with EINTR
  int file_syncs_to_pass = -1;   // file syncs still to succeed before the rest fail; -1: all succeed
  int failing_file_sync = -1;    // the one file sync (counted from 0) that fails; -1: none
  int file_syncs_seen = 0;
  int kill_at_rename = -1;       // the rename (counted from 0) before which the process is killed; -1: none
  int refused_renames_from = -1; // the first rename (counted from 0) of those refused with EPERM; -1: none
  int kill_at_unlink = -1;       // the unlink (counted from 0) before which the process is killed; -1: none
  int renames_seen = 0;
  int unlinks_seen = 0;
};

Watch& watch() {
  static Watch w;
  return w;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Faults {
  int directory_sync_errno = 0;
  int fchown_errno = 0;
  int interrupted_writes = 0;
  int file_syncs_to_pass = -1;
  int failing_file_sync = -1;
  int kill_at_rename = -1;
  int refused_renames_from = -1;
  int kill_at_unlink = -1;
};

// Watches for its scope.
class Watching {
 public:
  explicit Watching(const Faults& faults = {}) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().calls.clear();
    watch().directory_sync_errno = faults.directory_sync_errno;
    watch().fchown_errno = faults.fchown_errno;
    watch().interrupted_writes = faults.interrupted_writes;
    watch().file_syncs_to_pass = faults.file_syncs_to_pass;
    watch().failing_file_sync = faults.failing_file_sync;
    watch().file_syncs_seen = 0;
    watch().kill_at_rename = faults.kill_at_rename;
    watch().refused_renames_from = faults.refused_renames_from;
    watch().kill_at_unlink = faults.kill_at_unlink;
    watch().renames_seen = watch().unlinks_seen = 0;
    watch().on = true;
  }
  ~Watching() {
    watch().on = false;
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().directory_sync_errno = watch().fchown_errno = watch().interrupted_writes = 0;
    watch().file_syncs_to_pass = watch().failing_file_sync = -1;
    watch().kill_at_rename = watch().refused_renames_from = watch().kill_at_unlink = -1;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(watch().mutex);
    return watch().calls;
  }
  std::vector<Call> calls(Call::Kind kind) const {
    std::vector<Call> all = calls(), of_kind;
    std::copy_if(all.begin(), all.end(), std::back_inserter(of_kind), [&](const Call& c) { return c.kind == kind; });
    return of_kind;
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if (watch().on) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard<std::mutex> lock(watch().mutex);
      const bool dir = S_ISDIR(st.st_mode);
      watch().calls.push_back({dir ? Call::kSyncDirectory : Call::kSyncFile, st.st_dev, st.st_ino, {}});
      if (dir && watch().directory_sync_errno != 0) {
        errno = watch().directory_sync_errno;
        return -1;
      }
      if (!dir && watch().file_syncs_to_pass >= 0 && watch().file_syncs_to_pass-- == 0) {
        watch().file_syncs_to_pass = 0;
        errno = EIO;
        return -1;
      }
      if (!dir && watch().file_syncs_seen++ == watch().failing_file_sync) {
        errno = EIO;
        return -1;
      }
    }
  }
  return real(fd);
}

// The path of name in the directory dir (a descriptor, or AT_FDCWD), as
// the tests spell paths: the engine names files in the directory its walk
// reached.
std::string path_at(int dir, const char* name) {
  if (dir == AT_FDCWD || name[0] == '/') return name;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf, sizeof buf);
  return n <= 0 ? std::string(name) : std::string(buf, static_cast<std::size_t>(n)) + "/" + name;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  if (watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    const int k = watch().renames_seen++;
    if (k == watch().kill_at_rename) ::raise(SIGKILL);
    if (watch().refused_renames_from >= 0 && k >= watch().refused_renames_from) {
      errno = EPERM;
      return -1;
    }
  }
  const int r = real(from_dir, from, to_dir, to);
  if (r == 0 && watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().calls.push_back({Call::kRename, 0, 0, path_at(to_dir, to)});
  }
  return r;
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static const auto real = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
  if (watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    Call call{Call::kChown, 0, 0, {}};
    call.uid = owner;
    call.gid = group;
    watch().calls.push_back(call);
    if (watch().fchown_errno != 0) {
      errno = watch().fchown_errno;
      return -1;
    }
  }
  return real(fd, owner, group);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (watch().on) {
    struct stat st {};
    std::lock_guard<std::mutex> lock(watch().mutex);
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) watch().calls.push_back({Call::kWritePipe, st.st_dev, st.st_ino, {}});
    if (watch().interrupted_writes > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      --watch().interrupted_writes;
      errno = EINTR;
      return -1;
    }
  }
  return real(fd, buf, n);
}

// While set, every ftruncate fails with EIO (a disk that fails there), and
// an unlink of a name ending with g_refused_unlink is refused (EPERM).
bool g_failing_truncate = false;
std::string g_refused_unlink;

extern "C" int ftruncate(int fd, off_t length) noexcept {
  static const auto real = next_definition<int (*)(int, off_t)>("ftruncate");
  if (g_failing_truncate) {
    errno = EIO;
    return -1;
  }
  return real(fd, length);
}

// Called (once each time it is set) as a file is locked for writing: a
// test meets a switch at the moment it locks its record.
std::function<void()> g_on_lock;

extern "C" int flock(int fd, int operation) noexcept {
  static const auto real = next_definition<int (*)(int, int)>("flock");
  if ((operation & LOCK_EX) != 0 && g_on_lock) {
    const auto hook = std::move(g_on_lock);
    g_on_lock = nullptr;
    hook();
  }
  return real(fd, operation);
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  static const auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
  if (watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    if (watch().unlinks_seen++ == watch().kill_at_unlink) ::raise(SIGKILL);
  }
  const std::string name = path;
  if (!g_refused_unlink.empty() && name.size() >= g_refused_unlink.size() &&
      name.compare(name.size() - g_refused_unlink.size(), std::string::npos, g_refused_unlink) == 0) {
    errno = EPERM;
    return -1;
  }
  return real(dir, path, flags);
}

// Called (once each time it is set) as the file at a path is opened for
// reading: a test widens the moments between two reads with it. And as one
// is opened for writing without being created (written in place): a test
// swaps the name for another file there.
std::function<void(const std::string&)> g_on_read_open, g_on_write_open;
// While set, no file may be made without a name (O_TMPFILE), as on a file
// system that has no unnamed files.
bool g_no_unnamed_files = false;

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next_definition<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && g_no_unnamed_files) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0 && (flags & O_DIRECTORY) == 0 && g_on_read_open) {
    const auto hook = std::move(g_on_read_open);
    g_on_read_open = nullptr;
    hook(path_at(dir, path));
  }
  if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_EXCL) == 0 && g_on_write_open) {
    const auto hook = std::move(g_on_write_open);
    g_on_write_open = nullptr;
    hook(path_at(dir, path));
  }
  return real(dir, path, flags, mode);
}

using namespace tamrel;
using tamrel::testing::answer_wait;
using tamrel::testing::Answering;
using tamrel::testing::bytes_of;
using tamrel::testing::CallerStopped;
using tamrel::testing::fresh_dir;
using tamrel::testing::in_forked_child;
using tamrel::testing::listing;
using tamrel::testing::put;
using tamrel::testing::WaitAnswers;
namespace fs = std::filesystem;
using tamrel::testing::CaptureCout;
using tamrel::testing::file_bytes;
using tamrel::testing::set_plan_hidden;
using tamrel::testing::short_run;
using tamrel::testing::TempDir;
using tamrel::testing::thrown_message;

namespace {

// ------------------------------------------------------------ durability

TEST(ReplaceFile, TheDirectoryIsSyncedAfterTheRename) {
  const fs::path d = fresh_dir("durable");
  const fs::path target = d / "net.w";
  put(target, "old");
  struct stat dir_st {};
  ASSERT_EQ(::stat(d.c_str(), &dir_st), 0);
  std::vector<Call> calls;
  {
    Watching watching;
    ASSERT_TRUE(replace_file(target.string(), std::string("new"), wait_without_limit));
    calls = watching.calls();
  }
  // The file synced before its rename over the target, the directory that
  // holds the target after it.
  const auto renamed = std::find_if(calls.begin(), calls.end(),
                                    [&](const Call& c) { return c.kind == Call::kRename && c.to == target.string(); });
  ASSERT_NE(renamed, calls.end());
  EXPECT_TRUE(std::any_of(calls.begin(), renamed, [](const Call& c) { return c.kind == Call::kSyncFile; }));
  EXPECT_TRUE(std::any_of(renamed, calls.end(), [&](const Call& c) {
    return c.kind == Call::kSyncDirectory && c.dev == dir_st.st_dev && c.ino == dir_st.st_ino;
  }));
  EXPECT_EQ(bytes_of(target), "new");
}

TEST(ReplaceFile, ADirectoryThatCannotBeSyncedIsTakenAsItIsAndAnErrorFailsTheSave) {
  const fs::path d = fresh_dir("directory_sync");
  const fs::path target = d / "db";
  put(target, "old");
  // A file system that cannot sync a directory: the save stands.
  for (int err : {EINVAL, EROFS}) {
    Watching watching({err});
    EXPECT_TRUE(replace_file(target.string(), std::string("new ") + std::to_string(err), wait_without_limit)) << err;
  }
  // An I/O error: the rename may not last, and the save says so (the new
  // bytes are there, and no temporary file is left).
  {
    Watching watching({EIO});
    EXPECT_FALSE(replace_file(target.string(), std::string("after an error"), wait_without_limit));
  }
  EXPECT_EQ(bytes_of(target), "after an error");
  EXPECT_EQ(listing(d), std::set<std::string>{"db"});
}

// A second start meets a switch just as it locks its record (here, the
// switch's own lock call settles the record as the other start would),
// with a stray temporary file of the target there: it finds no record
// unwritten at the record's name, so it neither waits on one nor refuses
// one as damaged. (A record made at its name, then written, was found
// empty, taken for one damaged over a switch that stopped part-way, and the
// second start refused.)
TEST(SwitchFiles, NoStartFindsARecordAtItsNameUnwritten) {
  const fs::path d = fresh_dir("record_unwritten");
  const std::string target = (d / "m.weights").string(), record = (d / "m.switch").string();
  put(target, "old");
  put(d / "m.weights.zzzzzzzz.tmp", "a stray");
  Settlement met;
  met.outcome = Settlement::Outcome::REFUSED;
  g_on_lock = [&] { met = settle_pending_switch({record, {target}}, wait_without_limit); };
  EXPECT_FALSE(switch_files({record}, {{target, "new"}}, wait_without_limit).failure);
  g_on_lock = nullptr;
  EXPECT_EQ(met.outcome, Settlement::Outcome::NONE) << met.reason;
  EXPECT_EQ(bytes_of(d / "m.weights"), "new");
  EXPECT_EQ(listing(d), (std::set<std::string>{"m.weights", "m.weights.zzzzzzzz.tmp"}));
}

// Where the file system has no unnamed files, the record is written under
// a temporary name of its own and then linked to its name: a start meeting
// it as it is locked still finds no record there, and the switch leaves
// nothing but its files.
TEST(SwitchFiles, WithoutUnnamedFilesTheRecordIsStillWrittenBeforeItIsNamed) {
  const fs::path d = fresh_dir("record_named_first");
  const std::string target = (d / "m.weights").string(), record = (d / "m.switch").string();
  put(target, "old");
  std::set<std::string> seen;
  g_no_unnamed_files = true;
  g_on_lock = [&] { seen = listing(d); };
  EXPECT_FALSE(switch_files({record}, {{target, "new"}, {(d / "h").string(), "history"}}, wait_without_limit).failure);
  g_on_lock = nullptr;
  g_no_unnamed_files = false;
  ASSERT_EQ(seen.size(), 2u);  // the target and the record's own temporary file
  EXPECT_EQ(seen.count("m.switch"), 0u);
  EXPECT_EQ(bytes_of(d / "m.weights"), "new");
  EXPECT_EQ(listing(d), (std::set<std::string>{"h", "m.weights"}));
}

// Without unnamed files, a second start on the same names settles while a
// switch makes its record (here as the switch locks the record's own file,
// before the lock is taken), and removes its user's record files that have
// bytes and no lock: not this one, still empty, which it names. It was
// removed, the switch then failed as it named its record ("No such file or
// directory"), and a live run ended with "Failed to save weights".
TEST(SwitchFiles, ASecondStartWhileTheRecordIsMadeWithoutUnnamedFilesDoesNotEndTheSwitch) {
  const fs::path d = fresh_dir("record_cleaned_up");
  const std::string target = (d / "m.weights").string(), record = (d / "m.switch").string();
  put(target, "old");
  std::set<std::string> before, after;
  Settlement met;
  met.outcome = Settlement::Outcome::REFUSED;
  std::ostringstream said;
  g_no_unnamed_files = true;
  g_on_lock = [&] {
    before = listing(d);
    met = settle_pending_switch({record, {target}, &said}, wait_without_limit);
    after = listing(d);
  };
  const SwitchOutcome out = switch_files({record}, {{target, "new"}}, wait_without_limit);
  g_on_lock = nullptr;
  g_no_unnamed_files = false;
  EXPECT_EQ(before.size(), 2u);  // the target and the record's own file, not yet locked
  EXPECT_EQ(after, before);
  EXPECT_EQ(said.str().rfind("Not removed: " + d.string() + "/m.switch.", 0), 0u) << said.str();
  EXPECT_EQ(met.outcome, Settlement::Outcome::NONE) << met.reason;
  EXPECT_FALSE(out.failure) << out.failure.reason();
  EXPECT_EQ(bytes_of(d / "m.weights"), "new");
  EXPECT_EQ(listing(d), std::set<std::string>{"m.weights"});
}

// A pipe is written in place, and its name is swapped, just before the
// write opens it, for a link to a file of the saver's (or for another
// pipe), as another user could do in a shared directory: only the pipe the
// save looked at may be written. Reopened by name, following links, the
// save wrote the saver's file instead (a checkpoint's history through a
// link planted over the pipe: the file the link named was replaced).
TEST(ReplaceFile, AFileWrittenInPlaceIsTheOneTheSaveLookedAt) {
  for (const bool to_link : {true, false}) {
    for (const bool in_a_set : {false, true}) {
      SCOPED_TRACE(std::string(to_link ? "a link to a file" : "another pipe") + (in_a_set ? ", in a set" : ""));
      const fs::path d = fresh_dir("in_place_" + std::to_string(to_link) + std::to_string(in_a_set));
      const fs::path pipe = d / "m.history.csv", notes = d / "notes", other = d / "other";
      put(notes, "my notes");
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
      const int other_reader = ::open(other.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      ASSERT_GE(other_reader, 0);
      if (to_link) fs::create_symlink(notes, d / "link");
      g_on_write_open = [&](const std::string& path) {
        if (path == pipe.string()) fs::rename(to_link ? d / "link" : other, pipe);
      };
      const std::vector<SwitchFile> set = {{(d / "m.weights").string(), "network"},
                                           {pipe.string(), "history", 0, InPlace::WHERE_NEEDED}};
      const SaveFailure f = in_a_set ? switch_files({(d / "m.switch").string()}, set, wait_without_limit).failure
                                     : save_file(pipe.string(), "history", wait_without_limit);
      g_on_write_open = nullptr;
      EXPECT_EQ(f.step, SaveFailure::Step::WRITE);
      EXPECT_EQ(f.error, to_link ? ELOOP : ESTALE);
      EXPECT_EQ(bytes_of(notes), "my notes");
      char buf[16];
      EXPECT_LE(::read(other_reader, buf, sizeof buf), 0);  // nothing written into the other pipe
      EXPECT_EQ(listing(d), to_link ? (std::set<std::string>{"m.history.csv", "notes", "other"})
                                    : (std::set<std::string>{"m.history.csv", "notes"}));
      ::close(reader);
      ::close(other_reader);
    }
  }
}

// ------------------------------------------------------------ owner and group

// A directory of its own that any user may write in, removed at the end:
// the process's own test directory is closed to other users.
class OpenDirectory {
 public:
  OpenDirectory() {
    std::string templ = (fs::temp_directory_path() / "tamrel_open_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    fs::permissions(path_, fs::perms::all);
  }
  ~OpenDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// How long a child may take to save a few bytes before it counts as hung.
constexpr auto kChildGuard = std::chrono::seconds(30);

// Runs body in a child process as user uid with group gid and the
// supplementary groups given; its exit status is body's result, -1 when it
// did not end by itself within kChildGuard or died of a signal.
int as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const int status = in_forked_child(
      [&] {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 100;
        return body();
      },
      kChildGuard);
  return status < 0 || status >= 128 ? -1 : status;
}

constexpr uid_t kNobody = 65534;
// A group no account of the sandbox has as its own.
constexpr gid_t kSharedGroup = 4242;

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Ownership& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

std::ostream& operator<<(std::ostream& os, const Ownership& o) {
  return os << o.uid << ":" << o.gid << " mode 0" << std::oct << o.mode << std::dec;
}

Ownership ownership(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void own(const fs::path& p, const Ownership& o) {
  if (::chown(p.c_str(), o.uid, o.gid) != 0 || ::chmod(p.c_str(), o.mode) != 0)
    throw std::runtime_error("cannot set up " + p.string());
}

TEST(ReplaceFile, KeepsTheOwnerAndGroupWhereTheSystemAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const OpenDirectory dir;
  const fs::path target = dir.path() / "w";
  const auto save_new = [&] { return replace_file(target.string(), std::string("new"), wait_without_limit) ? 0 : 1; };

  // Root gives the file back to its owner and group, and then its mode:
  // set-user-ID and set-group-ID bits survive the change of owner.
  put(target, "old");
  own(target, {kNobody, kNobody, 06750});
  ASSERT_EQ(save_new(), 0);
  EXPECT_EQ(ownership(target), (Ownership{kNobody, kNobody, 06750}));
  EXPECT_EQ(bytes_of(target), "new");

  // A member of the file's group keeps the group, not the owner.
  put(target, "old");
  own(target, {0, kSharedGroup, 0664});
  EXPECT_EQ(as_user(kNobody, kNobody, {kSharedGroup}, save_new), 0);
  EXPECT_EQ(ownership(target), (Ownership{kNobody, kSharedGroup, 0664}));

  // Someone outside the group keeps neither, and the save stands.
  put(target, "old");
  own(target, {0, kSharedGroup, 0664});
  EXPECT_EQ(as_user(kNobody, kNobody, {}, save_new), 0);
  EXPECT_EQ(ownership(target), (Ownership{kNobody, kNobody, 0664}));
  EXPECT_EQ(bytes_of(target), "new");
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"w"});
}

TEST(ReplaceFile, AnOwnerTheSystemRefusesDoesNotFailTheSave) {
  // For any user: every fchown refused, as it is to a user outside the
  // file's group. The mode is still kept.
  const fs::path d = fresh_dir("refused_owner");
  const fs::path target = d / "w";
  put(target, "old");
  ::chmod(target.c_str(), 0604);
  {
    Watching watching({0, EPERM});
    EXPECT_TRUE(replace_file(target.string(), std::string("new"), wait_without_limit));
  }
  EXPECT_EQ(bytes_of(target), "new");
  EXPECT_EQ(ownership(target).mode, 0604u);
  EXPECT_EQ(listing(d), std::set<std::string>{"w"});
}

TEST(ReplaceFile, AsksForTheOldFilesOwnerAndGroupThenTheGroupAlone) {
  // For any user, root or not: what the save asked fchown for. The first
  // request is refused here, as it is to anyone but root.
  const fs::path d = fresh_dir("owner_asked");
  const fs::path target = d / "w";
  put(target, "old");
  struct stat old {};
  ASSERT_EQ(::stat(target.c_str(), &old), 0);
  std::vector<Call> asked;
  {
    Watching watching({0, EPERM});
    EXPECT_TRUE(replace_file(target.string(), std::string("new"), wait_without_limit));
    asked = watching.calls(Call::kChown);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].uid, old.st_uid);
  EXPECT_EQ(asked[0].gid, old.st_gid);
  EXPECT_EQ(asked[1].uid, static_cast<uid_t>(-1));  // the owner left as it is
  EXPECT_EQ(asked[1].gid, old.st_gid);

  // Granted at once: asked once. A new name asks for no owner at all.
  {
    Watching watching;
    EXPECT_TRUE(replace_file(target.string(), std::string("newer"), wait_without_limit));
    asked = watching.calls(Call::kChown);
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].uid, old.st_uid);
  EXPECT_EQ(asked[0].gid, old.st_gid);
  {
    Watching watching;
    EXPECT_TRUE(replace_file((d / "fresh").string(), std::string("first"), wait_without_limit));
    EXPECT_TRUE(watching.calls(Call::kChown).empty());
  }
}

// ------------------------------------------------------------ signals

TEST(ReplaceFile, AWriteASignalCutsShortAsksTheCaller) {
  const fs::path d = fresh_dir("interrupted_write");
  const fs::path target = d / "net.w";
  put(target, "old");
  put(d / "net.w.tmp", "caller's");
  const std::set<std::string> before = listing(d);
  const std::string bytes(100000, 'n');

  // Going on: the write is made again and the save completes.
  {
    Answering answering(0, WaitAnswers::AtSignal::GO_ON);
    Watching watching({0, 0, 2});
    EXPECT_TRUE(replace_file(target.string(), bytes, answer_wait));
    EXPECT_EQ(answering.interruptions(), 2);
  }
  EXPECT_EQ(bytes_of(target), bytes);
  put(target, "old");

  // Giving up fails the save; an exception (a signal handler's) leaves it.
  // Either way the old file is whole and only the save's own file is gone.
  {
    Answering answering(0, WaitAnswers::AtSignal::GIVE_UP);
    Watching watching({0, 0, 1});
    EXPECT_FALSE(replace_file(target.string(), bytes, answer_wait));
    EXPECT_EQ(answering.interruptions(), 1);
  }
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);
  {
    Answering answering(0, WaitAnswers::AtSignal::THROW);
    Watching watching({0, 0, 1});
    EXPECT_THROW(replace_file(target.string(), bytes, answer_wait), CallerStopped);
    EXPECT_EQ(answering.interruptions(), 1);
  }
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);
  EXPECT_EQ(bytes_of(d / "net.w.tmp"), "caller's");
}

// A switch that a signal handler's exception leaves while it writes its
// files (before any rename): every target as it was, and neither its own
// files nor its record left.
TEST(SwitchFiles, AnExceptionWhileItWritesLeavesNoRecordAndNoFileOfItsOwn) {
  const fs::path d = fresh_dir("switch_interrupted");
  put(d / "a", "old a");
  put(d / "b", "old b");
  const std::string record = (d / "run.switch").string();
  const std::string bytes(100000, 'n');
  const std::vector<SwitchFile> files = {{(d / "a").string(), bytes, 0}, {(d / "b").string(), bytes, 0}};
  Answering answering(0, WaitAnswers::AtSignal::THROW);
  Watching watching({0, 0, 2});  // the first write of each file cut short
  EXPECT_THROW(switch_files({record}, files, answer_wait), CallerStopped);
  EXPECT_EQ(bytes_of(d / "a"), "old a");
  EXPECT_EQ(bytes_of(d / "b"), "old b");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b"}));
}

// A pipe (a history a program reads) is opened before the first rename, so
// that one no one reads fails the switch before anything is renamed, and
// written after the last: its bytes cannot be taken back, so a switch cut
// short before its renames must not have given them already.
TEST(SwitchFiles, APipeIsWrittenOnlyAfterTheLastRename) {
  const fs::path d = fresh_dir("pipe_last");
  const fs::path pipe = d / "m.history.csv";
  put(d / "a", "old a");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<Call> calls;
  {
    Watching watching;
    const std::vector<SwitchFile> set = {{(d / "a").string(), "new a"},
                                         {pipe.string(), "history", 0, InPlace::WHERE_NEEDED},
                                         {(d / "b").string(), "new b"}};
    EXPECT_FALSE(switch_files({(d / "m.switch").string()}, set, wait_without_limit).failure);
    calls = watching.calls();
  }
  char buf[64];
  const ssize_t got = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "history");
  const auto written = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Call::kWritePipe; });
  ASSERT_NE(written, calls.end());
  EXPECT_EQ(std::count_if(written, calls.end(), [](const Call& c) { return c.kind == Call::kRename; }), 0);
  EXPECT_EQ(std::count_if(calls.begin(), written, [](const Call& c) { return c.kind == Call::kRename; }), 2);
}

// A first rename that fails, its ready line impossible to take back (the
// truncate fails): the switch renamed nothing, so it is undone by removing
// the record (an unlink needs no room), then its files. The ready record
// and its files were left, and the next start switched to the set the run
// had reported failed. Where the record cannot be removed either, the
// failure says what is left, and the next start finishes the switch.
TEST(SwitchFiles, AFirstRenameThatFailsIsUndoneWhenItsReadyLineCannotBeTakenBack) {
  const fs::path d = fresh_dir("first_rename");
  put(d / "a", "old a");
  put(d / "b", "old b");
  const std::string record = (d / "m.switch").string();
  const std::vector<SwitchFile> set = {{(d / "a").string(), "new a"}, {(d / "b").string(), "new b"}};
  Faults refused;
  refused.refused_renames_from = 0;
  SaveFailure failed;
  {
    Watching watching(refused);
    g_failing_truncate = true;
    failed = switch_files({record}, set, wait_without_limit).failure;
    g_failing_truncate = false;
  }
  EXPECT_EQ(failed.step, SaveFailure::Step::RENAME);
  EXPECT_EQ(failed.reason(), std::generic_category().message(EPERM));
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(settle_pending_switch({record, {(d / "a").string(), (d / "b").string()}}, wait_without_limit).outcome,
            Settlement::Outcome::NONE);
  EXPECT_EQ(bytes_of(d / "a"), "old a");

  {
    Watching watching(refused);
    g_failing_truncate = true;
    g_refused_unlink = "m.switch";
    failed = switch_files({record}, set, wait_without_limit).failure;
    g_failing_truncate = false;
    g_refused_unlink.clear();
  }
  EXPECT_EQ(failed.reason(), std::generic_category().message(EPERM) + "; its ready record " + record +
                                 " could not be taken back, so the next run on these files finishes the switch");
  EXPECT_EQ(settle_pending_switch({record, {(d / "a").string(), (d / "b").string()}}, wait_without_limit).outcome,
            Settlement::Outcome::FINISHED);
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "b"), "new b");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b"}));
}

std::chrono::steady_clock::time_point g_give_up_at;
bool give_up_at_the_deadline(WaitPause) { return std::chrono::steady_clock::now() < g_give_up_at; }

// Without unnamed files (a FUSE mount, no /proc) the record is written
// under a temporary name of its own first, locked before its first byte: a
// process killed meanwhile left that file for good, one per kill. The next
// settling removes one that has bytes and no lock (a kill once the record
// has its name); an empty one (a kill as it is locked) may be a live
// start's, and is named, not removed.
TEST(SwitchFiles, ARecordsOwnTemporaryFileLeftByAKillIsRemovedByTheNextSettlingOnceItHasBytes) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "killed once it was written" : "killed before its lock");
    const fs::path d = fresh_dir(written ? "record_left_written" : "record_left_empty");
    const std::string target = (d / "m.weights").string(), record = (d / "m.switch").string();
    put(target, "old");
    const int status = in_forked_child([&] {
      g_no_unnamed_files = true;
      // Killed as the record's own file is locked, or once the record has
      // its name, before that file's own name is removed.
      Faults kill;
      if (written) kill.kill_at_unlink = 0;
      if (!written) g_on_lock = [] { ::raise(SIGKILL); };
      Watching watching(kill);
      switch_files({record}, {{target, "new"}}, wait_without_limit);
      return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    std::set<std::string> left = listing(d);
    left.erase("m.weights");
    left.erase("m.switch");
    ASSERT_EQ(left.size(), 1u);  // the record's own file
    std::ostringstream said;
    const Settlement s = settle_pending_switch({record, {target}, &said}, wait_without_limit);
    EXPECT_EQ(s.outcome, written ? Settlement::Outcome::UNDONE : Settlement::Outcome::NONE) << s.reason;
    const std::set<std::string> want = written ? std::set<std::string>{"m.weights"}
                                               : std::set<std::string>{"m.weights", *left.begin()};
    EXPECT_EQ(listing(d), want);
    EXPECT_EQ(said.str().find((d / *left.begin()).string()) != std::string::npos, !written) << said.str();
    EXPECT_EQ(bytes_of(target), "old");
  }
}

// Without unnamed files a switch held the directory's lock shared while
// it made its record's own file, so that a start's clean-up (which took it
// exclusively) left that file alone: anyone who could open the directory
// for reading could lock it exclusively and hold every checkpoint of a run
// for as long as they liked, while the run said it waited for a switch
// whose record did not exist. A lock on the directory, or on any file of
// the switch's that another process can open, holds no switch.
TEST(SwitchFiles, ALockOnTheDirectoryOrATargetHoldsNoSwitch) {
  const fs::path d = fresh_dir("record_directory_locked");
  const std::string record = (d / "m.switch").string();
  put(d / "a", "old a");
  std::vector<Descriptor> held;
  for (const fs::path& p : {d, d / "a"}) {
    held.emplace_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0) << p;
  }
  g_give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  g_no_unnamed_files = true;
  const SwitchOutcome out =
      switch_files({record}, {{(d / "a").string(), "new a"}, {(d / "b").string(), "new b"}}, give_up_at_the_deadline);
  const Settlement s = settle_pending_switch({record, {(d / "a").string()}}, give_up_at_the_deadline);
  g_no_unnamed_files = false;
  EXPECT_FALSE(out.failure) << out.failure.reason();
  EXPECT_EQ(s.outcome, Settlement::Outcome::NONE) << s.reason;
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b"}));
}

// A program forks a worker while a checkpoint switches (here as the switch
// locks its record), and is then killed before its first rename. The
// child shared the record's open file, and with it the lock: every next
// start waited for as long as the child lived. A child holds no record of
// its parent's, so the next start settles the switch at once.
TEST(SwitchFiles, AChildForkedDuringASwitchHoldsNoLockOfItsParents) {
  const fs::path d = fresh_dir("forked_during");
  put(d / "a", "old a");
  const std::string record = (d / "m.switch").string();
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const int status = in_forked_child([&] {
    g_on_lock = [&] {
      const pid_t worker = ::fork();
      if (worker == 0) {
        ::sleep(60);
        ::_exit(0);
      }
      [[maybe_unused]] const ssize_t said = ::write(pid_pipe[1], &worker, sizeof worker);
    };
    Faults kill;
    kill.kill_at_rename = 0;
    Watching watching(kill);
    switch_files({record}, {{(d / "a").string(), "new a"}, {(d / "b").string(), "new b"}}, wait_without_limit);
    return 0;
  });
  pid_t worker = -1;
  const ssize_t got = ::read(pid_pipe[0], &worker, sizeof worker);
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  ASSERT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof worker));
  g_give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const Settlement s = settle_pending_switch({record, {(d / "a").string(), (d / "b").string()}}, give_up_at_the_deadline);
  ::kill(worker, SIGKILL);
  EXPECT_EQ(s.outcome, Settlement::Outcome::FINISHED) << s.reason;
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "b"), "new b");
}

// ------------------------------------------------------------ trainers

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t lines_starting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// A disk that fails part-way through a run (every file sync from some point
// on): the first weights or best-weights save that fails ends the run with
// "Failed to save weights: <path>", after the progress line of its
// checkpoint, and the file keeps its last good save. A checkpoint saves its
// weights, then its best weights when the score improves, then its history,
// each synced once.
TEST(TrainerSaves, TheFirstWeightsSaveThatFailsEndsTheRun) {
  const TempDir dir;
  auto one = short_run<TDTrainConfig>(dir, "one", 5);
  one.n_hidden = 2;
  one.benchmark_interval = 1;
  CaptureCout out;
  {
    Faults after_checkpoint_0;
    after_checkpoint_0.file_syncs_to_pass = 2;
    Watching watching(after_checkpoint_0);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train(one); }),
              "Failed to save weights: " + dir.path("one.weights"));
  }
  EXPECT_EQ(lines_starting(out.str(), "Game "), 2u);
  // Checkpoint 0's network (the fresh one) and history line.
  EXPECT_EQ(file_bytes(dir.path("one.weights")), NeuralNetwork(2, TESAURO_INPUTS, one.eps, one.seed).weights_image());
  EXPECT_EQ(lines_in(file_bytes(dir.path("one.history.csv"))), 2u);

  // The bench improves at checkpoint 1, whose best-weights save fails, and
  // so does every sync after it: the history's fails the checkpoint before
  // any rename, so every file keeps checkpoint 0.
  auto fixed = short_run<TirvoTDTrainConfig>(dir, "fixed", 5);
  fixed.n_hidden = 2;
  fixed.benchmark_interval = 1;
  const std::vector<BenchPosition> bench = {{starting_board(), 0.5f}};
  fixed.bench = &bench;
  {
    Faults at_the_best_file;
    at_the_best_file.file_syncs_to_pass = 3;
    Watching watching(at_the_best_file);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train_tirvo(fixed); }),
              "Failed to save history: " + dir.path("fixed.history.csv"));
  }
  EXPECT_EQ(lines_starting(out.str(), "Game "), 4u);
  EXPECT_EQ(lines_starting(out.str(), "  ** New best"), 0u);
  EXPECT_TRUE(NeuralNetwork(2, EXTENDED_INPUTS, 0.1f, 1u).load_weights(dir.path("fixed.weights")));
  EXPECT_EQ(lines_in(file_bytes(dir.path("fixed.history.csv"))), 2u);
  EXPECT_EQ(listing(fs::path(dir.root())),
            (std::set<std::string>{"one.weights", "one.history.csv", "fixed.weights", "fixed.history.csv"}));
}

// The reason beside an error, empty when it has none.
std::string reason_of(const std::runtime_error& e) {
  const auto* explained = dynamic_cast<const ExplainedError*>(&e);
  return explained ? explained->reason() : std::string();
}

// The files of a run named model in dir, by name: weights, best weights and
// history (a temporary file left behind would show too).
std::map<std::string, std::string> files_of(const TempDir& dir, const std::string& model) {
  std::map<std::string, std::string> files;
  for (const std::string& name : listing(fs::path(dir.root())))
    if (name.rfind(model + "_", 0) == 0 || name.rfind(model + ".", 0) == 0)
      files[name.substr(model.size())] = file_bytes(dir.path(name));
  return files;
}

// A trainer of several networks, run with a checkpoint after every game and
// networks of two hidden units, as model in dir, resumed from the weights
// files of model `from` when it is given; its weights (and best) files by
// their endings; the renames of its checkpoint 0 (its weights and history)
// and of its checkpoint 1 (the pair regime saves its best files there too).
struct SetTrainer {
  std::string name;
  std::vector<std::string> weights;  // "_contact.weights", ...
  bool best_at_1;
  std::function<void(const TempDir& dir, const std::string& model, std::int32_t n_games, const std::string& from)>
      run;
  int renames_0() const { return static_cast<int>(weights.size()) + 1; }
  int renames_1() const { return static_cast<int>(weights.size()) * (best_at_1 ? 2 : 1) + 1; }
};

std::vector<SetTrainer> set_trainers() {
  std::vector<SetTrainer> out;
  out.push_back({"td_train_multi", {"_contact.weights", "_crashed.weights", "_race.weights"}, false,
                 [](const TempDir& dir, const std::string& model, std::int32_t n, const std::string& from) {
                   auto c = short_run<MultiTDTrainConfig>(dir, model, n);
                   c.n_hidden_contact = c.n_hidden_crashed = c.n_hidden_race = 2;
                   c.benchmark_interval = 1;
                   if (!from.empty()) {
                     c.resume_contact = dir.path(from + "_contact.weights");
                     c.resume_crashed = dir.path(from + "_crashed.weights");
                     c.resume_race = dir.path(from + "_race.weights");
                   }
                   td_train_multi(c);
                 }});
  std::vector<std::string> plans;
  for (const char* p : tamrel::testing::kPlanNames) plans.push_back(std::string("_") + p + ".weights");
  out.push_back({"td_train_gameplan", plans, false,
                 [](const TempDir& dir, const std::string& model, std::int32_t n, const std::string& from) {
                   auto c = short_run<GamePlanTDTrainConfig>(dir, model, n);
                   set_plan_hidden(c, {2, 2, 2, 2, 2});
                   c.benchmark_interval = 1;
                   if (!from.empty()) {
                     std::string* resume[5] = {&c.resume_purerace, &c.resume_racing, &c.resume_attacking,
                                               &c.resume_priming, &c.resume_anchoring};
                     for (int i = 0; i < 5; ++i)
                       *resume[i] = dir.path(from + "_" + tamrel::testing::kPlanNames[i] + ".weights");
                   }
                   td_train_gameplan(c);
                 }});
  std::vector<std::string> pairs;
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) pairs.push_back(std::string("_") + game_plan_pair_name(i) + ".weights");
  out.push_back({"td_train_gameplan_pair", pairs, true,
                 [](const TempDir& dir, const std::string& model, std::int32_t n, const std::string& from) {
                   auto c = short_run<GamePlanPairTDTrainConfig>(dir, model, n);
                   for (auto& h : c.hidden_sizes) h = 2;
                   c.benchmark_interval = 1;
                   if (!from.empty())
                     for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i)
                       c.resume_paths[static_cast<std::size_t>(i)] =
                           dir.path(from + "_" + game_plan_pair_name(i) + ".weights");
                   td_train_gameplan_pair(c);
                 }});
  return out;
}

// Each trainer of several networks, run with a checkpoint after every game.
// A checkpoint syncs each network's file, then the history. At the second
// checkpoint the sync of the second network's file fails: nothing of that
// checkpoint is renamed, so every network is checkpoint 0's (those of a run
// of no games) and the history says so, and the error names that file with
// the system's reason.
TEST(TrainerSaves, ACheckpointThatFailsPartWayLeavesTheLastOneWhole) {
  CaptureCout out;
  for (const SetTrainer& t : set_trainers()) {
    SCOPED_TRACE(t.name);
    const TempDir dir;
    const int networks = static_cast<int>(t.weights.size());
    const std::string& second = t.weights[1];  // the second network's file
    t.run(dir, "ref", 0, "");
    Faults second_file_of_checkpoint_1;
    second_file_of_checkpoint_1.failing_file_sync = networks + 1 + 1;
    try {
      Watching watching(second_file_of_checkpoint_1);
      t.run(dir, "run", 3, "");
      ADD_FAILURE() << "the run did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to save weights: " + dir.path("run" + second));
      EXPECT_EQ(reason_of(e), std::generic_category().message(EIO));
    }
    std::map<std::string, std::string> kept = files_of(dir, "run"), first = files_of(dir, "ref");
    EXPECT_EQ(lines_in(kept[".history.csv"]), 2u);  // the header and checkpoint 0
    kept.erase(".history.csv");
    first.erase(".history.csv");
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(networks));
    EXPECT_TRUE(kept == first) << "the networks of two checkpoints side by side";
  }
}

// A checkpoint whose best set fails: its weights set is saved, and its
// history records that checkpoint before the run ends, so that the history
// names the checkpoint the weights files hold. No best file is left half
// new (none existed), and no best line is printed.
TEST(TrainerSaves, ABestSetThatFailsEndsTheRunAfterItsCheckpointsHistory) {
  const TempDir dir;
  const Scenarios free = tamrel::testing::free_scenario();
  auto plan = short_run<GamePlanTDTrainConfig>(dir, "ref", 1);
  set_plan_hidden(plan, {2, 2, 2, 2, 2});
  plan.benchmark_interval = 1;
  plan.attacking_benchmark = &free;
  CaptureCout out;
  td_train_gameplan(plan);
  const std::string reference = out.str();
  plan.model_name = "plan";
  plan.n_games = 2;
  // Checkpoint 0: five networks and the history; checkpoint 1: five
  // networks, then the second best file fails.
  Faults second_best_file;
  second_best_file.failing_file_sync = 6 + 5 + 1;
  try {
    Watching watching(second_best_file);
    td_train_gameplan(plan);
    ADD_FAILURE() << "the run did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to save weights: " + dir.path("plan_racing.weights.best"));
    EXPECT_EQ(reason_of(e), std::generic_category().message(EIO));
  }
  EXPECT_EQ(lines_starting(out.str().substr(reference.size()), "  ** New best"), 0u);
  std::map<std::string, std::string> saved = files_of(dir, "plan"), ref = files_of(dir, "ref");
  const std::string history = saved[".history.csv"];
  EXPECT_EQ(lines_in(history), 3u);  // the header, checkpoints 0 and 1
  EXPECT_EQ(history.substr(history.find('\n') + 1, 2), "0,");
  for (const char* plan_name : tamrel::testing::kPlanNames) {
    const std::string w = std::string("_") + plan_name + ".weights";
    EXPECT_EQ(saved[w], ref[w]) << w;
    EXPECT_EQ(saved.count(w + ".best"), 0u) << w;
  }
}

// ------------------------------------------------------------ a switch cut short

// The game numbers of a run's history.
std::vector<std::string> history_games(const TempDir& dir, const std::string& model) {
  std::vector<std::string> games;
  std::istringstream in(file_bytes(dir.path(model + ".history.csv")));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) games.push_back(line.substr(0, line.find(',')));
  return games;
}

// Every weights and best file of model against those of model ref; the
// names in dir that are no file of a run (a temporary file, a record).
void expect_one_checkpoint(const TempDir& dir, const SetTrainer& t, const std::string& model, const std::string& ref) {
  for (const std::string& w : t.weights)
    for (const std::string& name : {w, w + ".best"})
      EXPECT_EQ(file_bytes(dir.path(model + name)), file_bytes(dir.path(ref + name))) << model << name;
  EXPECT_EQ(history_games(dir, model), history_games(dir, ref));
  for (const std::string& name : listing(fs::path(dir.root()))) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".switch"), std::string::npos) << name;
  }
}

// How a run of 3 games of t as "run" in dir, in a child, ended when it
// was killed before the rename `rename` (counted from 0 over the run).
int killed_at_rename(const SetTrainer& t, const TempDir& dir, int rename) {
  Faults kill;
  kill.kill_at_rename = rename;
  return in_forked_child([&] {
    Watching watching(kill);
    t.run(dir, "run", 3, "");
    return 0;
  });
}

// A process killed between two renames of a checkpoint (a kill, a crash, a
// power cut) left networks of two checkpoints side by side, which a resume
// took without a word. Now it leaves the checkpoint's record: the next
// start (here a run resumed from those files) finishes the switch before
// it reads a network, so that every network and best network is
// checkpoint 1's, as a run of one game leaves them, and the history says
// so, with no temporary file left.
TEST(TrainerSaves, AKillBetweenTwoRenamesOfACheckpointIsFinishedByTheNextStart) {
  CaptureCout out;
  for (const SetTrainer& t : set_trainers()) {
    const int n = t.renames_1();
    for (const int j : {1, n / 2, n - 1}) {
      SCOPED_TRACE(t.name + ", killed before rename " + std::to_string(j) + " of checkpoint 1");
      const TempDir dir;
      t.run(dir, "ref", 1, "");
      ASSERT_EQ(killed_at_rename(t, dir, t.renames_0() + j), 128 + SIGKILL);
      // Between two renames: the files of two checkpoints, and the record.
      EXPECT_TRUE(fs::exists(dir.path("run.switch")));
      t.run(dir, "next", 0, "run");
      expect_one_checkpoint(dir, t, "run", "ref");
      // The resumed run read checkpoint 1's networks.
      for (const std::string& w : t.weights)
        EXPECT_EQ(file_bytes(dir.path("next" + w)), file_bytes(dir.path("ref" + w))) << w;
    }
  }
}

// A resume file given through a link of another name (a "latest" link to
// the run's own files): the record of the file it leads to is settled too.
TEST(TrainerSaves, AResumeThroughALinkSettlesTheRecordOfTheFilesItLeadsTo) {
  CaptureCout out;
  const SetTrainer t = set_trainers()[0];
  const TempDir dir;
  t.run(dir, "ref", 1, "");
  ASSERT_EQ(killed_at_rename(t, dir, t.renames_0() + 1), 128 + SIGKILL);
  for (const std::string& w : t.weights) fs::create_symlink("run" + w, dir.path("latest" + w));
  t.run(dir, "next", 0, "latest");
  expect_one_checkpoint(dir, t, "run", "ref");
}

// A resume file of another user's in a shared directory (world-writable,
// sticky), passed by the checks before the run, swapped by its owner for
// their link to a file of the run's user just as the read opens it: the
// read never follows it. Reopened by name, the run started from the file
// the link named (a single network, and one of a set).
TEST(TrainerSaves, AResumeFileSwappedForAnotherUsersLinkIsNeverReadThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  CaptureCout out;
  const TempDir dir;
  const fs::path shared = fs::path(dir.root()) / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string resume = (shared / "m.weights").string(), link = (shared / "link").string();
  NeuralNetwork(2, TESAURO_INPUTS, 0.1f, 1).save_weights(resume);
  NeuralNetwork(2, TESAURO_INPUTS, 0.1f, 2).save_weights(dir.path("mine.weights"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "td_train" : "td_train_multi");
    ASSERT_EQ(::chown(resume.c_str(), kNobody, kNobody), 0);
    fs::create_symlink(dir.path("mine.weights"), link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    std::function<void(const std::string&)> swap_at_the_read = [&](const std::string& path) {
      if (path == resume) {
        fs::rename(shared / "m.weights", shared / "theirs");
        fs::rename(link, resume);
      } else {
        g_on_read_open = swap_at_the_read;
      }
    };
    g_on_read_open = swap_at_the_read;
    const std::string message = thrown_message<ExplainedError>([&] {
      if (run == 0) {
        auto c = short_run<TDTrainConfig>(dir, "single", 0);
        c.n_hidden = 2;
        c.resume_from = resume;
        td_train(c);
      } else {
        auto c = short_run<MultiTDTrainConfig>(dir, "set", 0);
        c.n_hidden_contact = c.n_hidden_crashed = c.n_hidden_race = 2;
        c.resume_race = resume;
        td_train_multi(c);
      }
    });
    g_on_read_open = nullptr;
    EXPECT_EQ(message, std::string(run == 0 ? "Failed to load weights: " : "Failed to load race weights: ") + resume);
    // Put back for the next run: their file at its name.
    fs::remove(resume);
    fs::rename(shared / "theirs", resume);
  }
  EXPECT_EQ(listing(shared), std::set<std::string>{"m.weights"});
}

// A run resuming from the networks of a run still training, whose next
// checkpoint switches between two of its reads (here as it opens the
// second file): it reads the set again, and starts from one checkpoint's
// networks, never two.
TEST(TrainerSaves, AResumeReadsALiveRunsCheckpointAsOneSet) {
  CaptureCout out;
  const TempDir dir;
  auto live = short_run<MultiTDTrainConfig>(dir, "live", 0);
  live.n_hidden_contact = live.n_hidden_crashed = live.n_hidden_race = 2;
  td_train_multi(live);
  const int inputs[3] = {EXTENDED_INPUTS, EXTENDED_INPUTS, TESAURO_INPUTS};
  std::vector<std::string> paths, images;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(dir.path(std::string("live_") + training::MULTI_NETWORK_NAMES[i] + ".weights"));
    images.push_back(NeuralNetwork(2, inputs[i], 0.1f, 900u + static_cast<unsigned>(i)).weights_image());
  }
  // The hook waits for the second file's open: set again until it is.
  auto resumed = short_run<MultiTDTrainConfig>(dir, "resumed", 0);
  resumed.n_hidden_contact = resumed.n_hidden_crashed = resumed.n_hidden_race = 2;
  resumed.resume_contact = paths[0];
  resumed.resume_crashed = paths[1];
  resumed.resume_race = paths[2];
  std::function<void(const std::string&)> wait_for_second;
  wait_for_second = [&](const std::string& path) {
    if (path == paths[1]) {
      const std::vector<SwitchFile> next = {{paths[0], images[0]}, {paths[1], images[1]}, {paths[2], images[2]}};
      EXPECT_FALSE(switch_files({dir.path("live.switch")}, next, wait_without_limit).failure);
    } else {
      g_on_read_open = wait_for_second;
    }
  };
  g_on_read_open = wait_for_second;
  td_train_multi(resumed);
  g_on_read_open = nullptr;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(file_bytes(dir.path(std::string("resumed_") + training::MULTI_NETWORK_NAMES[i] + ".weights")),
              images[static_cast<std::size_t>(i)])
        << i;
}

// What run() raised while the faults were on: its message and its reason
// (both empty when it returned).
std::pair<std::string, std::string> raised_under(const Faults& faults, const std::function<void()>& run) {
  try {
    Watching watching(faults);
    run();
  } catch (const std::runtime_error& e) {
    return {e.what(), reason_of(e)};
  }
  return {};
}

// A rename the system refuses after others of the checkpoint were made (a
// file made immutable during the run, say): the run ends with the failed
// save's error and the reason, the record and the new files stay; a start
// whose renames are still refused says so in words, naming the files of
// each checkpoint, and touches nothing; one whose renames go through
// finishes the switch.
TEST(TrainerSaves, ARenameRefusedPartWayIsFinishedByTheNextStartOrRefusedInWords) {
  CaptureCout out;
  const SetTrainer t = set_trainers()[0];
  const TempDir dir;
  t.run(dir, "ref", 1, "");
  Faults refused;
  refused.refused_renames_from = t.renames_0() + 2;  // checkpoint 1's race network
  const auto [message, reason] = raised_under(refused, [&] { t.run(dir, "run", 3, ""); });
  EXPECT_EQ(message, "Failed to save weights: " + dir.path("run_race.weights"));
  EXPECT_EQ(reason, std::generic_category().message(EPERM) +
                        "; the files renamed before it hold the new set and the rest the old, until the next run on "
                        "these files finishes the switch");
  EXPECT_EQ(file_bytes(dir.path("run_contact.weights")), file_bytes(dir.path("ref_contact.weights")));
  EXPECT_NE(file_bytes(dir.path("run_race.weights")), file_bytes(dir.path("ref_race.weights")));
  const std::set<std::string> left = listing(fs::path(dir.root()));
  EXPECT_EQ(left.count("run.switch"), 1u);

  Faults still_refused;
  still_refused.refused_renames_from = 0;
  const auto [again, why] = raised_under(still_refused, [&] { t.run(dir, "next", 0, "run"); });
  EXPECT_EQ(again, "Failed to load contact weights: " + dir.path("run_contact.weights"));
  EXPECT_EQ(why.rfind("a switch of files was cut short (its record is " + dir.path("run.switch") + "): " +
                          dir.path("run_contact.weights") + " and " + dir.path("run_crashed.weights") +
                          " hold the newer set and " + dir.path("run_race.weights") + " and " +
                          dir.path("run.history.csv") + " the older, and the newer file of " +
                          dir.path("run_race.weights"),
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("cannot be renamed over it: " + std::generic_category().message(EPERM)), std::string::npos);
  EXPECT_EQ(listing(fs::path(dir.root())), left);

  t.run(dir, "next", 0, "run");
  expect_one_checkpoint(dir, t, "run", "ref");
}

// The check before the first game makes and removes the save's own
// temporary files (named first in the run's record) and never the weights
// file's own name: a process killed at any of its removals leaves no file
// at a weights name (which a resume would refuse as empty), and the next
// start removes what it left.
TEST(TrainerSaves, AKillDuringTheCheckLeavesNoWeightsFileAndNothingTheNextStartLeaves) {
  CaptureCout out;
  const SetTrainer t = set_trainers()[0];
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("killed at removal " + std::to_string(k));
    const TempDir dir;
    Faults kill;
    kill.kill_at_unlink = k;
    const int status = in_forked_child([&] {
      Watching watching(kill);
      t.run(dir, "run", 1, "");
      return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    for (const std::string& w : t.weights) EXPECT_FALSE(fs::exists(dir.path("run" + w))) << w;
    t.run(dir, "run", 0, "");
    std::set<std::string> files = {"run.history.csv"};
    for (const std::string& w : t.weights) files.insert("run" + w);
    EXPECT_EQ(listing(fs::path(dir.root())), files);
  }
}

}  // namespace
