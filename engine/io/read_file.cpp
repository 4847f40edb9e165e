#include "engine/io/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "engine/io/paths.h"

namespace tamrel {

namespace {

// Bytes asked of one read(): large enough for a whole network or database
// table in a few calls, small enough that a file shorter than the limit
// never makes the buffer grow far beyond its own size.
constexpr std::size_t kChunk = std::size_t{1} << 20;

std::string not_readable(int error) {
  return "the file is not readable: " + std::generic_category().message(error);
}

// Closes the descriptor however the read ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileBytes read_file(const std::string& path, std::size_t max_bytes) {
  require_plain_path(path);
  FileBytes file;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing directory on the way is a missing file to the caller too.
    file.fault = errno == ENOENT || errno == ENOTDIR ? "no such file" : not_readable(errno);
    return file;
  }
  const Descriptor descriptor(fd);
  try {
    // A regular file says its size: read that much (up to the limit) into
    // one buffer. Pipes, devices and files that claim no size (as those of
    // /proc do) are read until they end.
    std::size_t limit = max_bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      limit = std::min(max_bytes, static_cast<std::size_t>(st.st_size));
      file.bytes.reserve(limit);
    }
    while (file.bytes.size() < limit) {
      const std::size_t at = file.bytes.size();
      const std::size_t want = std::min(kChunk, limit - at);
      file.bytes.resize(at + want);
      const ssize_t got = ::read(fd, &file.bytes[at], want);
      if (got < 0) {
        const int error = errno;
        file.bytes.resize(at);
        if (error == EINTR) continue;
        file.bytes.clear();
        file.fault = not_readable(error);
        return file;
      }
      file.bytes.resize(at + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
  } catch (const std::bad_alloc&) {
    file.bytes.clear();
    file.bytes.shrink_to_fit();
    file.fault = not_readable(ENOMEM);
  }
  return file;
}

}  // namespace tamrel
