#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tamrel::io_detail {

Target prepare_replacement(const std::string& path, std::string& target, std::string& tmp) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return Target::REFUSE;  // no file can take its place
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return Target::IN_PLACE;
  target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return Target::IN_PLACE;  // a link to nothing yet: it is created through the link
    target = resolved.string();
  }
  tmp = target + ".tmp";
  if (fs::is_directory(fs::symlink_status(tmp, ec))) return Target::REFUSE;
  ::unlink(tmp.c_str());
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  const mode_t mode = had_old ? (old.st_mode & 07777) : 0666;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Target::REFUSE;
  // open() applies the umask; an existing file's permissions are kept as
  // they were.
  const bool mode_ok = !had_old || ::fchmod(fd, mode) == 0;
  ::close(fd);
  if (!mode_ok) {
    ::unlink(tmp.c_str());
    return Target::REFUSE;
  }
  return Target::REPLACE;
}

bool commit_replacement(const std::string& tmp, const std::string& target) {
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return synced && std::rename(tmp.c_str(), target.c_str()) == 0;
}

void discard_replacement(const std::string& tmp) { ::unlink(tmp.c_str()); }

}  // namespace tamrel::io_detail
