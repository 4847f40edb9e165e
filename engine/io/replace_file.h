// Every file the engine writes for a caller (weights, best weights,
// histories, bearoff databases) goes through this header, so that the
// caller's file changes only when a save succeeds, a save never removes or
// writes any file but its own, and a save reported done survives a power
// loss. Files that belong together (a checkpoint of several networks and
// its history) are switched as one step that a killed process cannot split
// (switch_files, with a record the next run settles: switch_record.h). A
// save can be tried out before long work (probe_save, probe_saves),
// meeting the path exactly as the save will.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/switch_record.h"
#include "engine/io/waits.h"

namespace tamrel {

// Why a save failed, or would fail: the step that met the failure, the
// system's error there, and the file of the set it concerned.
struct SaveFailure {
  enum class Step {
    NONE,            // saved (or, for a probe, nothing in the way)
    NO_FILE,         // an empty path (ENOENT) or a directory (EISDIR)
    LOOKUP,          // the path or its links could not be followed (ELOOP, EACCES, ENOTDIR, ...; words: a link not followed)
    CREATE,          // no new file could be created in directory
    NAME,            // the target's own name cannot be made there (ENAMETOOLONG), so no rename could make it
    KEPT_WHOLE,      // a regular file whose directory refuses new files, under NEVER_A_REGULAR_FILE
    RENAME_REFUSED,  // the rename over the file would be refused, seen before it is made (refusal says why)
    RECORD,          // the record of a switch could not be made or written (words say why, if in words)
    WRITE,           // writing, syncing or closing a file failed
    RENAME,          // the rename over the target failed
    SYNC_DIRECTORY,  // the directory sync after the renames failed (the files hold the new bytes)
  };
  // RENAME_REFUSED: what the rename would meet (save_steps::rename_refusal).
  enum class Refusal {
    NONE,
    DIRECTORY_IMMUTABLE,    // the directory is immutable (chattr +i)
    DIRECTORY_APPEND_ONLY,  // the directory is append-only (chattr +a): none of its entries may be removed
    MOUNT_POINT,            // the file is mounted on its own (EBUSY)
    IMMUTABLE,              // the file is immutable
    APPEND_ONLY,            // the file is append-only
    STICKY,                 // another user's file in a directory with the sticky bit
  };
  Step step = Step::NONE;
  int error = 0;          // the errno of the call that failed, or that would (0 for KEPT_WHOLE)
  std::size_t file = 0;   // the failed file's index in the set
  std::string directory = {};  // CREATE, KEPT_WHOLE, RENAME_REFUSED: the file's directory ("." for the current one)
  Refusal refusal = Refusal::NONE;
  // RENAME of a switch: files of the set were renamed before this one, so
  // the targets hold files of two saves; the record and the remaining
  // temporary files stay for the next run to finish the switch.
  bool mixed = false;
  std::string words = {};  // LOOKUP: the link not followed; RECORD: a record there that could not be settled

  explicit operator bool() const { return step != Step::NONE; }
  // In words a user can act on: "it is a directory", "a new file cannot be
  // created in <directory>: Permission denied", "File too large", ...
  std::string reason() const;
};

// Where a save may write a file in place rather than replace it.
enum class InPlace {
  // Wherever save_file does: devices, pipes, sockets, and an existing file
  // whose directory refuses new files.
  WHERE_NEEDED,
  // Devices, pipes and sockets only: a regular file is replaced, or the save
  // fails before it is touched (a file rewritten again and again, such as a
  // checkpoint, would be lost to the first write that fails part-way).
  NEVER_A_REGULAR_FILE,
};

// Saves bytes as the file at path, in one step:
//
// - An empty path, and one naming a directory (or a link to one), is refused
//   before anything is created or written; so is a path whose links cannot
//   be followed (a link that names itself). A path holding a NUL character
//   throws std::invalid_argument (require_plain_path), as read_file does.
// - A regular file, or a name not yet taken, is replaced in one step: the
//   bytes go to a temporary file of the save's own, created exclusively in
//   the target's directory under a fresh name ("<name>.<8 characters>.tmp",
//   or ".<8 characters>.tmp" there when the name leaves no room), through
//   the descriptor that created it; it is synced and renamed over the
//   target, and then the directory is synced so that the rename survives a
//   power loss (a file system that cannot sync a directory is taken as it
//   is; an error while syncing fails the save, though the file already has
//   the new bytes). Two saves to one path thus each rename a complete file,
//   and the last rename wins. On any failure before the rename only that
//   temporary file is removed: no other name, a caller's "<name>.tmp"
//   included, is touched. A rename the system would refuse (an immutable
//   or append-only file or directory, a file mounted on its own, another
//   user's file in a directory with the sticky bit) fails the save before
//   its temporary file is made.
// - The new file keeps the old one's permissions, and its owner and group
//   where the system allows it: root keeps both, another user keeps the
//   group if it is one of theirs; a change the system refuses leaves the
//   saver's own and does not fail the save. A new name gets 0666 less the
//   umask and the saver's owner and group, as any new file.
// - A symbolic link stays; the file at the end of its links is replaced,
//   or made there when there is none yet (a link to nothing). Links are
//   followed only where the kernel's fs.protected_symlinks rule would,
//   whatever the system's setting (save_steps::save_target): any other
//   fails the save (LOOKUP).
// - Where the file cannot be replaced but may be written, it is written in
//   place (truncated, then written), so a failure part-way leaves it
//   incomplete: a device, a pipe or a socket (/dev/null; a rename would put
//   a file in its place), and an existing file whose directory refuses new
//   files. Only the file the save looked at is written, never another user's
//   pipe or file in a world-writable sticky directory but the directory
//   owner's (save_steps::write_in_place). It is opened without waiting: a
//   pipe that no one reads fails the save at once instead of holding it (and
//   its thread) until a reader comes. A pipe or a device that has no room
//   for the bytes yet is waited on in slices, asking waits between them: a
//   slow reader gets every byte, and an answer to give up fails the save. A
//   regular file written in place is synced.
// - Every system call a signal cuts short asks waits before it is made
//   again. An answer to give up fails the save; an exception from waits
//   leaves it, and the save is then as any failed one.
// - A process killed during a save leaves the target as it was, and its
//   temporary file behind (a switch's record names them for the next run).
//
// Returns the failure, or one whose step is NONE. waits has no default: a
// saver that forgot it must not compile into a wait without limit (C++
// programs and tests with no one to ask pass wait_without_limit).
SaveFailure save_file(const std::string& path, std::string_view bytes, FileWaits waits,
                      InPlace in_place = InPlace::WHERE_NEEDED);

// save_file, answering whether it succeeded.
bool replace_file(const std::string& path, const std::string& bytes, FileWaits waits);

// The same for what write(out) puts on its stream: all of it is written to
// memory first, and only then does the save touch the file system. write
// returning false, or a failing stream, fails the save with nothing
// created; its exceptions propagate, with nothing created. A path that
// names no file (empty, a directory, links that cannot be followed) is
// refused before write is called.
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits);

// One file of a switch: its path, its bytes (not copied), its group and
// where it may be written in place. Group 0 is the switch's own: a failure
// there fails the switch. A failure in another group before its renames
// leaves that group out (its temporary files removed, its targets as they
// were) and the rest goes on.
struct SwitchFile {
  std::string path;
  std::string_view bytes;
  int group = 0;
  InPlace in_place = InPlace::NEVER_A_REGULAR_FILE;
};

struct SwitchOutcome {
  SaveFailure failure;                // of group 0, or of the record: the switch failed
  std::vector<SaveFailure> left_out;  // by group: why it was left out (step NONE: switched, or none such)
};

// Saves files, each as save_file does, as one step that a process ended
// between two renames cannot split, so that a reader never finds files of
// two sets side by side: every path is followed and every temporary file
// created, written and synced before any rename (and every file written in
// place before them too), then the temporary files are renamed over their
// targets in order, then each directory is synced once. Before its first
// temporary file is made it saves a record at record.path (switch_record.h)
// naming every temporary file and its target, marks it ready before the
// first rename, and removes it once every rename is made and synced; the
// next run settles a record it finds (settle_pending_switch). A failure
// before the renames removes the switch's own temporary files and leaves
// every target of the failed group as it was (but for a file written in
// place). A rename refused after others were made keeps the record and the
// remaining temporary files (failure.mixed), for the next run to finish. A
// record already at `record` is another switch's: waited for while a
// process holds it, settled when none does. An empty record path keeps no
// record (a single file needs none). An exception from waits leaves it as a
// failure would.
SwitchOutcome switch_files(const SwitchRecord& record, const std::vector<SwitchFile>& files, FileWaits waits);

// Tries a save to path as switch_files would meet it, without writing:
// follows the path's links, looks at what the rename will meet
// (RENAME_REFUSED), and creates the save's own temporary file beside the
// target and removes it. For a name not yet taken whose temporary file had
// to take the short form, the name's length is checked against the
// directory's limit (pathconf), never by making the name. A device, a
// pipe or a socket is not opened (opening a pipe would end its reader's
// stream): the save writes it in place, and only the save can find whether
// it may. A path it cannot judge better than the save (nothing in the way)
// gives a failure whose step is NONE. Removes only what it created; never
// waits on a pipe.
//
// What it cannot know: what the system decides only when the save is made
// (a full disk, a quota, a file-size limit, a network file system's or a
// security module's own refusal, a file system remounted read-only), and
// whatever changes between the probe and the save.
SaveFailure probe_save(const std::string& path, InPlace in_place);

// probe_save for each of paths in turn, with the temporary files named
// first in a record at record.path (as a switch names them), so that a
// process ended between making one and removing it leaves nothing the next
// run's settle_pending_switch does not remove. Returns the first failure
// (its file the index in paths). An empty record path keeps no record. A
// record another process holds is waited for as a switch waits (waits).
SaveFailure probe_saves(const std::vector<std::string>& paths, InPlace in_place, const SwitchRecord& record,
                        FileWaits waits);

}  // namespace tamrel
