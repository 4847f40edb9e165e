// Loads read a file in two steps: its bytes first, then the parsing from
// memory. Reading is the one step that can block (a slow disk, a pipe whose
// writer has not written yet), and it touches nothing but the file, so a
// caller may run it apart from the rest: the Python module runs it without
// the interpreter lock and parses with the lock held.
#pragma once

#include <cstddef>
#include <string>

#include "engine/io/waits.h"

namespace tamrel {

struct FileBytes {
  // What was read: the whole file, or its first max_bytes when it is longer.
  std::string bytes;
  // Empty when the file could be read; otherwise why not, in words:
  // "no such file", or "the file is not readable: <the system's reason>".
  std::string fault;

  bool read() const { return fault.empty(); }
};

// Reads at most max_bytes of the file at path. A file that cannot be opened
// or read is reported in `fault`, never thrown; a path holding a NUL
// character throws std::invalid_argument (require_plain_path).
//
// It is opened without waiting (a pipe's read end would wait for a writer).
// A regular file is read straight away; anything else (a pipe, a device) is
// waited on in slices until data or its end is ready, asking waits between
// them, and so is every system call a signal cut short. An answer to give
// up fails the read ("the file is not readable: Operation canceled"); an
// exception from waits leaves it, with the file closed. waits has no
// default, as for replace_file.
FileBytes read_file(const std::string& path, std::size_t max_bytes, FileWaits waits);

}  // namespace tamrel
