// A switch of several files (switch_files) and the record that lets the
// next run settle one a process left part-way (settle_pending_switch): the
// record's bytes, a switch that ends leaving no record, and each state a
// process ended during a switch can leave, made here by hand as the switch
// leaves it: finished when every file not yet renamed has its whole new
// bytes beside it, undone when no rename had happened, refused (nothing
// touched, the files of each set named) when neither can be; a group that
// may be left out is; a record cut short is removed, a file of someone
// else's at the record's name is left alone, and so is a record of another
// user's, one naming files no switch makes, or one too long to be a record.
// (A process really killed between two renames, and a rename the system
// refuses, are in save_calls/, which can make the system calls fail or end
// the process.)
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/io/replace_file.h"
#include "engine/io/save_steps.h"
#include "engine/io/switch_record.h"
#include "tests/support/saved_files.h"

using namespace tamrel;
using tamrel::testing::bytes_of;
using tamrel::testing::fresh_dir;
using tamrel::testing::listing;
using tamrel::testing::put;
namespace fs = std::filesystem;

namespace {

// The record entry a switch writes for bytes saved over target by temporary.
SwitchEntry entry(const fs::path& target, const fs::path& temporary, const std::string& bytes, int group = 0) {
  SwitchEntry e;
  e.group = group;
  e.required = group == 0;
  e.target = target.string();
  e.temporary = temporary.string();
  e.size = bytes.size();
  e.digest = save_steps::digest(bytes);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    e.had_old = true;
    e.old_dev = static_cast<std::uint64_t>(st.st_dev);
    e.old_ino = static_cast<std::uint64_t>(st.st_ino);
  }
  return e;
}

// The bytes of a record of entries at record.
std::string image_of(const std::vector<SwitchEntry>& entries, const std::string& record) {
  std::string image;
  EXPECT_EQ(record_image(entries, record, image), 0);
  return image;
}

// A set of three files a, b, c holding "old <name>", the record of a switch
// to "new <name>" with each new file's temporary file (not yet made), and
// the record's path.
struct PendingSet {
  fs::path dir, record;
  std::vector<std::string> names = {"a", "b", "c"};
  std::vector<SwitchEntry> entries;

  explicit PendingSet(const std::string& test, std::vector<int> groups = {0, 0, 0}) {
    dir = fresh_dir(test);
    record = dir / "run.switch";
    for (std::size_t i = 0; i < names.size(); ++i) {
      put(dir / names[i], "old " + names[i]);
      entries.push_back(entry(dir / names[i], dir / (names[i] + ".abcdefgh.tmp"), "new " + names[i], groups[i]));
    }
    put(record, image_of(entries, record.string()));
  }
  fs::path temporary(std::size_t i) const { return entries[i].temporary; }
  fs::path target(std::size_t i) const { return dir / names[i]; }
  // The new bytes of file i, written whole beside it.
  void write_new(std::size_t i) const { put(temporary(i), "new " + names[i]); }
  // File i's rename, made.
  void rename_new(std::size_t i) const {
    write_new(i);
    fs::rename(temporary(i), target(i));
  }
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(bytes_of(target(i)));
    return out;
  }
};

const std::vector<std::string> kOld = {"old a", "old b", "old c"};
const std::vector<std::string> kNew = {"new a", "new b", "new c"};

TEST(SwitchRecord, ItsBytesReadBackAndACutShortRecordIsToldFromSomeoneElsesFile) {
  const fs::path d = fresh_dir("record_bytes");
  std::vector<SwitchEntry> entries = {entry(d / "a", d / "a.abcdefgh.tmp", "new a"),
                                      entry(d / std::string(250, 'n'), d / ".qwertyui.tmp", "new n", 2),
                                      entry("/elsewhere/c", "/elsewhere/c.zxcvbnma.tmp", "new c", 1)};
  entries[1].renamed_over = false;
  const std::string record = (d / "run.switch").string();
  const std::string image = image_of(entries, record);
  std::vector<SwitchEntry> back;
  ASSERT_EQ(read_record(image, record, back), RecordBytes::WHOLE);
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(back[i].target, entries[i].target);
    EXPECT_EQ(back[i].temporary, entries[i].temporary);
    EXPECT_EQ(back[i].group, entries[i].group);
    EXPECT_EQ(back[i].required, entries[i].required);
    EXPECT_EQ(back[i].renamed_over, entries[i].renamed_over);
    EXPECT_EQ(back[i].size, entries[i].size);
    EXPECT_EQ(back[i].digest, entries[i].digest);
  }
  // A record rewritten shorter keeps the old bytes past its end until it is
  // truncated: they are not read.
  EXPECT_EQ(read_record(image + "e 0 1 1 5", record, back), RecordBytes::WHOLE);
  // Cut short anywhere, or not yet written: its own; anything else: not.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, image.size() / 2, image.size() - 1})
    EXPECT_EQ(read_record(image.substr(0, cut), record, back), RecordBytes::CUT_SHORT) << cut;
  std::string flipped = image;
  flipped[image.size() / 2] ^= 1;
  EXPECT_EQ(read_record(flipped, record, back), RecordBytes::CUT_SHORT);
  EXPECT_EQ(read_record("notes of mine\n", record, back), RecordBytes::FOREIGN);
}

TEST(SwitchRecord, ATargetElsewhereIsKeptByItsWholePathOrTheRecordIsNotMade) {
  // A relative target outside the record's directory is made absolute from
  // the working directory; with that directory gone the record cannot be
  // made (it would name a file at the root).
  const fs::path d = fresh_dir("record_no_working_dir");
  const std::string record = (d / "run.switch").string();
  const std::vector<SwitchEntry> entries = {entry("elsewhere/a", "elsewhere/a.abcdefgh.tmp", "new a")};
  const fs::path before = fs::current_path();
  fs::create_directory(d / "here");
  fs::current_path(d / "here");
  std::string image;
  ASSERT_EQ(record_image(entries, record, image), 0);
  std::vector<SwitchEntry> back;
  ASSERT_EQ(read_record(image, record, back), RecordBytes::WHOLE);
  EXPECT_EQ(back[0].target, (d / "here" / "elsewhere" / "a").string());
  fs::remove(d / "here");
  image.clear();
  const int err = record_image(entries, record, image);
  fs::current_path(before);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(image, "");
}

TEST(SwitchFiles, ASwitchReplacesEveryFileAndLeavesNoRecord) {
  const fs::path d = fresh_dir("switch_whole");
  put(d / "a", "old a");
  const std::string record = (d / "run.switch").string();
  const std::vector<SwitchFile> files = {{(d / "a").string(), "new a", 0},
                                         {(d / "b").string(), "new b", 0},
                                         {(d / "h").string(), "history", 2, InPlace::WHERE_NEEDED}};
  const SwitchOutcome out = switch_files(record, files, wait_without_limit);
  EXPECT_FALSE(out.failure) << out.failure.reason();
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "b"), "new b");
  EXPECT_EQ(bytes_of(d / "h"), "history");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "b", "h"}));
  EXPECT_EQ(settle_pending_switch(record, wait_without_limit).outcome, Settlement::Outcome::NONE);
}

TEST(SwitchFiles, AGroupThatFailsBeforeItsRenamesIsLeftOutAndTheRestSwitches) {
  const fs::path d = fresh_dir("switch_left_out");
  put(d / "a", "old a");
  fs::create_directory(d / "best");
  const std::string record = (d / "run.switch").string();
  const std::vector<SwitchFile> files = {{(d / "a").string(), "new a", 0},
                                         {(d / "best").string(), "new best", 1},
                                         {(d / "h").string(), "history", 2, InPlace::WHERE_NEEDED}};
  const SwitchOutcome out = switch_files(record, files, wait_without_limit);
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
  const SwitchOutcome failed = switch_files(record, failing, wait_without_limit);
  EXPECT_EQ(failed.failure.step, SaveFailure::Step::NO_FILE);
  EXPECT_EQ(bytes_of(d / "a"), "new a");
  EXPECT_EQ(bytes_of(d / "h"), "history");
  EXPECT_EQ(listing(d), (std::set<std::string>{"a", "best", "h"}));
}

TEST(SettlePendingSwitch, FinishesASwitchCutShortBetweenItsRenames) {
  // Every state a process ended after its last new file was synced can
  // leave: no rename yet, the first, the first two, all three (the record
  // not yet removed).
  for (std::size_t renamed = 0; renamed <= 3; ++renamed) {
    SCOPED_TRACE(renamed);
    PendingSet set("settle_finish_" + std::to_string(renamed));
    for (std::size_t i = 0; i < 3; ++i) i < renamed ? set.rename_new(i) : set.write_new(i);
    const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
    EXPECT_EQ(s.outcome, Settlement::Outcome::FINISHED);
    EXPECT_EQ(set.contents(), kNew);
    EXPECT_EQ(listing(set.dir), (std::set<std::string>{"a", "b", "c"}));
  }
}

TEST(SettlePendingSwitch, UndoesASwitchCutShortBeforeItsRenames) {
  // The record made, then nothing, one new file, or one whole and the next
  // cut short: every target as it was, the switch's files gone.
  for (int made = 0; made <= 2; ++made) {
    SCOPED_TRACE(made);
    PendingSet set("settle_undo_" + std::to_string(made));
    if (made >= 1) set.write_new(0);
    if (made >= 2) put(set.temporary(1), "new");  // cut short
    const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
    EXPECT_EQ(s.outcome, Settlement::Outcome::UNDONE);
    EXPECT_EQ(set.contents(), kOld);
    EXPECT_EQ(listing(set.dir), (std::set<std::string>{"a", "b", "c"}));
  }
}

TEST(SettlePendingSwitch, RefusesFilesOfTwoSetsItCannotMakeOneAndTouchesNothing) {
  PendingSet set("settle_refuse");
  set.rename_new(0);
  put(set.temporary(1), "new");  // cut short: this cannot have happened, but a disk can lose it
  set.write_new(2);
  const std::set<std::string> before = listing(set.dir);
  const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "a switch of files was cut short (its record is " + set.record.string() + "): " +
                          set.target(0).string() + " holds the newer set and " + set.target(1).string() + " and " +
                          set.target(2).string() + " the older, and the newer file of " + set.target(1).string() +
                          " (" + set.temporary(1).string() +
                          ") is missing or incomplete; remove the record to keep the files as they are");
  EXPECT_EQ(listing(set.dir), before);
  EXPECT_EQ(set.contents(), (std::vector<std::string>{"new a", "old b", "old c"}));
}

TEST(SettlePendingSwitch, AGroupThatMayBeLeftOutIsUndoneWhileTheRestFinishes) {
  // a renamed, b (a group of its own that may be left out) with no new
  // file, c (another such group) whole: a and c hold the new set, b the old.
  PendingSet set("settle_groups", {0, 1, 2});
  set.rename_new(0);
  set.write_new(2);
  const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::FINISHED);
  EXPECT_EQ(set.contents(), (std::vector<std::string>{"new a", "old b", "new c"}));
  EXPECT_EQ(listing(set.dir), (std::set<std::string>{"a", "b", "c"}));
}

TEST(SettlePendingSwitch, ARecordCutShortIsRemovedAndSomeoneElsesFileIsLeftAlone) {
  PendingSet set("settle_cut_record");
  put(set.record, "tamrel swi");
  EXPECT_EQ(settle_pending_switch(set.record.string(), wait_without_limit).outcome, Settlement::Outcome::UNDONE);
  EXPECT_EQ(listing(set.dir), (std::set<std::string>{"a", "b", "c"}));

  put(set.record, "");
  EXPECT_EQ(settle_pending_switch(set.record.string(), wait_without_limit).outcome, Settlement::Outcome::UNDONE);
  EXPECT_FALSE(fs::exists(set.record));

  put(set.record, "my own notes");
  const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, set.record.string() + " is not the record of a switch, and a switch needs its name");
  EXPECT_EQ(bytes_of(set.record), "my own notes");
  EXPECT_EQ(settle_pending_switch((set.dir / "none.switch").string(), wait_without_limit).outcome,
            Settlement::Outcome::NONE);
}

TEST(SettlePendingSwitch, TheRecordNamesItsTargetsHoweverTheyAreSpelled) {
  PendingSet set("settle_names");
  fs::create_symlink("a", set.dir / "link_to_a");
  EXPECT_TRUE(record_names(set.record.string(), set.target(0).string()));
  EXPECT_TRUE(record_names(set.record.string(), (set.dir / "." / "b").string()));
  EXPECT_TRUE(record_names(set.record.string(), (set.dir / "link_to_a").string()));
  EXPECT_FALSE(record_names(set.record.string(), (set.dir / "d").string()));
  EXPECT_FALSE(record_names((set.dir / "none.switch").string(), set.target(0).string()));
}

// A switch still running (its record held, here by this test as another
// process would hold it) is waited for, the caller asked once a slice,
// never settled under it.
HeldRecord* g_running = nullptr;
int g_asked = 0;

bool give_up_at_the_second_question(WaitPause) { return ++g_asked < 2; }

bool end_the_switch_at_the_first_question(WaitPause) {
  ++g_asked;
  g_running->remove();
  return true;
}

TEST(SettlePendingSwitch, ASwitchStillRunningIsWaitedForAskingTheCaller) {
  PendingSet set("settle_running");
  fs::remove(set.record);
  HeldRecord running;
  ASSERT_EQ(running.create(set.record.string(), wait_without_limit, nullptr), 0);
  ASSERT_EQ(running.write(set.entries), 0);

  g_asked = 0;
  const Settlement given_up = settle_pending_switch(set.record.string(), give_up_at_the_second_question);
  EXPECT_EQ(given_up.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(given_up.reason,
            "the wait for another process's switch recorded in " + set.record.string() + " was given up");
  EXPECT_EQ(g_asked, 2);
  EXPECT_TRUE(fs::exists(set.record));
  EXPECT_EQ(set.contents(), kOld);

  g_asked = 0;
  g_running = &running;
  const Settlement ended = settle_pending_switch(set.record.string(), end_the_switch_at_the_first_question);
  g_running = nullptr;
  EXPECT_EQ(ended.outcome, Settlement::Outcome::NONE);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(set.contents(), kOld);
}


// A record's bytes made by hand, as another writer would make them: one
// probe entry (a file made only to be removed) whose target and temporary
// fields are given as written, ended by the right digest, so that only
// what the fields name can tell it from a record a switch writes.
std::string signed_record(const std::string& target_field, const std::string& temporary_field) {
  const std::string body = "tamrel switch record 1\n1\ne 0 1 0 5 0000000000000000 0 0 0 " + target_field + " " +
                           temporary_field + "\n";
  char end[40];
  std::snprintf(end, sizeof end, "end %016llx\n", static_cast<unsigned long long>(save_steps::digest(body)));
  return body + end;
}

std::string netstring(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

TEST(SettlePendingSwitch, ARecordNamingFilesNoSwitchNamesIsRefusedAndNothingIsRemoved) {
  // Each record is whole, its digest right, and names as the temporary file
  // of a probe (which settling removes) a file of the user's: by its whole
  // path (a form no switch writes), through characters that leave the
  // target's directory, or with a target that is no plain name in the
  // record's directory or no absolute path elsewhere.
  const fs::path d = fresh_dir("settle_strange_names");
  const std::string record = (d / "run.switch").string();
  const std::string victim = (d / "notes").string();
  const fs::path other_victim = d / "victim0.tmp";
  struct Case {
    const char* what;
    std::string target_field, temporary_field;
  };
  const std::vector<Case> cases = {
      {"a whole path as the temporary file", "r" + netstring("a"), "p" + netstring(victim)},
      {"characters that make a path", "r" + netstring("a"), "s" + netstring("/victim0")},
      {"characters that are no temporary name's", "r" + netstring("a"), "l" + netstring("ABCDEFGH")},
      {"a target outside the record's directory named from it", "r" + netstring("../a"), "l" + netstring("abcdefgh")},
      {"a relative target elsewhere", "a" + netstring("a"), "l" + netstring("abcdefgh")},
      {"a NUL in a target", "a" + netstring(std::string("/a\0b", 4)), "l" + netstring("abcdefgh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(victim, "mine");
    put(other_victim, "mine");
    put(d / "a.abcdefgh.tmp", "mine too");
    const std::string bytes = signed_record(c.target_field, c.temporary_field);
    std::vector<SwitchEntry> entries;
    EXPECT_EQ(read_record(bytes, record, entries), RecordBytes::STRANGE_NAMES);
    put(record, bytes);
    const Settlement s = settle_pending_switch(record, wait_without_limit);
    EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
    EXPECT_EQ(s.reason, "the record " + record + " names files that no switch makes, so it is left as it is");
    EXPECT_EQ(bytes_of(victim), "mine");
    EXPECT_EQ(bytes_of(other_victim), "mine");
    EXPECT_EQ(bytes_of(d / "a.abcdefgh.tmp"), "mine too");
    EXPECT_EQ(bytes_of(record), bytes);
  }
  // The same fields as a switch writes them settle: the probe's file goes.
  put(record, signed_record("r" + netstring("a"), "l" + netstring("abcdefgh")));
  EXPECT_EQ(settle_pending_switch(record, wait_without_limit).outcome, Settlement::Outcome::UNDONE);
  EXPECT_EQ(listing(d), (std::set<std::string>{"notes", "victim0.tmp"}));

  // Nor does a switch write a temporary name of any other form.
  std::string image;
  EXPECT_EQ(record_image({entry(d / "a", d / "a.tmp", "x")}, record, image), EINVAL);
  EXPECT_EQ(record_image({entry(d / "a", d / "b.abcdefgh.tmp", "x")}, record, image), EINVAL);
  EXPECT_EQ(record_image({entry(d / "a", d / ".abcdefgh.tmp", "x")}, record, image), 0);
}

TEST(SettlePendingSwitch, ARecordOfAnotherUsersIsRefusedAndItsSwitchIsNotFinished) {
  // A whole record of a switch that could be finished: were it this
  // user's, its files would be renamed over the targets.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the record to another user";
  PendingSet set("settle_another_users");
  for (std::size_t i = 0; i < 3; ++i) set.write_new(i);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(set.record.c_str(), kNobody, kNobody), 0);
  const std::set<std::string> before = listing(set.dir);
  const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "the record " + set.record.string() +
                          " belongs to another user, and a run settles only records its own user made");
  EXPECT_EQ(set.contents(), kOld);
  EXPECT_EQ(listing(set.dir), before);

  // A switch to these names does not take it as settled either.
  HeldRecord held;
  std::string refusal;
  EXPECT_EQ(held.create(set.record.string(), wait_without_limit, &refusal), EEXIST);
  EXPECT_EQ(refusal, s.reason);
  EXPECT_EQ(listing(set.dir), before);
}

TEST(SettlePendingSwitch, ARecordTooLongToBeOneIsRefusedForItsLength) {
  // Longer than any record (16 MiB): read up to its limit, refused for
  // that, whatever an earlier call left in errno.
  PendingSet set("settle_too_long");
  ASSERT_EQ(::truncate(set.record.c_str(), (off_t{16} << 20) + 1), 0);
  errno = ENOSPC;
  const Settlement s = settle_pending_switch(set.record.string(), wait_without_limit);
  EXPECT_EQ(s.outcome, Settlement::Outcome::REFUSED);
  EXPECT_EQ(s.reason, "the record " + set.record.string() + " cannot be read: " + std::strerror(EFBIG));
  EXPECT_EQ(set.contents(), kOld);
  EXPECT_TRUE(fs::exists(set.record));
}

}  // namespace
