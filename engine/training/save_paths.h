// A trainer knows its files before it starts. One that no save could write
// (its path a directory, its directory missing, a name too long, a link
// that leads nowhere a file can be made, a rename the system would refuse)
// would fail only at the first save, after the work it was meant to keep;
// these checks let a trainer refuse it before any work, trying the save as
// it will meet the path (probe_save). A save that fails all the same is
// reported there and then (save_weights_or_throw), with the system's
// reason: a run whose networks were not saved must not end as a success.
// The judgements of a path alone live in engine/io/save_checks.h; here are
// the trainers' words for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class NeuralNetwork;

// Throws ExplainedError(message, reason) when unsavable_reason(path) gives a
// reason: the failed save's own message, raised before the work.
void check_savable(const std::string& path, const std::string& message);

// What a trainer's weights file may be besides a regular file.
enum class WeightsFile {
  // A TD trainer's: rewritten at every checkpoint and read back to resume,
  // which a device or a pipe cannot do (/dev/full or a pipe no one reads
  // fails every save, /dev/null keeps nothing).
  REGULAR_ONLY,
  // supervised_train's: a device is written in place at every save, as
  // any save writes it; a pipe (a reader that takes the network) is given
  // one network, once (supervised.h says which). A socket, which no save
  // can open, is refused.
  DEVICES_AND_PIPES_TOO,
};

// Why the path alone, and what it names, cannot keep the weights a run
// saves again and again (a trainer's weights and best weights):
// unsavable_reason's; for REGULAR_ONLY, a device, a pipe or a socket; for
// DEVICES_AND_PIPES_TOO, a socket. Empty otherwise, and for an empty path.
std::string unkeepable_path_reason(const std::string& path, WeightsFile allowed);

// The words of a failed (or tried) weights save: a file that could only be
// written in place is refused for what it would cost a run.
struct SaveFailure;
std::string weights_save_reason(const SaveFailure& failure);

// Why the weights cannot be kept at path: unkeepable_path_reason's, then
// whatever the save meets when it is tried (probe_save: what the rename
// will meet, its own temporary file created and removed beside the file),
// such as a name too long, links that cannot be followed or lead into a
// directory that refuses new files, a regular file whose directory refuses
// new files (a save could only write it in place, where the first write
// that failed part-way would destroy the last checkpoint), an immutable or
// append-only file or directory, a file mounted on its own, another
// user's file in a directory with the sticky bit. Empty when a save can
// replace the file, and for an empty path.
std::string unkeepable_reason(const std::string& path, WeightsFile allowed);

// Throws ExplainedError(message, reason) when unkeepable_reason gives a
// reason.
void check_keepable(const std::string& path, const std::string& message, WeightsFile allowed);

// One path of a run and the message a failed save there raises.
struct RunFile {
  std::string path;
  std::string message;  // "Failed to save weights: <path>", "Failed to save history: <path>"
};

// Throws ExplainedError(message of the second, "it is the same file as
// <first path>") when two of files end at one file (a link, hard or
// symbolic, between two names of one run, or two spellings of one path):
// each save would replace the other's network. Empty paths are skipped.
void check_distinct(const std::vector<RunFile>& files);

// Saves one network to path (a regular file is never written in place): a
// save that fails throws ExplainedError "Failed to save weights: <path>"
// with the system's reason beside it (a signal handler's WorkInterrupted
// passes as the save lets it).
void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path);
// The same for a network's image made before.
void save_image_or_throw(std::string_view image, const std::string& path);

}  // namespace tamrel
