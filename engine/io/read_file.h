// Loads read a file in two steps: its bytes first, then the parsing from
// memory. Reading is the one step that can block (a slow disk, a pipe whose
// writer has not written yet), and it touches nothing but the file, so a
// caller may run it apart from the rest: the Python module runs it without
// the interpreter lock and parses with the lock held.
//
// A file is looked at before it is read: its header comes first, and only a
// header of the format the caller expects lets the rest be read, no more of
// it than the header says the format needs. So /dev/zero, a huge sparse file
// or a pipe that never stops costs a header's read, not the size of the
// largest file the caller would accept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/io/waits.h"

namespace tamrel {

struct FileBytes {
  // What was read: the whole file, or its first bytes when it is longer than
  // its format needs (or than its header is, when the header is refused).
  std::string bytes;
  // Empty when the file could be read; otherwise why not, in words:
  // "no such file", "the file is not readable: <the system's reason>", or
  // NOT_ENOUGH_MEMORY_TO_LOAD.
  std::string fault;

  bool read() const { return fault.empty(); }
};

// The fault of a file whose bytes this machine cannot hold (more than its
// memory, or refused by the allocator).
inline constexpr const char* NOT_ENOUGH_MEMORY_TO_LOAD = "there is not enough memory to load it";

// Whether a load's fault is that one: the load failed for want of memory.
inline bool for_want_of_memory(const std::string& fault) { return fault == NOT_ENOUGH_MEMORY_TO_LOAD; }

// What a caller's format makes of a file's header: the bytes the whole file
// needs, the header included. An answer of no more than the header's size
// reads nothing more (a header of another format, or of other sizes, which
// the parser then refuses from the header alone).
using SizeFromHeader = std::function<std::size_t(const std::string& header)>;

// How a read follows the links of its path: as the system does (a load's),
// or as a save does (a trainer's resume file, which another user may try to
// steer): walked once by save_steps::save_target (another user's link in a
// world-writable sticky directory fails the read, in words) and opened in
// the directory reached, never through a link swapped in since (a
// descriptor's, /dev/stdin, leads to the descriptor's own file).
enum class Links { FOLLOWED, JUDGED };

// Reads the file at path: its first header_bytes, then as many bytes in all
// as whole_size answers for them (fewer when the file ends sooner). The
// buffer is sized once, for what the header asks, after a check against the
// machine's memory. A file that cannot be opened, read or held is reported
// in `fault`, never thrown; a path holding a NUL character throws
// std::invalid_argument (require_plain_path).
//
// It is opened without waiting (a pipe's read end would wait for a writer);
// a file another process holds a lease on is opened again in pauses until
// the lease is let go or broken, asking waits once a slice (RetryPauses).
// A regular file is read straight away; anything else (a pipe, a device) is
// waited on in slices until data or its end is ready, asking waits between
// them, and so is every system call a signal cut short. Between every two
// chunks that bring data, waited for or not, it asks waits too (FILE_DATA
// for a regular file, STREAM_DATA for anything else), so a source that
// keeps sending stops when the caller says. An answer to give up fails the
// read ("the file is not readable: Operation canceled"); an exception from
// waits leaves it, with the file closed. waits has no default, as for
// replace_file.
FileBytes read_file(const std::string& path, std::size_t header_bytes, const SizeFromHeader& whole_size,
                    FileWaits waits, Links links);

// The same for a file with no header to look at, its links followed: at
// most max_bytes.
FileBytes read_file(const std::string& path, std::size_t max_bytes, FileWaits waits);

}  // namespace tamrel
