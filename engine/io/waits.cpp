#include "engine/io/waits.h"

#include <poll.h>

#include <cerrno>

namespace tamrel {

int wait_until_ready(int fd, short events, FileWaits waits) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(FILE_WAIT_SLICE.count()));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
    if (!waits(ready < 0 ? WaitPause::INTERRUPTED : WaitPause::SLICE)) return ECANCELED;
  }
}

bool retry_after(int& error, FileWaits waits) {
  if (error != EINTR) return false;
  if (waits(WaitPause::INTERRUPTED)) return true;
  error = ECANCELED;
  return false;
}

}  // namespace tamrel
