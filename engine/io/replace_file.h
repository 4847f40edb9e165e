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

#include <string>
#include <string_view>
#include <vector>

#include "engine/io/save_failure.h"
#include "engine/io/switch_record.h"
#include "engine/io/waits.h"

namespace tamrel {

// Saves bytes as the file at path, in one step:
//
// - The path is walked once, to the directory it ends in, and every step
//   after (the temporary file, the write, the rename, the directory's sync)
//   acts on that directory, never on the path's text again
//   (save_steps::save_target). An empty path, one naming a directory (or a
//   link to one), and one whose links cannot be followed (a link that names
//   itself, another user's link the kernel's fs.protected_symlinks rule
//   would not follow, whatever the system's setting) are refused before
//   anything is created or written. A path holding a NUL character throws
//   std::invalid_argument (require_plain_path), as read_file does.
// - A regular file, or a name not yet taken (a link to nothing included:
//   the link stays), is replaced in one step: the bytes go to a temporary
//   file of the save's own, created exclusively beside the target under a
//   fresh name (save_steps::temporary_name), written through the descriptor
//   that created it, given the old file's mode, owner and group where the
//   system allows (save_steps::keep_owner_and_mode), synced and renamed over
//   the target; then the directory is synced, so that the rename survives a
//   power loss (an error there fails the save, though the file has the new
//   bytes). Two saves to one path each rename a complete file; the last
//   wins. A failure before the rename removes only that temporary file. A
//   rename the system would refuse (save_steps::rename_refusal) fails the
//   save before anything is made.
// - Where the file cannot be replaced but may be written, it is written in
//   place (truncated, then written; a failure part-way leaves it
//   incomplete): a device, a pipe or a socket (a rename would put a file in
//   its place), and an existing file whose directory refuses new files;
//   only the file the save looked at (save_steps::open_in_place), opened
//   without waiting (a pipe no one reads fails the save at once), a slow
//   reader waited for in slices, asking waits. A descriptor's link
//   (/proc/self/fd/N, /dev/stdout) leads to the descriptor's own file: a
//   pipe or a device is written so; a regular file, which no rename can
//   replace, fails the save (LOOKUP, in words).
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
// between two renames cannot split: every path is walked and every
// temporary file created, written and synced (and every file to write in
// place opened) before any rename; then the renames, in order; then each
// directory synced once; and only then is a file that cannot be replaced
// (a pipe, a device) written in place, since that cannot be undone. Before
// its first temporary file is made it saves a record at record.path
// (switch_record.h) naming every temporary file and its target, marks it
// ready before the first rename, and removes it once every rename is made
// and synced. A failure before the renames, and a first rename that fails
// (the ready line taken away, or the record removed), leave every target of
// the failed group as it was and no file of the switch's own. A rename
// refused after others were made keeps the ready record and the remaining
// temporary files (failure.mixed) for the next run to finish, and so does
// anything that leaves once the record is ready (an exception included). A
// record already at record.path is another switch's: waited for while a
// process holds it, settled when none does. An empty record path keeps no
// record (a single file needs none).
SwitchOutcome switch_files(const SwitchRecord& record, const std::vector<SwitchFile>& files, FileWaits waits);

// Tries a save to path as switch_files would meet it, without writing: the
// same walk, the same look at what the rename will meet, the save's own
// temporary file made and removed (a new name's length checked against the
// directory's limit, never by making it). A device, a pipe or a socket is
// not opened (that would end a pipe reader's stream). Removes only what it
// created. It cannot know what the system decides only at the save (a full
// disk, a quota, a file-size limit, a network file system's or a security
// module's refusal, a remount read-only), nor what changes in between.
SaveFailure probe_save(const std::string& path, InPlace in_place);

// probe_save for each of paths in turn, with the temporary files named
// first in a record at record.path (as a switch names them, never made
// ready), so that a process ended between making one and removing it leaves
// nothing the next run's settle_pending_switch does not remove. Returns the
// first failure (its file the index in paths); a record that could not be
// made after them. An empty record path keeps no record. A record another
// process holds is waited for as a switch waits (waits).
SaveFailure probe_saves(const std::vector<std::string>& paths, InPlace in_place, const SwitchRecord& record,
                        FileWaits waits);

}  // namespace tamrel
