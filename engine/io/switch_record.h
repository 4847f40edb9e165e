// The record of a switch: several files that must change together (a
// checkpoint of several networks and its history) are renamed over their
// targets one by one, and a process ended in between (a kill, a crash, a
// power cut) would leave files of two sets side by side. So a switch first
// saves a small record at a name of the caller's choosing, derived from the
// set's own names so that the next run finds it, in one of two states:
//
// - planned: written whole and synced before the first temporary file is
//   made, naming each temporary file the switch will make, the target it
//   will be renamed over and which file the target was before;
// - ready: marked (one byte, synced) once every temporary file is written
//   and synced, and before the first rename; entries of files left out of
//   the switch are marked (one byte each) before that.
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
// touched. A record that does not read whole (a process ended while it was
// first written, or damage, a copy, an earlier version's record) is removed
// only when no temporary file of the caller's targets is there (a target
// changes only by a rename from a whole ready record, and a switch that
// stopped part-way leaves temporary files); otherwise it is refused, naming
// them. Anything else at the record's name (another user's record, a file
// that is no record, a link) is refused and left alone. Only the trainers
// settle records (their runs' own and their resume files' runs').
//
// The record is 0600 whatever the umask and held under an advisory lock
// (flock) while a process switches: a second process of the same names
// waits for it in slices, asking its waits, and says what it waits for
// after a few seconds, instead of settling a switch that is still running.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// The record's bytes, for a record at the path record, planned (its
// targets' names are kept relative to its directory where they lie in it,
// and made absolute otherwise). Returns 0, or why they cannot be made: the
// working directory cannot be read (for a relative target elsewhere), or
// EINVAL for a temporary name of neither of save_steps's forms.
int record_image(const std::vector<SwitchEntry>& entries, const std::string& record, std::string& image);

// What a record's bytes are: whole (entries read), not whole (cut short,
// damaged, or an earlier version's: a record's first words, then anything),
// not a record at all (a file of someone else's at its name), or whole but
// naming files no switch names (a target in the record's directory that is
// no plain name, a target elsewhere whose path is not absolute, temporary
// characters temporary_name never gives): someone else's writing.
enum class RecordBytes { WHOLE, NOT_WHOLE, FOREIGN, STRANGE_NAMES };
RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries,
                        bool& ready);

// A record made and held by a switch in progress: created exclusively,
// locked, written whole and synced (its name too), marked ready, removed
// when done.
class HeldRecord {
 public:
  HeldRecord() = default;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Makes the record at path. A record already there is another switch's:
  // waited for while a process holds it, settled (settle_pending_switch,
  // with targets) when none does, and made again after a pause
  // (RetryPauses, asking waits). Returns 0, or why it could not be made
  // (ECANCELED when waits gave up; EEXIST, with the reason in words in
  // *refusal, when the record there could not be settled, is no record, or
  // is still there after many settlements). waits is kept for the writes.
  int create(const std::string& path, const std::vector<std::string>& targets, FileWaits waits,
             std::string* refusal);
  // Writes entries as the whole planned record, synced (its directory too,
  // so that its name survives a power loss). Once only. Returns 0 or why not.
  int write(const std::vector<SwitchEntry>& entries);
  // Marks the entries left out (left_out[i] for entry i), synced, then the
  // record ready, synced. Returns 0 or why not.
  int ready(const std::vector<bool>& left_out);
  // Marks a ready record planned again (no rename was made after all),
  // synced. Returns 0 or why not.
  int planned_again();
  // Removes the record (not synced: one a power cut brings back names a
  // switch that is done or undone, and settles as such). Returns 0 or why not.
  int remove();
  bool held() const { return fd_.get() >= 0; }

 private:
  Descriptor fd_{-1};
  std::string path_;
  FileWaits waits_ = wait_without_limit;
  std::vector<std::size_t> flags_;  // where each entry's mark lies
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

// Settles the record at record, if there is one, by the rule above: waits
// (in slices, asking waits) while another process holds it, then finishes
// or undoes the switch it records, or refuses. targets: the caller's files
// (their links followed), whose temporary files tell a record that does
// not read whole from one cut short. Throws only what waits throws.
Settlement settle_pending_switch(const std::string& record, const std::vector<std::string>& targets,
                                 FileWaits waits);

// Whether the record at record names path (its links followed) among its
// targets, or does not read whole (so that settling it looks for what its
// switch left); false when there is no record, or none that can be read.
bool record_names(const std::string& record, const std::string& path);

}  // namespace tamrel
