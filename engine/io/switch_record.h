// The record of a switch: several files that must change together (a
// checkpoint of several networks and its history) are renamed over their
// targets one by one, and a process ended in between (a kill, a crash, a
// power cut) would leave files of two sets side by side. So a switch first
// saves a small record at a name of the caller's choosing, derived from the
// set's own names so that the next run finds it: every temporary file the
// switch will make, the target it will be renamed over, the size and digest
// of its bytes, and which file the target was before. The record is made
// before the first temporary file, so that a run that finds it knows every
// file the switch made; it is removed once every rename is done and synced.
//
// A run that starts on the set settles a record it finds before it reads
// any file of the set (settle_pending_switch): it finishes the switch when
// every file not yet renamed has its whole temporary file on disk, undoes
// it (removing the temporary files) when no rename had happened, and
// otherwise refuses in words that name the files of each set. It settles
// only a record of its own user's (settling renames and removes the files
// a record names) that names nothing but the names a switch gives (each
// temporary file beside its target, as save_steps::temporary_name makes
// it), and refuses any other, as it refuses one it cannot read or remove
// (a record left in place would be settled again by every start). Files of one
// group switch together or not at all; groups other than the first (a
// checkpoint's best networks, its history) may be left out of a switch
// whose first group went through.
//
// The record is held under an advisory lock (flock) while a process
// switches: a second process of the same names waits for it in slices,
// asking its waits, instead of settling a switch that is still running.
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
  int group = 0;             // files of one group are renamed together or not at all
  bool required = true;      // the group's failure fails the switch (false: it may be left out)
  bool renamed_over = true;  // false: a file made only to be removed (a probe's), never renamed
  std::string target;        // the file the rename replaces: the end of the path's links
  std::string temporary;     // the switch's own file beside it: save_steps::temporary_name's long or short form
  std::uint64_t size = 0;    // of the new bytes
  std::uint64_t digest = 0;  // save_steps::digest of the new bytes
  bool had_old = false;      // a file was at target before the switch:
  std::uint64_t old_dev = 0, old_ino = 0;  // that file
};

// The record's bytes, for a record at the path record, in image (its
// targets' names are kept relative to its directory where they lie in it,
// and made absolute otherwise). Returns 0, or why they cannot be made: the
// working directory cannot be read (for a relative target elsewhere), or
// EINVAL for a temporary name of neither of save_steps's forms.
int record_image(const std::vector<SwitchEntry>& entries, const std::string& record, std::string& image);

// What a record's bytes are: whole (entries read), cut short (the record of
// a process ended while writing it: made but not yet, or not wholly,
// written), not a record at all (a file of someone else's at its name), or
// whole but naming files no switch names (a target in the record's
// directory that is no plain name, a target elsewhere whose path is not
// absolute, temporary characters temporary_name never gives): someone
// else's writing, never settled.
enum class RecordBytes { WHOLE, CUT_SHORT, FOREIGN, STRANGE_NAMES };
RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries);

// A record made and held by a switch in progress: created exclusively,
// locked, written whole and synced (its name too), removed when done.
class HeldRecord {
 public:
  HeldRecord() = default;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Makes the record at path. A record already there is another switch's:
  // waited for while a process holds it, settled (settle_pending_switch)
  // when none does, and made again after a pause (RetryPauses, asking
  // waits). Returns 0, or why it could not be made (ECANCELED when waits
  // gave up; EEXIST, with the reason in words in *refusal, when the record
  // there could not be settled, is no record, or is still there after many
  // settlements). waits is kept for the writes.
  int create(const std::string& path, FileWaits waits, std::string* refusal);
  // Writes entries as the whole record, synced (the first time, its
  // directory too, so that its name survives a power loss). Returns 0 or why not.
  int write(const std::vector<SwitchEntry>& entries);
  // Removes the record (not synced: one a power cut brings back names a
  // switch that is done or undone, and settles as such). Returns 0 or why not.
  int remove();
  bool held() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

 private:
  Descriptor fd_{-1};
  std::string path_;
  FileWaits waits_ = wait_without_limit;
  bool named_durably_ = false;
};

// What a run found at a record, and what it did.
struct Settlement {
  enum class Outcome {
    NONE,      // no record
    FINISHED,  // every file of the switch now holds its new bytes (groups that had to be left out undone)
    UNDONE,    // no rename had happened: the temporary files are removed, every target as it was
    REFUSED,   // files of two sets side by side that cannot be made one: nothing touched
  };
  Outcome outcome = Outcome::NONE;
  std::string reason;  // REFUSED: why, naming the files of each set (and the record)
};

// Settles the record at record, if there is one: waits (in slices, asking
// waits) while another process holds it, then finishes or undoes the
// switch it records, or refuses (see the header's comment). A record cut
// short (no rename can have begun) is removed; a file there that is no
// record, or a record of another user's or naming files no switch makes,
// is refused and left alone; so is one that cannot be read, and one that
// cannot be removed once settled. Throws only what waits throws.
Settlement settle_pending_switch(const std::string& record, FileWaits waits);

// Whether the record at record names path (its links followed) among its
// targets (a probe's included), or is a record cut short (made before any
// file of its switch, so that settling it only removes it); false when
// there is no record, or none that can be read.
bool record_names(const std::string& record, const std::string& path);

}  // namespace tamrel
