#include "engine/io/save_checks.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "engine/io/save_steps.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string unsavable_reason(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) return "it is a directory";
  const fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};  // the current directory
  const fs::file_status st = fs::status(dir, ec);
  // Any other error (a directory that may not be searched) is the save's to
  // meet: the path alone does not say the directory is missing.
  if (st.type() == fs::file_type::not_found) return "its directory " + dir.string() + " does not exist";
  if (fs::exists(st) && !fs::is_directory(st)) return dir.string() + " is not a directory";
  return {};
}

SpecialFile special_file(const std::string& path) {
  if (path.empty()) return SpecialFile::NONE;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SpecialFile::NONE;  // through a link, to what it names
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return SpecialFile::NONE;
  if (S_ISCHR(st.st_mode)) return SpecialFile::CHARACTER_DEVICE;
  if (S_ISBLK(st.st_mode)) return SpecialFile::BLOCK_DEVICE;
  if (S_ISFIFO(st.st_mode)) return SpecialFile::PIPE;
  if (S_ISSOCK(st.st_mode)) return SpecialFile::SOCKET;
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
