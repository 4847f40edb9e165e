// Every file the engine writes for a caller (weights, best weights,
// histories, bearoff databases) goes through replace_file, so that the
// caller's file changes only when a save succeeds, a save never removes or
// writes any file but its own, and a save reported done survives a power
// loss. Files that belong together (a checkpoint of several networks) are
// saved as one set (replace_files), and a save can be tried out before long
// work (probe_save), meeting the path exactly as the save will.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/waits.h"

namespace tamrel {

// Makes bytes the file at path. Returns true when all of it succeeded.
// Only file-system work happens here: a caller that holds a lock (the
// Python bindings hold the interpreter lock while they serialise) can
// serialise first and call this without it.
//
// - An empty path, and one naming a directory (or a link to one), is refused
//   (false) before anything is created or written; so is a path whose links
//   cannot be followed (a link that names itself).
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
//   included, is touched.
// - The new file keeps the old one's permissions, and its owner and group
//   where the system allows it: root keeps both, another user keeps the
//   group if it is one of theirs; a change the system refuses leaves the
//   saver's own and does not fail the save. A new name gets 0666 less the
//   umask and the saver's owner and group, as any new file.
// - A symbolic link stays; the file at the end of its links is replaced,
//   or made there when there is none yet (a link to nothing).
// - Where the file cannot be replaced but may be written, it is written in
//   place (truncated, then written), so a failure part-way leaves it
//   incomplete: a device, a pipe or a socket (/dev/null; a rename would put
//   a file in its place), and an existing file whose directory refuses new
//   files. It is opened without waiting: a pipe that no one reads fails the
//   save at once instead of holding it (and its thread) until a reader
//   comes. A pipe or a device that has no room for the bytes yet is waited
//   on in slices, asking waits between them: a slow reader gets every byte,
//   and an answer to give up fails the save (a reader that stopped reading
//   holds it no longer than the caller allows). A regular file written in
//   place is synced.
// - Every system call a signal cuts short asks waits before it is made
//   again. An answer to give up fails the save; an exception from waits
//   leaves it, and the save is then as any failed one: before the rename
//   only its own temporary file is removed, and the target is as it was
//   (a file written in place is incomplete).
// - A process killed during a save leaves the target as it was, and its
//   temporary file behind.
//
// waits has no default: a saver that forgot it must not compile into a wait
// without limit (C++ programs and tests with no one to ask pass
// wait_without_limit).
bool replace_file(const std::string& path, const std::string& bytes, FileWaits waits);

// The same for what write(out) puts on its stream: all of it is written to
// memory first, and only then does the save touch the file system. write
// returning false, or a failing stream, fails the save with nothing
// created; its exceptions propagate, with nothing created. A path that
// names no file (empty, a directory, links that cannot be followed) is
// refused before write is called.
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits);

// One file of a set: its path and its bytes (not copied: they must outlive
// the save).
struct FileToSave {
  std::string path;
  std::string_view bytes;
};

// Where a save may write a file in place rather than replace it.
enum class InPlace {
  // Wherever replace_file does: devices, pipes, sockets, and an existing
  // file whose directory refuses new files.
  WHERE_NEEDED,
  // Devices, pipes and sockets only: a regular file is replaced, or the save
  // fails before it is touched (a file rewritten again and again, such as a
  // checkpoint, would be lost to the first write that fails part-way).
  NEVER_A_REGULAR_FILE,
};

// Why a save failed, or would fail: the step that met the failure, the
// system's error there, and the file of the set it concerned.
struct SaveFailure {
  enum class Step {
    NONE,            // saved (or, for a probe, nothing in the way)
    NO_FILE,         // an empty path (ENOENT) or a directory (EISDIR)
    LOOKUP,          // the path or its links could not be followed (ELOOP, EACCES, ENOTDIR, ...)
    CREATE,          // no new file could be created in directory
    NAME,            // the target's own name cannot be created (ENAMETOOLONG), so no rename could make it
    KEPT_WHOLE,      // a regular file whose directory refuses new files, under NEVER_A_REGULAR_FILE
    WRITE,           // writing, syncing or closing a file failed
    RENAME,          // the rename over the target failed
    SYNC_DIRECTORY,  // the directory sync after the renames failed (the files hold the new bytes)
  };
  Step step = Step::NONE;
  int error = 0;          // the errno of the call that failed (0 for KEPT_WHOLE)
  std::size_t file = 0;   // the failed file's index in the set
  std::string directory;  // CREATE and KEPT_WHOLE: where a new file was to be made ("." for the current one)

  explicit operator bool() const { return step != Step::NONE; }
  // In words a user can act on: "it is a directory", "a new file cannot be
  // created in <directory>: Permission denied", "File too large", ...
  std::string reason() const;
};

// Saves every file of files as one set, each as replace_file does, so that
// a reader never finds files of two sets side by side: every path is
// followed and every temporary file created, written and synced before any
// rename (and every file written in place before them too), then the
// temporary files are renamed over their targets in order, then each
// directory is synced once. A failure before the renames removes the
// save's own temporary files and leaves every target as it was (but for a
// file written in place). Only a rename that fails after others succeeded
// (an I/O error, a file system remounted read-only in between) can leave
// the set mixed: a name too long for its directory is already refused when
// the path is looked up. in_place says whether a regular file may be
// written in place. Returns the first failure, or a failure whose step is
// NONE when every file was saved. An exception from waits leaves it as in
// replace_file.
SaveFailure replace_files(const std::vector<FileToSave>& files, FileWaits waits, InPlace in_place);

// Tries a save to path as replace_files would meet it, without writing:
// follows the path's links, creates the save's own temporary file beside
// the target and removes it, and for a name not yet taken also creates that
// name exclusively and removes it (a temporary file can take a short name
// where the target's is too long). A device, a pipe or a socket is not
// opened (opening a pipe would end its reader's stream): the save writes it
// in place, and only the save can find whether it may. A path it cannot
// judge better than the save (nothing in the way) gives a failure whose
// step is NONE. Removes only what it created; never waits on a pipe.
SaveFailure probe_save(const std::string& path, InPlace in_place);

}  // namespace tamrel
