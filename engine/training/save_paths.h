// A trainer knows its files before it starts. One that no save could write
// (its path a directory, its directory missing) would fail only at the first
// save, after the work it was meant to keep; these checks let a trainer
// refuse it before any work.
#pragma once

#include <string>

namespace tamrel {

// Why no save to path can succeed, judged from the path alone: it names a
// directory (or a link to one), or the directory it would be made in does
// not exist or is no directory. Empty otherwise, also for an empty path:
// what only the save itself can find (permissions, a full disk, a pipe no
// one reads) is left to it, so nothing a save could write is refused.
std::string unsavable_reason(const std::string& path);

// Throws ExplainedError(message, reason) when unsavable_reason(path) gives a
// reason: the failed save's own message, raised before the work.
void check_savable(const std::string& path, const std::string& message);

}  // namespace tamrel
