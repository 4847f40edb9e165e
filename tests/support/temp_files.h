// Files the C++ tests write live in one directory of this process's own,
// made on first use and removed when the program ends, so that test
// programs running side by side (ctest's kernel-set passes in parallel)
// never read or replace each other's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tamrel::testing {

inline const std::filesystem::path& test_temp_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string templ = (std::filesystem::temp_directory_path() / "tamrel_tests_XXXXXX").string();
      if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
      path = templ;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// The path of `name` in that directory.
inline std::string test_temp_path(const std::string& name) { return (test_temp_dir() / name).string(); }

}  // namespace tamrel::testing
