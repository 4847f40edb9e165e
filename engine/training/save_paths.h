// A trainer knows its files before it starts. One that no save could write
// (its path a directory, its directory missing, a name too long, a link
// that leads nowhere a file can be made) would fail only at the first
// save, after the work it was meant to keep; these checks let a trainer
// refuse it before any work, trying the save as it will meet the path
// (probe_save). A save that fails all the same is reported there and then
// (save_weights_or_throw), with the system's reason: a run whose networks
// were not saved must not end as a success.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

class NeuralNetwork;

// Why no save to path can succeed, judged from the path alone: it names a
// directory (or a link to one), or the directory it would be made in does
// not exist or is no directory. Empty otherwise, also for an empty path:
// what only the save itself can find (permissions, a full disk, a pipe no
// one reads) is left to it, so nothing a save could write is refused.
std::string unsavable_reason(const std::string& path);

// Throws ExplainedError(message, reason) when unsavable_reason(path) gives a
// reason: the failed save's own message, raised before the work.
void check_savable(const std::string& path, const std::string& message);

// What a trainer's weights file may be besides a regular file.
enum class WeightsFile {
  // A TD trainer's: rewritten at every checkpoint and read back to resume,
  // which a device or a pipe cannot do (/dev/full or a pipe no one reads
  // fails every save, /dev/null keeps nothing).
  REGULAR_ONLY,
  // supervised_train's: a device or a pipe (a reader that takes the
  // network) is written in place, as any save writes it.
  DEVICES_AND_PIPES_TOO,
};

// Why the weights a run saves again and again (a trainer's weights and best
// weights) cannot be kept at path: unsavable_reason's; for REGULAR_ONLY, a
// device, a pipe or a socket; and whatever the save meets when it is tried
// (probe_save: its own temporary file created and removed beside the
// file), such as a name too long, links that cannot be followed or lead
// into a directory that refuses new files, and a regular file whose
// directory refuses new files, which a save could only write in place,
// where the first write that failed part-way would destroy the last
// checkpoint. Empty when a save can replace the file, and for an empty path.
std::string unkeepable_reason(const std::string& path, WeightsFile allowed);

// Throws ExplainedError(message, reason) when unkeepable_reason gives a
// reason.
void check_keepable(const std::string& path, const std::string& message, WeightsFile allowed);

// One network of a set, and the path it is saved to.
struct WeightsToSave {
  const NeuralNetwork* network;
  std::string path;
};

// Saves the networks of set as one set (replace_files, a regular file never
// written in place): every file is replaced, or none is. A save that fails
// throws ExplainedError "Failed to save weights: <path>" (the path of the
// file that failed) with the system's reason beside it (a signal handler's
// WorkInterrupted passes as the save lets it). An empty set saves nothing.
void save_weights_or_throw(const std::vector<WeightsToSave>& set);

// The same for one network.
void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path);

}  // namespace tamrel
