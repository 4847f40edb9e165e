#include "engine/training/save_paths.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/io/explained_error.h"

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

void check_savable(const std::string& path, const std::string& message) {
  std::string reason = unsavable_reason(path);
  if (!reason.empty()) throw ExplainedError(message, std::move(reason));
}

}  // namespace tamrel
