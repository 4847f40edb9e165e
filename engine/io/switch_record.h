// The record of a switch: several files that must change together (a
// checkpoint of several networks and its history) are renamed over their
// targets one by one, and a process ended in between (a kill, a crash, a
// power cut) would leave files of two sets side by side. So a switch first
// saves a small record at a name of the caller's choosing, derived from the
// set's own names so that the next run finds it, in one of two states:
//
// - planned: before the first temporary file is made, each temporary file
//   the switch will make, the target it will be renamed over and which
//   file the target was before, with a digest; written whole, synced and
//   locked under no name, and only then given its name (a link, refused
//   when another record is there), so that a record at its name reads
//   whole unless it was damaged;
// - ready: a line appended and synced once every temporary file is written
//   and synced, before the first rename: which entries switch and which
//   were left out, with a digest of the whole record, so that no damaged
//   byte makes a record ready or changes what a ready one renames. A ready
//   line that does not read whole was cut short before any rename: the
//   record is planned.
//
// The record goes once every rename is made and synced.
//
// The rule that makes settling safe, in one place (settle_pending_switch):
// a run settles only a record its own user owns, whose bytes read whole and
// name nothing but targets and their temporary names (save_steps's two
// forms, beside the target); it touches only those temporary files, and
// only those of its own user (regular files, never a link): a ready record
// is finished (each temporary file renamed over its target), a planned one
// is undone (each temporary file removed: no rename can have begun). A
// target that is not as the record says (a planned record whose target
// changed, a ready one whose temporary file is gone from a target never
// renamed) is files of two sets: refused in words naming them, nothing
// touched. A record that does not read whole (damage, a copy, an earlier
// version's) is removed only when no temporary file of any file a record
// at its name may name is there (a switch that stopped part-way leaves
// temporary files); otherwise it is refused, naming them. Anything else at
// the record's name (another user's record, a file that is no record, a
// link) is refused and left alone. Only the trainers settle records (their
// runs' own and their resume files' runs').
//
// The record is 0600 whatever the umask and held under an advisory lock
// (flock) while a process switches: a second process of the same names
// waits for it in slices, asking its waits, and says what it waits for
// after a few seconds, instead of settling a switch that is still running.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
};

// What a record's bytes are: whole (entries read; ready when its ready line
// reads whole), not whole (cut short, damaged, or an earlier version's: a
// record's first words, then anything), not a record at all (a file of
// someone else's at its name), or whole but naming files no switch names
// (a target in the record's directory that is no plain name, one elsewhere
// whose path is not absolute, temporary characters temporary_name never
// gives): someone else's writing.
enum class RecordBytes { WHOLE, NOT_WHOLE, FOREIGN, STRANGE_NAMES };
RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries,
                        bool& ready);

// Where a switch keeps its record: the record's path (empty: none), every
// file a record there may name (so that one that does not read whole is
// judged by what a switch of any of them leaves), and where a wait on
// another process's record says what it waits for (nullptr: std::cout; a
// trainer's console, so that the line is never cut into another's).
struct SwitchRecord {
  std::string path = {};
  std::vector<std::string> files = {};
  std::ostream* said = nullptr;
};

// A record made and held by a switch in progress: written whole and
// locked, then given its name, marked ready, removed when done.
class HeldRecord {
 public:
  HeldRecord() = default;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Writes entries as the whole planned record, synced and locked, and
  // gives it its name (the directory synced). A record already there is
  // another switch's: waited for while a process holds it, settled when
  // none does, and tried again after a pause (RetryPauses, asking waits).
  // Returns 0, or why not (ECANCELED when waits gave up; EEXIST, the reason
  // in words in *refusal, when the record there could not be settled or is
  // still there after many settlements; EINVAL for a temporary name of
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
  bool held() const { return fd_.get() >= 0; }

 private:
  Descriptor fd_{-1};
  std::string path_;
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
// none there, or none that names path (a record of another set, a file
// that is no record); this user's record naming path or not reading whole,
// to settle before path is read; or one this run can neither read nor
// settle that may name it (another user's), whose switch a reader waits
// out.
enum class RecordFor { NONE, TO_SETTLE, ANOTHER_USERS };
RecordFor record_for(const std::string& record, const std::string& path, FileWaits waits);

}  // namespace tamrel
