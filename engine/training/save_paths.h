// A trainer knows its files before it starts. One that no save could write
// (its path a directory, its directory missing) would fail only at the first
// save, after the work it was meant to keep; these checks let a trainer
// refuse it before any work. A save that fails all the same is reported
// there and then (save_weights_or_throw): a run whose networks were not
// saved must not end as a success.
#pragma once

#include <string>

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

// Why a file that a run rewrites at each checkpoint, to be read back later
// (a TD trainer's weights and best weights), cannot be kept at path:
// unsavable_reason's, or the path names something other than a regular file
// (a device or a pipe, which a save writes in place: /dev/full or a pipe no
// one reads fails every save, /dev/null keeps nothing), or it is a new name
// in a directory where this process may not create files. Empty for a
// regular file (also one in a directory that refuses new files: it is
// written in place), a new name in a directory that takes new files, and an
// empty path.
std::string unkeepable_reason(const std::string& path);

// Throws ExplainedError(message, reason) when unkeepable_reason(path) gives a
// reason.
void check_keepable(const std::string& path, const std::string& message);

// Saves nn to path; a save that fails throws std::runtime_error "Failed to
// save weights: <path>" (a signal handler's WorkInterrupted passes as
// save_weights lets it).
void save_weights_or_throw(const NeuralNetwork& nn, const std::string& path);

}  // namespace tamrel
