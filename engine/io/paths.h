// File paths reach the engine as std::string, which can hold a NUL that the
// file streams would silently cut the name at (writing "a" for "a\0b").
// Every engine routine that opens a file refuses such a path, whatever
// binding or caller it came from.
#pragma once

#include <stdexcept>
#include <string>

namespace tamrel {

inline void require_plain_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("path must not contain a NUL character");
}

}  // namespace tamrel
