// A switch of several files (switch_files) and the record that lets the
// next run settle one a process left part-way (settle_pending_switch): the
// record's bytes, a switch that ends leaving no record, and each state a
// process ended during a switch can leave, made here by hand as the switch
// leaves it: a ready record is finished, a planned one undone, and a state
// neither can make one set is refused (nothing touched, the files of each
// set named); a record that does not read whole is removed only when no
// temporary file of the caller's targets is there; a file of someone
// else's at the record's name, a record of another user's, one naming
// files no switch makes, one too long, and temporary files of another
// user's are left alone. No damaged byte makes a record ready or changes
// what a ready one renames. The record is its owner's alone, never seen at
// its name unwritten, and a start that waits on one says so where it is
// told to. (A process really killed between two renames, and
// a rename the system refuses, are in save_calls/, which can make the
// system calls fail or end the process.)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/descriptor.h"
#include "engine/io/replace_file.h"
#include "engine/io/save_steps.h"
#include "engine/io/switch_record.h"
#include "tests/support/forked_child.h"
#include "tests/support/saved_files.h"
#include "tests/support/td_support.h"

using namespace tamrel;
using tamrel::testing::bytes_of;
using tamrel::testing::CaptureCout;
using tamrel::testing::fresh_dir;
using tamrel::testing::listing;
using tamrel::testing::put;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// The record entries a switch writes for saves over targets by temporary
// files, each with its target's directory as the switch's walk reaches it,
// opened for the test that makes them: a directory fresh_dir makes anew
// (in the next repeat of a test) is another directory.
class Entries {
 public:
  SwitchEntry operator()(const fs::path& target, const fs::path& temporary) {
    SwitchEntry e;
    e.target = target.string();
    e.temporary = temporary.string();
    const std::string dir = target.parent_path().string();
    if (dirs_.count(dir) == 0) dirs_.emplace(dir, Descriptor(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    e.dir = dirs_.at(dir).get();
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      e.had_old = true;
      e.old_dev = static_cast<std::uint64_t>(st.st_dev);
      e.old_ino = static_cast<std::uint64_t>(st.st_ino);
    }
    return e;
  }

 private:
  std::map<std::string, Descriptor> dirs_;
};

// Makes the record of a switch of entries at record as a switch makes it,
// marked ready (left_out its marks) when asked, and lets it go as a
// process ended there would. Returns its bytes.
std::string make_record(const std::vector<SwitchEntry>& entries, const fs::path& record, bool ready = false,
                        std::vector<bool> left_out = {}) {
  HeldRecord held;
  EXPECT_EQ(held.create({record.string()}, entries, wait_without_limit, nullptr), 0);
  left_out.resize(entries.size(), false);
  if (ready) {
    EXPECT_EQ(held.ready(left_out), 0);
  }
  return bytes_of(record);
}

// A set of three files a, b, c holding "old <name>", the planned record of
// a switch to "new <name>" with each new file's temporary file (not yet
// made), and the record's path.
struct PendingSet {
  fs::path dir, record;
  std::vector<std::string> names = {"a", "b", "c"};
  std::vector<SwitchEntry> entries;
  Entries entry;

  explicit PendingSet(const std::string& test) {
    dir = fresh_dir(test);
    record = dir / "run.switch";
    for (const std::string& name : names) {
      put(dir / name, "old " + name);
      entries.push_back(entry(dir / name, dir / (name + ".abcdefgh.tmp")));
    }
    make_record(entries, record);
  }
  fs::path temporary(std::size_t i) const { return entries[i].temporary; }
  fs::path target(std::size_t i) const { return dir / names[i]; }
  std::vector<std::string> targets() const { return {target(0), target(1), target(2)}; }
  void write_new(std::size_t i) const { put(temporary(i), "new " + names[i]); }
  void rename_new(std::size_t i) const {
    write_new(i);
    fs::rename(temporary(i), target(i));
  }
  // The record marked ready, as a switch marks it before its first rename.
  void mark_ready(std::vector<bool> left_out = {}) const {
    fs::remove(record);
    make_record(entries, record, true, std::move(left_out));
  }
  Settlement settle() const { return settle_pending_switch({record.string(), targets()}, wait_without_limit); }
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(bytes_of(target(i)));
    return out;
  }
};

// Each state a switch cut short can leave, made in a PendingSet of test's
// and given to check: ready with none to all three renames made, or planned
// with every new file written.
void for_each_cut_short(const std::string& test,
                        const std::function<void(const PendingSet&, std::size_t renamed, bool ready)>& check) {
  for (const std::size_t renamed : {0, 1, 2, 3}) {
    for (const bool ready : {true, false}) {
      if (!ready && renamed > 0) continue;
      SCOPED_TRACE(std::to_string(renamed) + (ready ? " ready" : " planned"));
      PendingSet set(test + "_" + std::to_string(renamed) + (ready ? "r" : "p"));
      if (ready) set.mark_ready();
      for (std::size_t i = 0; i < 3; ++i) i < renamed ? set.rename_new(i) : set.write_new(i);
      check(set, renamed, ready);
    }
  }
}

const std::vector<std::string> kOld = {"old a", "old b", "old c"};
const std::vector<std::string> kNew = {"new a", "new b", "new c"};
const std::set<std::string> kTargets = {"a", "b", "c"};

TEST(SwitchRecord, ItsBytesReadBackAndARecordNotWholeIsToldFromSomeoneElsesFile) {
  const fs::path d = fresh_dir("record_bytes");
  Entries entry;
  std::vector<SwitchEntry> entries = {entry(d / "a", d / "a.abcdefgh.tmp"),
                                      entry(d / std::string(250, 'n'), d / ".qwertyui.tmp"),
                                      entry("/elsewhere/c", "/elsewhere/c.zxcvbnma.tmp")};
  entries[2].had_old = true;
  entries[2].old_dev = 7;
  entries[2].old_ino = 99;
  const fs::path record = d / "run.switch";
  const std::string image = make_record(entries, record);
  std::vector<SwitchEntry> back;
  bool ready = true;
  ASSERT_EQ(read_record(image, record.string(), back, ready), RecordBytes::WHOLE);
  EXPECT_FALSE(ready);
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(back[i].target, entries[i].target);
    EXPECT_EQ(back[i].temporary, entries[i].temporary);
    EXPECT_EQ(back[i].had_old, entries[i].had_old);
    EXPECT_EQ(back[i].old_dev, entries[i].old_dev);
    EXPECT_EQ(back[i].old_ino, entries[i].old_ino);
    EXPECT_FALSE(back[i].left_out);
  }
  // Cut short anywhere, a digit changed, or an earlier version's: not
  // whole; anything else: not a record.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, image.size() / 2, image.size() - 1})
    EXPECT_EQ(read_record(image.substr(0, cut), record.string(), back, ready), RecordBytes::NOT_WHOLE) << cut;
  std::string flipped = image;
  flipped[image.size() - 3] ^= 1;
  EXPECT_EQ(read_record(flipped, record.string(), back, ready), RecordBytes::NOT_WHOLE);
  EXPECT_EQ(read_record("tamrel switch record 2 P\n1\n+ 0 1 1 r1:a l8:abcdefgh\nend 0\n", record.string(), back, ready),
            RecordBytes::NOT_WHOLE);
  EXPECT_EQ(read_record("notes of mine\n", record.string(), back, ready), RecordBytes::FOREIGN);

  // Ready, the second entry left out: read back so.
  fs::remove(record);
  const std::string ready_image = make_record(entries, record, true, {false, true, false});
  ASSERT_EQ(read_record(ready_image, record.string(), back, ready), RecordBytes::WHOLE);
  EXPECT_TRUE(ready);
  EXPECT_EQ((std::vector<bool>{back[0].left_out, back[1].left_out, back[2].left_out}),
            (std::vector<bool>{false, true, false}));
}

TEST(SwitchRecord, NoDamagedByteMakesARecordReadyOrChangesWhatItRenames) {
  // A planned record, a byte changed anywhere (to the letters and marks the
  // ready line is made of too): never ready. A ready record, a byte of its
  // ready line changed or the line cut short: planned, as a line cut short
  // before the first rename is; a byte of the rest changed: not whole.
  const fs::path d = fresh_dir("record_damage");
  Entries entry;
  const fs::path record = d / "run.switch";
  const std::vector<SwitchEntry> entries = {entry(d / "a", d / "a.abcdefgh.tmp"), entry(d / "b", d / "b.abcdefgh.tmp")};
  const std::string planned = make_record(entries, record);
  fs::remove(record);
  const std::string ready_image = make_record(entries, record, true);
  ASSERT_EQ(ready_image.compare(0, planned.size(), planned), 0);
  std::vector<SwitchEntry> back;
  bool ready = false;
  for (std::size_t at = 0; at < ready_image.size(); ++at) {
    for (const char c : {'R', 'P', '+', '-', static_cast<char>(ready_image[at] ^ 1)}) {
      if (c == ready_image[at]) continue;
      for (const bool was_ready : {false, true}) {
        if (!was_ready && at >= planned.size()) continue;
        std::string damaged = was_ready ? ready_image : planned;
        damaged[at] = c;
        const RecordBytes kind = read_record(damaged, record.string(), back, ready);
        EXPECT_FALSE(kind == RecordBytes::WHOLE && ready) << at << " " << c << " " << was_ready;
        if (at < planned.size()) {
          EXPECT_NE(kind, RecordBytes::WHOLE) << at << " " << c;
        }
      }
    }
  }
  for (std::size_t cut = planned.size(); cut < ready_image.size(); ++cut) {
    EXPECT_EQ(read_record(ready_image.substr(0, cut), record.string(), back, ready), RecordBytes::WHOLE);
    EXPECT_FALSE(ready) << cut;
  }
}

TEST(SwitchRecord, ATargetElsewhereIsKeptByItsWholePathOrTheRecordIsNotMade) {
  // A relative target outside the record's directory is made absolute from
  // the working directory; with that directory gone the record cannot be
  // made (it would name a file at the root).
  const fs::path d = fresh_dir("record_no_working_dir");
  Entries entry;
  const fs::path record = d / "run.switch";
  const std::vector<SwitchEntry> entries = {entry("elsewhere/a", "elsewhere/a.abcdefgh.tmp")};
  const fs::path before = fs::current_path();
  fs::create_directory(d / "here");
  fs::current_path(d / "here");
  const std::string image = make_record(entries, record);
  std::vector<SwitchEntry> back;
  bool ready = false;
  ASSERT_EQ(read_record(image, record.string(), back, ready), RecordBytes::WHOLE);
  EXPECT_EQ(back[0].target, (d / "here" / "elsewhere" / "a").string());
  fs::remove(record);
  fs::remove(d / "here");
  HeldRecord held;
  const int err = held.create({record.string()}, entries, wait_without_limit, nullptr);
  fs::current_path(before);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(listing(d), std::set<std::string>{});
}

TEST(SwitchFiles, ASwitchReplacesEveryFileAndLeavesNoRecord) {
  const fs::path d = fresh_dir("switch_whole");
  put(d / "a", "old a");
  const std::string record = (d / "run.switch").string();
  const std::vector<SwitchFile> files = {{(d / "a").string(), "new a", 0},
                                         {(d / "b").string(), "new b", 0},
                                         {(d / "h").string(), "history", 2, InPlace::WHERE_NEEDED}};
  const SwitchOutcome out = switch_files({record}, files, wait_without_limit);
  EXPECT_FALSE(out.failure) << out.failure.reason();
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "b"), "new b");
  EXPECT_EQ(bytes_of(d / "h"), "history");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b", "h"}));
  EXPECT_EQ(settle_pending_switch({record}, wait_without_limit).outcome, Settlement::Outcome::NONE);
}

TEST(SwitchFiles, TheRecordIsItsOwnersAloneWhateverTheUmask) {
  // Anyone who could open the record could hold its lock, and every start
  // of the run with it.
  const fs::path d = fresh_dir("record_mode");
  const std::string record = (d / "run.switch").string();
  const mode_t old_umask = ::umask(0);
  HeldRecord held;
  const int err = held.create({record}, {}, wait_without_limit, nullptr);
  ::umask(old_umask);
  ASSERT_EQ(err, 0);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  held.remove();
}

TEST(SwitchFiles, AGroupThatFailsBeforeItsRenamesIsLeftOutAndTheRestSwitches) {
  const fs::path d = fresh_dir("switch_left_out");
  put(d / "a", "old a");
  fs::create_directory(d / "best");
  const std::string record = (d / "run.switch").string();
  const std::vector<SwitchFile> files = {{(d / "a").string(), "new a", 0},
                                         {(d / "best").string(), "new best", 1},
                                         {(d / "h").string(), "history", 2, InPlace::WHERE_NEEDED}};
  const SwitchOutcome out = switch_files({record}, files, wait_without_limit);
  EXPECT_FALSE(out.failure);
  ASSERT_EQ(out.left_out.size(), 3u);
  EXPECT_EQ(out.left_out[1].step, SaveFailure::Step::NO_FILE);
  EXPECT_EQ(out.left_out[1].file, 1u);
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "h"), "history");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "best", "h"}));

  // The switch's own group failing fails it whole: nothing renamed.
  const std::vector<SwitchFile> failing = {{(d / "a").string(), "newer a", 0},
                                           {(d / "best").string(), "x", 0},
                                           {(d / "h").string(), "newer history", 2, InPlace::WHERE_NEEDED}};
  const SwitchOutcome failed = switch_files({record}, failing, wait_without_limit);
  EXPECT_EQ(failed.failure.step, SaveFailure::Step::NO_FILE);
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "h"), "history");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "best", "h"}));
}

TEST(SettlePendingSwitch, FinishesAReadySwitchCutShortBetweenItsRenames) {
  // Every state a process ended after it marked its record ready can
  // leave: no rename yet, the first, the first two, all three (the record
  // not yet removed).
  for (std::size_t renamed = 0; renamed <= 3; ++renamed) {
    SCOPED_TRACE(renamed);
    PendingSet set("settle_finish_" + std::to_string(renamed));
    set.mark_ready();
    for (std::size_t i = 0; i < 3; ++i) i < renamed ? set.rename_new(i) : set.write_new(i);
    EXPECT_EQ(set.settle().outcome, Settlement::Outcome::FINISHED);
    EXPECT_EQ(set.contents(), kNew);
    EXPECT_EQ(listing(set.dir), kTargets);
  }
}

TEST(SettlePendingSwitch, AReadySwitchFinishesWithoutTheFilesItLeftOut) {
  // b's group failed before the renames and was left out: its target
  // keeps the older file, and a temporary file of b's still there (its
  // removal cut short) goes rather than being renamed.
  for (const bool b_left_behind : {false, true}) {
    SCOPED_TRACE(b_left_behind);
    PendingSet set(std::string("settle_left_out_") + (b_left_behind ? "1" : "0"));
    set.mark_ready({false, true, false});
    set.rename_new(0);
    set.write_new(2);
    if (b_left_behind) set.write_new(1);
    EXPECT_EQ(set.settle().outcome, Settlement::Outcome::FINISHED);
    EXPECT_EQ(set.contents(), (std::vector<std::string>{"new a", "old b", "new c"}));
    EXPECT_EQ(listing(set.dir), kTargets);
  }
}

TEST(SettlePendingSwitch, UndoesAPlannedSwitch) {
  // Planned, then nothing, one new file, or one whole and the next cut
  // short: every target as it was, the switch's files gone.
  for (int made = 0; made <= 2; ++made) {
    SCOPED_TRACE(made);
    PendingSet set("settle_undo_" + std::to_string(made));
    if (made >= 1) set.write_new(0);
    if (made >= 2) put(set.temporary(1), "new");
    EXPECT_EQ(set.settle().outcome, Settlement::Outcome::UNDONE);
    EXPECT_EQ(set.contents(), kOld);
    EXPECT_EQ(listing(set.dir), kTargets);
  }
}

TEST(SettlePendingSwitch, RefusesFilesOfTwoSetsItCannotMakeOneAndTouchesNothing) {
  PendingSet set("settle_refuse");
  set.mark_ready();
  set.rename_new(0);
  set.write_new(2);  // b's new file is gone: a disk can lose it
  const std::set<std::string> before = listing(set.dir);
  const Settlement s = set.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "a switch of files was cut short (its record is " + set.record.string() + "): " +
                          set.target(0).string() + " holds the newer set and " + set.target(1).string() + " and " +
                          set.target(2).string() + " the older, and the newer file of " + set.target(1).string() +
                          " (" + set.temporary(1).string() + ") is missing; remove the record and " +
                          set.temporary(2).string() + " to keep the files as they are");
  EXPECT_EQ(listing(set.dir), before);
  EXPECT_EQ(set.contents(), (std::vector<std::string>{"new a", "old b", "old c"}));

  // A planned record whose target changed all the same (a copy of a live
  // directory) is refused too.
  PendingSet copied("settle_refuse_planned");
  copied.rename_new(0);
  const Settlement planned = copied.settle();
  EXPECT_EQ(planned.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(planned.reason, "the record " + copied.record.string() + " says its switch renamed nothing yet, but " +
                                copied.target(0).string() +
                                " has changed since; remove the record to keep the files as they are");
}

TEST(SettlePendingSwitch, ARecordNotWholeIsRemovedOnlyWhenNothingOfItsSwitchIsThere) {
  // Emptied, cut, a digit of its end changed: with no temporary file of
  // the targets there it can only be a record cut short as it was first
  // written, and goes; with one there, its switch may have renamed files
  // already, and it is refused, naming them.
  PendingSet set("settle_not_whole");
  const std::string whole = bytes_of(set.record);
  std::string flipped = whole;
  flipped[whole.size() - 3] ^= 1;
  for (const std::string& bytes : {std::string(), std::string("tamrel swi"), whole.substr(0, whole.size() / 2),
                                   flipped}) {
    SCOPED_TRACE(bytes.size());
    put(set.record, bytes);
    const Settlement first = set.settle();
    EXPECT_EQ(first.outcome, Settlement::Outcome::UNDONE) << first.reason;
    EXPECT_EQ(listing(set.dir), kTargets);

    put(set.record, bytes);
    set.rename_new(0);
    set.write_new(1);
    const Settlement s = set.settle();
    EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
    EXPECT_EQ(s.reason, "the record " + set.record.string() + " does not read whole, and " +
                            set.temporary(1).string() +
                            " is there, so its switch may have stopped part-way; remove the record and " +
                            set.temporary(1).string() + " to keep the files as they are");
    EXPECT_EQ(bytes_of(set.record), bytes);
    EXPECT_EQ(bytes_of(set.temporary(1)), "new b");
    fs::remove(set.temporary(1));
  }
  // A directory at a temporary name is no file to remove: the advice says
  // to move it away, and followed, it leaves nothing of the switch.
  put(set.record, "tamrel swi");
  fs::create_directory(set.temporary(1));
  const Settlement d = set.settle();
  EXPECT_EQ(d.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(d.reason, "the record " + set.record.string() + " does not read whole, and " +
                          set.temporary(1).string() +
                          " is there, so its switch may have stopped part-way; remove the record, and move the "
                          "directory " + set.temporary(1).string() + " elsewhere, to keep the files as they are");
  fs::remove(set.temporary(1));
  // Someone else's file at the record's name is not the switch's.
  put(set.record, "my own notes");
  const Settlement s = set.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, set.record.string() + " is not the record of a switch, and a switch needs its name");
  EXPECT_EQ(bytes_of(set.record), "my own notes");
  EXPECT_EQ(settle_pending_switch({(set.dir / "none.switch").string()}, wait_without_limit).outcome,
            Settlement::Outcome::NONE);
}

TEST(SettlePendingSwitch, TheRecordNamesItsTargetsHoweverTheyAreSpelled) {
  PendingSet set("settle_names");
  fs::create_symlink("a", set.dir / "link_to_a");
  const std::string record = set.record.string();
  EXPECT_EQ(record_for(record, set.target(0).string(), wait_without_limit), RecordFor::TO_SETTLE);
  EXPECT_EQ(record_for(record, (set.dir / "." / "b").string(), wait_without_limit), RecordFor::TO_SETTLE);
  EXPECT_EQ(record_for(record, (set.dir / "link_to_a").string(), wait_without_limit), RecordFor::TO_SETTLE);
  EXPECT_EQ(record_for(record, (set.dir / "d").string(), wait_without_limit), RecordFor::NONE);
  EXPECT_EQ(record_for((set.dir / "none.switch").string(), set.target(0).string(), wait_without_limit),
            RecordFor::NONE);
  // One that does not read whole may name any file; someone else's file at
  // the record's name names none.
  put(set.record, "tamrel swi");
  EXPECT_EQ(record_for(record, (set.dir / "d").string(), wait_without_limit), RecordFor::TO_SETTLE);
  put(set.record, "my notes");
  EXPECT_EQ(record_for(record, set.target(0).string(), wait_without_limit), RecordFor::NONE);
  if (::geteuid() != 0) return;
  // Another user's naming the file: neither to settle nor to pass by.
  make_record(set.entries, set.dir / "theirs.switch");
  ASSERT_EQ(::chown((set.dir / "theirs.switch").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(record_for((set.dir / "theirs.switch").string(), set.target(0).string(), wait_without_limit),
            RecordFor::ANOTHER_USERS);
}

// A switch still running (its record held, here by this test as another
// process would hold it) is waited for, the caller asked once a slice,
// never settled under it; a wait that lasts says what it waits for.
HeldRecord* g_running = nullptr;
int g_asked = 0;
std::chrono::steady_clock::time_point g_until;

bool give_up_at_the_second_question(WaitPause) { return ++g_asked < 2; }
bool give_up_after_four_seconds(WaitPause) { return std::chrono::steady_clock::now() < g_until; }

bool end_the_switch_at_the_first_question(WaitPause) {
  ++g_asked;
  g_running->remove();
  return true;
}

TEST(SettlePendingSwitch, ASwitchStillRunningIsWaitedForAskingTheCallerAndSayingWhy) {
  PendingSet set("settle_running");
  fs::remove(set.record);
  HeldRecord running;
  ASSERT_EQ(running.create({set.record.string()}, set.entries, wait_without_limit, nullptr), 0);

  g_asked = 0;
  {
    CaptureCout out;
    const Settlement given_up = settle_pending_switch({set.record.string()}, give_up_at_the_second_question);
    EXPECT_EQ(given_up.outcome, Settlement::Outcome::REFUSED);
    EXPECT_EQ(given_up.reason,
              "the wait for another process's switch recorded in " + set.record.string() + " was given up");
    EXPECT_EQ(out.str(), "");  // a short wait says nothing
  }
  EXPECT_EQ(g_asked, 2);
  EXPECT_TRUE(fs::exists(set.record));
  EXPECT_EQ(set.contents(), kOld);
  {
    // Said where the caller says (a trainer's console), never elsewhere.
    CaptureCout out;
    std::ostringstream said;
    g_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    settle_pending_switch({set.record.string(), {}, &said}, give_up_after_four_seconds);
    EXPECT_EQ(said.str(),
              "Waiting for another process's switch of these files (its record is " + set.record.string() + ")\n");
    EXPECT_EQ(out.str(), "");
  }

  g_asked = 0;
  g_running = &running;
  const Settlement ended = settle_pending_switch({set.record.string()}, end_the_switch_at_the_first_question);
  g_running = nullptr;
  EXPECT_EQ(ended.outcome, Settlement::Outcome::NONE);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(set.contents(), kOld);
}

// A FUSE view (bindfs) of the directory source at view while it lives;
// why_not() says why none could be mounted.
class FuseView {
 public:
  FuseView(const fs::path& source, const fs::path& view) : view_(view.string()) {
    fs::create_directories(view);
    if (::access("/dev/fuse", F_OK) != 0) {
      why_not_ = "no FUSE here (no /dev/fuse)";
    } else if (std::system(("bindfs '" + source.string() + "' '" + view_ + "' >/dev/null 2>&1").c_str()) != 0) {
      why_not_ = "no FUSE view can be mounted here (bindfs missing, or this user may not mount FUSE)";
    }
  }
  ~FuseView() {
    if (why_not_.empty())
      [[maybe_unused]] const int unmounted =
          std::system(("fusermount -u '" + view_ + "' 2>/dev/null || umount '" + view_ + "'").c_str());
  }
  FuseView(const FuseView&) = delete;
  FuseView& operator=(const FuseView&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::string view_, why_not_;
};

// On FUSE each name of a file can be an inode of its own to the kernel, so
// a lock taken through one name is not seen through another. The record
// was locked through the file it is written in and then linked to its
// name: a second start locked it through its name as if no process held
// it, and settled the switch of a live run (whose renames then failed). A
// switch holds its record's lock through the record's name, as every start
// opens it, so a second start waits.
TEST(SettlePendingSwitch, ASwitchStillRunningInAFuseViewIsWaitedFor) {
  const fs::path d = fresh_dir("settle_running_fuse");
  fs::create_directory(d / "source");
  FuseView view(d / "source", d / "view");
  if (!view.why_not().empty()) GTEST_SKIP() << view.why_not();
  const std::string record = (d / "view" / "run.switch").string();
  HeldRecord running;
  ASSERT_EQ(running.create({record}, {}, wait_without_limit, nullptr), 0);
  g_asked = 0;
  const Settlement s = settle_pending_switch({record}, give_up_at_the_second_question);
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "the wait for another process's switch recorded in " + record + " was given up");
  g_asked = 0;
  HeldRecord second;
  std::string refusal;
  EXPECT_EQ(second.create({record}, {}, give_up_at_the_second_question, &refusal), EEXIST);
  EXPECT_EQ(refusal, s.reason);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(running.remove(), 0);
  EXPECT_FALSE(fs::exists(record));
}

TEST(SettlePendingSwitch, ARecordNamingFilesNoSwitchNamesIsRefusedAndNothingIsRemoved) {
  // Each record is whole but names as a temporary file of the switch's a
  // file of the user's through characters that leave the target's
  // directory, or a target that is no plain name in the record's directory
  // or no absolute path elsewhere. The fields are made by hand, the digest
  // then wrong (a switch refuses such names itself).
  const fs::path d = fresh_dir("settle_strange_names");
  Entries entry;
  const fs::path record = d / "run.switch";
  put(d / "notes", "mine");
  put(d / "victim0.tmp", "mine");
  const std::string image = make_record({entry(d / "x", d / "x.abcdefgh.tmp")}, record);
  fs::remove(record);
  for (const char* target : {"../notes", "a/b", "."}) {
    SCOPED_TRACE(target);
    std::string bytes = image;
    // "1:x" as the target's field becomes the strange one.
    const std::string field = "r1:x", strange = "r" + std::to_string(std::strlen(target)) + ":" + target;
    bytes.replace(bytes.find(field), field.size(), strange);
    std::vector<SwitchEntry> back;
    bool ready = false;
    EXPECT_EQ(read_record(bytes, record.string(), back, ready), RecordBytes::NOT_WHOLE);  // its digest no longer holds
  }
  // Characters that are no temporary name's: refused by the writer too.
  for (const char* temporary : {"a.tmp", "b.abcdefgh.tmp", "a.ABCDEFGH.tmp"}) {
    HeldRecord held;
    EXPECT_EQ(held.create({record.string()}, {entry(d / "a", d / temporary)}, wait_without_limit, nullptr), EINVAL)
        << temporary;
  }
  HeldRecord held;
  EXPECT_EQ(held.create({record.string()}, {entry(d / "a", d / ".abcdefgh.tmp")}, wait_without_limit, nullptr), 0);
  held.remove();
  EXPECT_EQ(bytes_of(d / "notes"), "mine");
  EXPECT_EQ(bytes_of(d / "victim0.tmp"), "mine");
  EXPECT_EQ(listing(d), (std::set<std::string>{"notes", "victim0.tmp"}));
}

TEST(SettlePendingSwitch, ARecordOfAnotherUsersIsRefusedAndItsSwitchIsNotFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the record to another user";
  PendingSet set("settle_another_users");
  set.mark_ready();
  for (std::size_t i = 0; i < 3; ++i) set.write_new(i);
  ASSERT_EQ(::chown(set.record.c_str(), kNobody, kNobody), 0);
  const std::set<std::string> before = listing(set.dir);
  const Settlement s = set.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "the record " + set.record.string() +
                          " belongs to another user, and a run settles only records its own user made");
  EXPECT_EQ(set.contents(), kOld);
  EXPECT_EQ(listing(set.dir), before);

  // A switch to these names does not take it as settled either.
  HeldRecord held;
  std::string refusal;
  EXPECT_EQ(held.create({set.record.string()}, {}, wait_without_limit, &refusal), EEXIST);
  EXPECT_EQ(refusal, s.reason);
  EXPECT_EQ(listing(set.dir), before);
}

TEST(SettlePendingSwitch, OnlyTemporaryFilesOfTheRunsOwnUserAreTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // Planned: another user's file at a temporary name stays.
  PendingSet planned("settle_not_ours_planned");
  planned.write_new(0);
  ASSERT_EQ(::chown(planned.temporary(0).c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(planned.settle().outcome, Settlement::Outcome::UNDONE);
  EXPECT_EQ(bytes_of(planned.temporary(0)), "new a");
  // Ready: another user's file is never renamed over a target. Before any
  // rename every target is still the older file, and the switch is undone,
  // their file left; after one, the switch is refused in words.
  PendingSet ready("settle_not_ours_ready");
  ready.mark_ready();
  for (std::size_t i = 0; i < 3; ++i) ready.write_new(i);
  ASSERT_EQ(::chown(ready.temporary(1).c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(ready.settle().outcome, Settlement::Outcome::UNDONE);
  EXPECT_EQ(ready.contents(), kOld);
  EXPECT_EQ(listing(ready.dir), (std::set<std::string>{"a", "b", "c", "b.abcdefgh.tmp"}));
  PendingSet renamed("settle_not_ours_renamed");
  renamed.mark_ready();
  renamed.rename_new(0);
  for (std::size_t i = 1; i < 3; ++i) renamed.write_new(i);
  ASSERT_EQ(::chown(renamed.temporary(1).c_str(), kNobody, kNobody), 0);
  const Settlement s = renamed.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_NE(s.reason.find("is not a file this switch made"), std::string::npos) << s.reason;
  EXPECT_EQ(renamed.contents(), (std::vector<std::string>{"new a", "old b", "old c"}));
}

TEST(SettlePendingSwitch, ANameLinkedToAnotherFileAfterItsRenameIsRefusedAndNothingIsTouched) {
  // A ready switch renamed a's new file and was killed; a's temporary name
  // was then made a second name of an older file of the user's (a hard
  // link, as another user may make where hard links are not protected).
  // A rename empties its temporary name: a file there at a target that
  // changed is one this switch did not rename (it cannot tell this from a
  // copy of the directory), so the switch is refused in words and nothing
  // is touched. It finished, leaving the file at the temporary name.
  PendingSet set("settle_relinked");
  set.mark_ready();
  set.rename_new(0);
  set.write_new(1);
  set.write_new(2);
  put(set.dir / "older", "older a");
  fs::create_hard_link(set.dir / "older", set.temporary(0));
  const std::set<std::string> before = listing(set.dir);
  const Settlement relinked = set.settle();
  EXPECT_EQ(relinked.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(relinked.reason, "a switch of files was cut short (its record is " + set.record.string() + "): " +
                                 set.target(0).string() + ", " + set.target(1).string() + " and " +
                                 set.target(2).string() + " hold the older set, and " + set.target(0).string() +
                                 " has changed since the record was made, yet its newer file (" +
                                 set.temporary(0).string() +
                                 ") is still there, so something other than this switch changed it (a copy of the "
                                 "directory, a restore); remove the record and " + set.temporary(0).string() + ", " +
                                 set.temporary(1).string() + " and " + set.temporary(2).string() +
                                 " to keep the files as they are");
  EXPECT_EQ(listing(set.dir), before);
  EXPECT_EQ(set.contents(), (std::vector<std::string>{"new a", "old b", "old c"}));

  // At the name of a target not yet renamed, anything but a regular file
  // of the user's (a link to an older file) is no file the switch made:
  // refused in words, nothing touched.
  PendingSet linked("settle_second_name");
  linked.mark_ready();
  linked.rename_new(0);
  linked.write_new(2);
  put(linked.dir / "older", "older b");
  fs::create_symlink("older", linked.temporary(1));
  const Settlement s = linked.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_NE(s.reason.find("(" + linked.temporary(1).string() + ") is not a file this switch made"), std::string::npos)
      << s.reason;
  EXPECT_EQ(linked.contents(), (std::vector<std::string>{"new a", "old b", "old c"}));
  EXPECT_EQ(fs::read_symlink(linked.temporary(1)), "older");
}

// A directory copied (cp -a, rsync -a, a tar extract: every file a new
// one) while a switch was cut short: every target of the copy has changed
// since the record was made, renamed or not. A rename empties its
// temporary name, so a target whose newer file is still at its temporary
// name was not renamed by this switch: the copy is refused in words naming
// both sets and every file, nothing touched. It took every target for
// renamed and finished with nothing renamed, leaving networks of two sets
// and the newer files at names nothing named. The directory copied still
// settles as before.
TEST(SettlePendingSwitch, ACopyOfADirectoryMidSwitchIsRefusedNamingBothSets) {
  for_each_cut_short("settle_copied", [](const PendingSet& set, std::size_t renamed, bool ready) {
    const fs::path copy = set.dir.string() + "_copy";
    fs::remove_all(copy);
    fs::copy(set.dir, copy, fs::copy_options::recursive);
    const std::set<std::string> copied = listing(copy);
    std::vector<std::string> targets, contents;
    for (const std::string& name : set.names) targets.push_back((copy / name).string());
    for (const std::string& t : targets) contents.push_back(bytes_of(t));
    const Settlement s = settle_pending_switch({(copy / "run.switch").string(), targets}, wait_without_limit);
    if (renamed == 3) {
      // Every rename made, only the record left: nothing is pending.
      EXPECT_EQ(s.outcome, Settlement::Outcome::FINISHED) << s.reason;
      EXPECT_EQ(listing(copy), kTargets);
    } else {
      EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
      EXPECT_EQ(listing(copy), copied);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(targets[i]), contents[i]);
      for (std::size_t i = renamed; i < 3; ++i)
        EXPECT_NE(s.reason.find((copy / set.names[i]).string() + ".abcdefgh.tmp"), std::string::npos) << s.reason;
    }
    if (ready && renamed == 1) {
      const std::string record = (copy / "run.switch").string(), b = targets[1], c = targets[2];
      EXPECT_EQ(s.reason, "a switch of files was cut short (its record is " + record + "): " + targets[0] +
                              " holds the newer set and " + b + " and " + c + " the older, and " + b +
                              " has changed since the record was made, yet its newer file (" + b +
                              ".abcdefgh.tmp) is still there, so something other than this switch changed it (a "
                              "copy of the directory, a restore); remove the record and " + b + ".abcdefgh.tmp and " +
                              c + ".abcdefgh.tmp to keep the files as they are");
    }
    // The directory itself: finished, or undone.
    EXPECT_EQ(set.settle().outcome, ready ? Settlement::Outcome::FINISHED : Settlement::Outcome::UNDONE);
    EXPECT_EQ(set.contents(), ready ? kNew : kOld);
    EXPECT_EQ(listing(set.dir), kTargets);
  });
}

// A pending file's temporary name made a second name of its own target,
// as deduplicating tools (hardlink) do when a network did not change
// between two checkpoints: the two names hold one file, whichever way the
// link was made (the target linked to the newer file, or the temporary
// name to the older). A rename of two names of one file does nothing, and
// the temporary name stayed for good, named nowhere: it goes, as the
// switch's own, whether the switch is finished or undone.
TEST(SettlePendingSwitch, ATemporaryNameThatIsASecondNameOfItsTargetGoes) {
  for (const bool ready : {true, false}) {
    for (const bool target_linked : {false, true}) {
      SCOPED_TRACE(std::string(ready ? "ready" : "planned") + (target_linked ? ", the target linked" : ""));
      PendingSet set(std::string("settle_deduplicated_") + (ready ? "r" : "p") + (target_linked ? "t" : "n"));
      if (ready) set.mark_ready();
      if (ready) set.rename_new(0);
      for (std::size_t i = ready ? 1 : 0; i < 3; ++i) set.write_new(i);
      put(set.temporary(1), "old b");  // the same bytes as the older file
      if (target_linked) {
        fs::remove(set.target(1));
        fs::create_hard_link(set.temporary(1), set.target(1));
      } else {
        fs::remove(set.temporary(1));
        fs::create_hard_link(set.target(1), set.temporary(1));
      }
      const Settlement s = set.settle();
      if (!ready && target_linked) {
        // A planned switch whose target changed is refused, naming the name.
        EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
        EXPECT_NE(s.reason.find(set.temporary(1).string()), std::string::npos) << s.reason;
        continue;
      }
      EXPECT_EQ(s.outcome, ready ? Settlement::Outcome::FINISHED : Settlement::Outcome::UNDONE) << s.reason;
      EXPECT_EQ(set.contents(), ready ? (std::vector<std::string>{"new a", "old b", "new c"}) : kOld);
      EXPECT_EQ(listing(set.dir), kTargets);
    }
  }
}

// A start's clean-up of record files that a kill left under their own
// temporary names (where the file system has no unnamed files) removes
// only one that has bytes and no lock: a switch locks its record's file
// before it writes a byte there, so a file with bytes that no process
// holds is a killed start's. An empty one may be one a live start has
// made and not yet locked: it is named on the console, never removed. It
// was removed under a lock of the directory's that any user who could read
// the directory could hold.
TEST(SettlePendingSwitch, ARecordFileIsRemovedOnlyWithBytesAndNoLockAndAnEmptyOneIsNamed) {
  const fs::path d = fresh_dir("settle_record_files");
  const fs::path empty = d / "run.switch.aaaaaaaa.tmp", killed = d / "run.switch.bbbbbbbb.tmp",
                 held = d / "run.switch.cccccccc.tmp";
  put(empty, "");
  put(killed, "tamrel switch record 3\n");
  put(held, "tamrel switch record 3\n");
  const Descriptor holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::ostringstream said;
  const Settlement s = settle_pending_switch({(d / "run.switch").string(), {}, &said}, wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::NONE);
  EXPECT_EQ(listing(d), (std::set<std::string>{"run.switch.aaaaaaaa.tmp", "run.switch.cccccccc.tmp"}));
  EXPECT_EQ(said.str(), "Not removed: " + empty.string() +
                            ", an empty record file that a start on these files may still be making (or one killed "
                            "as it began left); remove it once no run on these files is under way\n");
}

// A directory snapshotted with hard links (cp -al, as backup tools do)
// after a switch was cut short: each pending file has a second name. They
// are still the files the switch made: a ready switch is finished, renames
// made or not, and a planned one undone, its files gone (the snapshot's
// names stay). It was refused ("is not a file this switch made"), and the
// advice left the temporary files for good beside networks of two sets.
// The snapshot, record and all, then settles the same way.
TEST(SettlePendingSwitch, PendingFilesGivenSecondNamesAreStillTheSwitchs) {
  for_each_cut_short("settle_snapshot", [](const PendingSet& set, std::size_t, bool ready) {
    const fs::path snapshot = set.dir.string() + "_snapshot";
    fs::remove_all(snapshot);
    fs::create_directory(snapshot);
    for (const std::string& name : listing(set.dir)) fs::create_hard_link(set.dir / name, snapshot / name);
    const Settlement s = set.settle();
    EXPECT_EQ(s.outcome, ready ? Settlement::Outcome::FINISHED : Settlement::Outcome::UNDONE) << s.reason;
    EXPECT_EQ(set.contents(), ready ? kNew : kOld);
    EXPECT_EQ(listing(set.dir), kTargets);

    std::vector<std::string> targets;
    for (const std::string& name : set.names) targets.push_back((snapshot / name).string());
    const Settlement again = settle_pending_switch({(snapshot / "run.switch").string(), targets}, wait_without_limit);
    EXPECT_EQ(again.outcome, s.outcome) << again.reason;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(targets[i]), (ready ? kNew : kOld)[i]);
    EXPECT_EQ(listing(snapshot), kTargets);
  });
}

// Every refusal that advises removing the record names every file at the
// record's temporary names, whoever's it seems to be (here a link and a
// directory, which are no files the switch made): followed, the advice
// leaves nothing of the switch. It named the switch's own files alone, and
// the others stayed for good.
TEST(SettlePendingSwitch, EveryRefusalNamesEveryFileAtTheRecordsTemporaryNames) {
  // Ready, a renamed, b's temporary name a link, c's new file there.
  PendingSet mixed("settle_advice_mixed");
  mixed.mark_ready();
  mixed.rename_new(0);
  fs::create_symlink("a", mixed.temporary(1));
  mixed.write_new(2);
  const Settlement s = mixed.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  const std::string advised = "; remove the record and " + mixed.temporary(1).string() + " and " +
                              mixed.temporary(2).string() + " to keep the files as they are";
  EXPECT_EQ(s.reason.substr(s.reason.size() - std::min(s.reason.size(), advised.size())), advised) << s.reason;

  // Planned, a changed all the same (a copy of a live directory), a
  // directory at b's temporary name, c's new file there.
  PendingSet planned("settle_advice_planned");
  planned.rename_new(0);
  fs::create_directory(planned.temporary(1));
  planned.write_new(2);
  const Settlement p = planned.settle();
  EXPECT_EQ(p.outcome, Settlement::Outcome::REFUSED);
  // A directory is no file to remove: the advice says to move it away.
  EXPECT_EQ(p.reason, "the record " + planned.record.string() + " says its switch renamed nothing yet, but " +
                          planned.target(0).string() + " has changed since; remove the record and " +
                          planned.temporary(2).string() + ", and move the directory " +
                          planned.temporary(1).string() + " elsewhere, to keep the files as they are");

  // Each advice followed: nothing of the switch is left.
  fs::remove_all(planned.dir.string() + "_moved");
  fs::rename(planned.temporary(1), planned.dir.string() + "_moved");
  for (const PendingSet* set : {&mixed, &planned}) {
    fs::remove(set->record);
    if (set == &mixed) fs::remove(set->temporary(1));
    fs::remove(set->temporary(2));
    EXPECT_EQ(listing(set->dir), kTargets);
  }
}

TEST(SettlePendingSwitch, AReadySwitchThatRenamedNothingIsUndoneWhenAFileOfItIsLost) {
  // Every target is still the older file: the switch is undone, not
  // refused as files of two sets with an empty newer set.
  PendingSet set("settle_ready_nothing_renamed");
  set.mark_ready();
  set.write_new(0);
  set.write_new(2);
  const Settlement s = set.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::UNDONE) << s.reason;
  EXPECT_EQ(set.contents(), kOld);
  EXPECT_EQ(listing(set.dir), kTargets);
}

TEST(SettlePendingSwitch, ADamagedRecordBesideADirectoryThatCannotBeListedIsRefused) {
  // A directory its user may write and search but not list (0300): its
  // temporary files cannot be seen, so a damaged record cannot be told
  // from one whose switch stopped part-way. It was taken for an empty
  // listing, the record removed and the newer files left for good. Run as
  // an ordinary user: root lists any directory.
  const int status = tamrel::testing::in_forked_child([] {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 100;
    std::string templ = (fs::temp_directory_path() / "tamrel_unlisted_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 101;
    const fs::path d = templ, record = d / "run.switch";
    put(d / "a", "new a");
    put(d / "b", "old b");
    put(d / "b.abcdefgh.tmp", "new b");
    put(record, "tamrel switch record 3\n2\n");  // cut short
    ::chmod(d.c_str(), 0300);
    const Settlement s = settle_pending_switch({record.string(), {(d / "a").string(), (d / "b").string()}},
                                               wait_without_limit);
    const bool kept = ::access(record.c_str(), F_OK) == 0 && ::access((d / "b.abcdefgh.tmp").c_str(), F_OK) == 0;
    ::chmod(d.c_str(), 0700);
    std::error_code ec;
    fs::remove_all(d, ec);
    if (s.outcome != Settlement::Outcome::REFUSED) return 1;
    if (s.reason != "the record " + record.string() + " does not read whole, and " + d.string() +
                        " cannot be listed to see whether its switch stopped part-way: Permission denied")
      return 2;
    return kept ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(SettlePendingSwitch, ARecordTooLongToBeOneIsRefusedForItsLength) {
  PendingSet set("settle_too_long");
  ASSERT_EQ(::truncate(set.record.c_str(), (off_t{16} << 20) + 1), 0);
  errno = ENOSPC;
  const Settlement s = set.settle();
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "the record " + set.record.string() + " cannot be read: " + std::strerror(EFBIG));
  EXPECT_EQ(set.contents(), kOld);
  EXPECT_TRUE(fs::exists(set.record));
}

// ------------------------------------------------------------ links and namespaces

TEST(SaveTarget, AnotherUsersLinkInASharedStickyDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  // A world-writable directory with the sticky bit, as /tmp: nobody's link
  // to a file of the saver's, and the saver's own link to it.
  const fs::path d = fresh_dir("shared_links"), shared = d / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  put(d / "notes", "mine");
  fs::create_symlink(d / "notes", shared / "m.weights");
  ASSERT_EQ(::lchown((shared / "m.weights").c_str(), kNobody, kNobody), 0);
  fs::create_symlink(d / "notes", shared / "own.weights");
  const SaveFailure refused = save_file((shared / "m.weights").string(), "network", wait_without_limit);
  EXPECT_EQ(refused.step, SaveFailure::Step::LOOKUP);
  EXPECT_EQ(refused.reason(), "it passes through the link " + (shared / "m.weights").string() +
                                  " of user nobody (65534) in " + shared.string() +
                                  ", a directory every user may write to with the sticky bit, where only the links "
                                  "of its owner or of the user who follows them are followed");
  EXPECT_EQ(bytes_of(d / "notes"), "mine");
  EXPECT_FALSE(save_file((shared / "own.weights").string(), "network", wait_without_limit));
  EXPECT_EQ(bytes_of(d / "notes"), "network");
  // The directory's owner's link is followed too; so is any link where the
  // directory is not world-writable.
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(save_file((shared / "m.weights").string(), "again", wait_without_limit));
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01755), 0);
  EXPECT_FALSE(save_file((shared / "m.weights").string(), "once more", wait_without_limit));
  EXPECT_EQ(bytes_of(d / "notes"), "once more");
}

TEST(SaveTarget, EveryLinkIsJudgedAndMoreThanTheKernelFollowsFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  // Ten links on the way (each "a" leads to its own directory), then
  // nobody's link in a shared directory: the kernel follows eleven links,
  // and so does the save's walk, judging each. One that counted a link
  // again each time it walked its directory passed forty early, stopped
  // judging, and followed nobody's link to the saver's file.
  const fs::path d = fresh_dir("many_links"), shared = d / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(".", d / "a");
  put(d / "notes", "mine");
  fs::create_symlink(d / "notes", shared / "m.weights");
  ASSERT_EQ(::lchown((shared / "m.weights").c_str(), kNobody, kNobody), 0);
  fs::path path = d;
  for (int i = 0; i < 10; ++i) path /= "a";
  const SaveFailure refused = save_file((path / "shared" / "m.weights").string(), "network", wait_without_limit);
  EXPECT_EQ(refused.step, SaveFailure::Step::LOOKUP);
  EXPECT_EQ(refused.error, EACCES);
  EXPECT_NE(refused.reason().find("/shared/m.weights of user nobody (65534) in "), std::string::npos)
      << refused.reason();
  EXPECT_EQ(bytes_of(d / "notes"), "mine");
  // Forty-one links are more than the kernel follows in one lookup.
  for (int i = 10; i < 41; ++i) path /= "a";
  const SaveFailure looped = save_file((path / "notes").string(), "network", wait_without_limit);
  EXPECT_EQ(looped.step, SaveFailure::Step::LOOKUP);
  EXPECT_EQ(looped.error, ELOOP);
  EXPECT_EQ(bytes_of(d / "notes"), "mine");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "notes", "shared"}));
}

TEST(RenameRefusal, CapFownerCountsOnlyForOwnersTheUserNamespaceMaps) {
  // The kernel honours CAP_FOWNER for a file only when its owner and group
  // are mapped in the process's user namespace: a rootless container maps
  // a few ids, the initial namespace all of them. stat shows an owner the
  // map leaves out as the overflow id (65534), which a wide map's ranges
  // hold all the same: that id counts as left out, but in the initial map.
  const std::string initial = "         0          0 4294967295\n";
  const std::string rootless = "         0       1000          1\n         1     100000      65536\n";
  const unsigned long overflow = 65534;
  EXPECT_TRUE(save_steps::namespace_maps(initial, overflow, 65534));
  EXPECT_TRUE(save_steps::namespace_maps(initial, overflow, 4294967294UL));
  EXPECT_TRUE(save_steps::namespace_maps(rootless, overflow, 0));
  EXPECT_TRUE(save_steps::namespace_maps(rootless, overflow, 65536));
  EXPECT_TRUE(save_steps::namespace_maps(rootless, 70000, 65534));
  EXPECT_FALSE(save_steps::namespace_maps(rootless, overflow, 65534));
  EXPECT_FALSE(save_steps::namespace_maps(rootless, overflow, 65537));
  EXPECT_FALSE(save_steps::namespace_maps("", overflow, 0));
}

}  // namespace
