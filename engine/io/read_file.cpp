#include "engine/io/read_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

#include "engine/io/descriptor.h"
#include "engine/io/memory.h"
#include "engine/io/paths.h"
#include "engine/io/save_steps.h"

namespace tamrel {

namespace {

// Bytes asked of one read(): large enough for a whole network or database
// table in a few calls, small enough that the caller is asked often while a
// large file arrives.
constexpr std::size_t kChunk = std::size_t{1} << 20;

std::string not_readable(int error) {
  return "the file is not readable: " + std::generic_category().message(error);
}

// Opens path (or the file the walk t reached, never through a link but a
// descriptor's) for reading without waiting: a pipe's read end opened the
// usual way waits until a writer comes, for ever if none does. A file on
// which another process holds a lease refuses to open without waiting
// (EWOULDBLOCK), and that refusal asks the holder to let go (the lease
// break); the open is tried again in pauses until the holder lets go or
// the system breaks the lease (/proc/sys/fs/lease-break-time, 45 s by
// default), asking waits once a slice as a wait on a pipe does, where an
// open that waits would sit in the system with no one asked. Returns the
// descriptor, or -1 with the reason in error.
int open_for_reading(const std::string& path, const save_steps::SaveTarget* t, FileWaits waits, int& error) {
  RetryPauses lease_pauses(waits);
  for (;;) {
    const int fd = t != nullptr ? save_steps::open_target(*t, O_RDONLY | O_NONBLOCK)
                                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
    error = errno;
    if (error == EWOULDBLOCK) {
      error = lease_pauses.pause();
      if (error != 0) return -1;
      continue;
    }
    if (!retry_after(error, waits)) return -1;
  }
}

// An open file read in chunks, the header and then the body, with the
// caller asked between every two chunks that brought data.
class ChunkReader {
 public:
  ChunkReader(int fd, bool regular, FileWaits waits) : fd_(fd), regular_(regular), ready_(regular), waits_(waits) {}

  // Reads into bytes until they are `limit` long or the file ends. Returns
  // 0, or the error that stopped the read (ECANCELED when the caller gave
  // up).
  int read_up_to(std::string& bytes, std::size_t limit) {
    while (!ended_ && bytes.size() < limit) {
      // A source that keeps sending never waits, so it is asked here.
      if (data_since_asked_) {
        data_since_asked_ = false;
        if (!waits_(regular_ ? WaitPause::FILE_DATA : WaitPause::STREAM_DATA)) return ECANCELED;
      }
      // A regular file is read at once. Anything else is waited on until
      // data or its end is ready: a pipe whose writer has not come yet reads
      // as ended, and is not ready until a writer has come (and written or
      // gone).
      if (!ready_) {
        const int error = wait_until_ready(fd_, POLLIN, waits_);
        if (error != 0) return error;
      }
      ready_ = regular_;
      const std::size_t at = bytes.size();
      bytes.resize(at + std::min(kChunk, limit - at));
      const ssize_t got = ::read(fd_, &bytes[at], bytes.size() - at);
      if (got < 0) {
        int error = errno;
        bytes.resize(at);
        if (error == EAGAIN) {
          ready_ = false;
          continue;
        }
        if (!retry_after(error, waits_)) return error;
        continue;
      }
      bytes.resize(at + static_cast<std::size_t>(got));
      if (got == 0)
        ended_ = true;
      else
        data_since_asked_ = true;
    }
    return 0;
  }

 private:
  const int fd_;
  const bool regular_;
  bool ready_;
  bool ended_ = false;
  bool data_since_asked_ = false;
  const FileWaits waits_;
};

}  // namespace

FileBytes read_file(const std::string& path, std::size_t header_bytes, const SizeFromHeader& whole_size,
                    FileWaits waits, Links links) {
  require_plain_path(path);
  FileBytes file;
  const save_steps::SaveTarget t = links == Links::JUDGED ? save_steps::save_target(path) : save_steps::SaveTarget{};
  if (!t.link.empty()) {
    file.fault = t.link;
    return file;
  }
  int error = t.error;  // a walk that failed (route NONE) says why
  const int fd = error != 0 ? -1 : open_for_reading(path, links == Links::JUDGED ? &t : nullptr, waits, error);
  if (fd < 0) {
    // A missing directory on the way is a missing file to the caller too.
    file.fault = error == ENOENT || error == ENOTDIR ? "no such file" : not_readable(error);
    return file;
  }
  const Descriptor descriptor(fd);
  // A regular file says its size: nothing past it is asked for. Pipes,
  // devices and files that claim no size (as those of /proc do) are read
  // until they end or have given what the format needs.
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const std::size_t file_size =
      regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::numeric_limits<std::size_t>::max();
  ChunkReader reader(fd, regular, waits);
  try {
    error = reader.read_up_to(file.bytes, std::min(header_bytes, file_size));
    if (error == 0 && file.bytes.size() == header_bytes) {
      const std::size_t limit = std::min(whole_size(file.bytes), file_size);
      if (limit > file.bytes.size()) {
        if (!fits_in_memory(limit)) throw std::bad_alloc();
        file.bytes.reserve(limit);
        error = reader.read_up_to(file.bytes, limit);
      }
    }
    if (error != 0) {
      file.bytes.clear();
      file.fault = not_readable(error);
    }
  } catch (const std::bad_alloc&) {
    std::string().swap(file.bytes);
    file.fault = NOT_ENOUGH_MEMORY_TO_LOAD;
  }
  return file;
}

FileBytes read_file(const std::string& path, std::size_t max_bytes, FileWaits waits) {
  return read_file(path, 0, [max_bytes](const std::string&) { return max_bytes; }, waits, Links::FOLLOWED);
}

}  // namespace tamrel
