// Every file the engine writes for a caller (weights, best weights,
// histories, bearoff databases) replaces the old one in a single step, so
// that a process killed while saving leaves the last complete file, never a
// truncated one.
#pragma once

#include <string>

namespace tamrel {

namespace io_detail {
// The steps around a write; see replace_file.
enum class Target { IN_PLACE, REPLACE, REFUSE };
Target prepare_replacement(const std::string& path, std::string& target, std::string& tmp);
bool commit_replacement(const std::string& tmp, const std::string& target);
void discard_replacement(const std::string& tmp);
}  // namespace io_detail

// Writes through write(name) and puts the result at path. The file is
// written beside the target (same directory, name + ".tmp", so the rename
// never crosses file systems) and renamed over it once complete; a failed
// attempt removes what it wrote and leaves the old file as it was.
// - Only a regular file is replaced: a path naming a device, a pipe or a
//   socket (/dev/null) is written as it is, since a rename would put a file
//   in its place; a symbolic link stays and the file it names is replaced.
// - A path naming a directory (or a link to one) is refused before anything
//   is written.
// - The temporary file is made afresh (a stale one from a killed run, or a
//   link left at its name, is removed first and the new one created
//   exclusively, so no link there is followed into another file), takes the
//   old file's permissions, and reaches the disk before the rename.
// Returns false when anything fails; write returns whether it succeeded.
template <class Write>
bool replace_file(const std::string& path, Write&& write) {
  std::string target, tmp;
  switch (io_detail::prepare_replacement(path, target, tmp)) {
    case io_detail::Target::IN_PLACE: return write(path);
    case io_detail::Target::REFUSE: return false;
    case io_detail::Target::REPLACE: break;
  }
  bool ok = false;
  try {
    ok = write(tmp);
  } catch (...) {
    io_detail::discard_replacement(tmp);
    throw;
  }
  if (ok && io_detail::commit_replacement(tmp, target)) return true;
  io_detail::discard_replacement(tmp);
  return false;
}

}  // namespace tamrel
