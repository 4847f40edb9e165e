// Judgements of a save's path made before long work, for callers that
// refuse a path at once rather than after the work it was meant to keep:
// what the path alone says (a directory, a missing directory), what kind
// of file it names, and whether two paths end at one file. What trying
// the save says is probe_save's (replace_file.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// Why no save to path can succeed, judged from the path alone: it names a
// directory (or a link to one), or the directory it would be made in does
// not exist or is no directory, or it passes through a link the kernel's
// fs.protected_symlinks rule would not follow (save_steps::save_target).
// Empty otherwise, also for an empty path:
// what only the save itself can find (permissions, a full disk, a pipe no
// one reads) is left to it, so nothing a save could write is refused.
std::string unsavable_reason(const std::string& path);

// What a path names once its links are followed, when it is neither a
// regular file, nor a name not yet taken, nor a directory.
enum class SpecialFile { NONE, CHARACTER_DEVICE, BLOCK_DEVICE, PIPE, SOCKET, OTHER };
SpecialFile special_file(const std::string& path);
// "a character device", "a pipe", ...; empty for NONE.
std::string in_words(SpecialFile kind);

// The first two of paths (in the order of the second) that end at one
// file: the same file (device and inode) for a name that exists, the same
// name in the same directory for one not yet taken, each path's links
// followed as a save follows them. Empty paths are skipped.
std::optional<std::pair<std::size_t, std::size_t>> two_at_one_file(const std::vector<std::string>& paths);

}  // namespace tamrel
