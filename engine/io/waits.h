// A file call that waits on what the engine does not control (a pipe whose
// other end is idle, a device, a lease another process holds on the file)
// waits in slices and asks its caller between them whether to go on, so
// that a signal or the process's exit never waits for the file without
// limit. A read that keeps receiving data asks between its chunks too: a
// pipe fed steadily never makes it wait.
#pragma once

#include <chrono>

namespace tamrel {

// How long a file call waits on a pipe or a device before it asks again.
inline constexpr std::chrono::milliseconds FILE_WAIT_SLICE{100};

// How often a call tries again what no descriptor can be polled for (an
// open that another process's lease refuses, a lock another process holds:
// the system wakes no one when the holder lets go): ten tries a slice, so that a lease let go is seen
// within a hundredth of a second, and the caller is still asked once a
// slice.
inline constexpr std::chrono::milliseconds FILE_RETRY_PAUSE{10};

// Why a file call asks.
enum class WaitPause {
  SLICE,        // a slice of waiting ended with nothing ready
  INTERRUPTED,  // a signal cut a system call short (EINTR)
  STREAM_DATA,  // a pipe or a device brought a chunk, and more is wanted
  FILE_DATA,    // a chunk of a regular file was read, and more is wanted
};

// The caller's answer at each pause: true to go on (the call waits again or
// retries), false to give up (the call fails as on an error of the system's,
// ECANCELED). It may throw: the file call then closes what it opened and
// removes what it created before the exception leaves it.
using FileWaits = bool (*)(WaitPause why);

// For callers with no one to ask (C++ programs, tests): waits without limit.
inline bool wait_without_limit(WaitPause) { return true; }

// Waits until fd is ready for `events` (poll's POLLIN or POLLOUT; an error
// or a hang-up counts as ready, for the next call to report), asking waits
// at each pause. Returns 0 when ready, ECANCELED when waits gave up, or the
// error poll reported.
int wait_until_ready(int fd, short events, FileWaits waits);

// The pauses between tries of what no descriptor can be polled for, in
// slices as wait_until_ready waits: pause() sleeps FILE_RETRY_PAUSE and asks
// waits once a slice has passed since the first pause or the last question
// (SLICE), and at once when a signal cuts the sleep short (INTERRUPTED).
// Returns 0 to try again, or ECANCELED when waits gave up.
class RetryPauses {
 public:
  explicit RetryPauses(FileWaits waits) : waits_(waits) {}
  int pause();

 private:
  const FileWaits waits_;
  std::chrono::steady_clock::time_point slice_ends_{};
};

// After a system call failed with `error`: whether to make it again. EINTR
// asks waits (INTERRUPTED); any other error, or an answer to give up, does
// not retry, and `error` then says why the call failed (ECANCELED for a
// give-up).
bool retry_after(int& error, FileWaits waits);

}  // namespace tamrel
