// Every file the engine writes for a caller (weights, best weights,
// histories, bearoff databases) goes through replace_file, so that the
// caller's file changes only when a save succeeds, and a save never removes
// or writes any file but its own.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace tamrel {

// Writes what write(out) puts on its stream and makes it the file at path.
// Returns true when all of it succeeded; write returns false to fail it, and
// its exceptions propagate once the save's own file is removed.
//
// - An empty path, and one naming a directory (or a link to one), is refused
//   (false) before anything is created or written.
// - A regular file, or a name not yet taken, is replaced in one step: the
//   bytes go to a temporary file of the save's own, created exclusively in
//   the target's directory under a fresh name ("<name>.<8 characters>.tmp"),
//   through the descriptor that created it; it is synced and renamed over
//   the target. Two saves to one path thus each rename a complete file, and
//   the last rename wins. On any failure only that temporary file is
//   removed: no other name, a caller's "<name>.tmp" included, is touched.
// - The new file keeps the old one's permissions (a new name gets 0666 less
//   the umask, as any new file).
// - A symbolic link stays; the file it names is replaced. A link to nothing
//   is written through.
// - Where the file cannot be replaced but may be written, it is written in
//   place (truncated, then written), so a failure part-way leaves it
//   incomplete: a device, a pipe or a socket (/dev/null; a rename would put
//   a file in its place), and an existing file whose directory refuses new
//   files.
// - A process killed during a save leaves the target as it was, and its
//   temporary file behind.
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write);

}  // namespace tamrel
