// Every file the engine writes for a caller (weights, best weights,
// histories, bearoff databases) goes through replace_file, so that the
// caller's file changes only when a save succeeds, a save never removes or
// writes any file but its own, and a save reported done survives a power
// loss.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "engine/io/waits.h"

namespace tamrel {

// Makes bytes the file at path. Returns true when all of it succeeded.
// Only file-system work happens here: a caller that holds a lock (the
// Python bindings hold the interpreter lock while they serialise) can
// serialise first and call this without it.
//
// - An empty path, and one naming a directory (or a link to one), is refused
//   (false) before anything is created or written.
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
// - A symbolic link stays; the file it names is replaced. A link to nothing
//   is written through.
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
// created; its exceptions propagate, with nothing created. An empty path or
// a directory is refused before write is called.
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits);

}  // namespace tamrel
