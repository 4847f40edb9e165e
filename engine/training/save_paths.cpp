/*
 * Turns save_checks.h's path judgements and the save's own probe into trainers' ExplainedError
 * messages. unkeepable_reason judges the path alone first, then tries the save as it will meet the
 * path. Every save goes through save_file and never writes a regular file in place.
 */
#include "engine/training/save_paths.h"

#include <utility>

#include "engine/io/explained_error.h"
#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/io/save_checks.h"
#include "engine/nn/network.h"
#include "engine/parallel/file_waits.h"

namespace tamrel {

std::string weights_save_reason(const SaveFailure& failure) {
  // A regular file whose directory refuses new files could only be rewritten in place, so that
  // cost is named instead of the failure's own reason.
  if (failure.step == SaveFailure::Step::KEPT_WHOLE)
    return "its directory " + failure.directory +
           " refuses new files, so a failed save would destroy the last checkpoint";
  return failure.reason();
}

void check_savable(const std::string& path, const std::string& message) {
  std::string reason = unsavable_reason(path);
  if (!reason.empty()) throw ExplainedError(message, std::move(reason));
}

std::string unkeepable_path_reason(const std::string& path, WeightsFile allowed) {
  std::string reason = unsavable_reason(path);
  // A reason from unsavable_reason wins, and an empty path is never judged further.
  if (!reason.empty() || path.empty()) return reason;
  const SpecialFile kind = special_file(path);
  if (kind == SpecialFile::NONE) return {};
  // A socket is refused under either setting; devices and pipes only under REGULAR_ONLY.
  if (allowed == WeightsFile::REGULAR_ONLY || kind == SpecialFile::SOCKET) return "it is " + in_words(kind);
  return {};
}

std::string unkeepable_reason(const std::string& path, WeightsFile allowed) {
  std::string reason = unkeepable_path_reason(path, allowed);
  if (!reason.empty() || path.empty()) return reason;
  // Anything else is tried as the save will meet it.
  const SaveFailure failure = probe_save(path, InPlace::NEVER_A_REGULAR_FILE);
  return failure ? weights_save_reason(failure) : std::string();
}

void check_keepable(const std::string& path, const std::string& message, WeightsFile allowed) {
  std::string reason = unkeepable_reason(path, allowed);
  if (!reason.empty()) throw ExplainedError(message, std::move(reason));
}

void check_distinct(const std::vector<RunFile>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const RunFile& f : files) paths.push_back(f.path);
  // The error carries the second file's message and names the first file's path.
  if (const auto same = two_at_one_file(paths))
    throw ExplainedError(files[same->second].message, "it is the same file as " + files[same->first].path);
}

void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path) {
  save_image_or_throw(nn.weights_image(), path);
}

void save_image_or_throw(std::string_view image, const std::string& path) {
  // NEVER_A_REGULAR_FILE matches the probe in unkeepable_reason, so the save meets what the check
  // tried.
  const SaveFailure failure = save_file(path, image, work_file_waits, InPlace::NEVER_A_REGULAR_FILE);
  if (failure) throw ExplainedError("Failed to save weights: " + path, weights_save_reason(failure));
}

}  // namespace tamrel
