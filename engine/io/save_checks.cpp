#include "engine/io/save_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/io/save_steps.h"

namespace tamrel {

// Each path is followed as the save follows it (save_target), and only so.
// Any other failure of the walk (a directory that may not be searched) is
// the save's to meet: the path alone does not say the directory is missing.
std::string unsavable_reason(const std::string& path) {
  if (path.empty()) return {};
  const save_steps::SaveTarget t = save_steps::save_target(path);
  if (t.route != save_steps::SaveTarget::Route::NONE) return save_steps::unsavable(t).words;
  if (t.error == EISDIR) return "it is a directory";
  if (t.error == ENOENT) return "its directory " + save_steps::directory_of(t.file) + " does not exist";
  return t.error == ENOTDIR ? t.file + " is not a directory" : t.link;
}

SpecialFile special_file(const std::string& path) {
  const save_steps::SaveTarget t = save_steps::save_target(path);
  if (t.route != save_steps::SaveTarget::Route::IN_PLACE) return SpecialFile::NONE;
  const mode_t mode = t.old.st_mode;
  if (S_ISCHR(mode)) return SpecialFile::CHARACTER_DEVICE;
  if (S_ISBLK(mode)) return SpecialFile::BLOCK_DEVICE;
  if (S_ISFIFO(mode)) return SpecialFile::PIPE;
  if (S_ISSOCK(mode)) return SpecialFile::SOCKET;
  return SpecialFile::OTHER;
}

std::string in_words(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::NONE: return {};
    case SpecialFile::CHARACTER_DEVICE: return "a character device";
    case SpecialFile::BLOCK_DEVICE: return "a block device";
    case SpecialFile::PIPE: return "a pipe";
    case SpecialFile::SOCKET: return "a socket";
    case SpecialFile::OTHER: break;
  }
  return "not a regular file";
}

std::optional<std::pair<std::size_t, std::size_t>> two_at_one_file(const std::vector<std::string>& paths) {
  std::vector<save_steps::FileIdentity> ids(paths.size());
  for (std::size_t j = 0; j < paths.size(); ++j) {
    if (paths[j].empty()) continue;
    ids[j] = save_steps::identity_of(paths[j]);
    for (std::size_t i = 0; i < j; ++i)
      if (!paths[i].empty() && ids[i] == ids[j]) return std::make_pair(i, j);
  }
  return std::nullopt;
}

}  // namespace tamrel
