#include "engine/training/save_paths.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/io/explained_error.h"
#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/nn/network.h"
#include "engine/parallel/file_waits.h"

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

// A failed (or tried) weights save, in words. A file that could only be
// written in place is refused for what it would cost a run.
std::string weights_save_reason(const SaveFailure& failure) {
  if (failure.step == SaveFailure::Step::KEPT_WHOLE)
    return "its directory " + failure.directory +
           " refuses new files, so a failed save would destroy the last checkpoint";
  return failure.reason();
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

std::string unkeepable_reason(const std::string& path, WeightsFile allowed) {
  std::string reason = unsavable_reason(path);
  if (!reason.empty() || path.empty()) return reason;
  if (allowed == WeightsFile::REGULAR_ONLY) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);  // through a link, to what it names
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return std::string("it is ") + kind_in_words(st.type());
  }
  // Anything else is tried as the save will meet it.
  const SaveFailure failure = probe_save(path, InPlace::NEVER_A_REGULAR_FILE);
  return failure ? weights_save_reason(failure) : std::string();
}

void check_keepable(const std::string& path, const std::string& message, WeightsFile allowed) {
  std::string reason = unkeepable_reason(path, allowed);
  if (!reason.empty()) throw ExplainedError(message, std::move(reason));
}

void save_weights_or_throw(const std::vector<WeightsToSave>& set) {
  // Every image is made before the views of them are taken.
  std::vector<std::string> images;
  images.reserve(set.size());
  for (const WeightsToSave& w : set) {
    require_plain_path(w.path);
    images.push_back(w.network->weights_image());
  }
  std::vector<FileToSave> files;
  files.reserve(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) files.push_back({set[i].path, images[i]});
  const SaveFailure failure = replace_files(files, work_file_waits, InPlace::NEVER_A_REGULAR_FILE);
  if (failure) throw ExplainedError("Failed to save weights: " + set[failure.file].path, weights_save_reason(failure));
}

void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path) { save_weights_or_throw({{&nn, path}}); }

}  // namespace tamrel
