/*
 * Runs the slice-by-slice waits and retries, asking the caller's FileWaits at each pause and
 * turning a give-up into ECANCELED.
 */
#include "engine/io/waits.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace tamrel {

int wait_until_ready(int fd, short events, FileWaits waits) {
  for (;;) {
    pollfd p{fd, events, 0};
    // A timeout returns 0 and asks SLICE; a signal returns -1 with EINTR and asks INTERRUPTED.
    const int ready = ::poll(&p, 1, static_cast<int>(FILE_WAIT_SLICE.count()));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
    if (!waits(ready < 0 ? WaitPause::INTERRUPTED : WaitPause::SLICE)) return ECANCELED;
  }
}

int RetryPauses::pause() {
  const auto now = std::chrono::steady_clock::now();
  // The default time_point means no slice has started, so the first pause starts the clock.
  if (slice_ends_ == std::chrono::steady_clock::time_point{}) slice_ends_ = now + FILE_WAIT_SLICE;
  // nanosleep, never restarted after a handler: a signal ends it with EINTR
  // whatever the handler's flags (the library's sleep would sleep on).
  const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(FILE_RETRY_PAUSE).count())};
  // An interrupted sleep asks at once but leaves the slice's end unchanged.
  if (::nanosleep(&pause, nullptr) != 0 && errno == EINTR) return waits_(WaitPause::INTERRUPTED) ? 0 : ECANCELED;
  // With 10 ms pauses in a 100 ms slice, about ten tries pass before waits is asked.
  if (std::chrono::steady_clock::now() < slice_ends_) return 0;
  slice_ends_ = std::chrono::steady_clock::now() + FILE_WAIT_SLICE;
  return waits_(WaitPause::SLICE) ? 0 : ECANCELED;
}

bool retry_after(int& error, FileWaits waits) {
  if (error != EINTR) return false;
  if (waits(WaitPause::INTERRUPTED)) return true;
  error = ECANCELED;
  return false;
}

}  // namespace tamrel
