// A save changes the caller's file only when it succeeds, and never removes
// or writes any other file: not a caller's file at a name a temporary file
// might take, not another save's temporary file. A pipe no one reads fails
// it at once, and a pipe whose reader stopped reading holds it only as long
// as the caller lets it wait. A set of files is replaced whole or not at
// all, and a save tried before long work meets every path as the save
// itself does. (What the save asks of the system, syncs and owners, is
// watched in a program of its own: save_calls/.)
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/io/descriptor.h"
#include "engine/io/replace_file.h"
#include "engine/io/save_steps.h"
#include "tests/support/forked_child.h"
#include "tests/support/saved_files.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait_answers.h"

using namespace tamrel;
using tamrel::testing::answer_wait;
using tamrel::testing::Answering;
using tamrel::testing::bytes_of;
using tamrel::testing::CallerStopped;
using tamrel::testing::fresh_dir;
using tamrel::testing::in_forked_child;
using tamrel::testing::listing;
using tamrel::testing::NoOpHandler;
using tamrel::testing::OnThread;
using tamrel::testing::put;
using tamrel::testing::WaitAnswers;
namespace fs = std::filesystem;

namespace {

// What write(out) puts on its stream, saved as replace_file saves bytes: a
// path that names no file is refused before write is called, and write
// returning false, or a failing stream, fails the save with nothing
// created; its exceptions propagate, with nothing created.
using tamrel::replace_file;
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits) {
  if (save_steps::save_target(path).route == save_steps::SaveTarget::Route::NONE) return false;
  std::ostringstream out;
  if (!write(out) || !out) return false;
  return replace_file(path, out.str(), waits);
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

  ASSERT_TRUE(replace_file(target.string(), writes("new weights"), wait_without_limit));
  EXPECT_EQ(bytes_of(target), "new weights");
  EXPECT_EQ(listing(d), before);
  for (const std::string& n : planted) EXPECT_EQ(bytes_of(d / n), "caller's " + n) << n;
  EXPECT_EQ(bytes_of(d / "victim"), "untouched");

  // A new name is created the same way.
  ASSERT_TRUE(replace_file((d / "fresh").string(), writes("first"), wait_without_limit));
  EXPECT_EQ(bytes_of(d / "fresh"), "first");
}

TEST(ReplaceFile, AFailedSaveLeavesTheOldFileAndRemovesOnlyItsOwn) {
  const fs::path d = fresh_dir("failed");
  const fs::path target = d / "db";
  put(target, "old");
  put(d / "db.tmp", "caller's");
  const std::set<std::string> before = listing(d);

  // The writer reports a failure after writing part of the file.
  EXPECT_FALSE(replace_file(
      target.string(),
      [](std::ostream& out) {
        out << "half";
        return false;
      },
      wait_without_limit));
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);

  // The writer throws: the exception reaches the caller, nothing is left.
  EXPECT_THROW(replace_file(target.string(),
                            [](std::ostream& out) -> bool {
                              out << "half";
                              throw std::runtime_error("writer failed");
                            },
                            wait_without_limit),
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
    saved = replace_file(target.string(), writes(std::string(1 << 16, 'x')), wait_without_limit);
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
  const bool empty_saved = replace_file("", writer, wait_without_limit);
  const bool dir_saved = replace_file("sub", writer, wait_without_limit);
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
        if (!replace_file(target.string(), writes(payloads[static_cast<std::size_t>(w)]), wait_without_limit))
          ++failures;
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
  ASSERT_TRUE(replace_file((d / name).string(), writes("new"), wait_without_limit));
  EXPECT_EQ(bytes_of(d / name), "new");
  EXPECT_EQ(listing(d), std::set<std::string>{name});
}

// ------------------------------------------------------------ sets of files

TEST(SwitchFiles, ASetIsReplacedWholeOrNotAtAll) {
  // The second file cannot be written in full (a file-size limit below its
  // size): the first, already written to its own temporary file, is not
  // renamed either, and the new third name is never made.
  const fs::path d = fresh_dir("set");
  put(d / "a", "old a");
  put(d / "b", "old b");
  put(d / "a.tmp", "caller's");
  const std::set<std::string> before = listing(d);
  const std::string large(1 << 16, 'b');
  const std::vector<SwitchFile> set = {{(d / "a").string(), "new a"}, {(d / "b").string(), large},
                                       {(d / "c").string(), "new c"}};
  SaveFailure failed;
  {
    tamrel::testing::FileSizeLimit limit(1000);
    failed = switch_files({}, set, wait_without_limit).failure;
  }
  EXPECT_EQ(failed.step, SaveFailure::Step::WRITE);
  EXPECT_EQ(failed.file, 1u);
  EXPECT_EQ(failed.error, EFBIG);
  EXPECT_EQ(failed.reason(), std::generic_category().message(EFBIG));
  EXPECT_EQ(bytes_of(d / "a"), "old a");
  EXPECT_EQ(bytes_of(d / "b"), "old b");
  EXPECT_EQ(listing(d), before);

  // A path that names no file fails the set before anything is written.
  fs::create_directory(d / "dir");
  const std::vector<SwitchFile> with_a_directory = {{(d / "a").string(), "new a", 0, InPlace::WHERE_NEEDED},
                                                    {(d / "dir").string(), "x", 0, InPlace::WHERE_NEEDED}};
  failed = switch_files({}, with_a_directory, wait_without_limit).failure;
  EXPECT_EQ(failed.step, SaveFailure::Step::NO_FILE);
  EXPECT_EQ(failed.file, 1u);
  EXPECT_EQ(failed.reason(), "it is a directory");
  EXPECT_EQ(bytes_of(d / "a"), "old a");

  // Without the limit every file is replaced, and the new name made.
  EXPECT_FALSE(switch_files({}, set, wait_without_limit).failure);
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "b"), large);
  EXPECT_EQ(bytes_of(d / "c"), "new c");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "a.tmp", "b", "c", "dir"}));
}

TEST(ReplaceFile, ALinkToNothingGetsItsFileWhereTheKernelWouldMakeIt) {
  // a -> b -> sub/../made, where sub is itself a link into a deeper
  // directory: ".." there is the parent of that directory, not d, as for
  // the kernel. The file is made there and the links stay.
  const fs::path d = fresh_dir("dangling");
  fs::create_directories(d / "elsewhere" / "inner");
  fs::create_directory_symlink("elsewhere/inner", d / "sub");
  fs::create_symlink("b", d / "a");
  fs::create_symlink("sub/../made", d / "b");
  ASSERT_TRUE(replace_file((d / "a").string(), std::string("through the links"), wait_without_limit));
  EXPECT_EQ(bytes_of(d / "elsewhere" / "made"), "through the links");
  EXPECT_TRUE(fs::is_symlink(d / "a"));
  EXPECT_TRUE(fs::is_symlink(d / "b"));
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b", "elsewhere", "sub"}));
  EXPECT_EQ(listing(d / "elsewhere"), (std::set<std::string>{"inner", "made"}));
}

// ------------------------------------------------------------ trying a save

// One way a path may be: made in a directory of its own, the path given,
// and what a save there meets.
struct PathCase {
  const char* what;
  std::function<std::string(const fs::path&)> make;  // returns the path
  SaveFailure::Step step;
  int error;
  std::function<std::string(const fs::path&)> directory;  // of a CREATE failure
};

std::string in(const fs::path& d, const std::string& name) { return (d / name).string(); }

const std::vector<PathCase>& path_cases() {
  using Step = SaveFailure::Step;
  const auto none = [](const fs::path&) { return std::string(); };
  static const std::vector<PathCase> cases = {
      {"an existing file", [](const fs::path& d) { put(d / "w", "old"); return in(d, "w"); }, Step::NONE, 0, none},
      {"a new name", [](const fs::path& d) { return in(d, "w"); }, Step::NONE, 0, none},
      {"a name of 250 characters, taken",
       [](const fs::path& d) { put(d / std::string(250, 'n'), "old"); return in(d, std::string(250, 'n')); },
       Step::NONE, 0, none},
      {"a new name of 300 characters", [](const fs::path& d) { return in(d, std::string(300, 'n')); },
       Step::LOOKUP, ENAMETOOLONG, none},
      {"a link to nothing", [](const fs::path& d) { fs::create_symlink("made", d / "w"); return in(d, "w"); },
       Step::NONE, 0, none},
      {"a link that names itself", [](const fs::path& d) { fs::create_symlink("w", d / "w"); return in(d, "w"); },
       Step::LOOKUP, ELOOP, none},
      {"a link into a missing directory",
       [](const fs::path& d) { fs::create_symlink(d / "missing" / "w", d / "w"); return in(d, "w"); },
       Step::CREATE, ENOENT, [](const fs::path& d) { return (d / "missing").string(); }},
      {"a link into /proc",
       [](const fs::path& d) { fs::create_symlink("/proc/tamrel.w", d / "w"); return in(d, "w"); },
       Step::CREATE, ENOENT, [](const fs::path&) { return std::string("/proc"); }},
      {"a new name in /sys/kernel (closed to root too)", [](const fs::path&) { return std::string("/sys/kernel/w"); },
       Step::CREATE, EACCES, [](const fs::path&) { return std::string("/sys/kernel"); }},
      {"a directory", [](const fs::path& d) { return d.string(); }, Step::NO_FILE, EISDIR, none},
      {"the empty path", [](const fs::path&) { return std::string(); }, Step::NO_FILE, ENOENT, none},
  };
  return cases;
}

TEST(ProbeSave, MeetsEachPathAsTheSaveDoes) {
  // What the probe says of each path, that it leaves the directory as it
  // was, and that a save there succeeds exactly when the probe found
  // nothing in the way.
  int k = 0;
  for (const PathCase& c : path_cases()) {
    SCOPED_TRACE(c.what);
    const fs::path d = fresh_dir("probe_" + std::to_string(k++));
    const std::string path = c.make(d);
    const std::set<std::string> before = listing(d);
    const SaveFailure probed = probe_save(path, InPlace::NEVER_A_REGULAR_FILE);
    EXPECT_EQ(probed.step, c.step);
    EXPECT_EQ(probed.error, c.error);
    if (c.step == SaveFailure::Step::CREATE) {
      EXPECT_EQ(probed.directory, c.directory(d));
      EXPECT_EQ(probed.reason(),
                "a new file cannot be created in " + c.directory(d) + ": " + std::generic_category().message(c.error));
    }
    EXPECT_EQ(listing(d), before);
    EXPECT_EQ(replace_file(path, std::string("saved"), wait_without_limit), !probed);
  }
}

TEST(ProbeSave, APipeIsLeftToTheSave) {
  // Opening a pipe would end its reader's stream: the probe leaves it
  // alone, and only the save can tell that no one reads it.
  const fs::path d = fresh_dir("probe_pipe");
  const fs::path pipe = d / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(probe_save(pipe.string(), InPlace::NEVER_A_REGULAR_FILE));
  EXPECT_FALSE(replace_file(pipe.string(), std::string("weights"), wait_without_limit));
  EXPECT_EQ(listing(d), std::set<std::string>{"pipe"});
}

// A directory that refuses new files holding a file that may be written: a
// save writes the file in place where allowed, and the probe says so; where
// a regular file must be replaced, both refuse it, the file untouched. Run
// in a child as an ordinary user: root may create files in any directory.
TEST(ProbeSave, AFileInADirectoryThatRefusesNewFilesIsWrittenInPlaceOnlyWhereAllowed) {
  constexpr uid_t kNobody = 65534;
  const int status = in_forked_child([&] {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 100;
    std::string templ = (fs::temp_directory_path() / "tamrel_closed_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 101;
    const fs::path d = templ, w = d / "w";
    put(w, "old");
    ::chmod(d.c_str(), 0555);
    int failed = 0;
    const SaveFailure kept = probe_save(w.string(), InPlace::NEVER_A_REGULAR_FILE);
    if (kept.step != SaveFailure::Step::KEPT_WHOLE || kept.directory != d.string()) failed = 1;
    else if (probe_save(w.string(), InPlace::WHERE_NEEDED)) failed = 2;
    else if (save_file(w.string(), "new", wait_without_limit, InPlace::NEVER_A_REGULAR_FILE).step !=
             SaveFailure::Step::KEPT_WHOLE || bytes_of(w) != "old") failed = 3;
    else if (!replace_file(w.string(), std::string("new"), wait_without_limit) || bytes_of(w) != "new") failed = 4;
    else if (probe_save((d / "fresh").string(), InPlace::WHERE_NEEDED).step != SaveFailure::Step::CREATE) failed = 5;
    else if (listing(d) != std::set<std::string>{"w"}) failed = 6;
    ::chmod(d.c_str(), 0755);
    std::error_code ec;
    fs::remove_all(d, ec);
    return failed;
  });
  EXPECT_EQ(status, 0);
}

// The names created in a directory while work ran, as inotify saw them.
std::vector<std::string> names_created_during(const fs::path& dir, const std::function<void()>& work) {
  const Descriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));  // closed however work() ends
  if (fd.get() < 0 || ::inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE) < 0) throw std::runtime_error("no inotify");
  work();
  std::vector<std::string> names;
  alignas(struct inotify_event) char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->len > 0) names.push_back(e->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  return names;
}

TEST(ProbeSave, NeverMakesTheTargetsOwnName) {
  // A probe cut short between making a name and removing it would leave an
  // empty file at a weights path, which a resume refuses. Only the save's
  // own temporary file is made, also where it takes the short form (a name
  // of 250 characters), and the directory's limit says whether the name
  // itself could be made.
  const fs::path d = fresh_dir("probe_no_name");
  for (const std::string& name : {std::string("w"), std::string(250, 'n')}) {
    SCOPED_TRACE(name.size());
    const std::vector<std::string> made =
        names_created_during(d, [&] { EXPECT_FALSE(probe_save((d / name).string(), InPlace::NEVER_A_REGULAR_FILE)); });
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0], name);
    EXPECT_EQ(made[0].substr(made[0].size() - 4), ".tmp");
    EXPECT_TRUE(listing(d).empty());
  }
}

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL); false where
// the file system or the process cannot.
bool set_inode_flag(const fs::path& p, long flag, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  long flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | flag) : (flags & ~flag);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Drops a capability from this process's effective set.
bool drop_effective_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(ProbeSave, SeesWhatTheRenameWillMeet) {
  // What a rename over the file would be refused for, seen before any
  // rename (and before the temporary file an append-only directory would
  // keep): the save fails there too, leaving the directory as it was.
  if (::geteuid() != 0) GTEST_SKIP() << "setting these attributes needs root";
  using Refusal = SaveFailure::Refusal;
  struct Case {
    const char* what;
    bool on_directory;
    long flag;
    Refusal refusal;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an immutable file", false, FS_IMMUTABLE_FL, Refusal::IMMUTABLE,
       "it is immutable, so a rename cannot replace it"},
      {"an append-only file", false, FS_APPEND_FL, Refusal::APPEND_ONLY,
       "it is append-only, so a rename cannot replace it"},
      {"an append-only directory", true, FS_APPEND_FL, Refusal::DIRECTORY_APPEND_ONLY, ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = fresh_dir("refused_rename_" + std::to_string(k++));
    const fs::path w = d / "w";
    put(w, "old");
    const fs::path flagged = c.on_directory ? d : w;
    if (!set_inode_flag(flagged, c.flag, true)) GTEST_SKIP() << "a file system without these attributes";
    const SaveFailure probed = probe_save(w.string(), InPlace::NEVER_A_REGULAR_FILE);
    const SaveFailure saved = save_file(w.string(), "new", wait_without_limit);
    const std::set<std::string> left = listing(d);
    set_inode_flag(flagged, c.flag, false);
    EXPECT_EQ(probed.step, SaveFailure::Step::RENAME_REFUSED);
    EXPECT_EQ(probed.refusal, c.refusal);
    EXPECT_EQ(probed.error, EPERM);
    EXPECT_EQ(probed.reason(), c.reason.empty() ? "its directory " + d.string() +
                                                      " is append-only, so no file in it can be replaced"
                                                : c.reason);
    EXPECT_EQ(saved.step, SaveFailure::Step::RENAME_REFUSED);
    EXPECT_EQ(bytes_of(w), "old");
    EXPECT_EQ(left, std::set<std::string>{"w"});
  }

  // Another user's file in a directory with the sticky bit that the saver
  // does not own either: refused to a saver without CAP_FOWNER, and to no
  // one with it.
  const fs::path d = fresh_dir("sticky");
  const fs::path w = d / "w";
  put(w, "old");
  ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(d.c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
  EXPECT_FALSE(probe_save(w.string(), InPlace::NEVER_A_REGULAR_FILE));
  const int status = in_forked_child([&] {
    if (!drop_effective_capability(CAP_FOWNER)) return 100;
    const SaveFailure probed = probe_save(w.string(), InPlace::NEVER_A_REGULAR_FILE);
    if (probed.refusal != Refusal::STICKY || probed.error != EPERM) return 1;
    if (probed.reason() != "it belongs to another user in " + d.string() +
                               ", a directory with the sticky bit, where only its owner may replace it")
      return 2;
    if (replace_file(w.string(), std::string("new"), wait_without_limit) || bytes_of(w) != "old") return 3;
    return listing(d) == std::set<std::string>{"w"} ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(replace_file(w.string(), std::string("new"), wait_without_limit));
  EXPECT_EQ(bytes_of(w), "new");
}

// ------------------------------------------------------------ one walk

TEST(ReplaceFile, APathIsWalkedOnceWhileAnotherUserSwapsADirectoryForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to other users";
  // A sticky directory every user may write to, owned by a third user.
  // Another user (nobody) keeps a directory x there and a link y to a
  // directory of the saver's, and swaps the two in a loop. Every save to
  // x/../m.weights must either refuse the link in words or save into the
  // shared directory, through one directory from start to end: a walk that
  // judged x a directory and handed on the text had every later step look
  // x up again, so that some saves replaced the saver's own m.weights and
  // others left their temporary file in the shared directory.
  const fs::path d = fresh_dir("swapped"), shared = d / "shared", home = d / "home";
  fs::create_directories(home / "sub");
  put(home / "m.weights", "mine");
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory(shared / "x");
  ASSERT_EQ(::chown((shared / "x").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(home / "sub", shared / "y");
  ASSERT_EQ(::lchown((shared / "y").c_str(), 65534, 65534), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load())
      ::syscall(SYS_renameat2, AT_FDCWD, (shared / "x").c_str(), AT_FDCWD, (shared / "y").c_str(), RENAME_EXCHANGE);
  });
  int saved = 0, refused = 0;
  for (int k = 0; k < 3000; ++k) {
    const SaveFailure f = save_file((shared / "x" / ".." / "m.weights").string(), "network", wait_without_limit);
    if (!f) ++saved;
    else if (f.step == SaveFailure::Step::LOOKUP && f.error == EACCES) ++refused;
    else ADD_FAILURE() << f.reason();
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(saved + refused, 3000);
  EXPECT_EQ(bytes_of(home / "m.weights"), "mine");
  EXPECT_EQ(listing(home), (std::set<std::string>{"m.weights", "sub"}));
  EXPECT_TRUE(fs::is_empty(home / "sub"));
  EXPECT_EQ(listing(shared), saved > 0 ? (std::set<std::string>{"m.weights", "x", "y"})
                                       : (std::set<std::string>{"x", "y"}));
}

// ------------------------------------------------------------ pipes

// How long a save to a pipe may take before it counts as hung; far above
// what one takes.
constexpr auto kPipeGuard = std::chrono::seconds(30);

TEST(ReplaceFile, APipeWithNoReaderFailsTheSaveAtOnce) {
  const fs::path d = fresh_dir("pipe_alone");
  const fs::path pipe = d / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto save = std::async(std::launch::async,
                         [&] { return replace_file(pipe.string(), std::string("weights"), wait_without_limit); });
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
  auto save = std::async(std::launch::async, [&] { return replace_file(pipe.string(), payload, wait_without_limit); });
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

// A pipe whose reader opened it and reads nothing: the save fills it and
// then waits for room. Returns the reader's descriptor.
int stalled_reader(const fs::path& pipe) {
  if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
}

// More than a pipe holds.
const std::string kPipeful(1 << 20, 'w');

long open_descriptors() { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); }

TEST(ReplaceFile, AnotherUsersPipeInASharedStickyDirectoryIsNotWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a pipe to another user";
  // As the kernel's fs.protected_fifos rule says (whatever the system's
  // setting): in a world-writable directory with the sticky bit, a pipe
  // planted by another user (nobody) takes nothing of the saver's; the
  // directory owner's pipe and the saver's own do.
  const fs::path shared = fresh_dir("shared_pipe") / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path pipe = shared / "m.history.csv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char buf[64];
  for (const uid_t owner : {uid_t{65534}, uid_t{1}, uid_t{0}}) {
    SCOPED_TRACE(owner);
    ASSERT_EQ(::chown(shared.c_str(), 1, 1), 0);
    ASSERT_EQ(::lchown(pipe.c_str(), owner, owner), 0);
    const SaveFailure f = save_file(pipe.string(), "history", wait_without_limit);
    const ssize_t got = ::read(reader, buf, sizeof buf);
    if (owner == 65534) {
      EXPECT_EQ(f.step, SaveFailure::Step::WRITE);
      EXPECT_EQ(f.error, EACCES);
      EXPECT_LE(got, 0);
    } else {
      EXPECT_FALSE(f) << f.reason();
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "history");
    }
  }
  ::close(reader);
  EXPECT_EQ(listing(shared), std::set<std::string>{"m.history.csv"});
}

TEST(ReplaceFile, APipeWhoseReaderStoppedReadingGivesUpWhenTheCallerSays) {
  const fs::path d = fresh_dir("pipe_stalled");
  const fs::path pipe = d / "pipe";
  const int reader = stalled_reader(pipe);
  ASSERT_GE(reader, 0);
  void (*old_handler)(int) = ::signal(SIGPIPE, SIG_IGN);  // a reader gone fails the write instead
  Answering answering(3);
  OnThread<bool> save([&] { return replace_file(pipe.string(), kPipeful, answer_wait); });
  const bool answered = save.done_within(kPipeGuard);
  ::close(reader);  // lets a hung save go on, to fail
  const bool saved = save.get();
  ::signal(SIGPIPE, old_handler);
  EXPECT_TRUE(answered) << "the save waited for room without asking";
  EXPECT_FALSE(saved);
  EXPECT_EQ(answering.slices(), 3);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(listing(d), std::set<std::string>{"pipe"});
}

TEST(ReplaceFile, ASignalDuringAWriteInPlaceAsksAndTheCallersExceptionLeavesTheSave) {
  // The slices alone never give up: only the answer at the signal ends the
  // save, by throwing, and the save's descriptor is closed on the way out.
  const fs::path d = fresh_dir("pipe_signal");
  const fs::path pipe = d / "pipe";
  const int reader = stalled_reader(pipe);
  ASSERT_GE(reader, 0);
  void (*old_handler)(int) = ::signal(SIGPIPE, SIG_IGN);
  const NoOpHandler handler(SIGUSR1);
  const long before = open_descriptors();
  Answering answering(0, WaitAnswers::AtSignal::THROW);
  OnThread<bool> save([&] { return replace_file(pipe.string(), kPipeful, answer_wait); });
  const bool answered = save.signal_until_done(SIGUSR1, kPipeGuard);
  if (!answered) ::close(reader);
  EXPECT_TRUE(answered) << "the save went on after the signal without asking";
  EXPECT_THROW(save.get(), CallerStopped);
  EXPECT_GE(answering.interruptions(), 1);
  EXPECT_EQ(open_descriptors(), before);
  if (answered) ::close(reader);
  ::signal(SIGPIPE, old_handler);
  EXPECT_EQ(listing(d), std::set<std::string>{"pipe"});
}

}  // namespace
