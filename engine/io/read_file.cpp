#include "engine/io/read_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "engine/io/descriptor.h"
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

// Opens path for reading without waiting: a pipe's read end opened the
// usual way waits until a writer comes, for ever if none does. Returns the
// descriptor, or -1 with the reason in error.
int open_for_reading(const std::string& path, FileWaits waits, int& error) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    error = errno;
    // A file another process holds a lease on refuses to open without
    // waiting; an open that waits breaks the lease, within the time the
    // system gives its holder.
    if (error == EWOULDBLOCK && (flags & O_NONBLOCK) != 0) {
      flags &= ~O_NONBLOCK;
      continue;
    }
    if (!retry_after(error, waits)) return -1;
  }
}

}  // namespace

FileBytes read_file(const std::string& path, std::size_t max_bytes, FileWaits waits) {
  require_plain_path(path);
  FileBytes file;
  int error = 0;
  const int fd = open_for_reading(path, waits, error);
  if (fd < 0) {
    // A missing directory on the way is a missing file to the caller too.
    file.fault = error == ENOENT || error == ENOTDIR ? "no such file" : not_readable(error);
    return file;
  }
  error = 0;  // what made an earlier try fail (a lease) is past
  const Descriptor descriptor(fd);
  try {
    // A regular file says its size: read that much (up to the limit) into
    // one buffer. Pipes, devices and files that claim no size (as those of
    // /proc do) are read until they end.
    std::size_t limit = max_bytes;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
      limit = std::min(max_bytes, static_cast<std::size_t>(st.st_size));
      file.bytes.reserve(limit);
    }
    // A regular file is read at once. Anything else is waited on until data
    // or its end is ready: a pipe whose writer has not come yet reads as
    // ended, and is not ready until a writer has come (and written or gone).
    bool ready = regular;
    while (file.bytes.size() < limit) {
      if (!ready && (error = wait_until_ready(fd, POLLIN, waits)) != 0) break;
      ready = regular;
      const std::size_t at = file.bytes.size();
      const std::size_t want = std::min(kChunk, limit - at);
      file.bytes.resize(at + want);
      const ssize_t got = ::read(fd, &file.bytes[at], want);
      if (got < 0) {
        error = errno;
        file.bytes.resize(at);
        if (error == EAGAIN) {
          ready = false;
          error = 0;
          continue;
        }
        if (!retry_after(error, waits)) break;
        error = 0;
        continue;
      }
      file.bytes.resize(at + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
    if (error != 0) {
      file.bytes.clear();
      file.fault = not_readable(error);
    }
  } catch (const std::bad_alloc&) {
    file.bytes.clear();
    file.bytes.shrink_to_fit();
    file.fault = not_readable(ENOMEM);
  }
  return file;
}

}  // namespace tamrel
