// The record of a switch: several files that must change together (a
// checkpoint of several networks and its history) are renamed over their
// targets one by one, and a process ended in between (a kill, a crash, a
// power cut) would leave files of two sets side by side. So a switch first
// saves a small record at a name of the caller's choosing, derived from the
// set's own names so that the next run finds it, in one of two states:
//
// - planned: before the first temporary file is made, each temporary file
//   the switch will make, the target it will be renamed over and which
//   file the target was, ending with a digest of the record's own bytes
//   (it tells a record that reads whole, nothing of the files); written
//   whole and synced under no name, and only then given its name (a link,
//   refused when another record is there) and locked through that name;
// - ready: a line appended and synced once every temporary file is written
//   and synced, before the first rename: which entries switch and which
//   were left out, with a digest of the whole record, so that no damaged
//   byte makes a record ready or changes what a ready one renames (a ready
//   line that does not read whole was cut short before any rename).
//
// The record goes once every rename is made and synced.
//
// The rule that makes settling safe, in one place (settle_pending_switch):
// a run settles only a record its own user owns, whose bytes read whole and
// name nothing but targets and their temporary names (save_steps's two
// forms, beside the target), each target's directory reached once. A
// rename empties its temporary name: a target that changed since the
// record was made, with nothing at its temporary name, was renamed; with
// a file still there, this switch did not rename it (a copy of the
// directory, a restore). A target that did not change is renamed over
// (ready) or its temporary name removed (planned) only as a temporary file
// the switch made: a regular file of the run's user, whatever its links
// (never a link or another user's file; a second name, as a snapshot made
// with hard links gives one, makes it no other file). A temporary name that
// is a second name of its own target (a deduplicating tool's link) goes:
// a rename would leave the target as it is. A ready record is finished; a
// ready one that renamed nothing yet, and a planned one, are undone (every
// target is still the older file). A planned record whose target changed
// all the same (a copy of a live directory mid-switch) may lie beside
// newer files that undoing would lose; a ready one with a target changed
// and its file still at its temporary name, or with a temporary file gone
// or not the switch's while others were renamed, leaves two sets: each is
// refused in words naming the files of each set and every file at the
// record's temporary names, whoever's, to remove with the record (a
// directory there to move away), nothing touched. No switch is finished
// with nothing renamed while its pending files are there. A record that
// does not read whole (damage, a copy, an earlier version's) is removed
// only when no temporary file of any file a record at its name may name is
// there; else it is refused, naming them, or the directory that could not
// be listed. Anything else at its name is refused, left alone.
//
// The record is 0600 whatever the umask and held under an advisory lock
// (flock) while a process switches, taken through the record's name as
// every start opens it (on FUSE each name of a file can be an inode of its
// own to the kernel, and a lock taken through one is not seen through
// another) and kept once the file there proves to hold the bytes the switch
// wrote: a second process of the same names waits for it in slices, asking
// its waits, and says what it waits for after a few seconds. A child
// forked meanwhile holds no record of its parent's (RecordDescriptor).
// Where a file system has no unnamed files, the record is first written
// under a temporary name of its own, locked before its first byte; a
// settling start removes its user's such files that have bytes and no lock
// (a killed start's) and names, never removes, an empty one (a live start
// may not have locked it yet). Nothing another user can lock (the
// directory, a file of theirs) holds a switch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/io/descriptor.h"
#include "engine/io/waits.h"

namespace tamrel {

// One file of a switch.
struct SwitchEntry {
  std::string target;     // the file the rename replaces: the end of the path's links
  std::string temporary;  // the switch's own file beside it: save_steps::temporary_name's long or short form
  bool had_old = false;   // a file was at target before the switch:
  std::uint64_t old_dev = 0, old_ino = 0;  // that file
  bool left_out = false;  // not switched after all (its temporary file removed)
  int dir = -1;  // a switch's: the target's directory (the record names a target there by its name alone)
};

// What a record's bytes are: whole (entries read; ready when its ready line
// reads whole), not whole (cut short, damaged, or an earlier version's: a
// record's first words, then anything), not a record at all (someone
// else's file at its name), or whole but naming files no switch names (a
// target in the record's directory that is no plain name, one elsewhere
// whose path is not absolute, characters temporary_name never gives).
enum class RecordBytes { WHOLE, NOT_WHOLE, FOREIGN, STRANGE_NAMES };
RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries,
                        bool& ready);

// Where a switch keeps its record: the record's path (empty: none), every
// file a record there may name (one that does not read whole is judged by
// what a switch of any of them leaves), and where a wait on another
// process's record is said (nullptr: std::cout; a trainer's console).
struct SwitchRecord {
  std::string path = {};
  std::vector<std::string> files = {};
  std::ostream* said = nullptr;
};

// A descriptor of a record, registered while open: a child forked
// meanwhile closes its copy at once (the record's lock belongs to the open
// file, which the child's copy would hold for as long as the child lives).
class RecordDescriptor {
 public:
  RecordDescriptor() = default;
  ~RecordDescriptor() { reset(); }
  RecordDescriptor(const RecordDescriptor&) = delete;
  RecordDescriptor& operator=(const RecordDescriptor&) = delete;
  int open(const std::function<int()>& opener);  // holds what opener opens: 0, or its errno
  void reset();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A record made and held by a switch in progress: written whole, given
// its name and locked through it, marked ready, removed when done.
class HeldRecord {
 public:
  HeldRecord() = default;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Writes entries as the whole planned record, synced, names it in the
  // directory its path's walk reached and locks it through that name. A
  // record already there is another switch's: waited for while held,
  // settled when not, and tried again after a pause. Returns 0, or why not (ECANCELED when waits
  // gave up; EEXIST for a record there not settled, EACCES for a link on its
  // path not followed, in words in *refusal; EINVAL for a temporary name of
  // neither of save_steps's forms).
  int create(const SwitchRecord& record, const std::vector<SwitchEntry>& entries, FileWaits waits,
             std::string* refusal);
  // Appends the ready line (left_out[i] for entry i), synced. Returns 0 or why not.
  int ready(const std::vector<bool>& left_out);
  // Takes the ready line away (no rename was made after all), synced.
  int planned_again();
  // Removes the record (not synced: one a power cut brings back names a
  // switch that is done or undone, and settles as such). Returns 0 or why not.
  int remove();
  bool held() const { return dir_.get() >= 0; }

 private:
  RecordDescriptor fd_;
  Descriptor dir_{-1};  // the record's directory, and its name there
  std::string name_;
  std::string planned_;  // the planned record's bytes
};

// What a run found at a record, and what it did.
struct Settlement {
  enum class Outcome {
    NONE,      // no record
    FINISHED,  // every file of the switch now holds its new bytes (files left out as they were)
    UNDONE,    // no rename had happened: the temporary files are removed, every target as it was
    REFUSED,   // files of two sets side by side that cannot be made one, or a record not to be settled: nothing touched
  };
  Outcome outcome = Outcome::NONE;
  std::string reason;  // REFUSED: why, naming the files of each set (and the record)
};

// Settles the record at record.path, if there is one, by the rule above:
// waits (in slices, asking waits) while another process holds it, then
// finishes or undoes the switch it records, or refuses. Throws only what
// waits throws.
Settlement settle_pending_switch(const SwitchRecord& record, FileWaits waits);

// What the record at `record` is to a reader of path (its links followed):
// none, or none naming path; this user's, naming path or not reading
// whole, to settle before path is read; or one this run can neither read
// nor settle that may name it (another user's), to wait out.
enum class RecordFor { NONE, TO_SETTLE, ANOTHER_USERS };
RecordFor record_for(const std::string& record, const std::string& path, FileWaits waits);

}  // namespace tamrel
