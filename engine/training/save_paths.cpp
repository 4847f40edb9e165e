#include "engine/training/save_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/io/explained_error.h"
#include "engine/nn/network.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// What a path names, in words, for a type other than a regular file or a
// directory.
const char* kind_in_words(fs::file_type type) {
  switch (type) {
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a pipe";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

}  // namespace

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

std::string unkeepable_reason(const std::string& path) {
  std::string reason = unsavable_reason(path);
  if (!reason.empty() || path.empty()) return reason;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);  // through a link, to what it names
  if (fs::is_regular_file(st)) return {};
  if (st.type() != fs::file_type::not_found) {
    if (fs::exists(st)) return std::string("it is ") + kind_in_words(st.type());
    return {};  // a status the path alone does not give: the save's to meet
  }
  // A new name: the save creates it in its directory, as this process's
  // effective user and groups.
  const fs::path dir = fs::path(path).parent_path();
  const std::string where = dir.empty() ? std::string(".") : dir.string();
  if (::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "its directory " + where + " refuses new files: " + std::generic_category().message(errno);
  return {};
}

void check_keepable(const std::string& path, const std::string& message) {
  std::string reason = unkeepable_reason(path);
  if (!reason.empty()) throw ExplainedError(message, std::move(reason));
}

void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path) {
  if (!nn.save_weights(path)) throw std::runtime_error("Failed to save weights: " + path);
}

}  // namespace tamrel
