// A save changes the caller's file only when it succeeds, and never removes
// or writes any other file: not a caller's file at a name a temporary file
// might take, not another save's temporary file. A save reported done
// survives a power loss (the directory is synced after the rename), keeps
// the old file's owner, group and mode, and a pipe no one reads fails it at
// once.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/replace_file.h"
#include "tests/support/temp_files.h"


// ------------------------------------------------------------ watched calls
// This program's own fsync, rename and fchown stand in front of the C
// library's: the engine is linked into it, so its calls come here. While a
// test watches, each call is recorded in order (what was synced: a
// directory, by device and inode, or a file; what was renamed to what), and
// the test may make directory syncs or fchown fail as a file system or a
// refusing system would. Otherwise they only pass the call on.
namespace {

struct Call {
  enum Kind { kSyncFile, kSyncDirectory, kRename } kind;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string to;
};

struct Watch {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::vector<Call> calls;
  int directory_sync_errno = 0;  // 0: directory syncs succeed as they do
  int fchown_errno = 0;          // 0: fchown does what the system allows
};

Watch& watch() {
  static Watch w;
  return w;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Watches for its scope.
class Watching {
 public:
  Watching(int directory_sync_errno = 0, int fchown_errno = 0) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().calls.clear();
    watch().directory_sync_errno = directory_sync_errno;
    watch().fchown_errno = fchown_errno;
    watch().on = true;
  }
  ~Watching() {
    watch().on = false;
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().directory_sync_errno = watch().fchown_errno = 0;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(watch().mutex);
    return watch().calls;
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
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  const int r = real(from, to);
  if (r == 0 && watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    watch().calls.push_back({Call::kRename, 0, 0, to});
  }
  return r;
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static const auto real = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
  if (watch().on) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    if (watch().fchown_errno != 0) {
      errno = watch().fchown_errno;
      return -1;
    }
  }
  return real(fd, owner, group);
}

using namespace tamrel;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A directory of its own per test, emptied first.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = tamrel::testing::test_temp_dir() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

auto writes(const std::string& bytes) {
  return [bytes](std::ostream& out) {
    out << bytes;
    return true;
  };
}

TEST(ReplaceFile, ReplacesTheTargetAndTouchesNoOtherName) {
  const fs::path d = fresh_dir("others");
  const fs::path target = d / "net.w";
  put(target, "old");
  // Names a temporary file might have taken, each a caller's own file, and
  // a link at the classic name pointing at yet another file.
  const std::vector<std::string> planted = {"net.w.tmp", "net.w.tmp.1", ".tmp", "net.w~"};
  for (const std::string& n : planted) put(d / n, "caller's " + n);
  fs::create_symlink("victim", d / "net.w.tmp.link");
  put(d / "victim", "untouched");
  const std::set<std::string> before = listing(d);

  ASSERT_TRUE(replace_file(target.string(), writes("new weights")));
  EXPECT_EQ(bytes_of(target), "new weights");
  EXPECT_EQ(listing(d), before);
  for (const std::string& n : planted) EXPECT_EQ(bytes_of(d / n), "caller's " + n) << n;
  EXPECT_EQ(bytes_of(d / "victim"), "untouched");

  // A new name is created the same way.
  ASSERT_TRUE(replace_file((d / "fresh").string(), writes("first")));
  EXPECT_EQ(bytes_of(d / "fresh"), "first");
}

TEST(ReplaceFile, AFailedSaveLeavesTheOldFileAndRemovesOnlyItsOwn) {
  const fs::path d = fresh_dir("failed");
  const fs::path target = d / "db";
  put(target, "old");
  put(d / "db.tmp", "caller's");
  const std::set<std::string> before = listing(d);

  // The writer reports a failure after writing part of the file.
  EXPECT_FALSE(replace_file(target.string(), [](std::ostream& out) {
    out << "half";
    return false;
  }));
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);

  // The writer throws: the exception reaches the caller, nothing is left.
  EXPECT_THROW(replace_file(target.string(),
                            [](std::ostream& out) -> bool {
                              out << "half";
                              throw std::runtime_error("writer failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);
  EXPECT_EQ(bytes_of(d / "db.tmp"), "caller's");
}

TEST(ReplaceFile, AFileTooLargeToWriteFailsTheSave) {
  const fs::path d = fresh_dir("too_large");
  const fs::path target = d / "w";
  put(target, "old");
  bool saved = true;
  {
    tamrel::testing::FileSizeLimit limit(1000);
    saved = replace_file(target.string(), writes(std::string(1 << 16, 'x')));
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), std::set<std::string>{"w"});
}

TEST(ReplaceFile, RefusesAnEmptyPathAndADirectoryBeforeWritingAnything) {
  const fs::path d = fresh_dir("refused");
  put(d / ".tmp", "caller's");
  fs::create_directory(d / "sub");
  const fs::path cwd = fs::current_path();
  fs::current_path(d);
  bool called = false;
  auto writer = [&called](std::ostream&) { return called = true; };
  const bool empty_saved = replace_file("", writer);
  const bool dir_saved = replace_file("sub", writer);
  fs::current_path(cwd);
  EXPECT_FALSE(empty_saved);
  EXPECT_FALSE(dir_saved);
  EXPECT_FALSE(called);
  EXPECT_EQ(bytes_of(d / ".tmp"), "caller's");
  EXPECT_EQ(listing(d), (std::set<std::string>{".tmp", "sub"}));
  EXPECT_TRUE(fs::is_empty(d / "sub"));
}

TEST(ReplaceFile, ConcurrentSavesToOnePathEachLandWhole) {
  // Four writers save files of different lengths and bytes to one path
  // while a reader keeps reading it: every save succeeds, and every read
  // sees one writer's whole file.
  const fs::path d = fresh_dir("concurrent");
  const fs::path target = d / "shared";
  std::vector<std::string> payloads;
  for (int w = 0; w < 4; ++w) payloads.push_back(std::string(20000 + 7919 * w, static_cast<char>('a' + w)));
  put(target, payloads[0]);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = bytes_of(target);
      if (std::find(payloads.begin(), payloads.end(), got) == payloads.end()) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int k = 0; k < 200; ++k)
        if (!replace_file(target.string(), writes(payloads[static_cast<std::size_t>(w)]))) ++failures;
    });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(listing(d), std::set<std::string>{"shared"});
}

TEST(ReplaceFile, ATargetNameWithNoRoomForASuffixStillSaves) {
  const fs::path d = fresh_dir("long_name");
  const std::string name(250, 'n');
  put(d / name, "old");
  ASSERT_TRUE(replace_file((d / name).string(), writes("new")));
  EXPECT_EQ(bytes_of(d / name), "new");
  EXPECT_EQ(listing(d), std::set<std::string>{name});
}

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
    ASSERT_TRUE(replace_file(target.string(), std::string("new")));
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
    Watching watching(err);
    EXPECT_TRUE(replace_file(target.string(), std::string("new ") + std::to_string(err))) << err;
  }
  // An I/O error: the rename may not last, and the save says so (the new
  // bytes are there, and no temporary file is left).
  {
    Watching watching(EIO);
    EXPECT_FALSE(replace_file(target.string(), std::string("after an error")));
  }
  EXPECT_EQ(bytes_of(target), "after an error");
  EXPECT_EQ(listing(d), std::set<std::string>{"db"});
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
// did not end by itself within kChildGuard.
int as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildGuard;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const auto save_new = [&] { return replace_file(target.string(), std::string("new")) ? 0 : 1; };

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
    Watching watching(0, EPERM);
    EXPECT_TRUE(replace_file(target.string(), std::string("new")));
  }
  EXPECT_EQ(bytes_of(target), "new");
  EXPECT_EQ(ownership(target).mode, 0604u);
  EXPECT_EQ(listing(d), std::set<std::string>{"w"});
}

// ------------------------------------------------------------ pipes

// How long a save to a pipe may take before it counts as hung; far above
// what one takes.
constexpr auto kPipeGuard = std::chrono::seconds(30);

TEST(ReplaceFile, APipeWithNoReaderFailsTheSaveAtOnce) {
  const fs::path d = fresh_dir("pipe_alone");
  const fs::path pipe = d / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto save = std::async(std::launch::async, [&] { return replace_file(pipe.string(), std::string("weights")); });
  const bool answered = save.wait_for(kPipeGuard) == std::future_status::ready;
  int reader = -1;
  if (!answered) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);  // lets a hung save go on, to fail
  const bool saved = save.get();
  if (reader >= 0) ::close(reader);
  EXPECT_TRUE(answered) << "the save waited for a reader";
  EXPECT_FALSE(saved);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(listing(d), std::set<std::string>{"pipe"});
}

TEST(ReplaceFile, APipeWithAReaderGetsEveryByte) {
  // More than a pipe holds, so that the writes wait for the reader: they
  // block as usual once the pipe is open.
  const fs::path d = fresh_dir("pipe_read");
  const fs::path pipe = d / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  void (*old_handler)(int) = ::signal(SIGPIPE, SIG_IGN);  // a reader gone fails the write instead
  auto save = std::async(std::launch::async, [&] { return replace_file(pipe.string(), payload); });
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kPipeGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[1 << 16];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if ((n == 0 || errno == EAGAIN) && save.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      break;  // nothing more to come
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  ::close(reader);
  const bool saved = save.get();
  ::signal(SIGPIPE, old_handler);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
  EXPECT_TRUE(fs::is_fifo(pipe));
}

}  // namespace
