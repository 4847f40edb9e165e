#include "engine/parallel/file_waits.h"

#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"

namespace tamrel {

// A pause comes once a slice (or at a signal): polling at each one sees a
// signal as soon as work boundaries would.
static_assert(FILE_WAIT_SLICE == WorkCall::POLL_INTERVAL, "file waits poll as often as work boundaries");

bool work_file_waits(WaitPause why) {
  try {
    switch (why) {
      case WaitPause::FILE_DATA:
        // A file on disk ends: reading it is the call's own work, which
        // stops where the call's work would (short work is served at exit).
        stop_point();
        break;
      case WaitPause::STREAM_DATA:
        // What a pipe sends may never end: the exit stops it as it stops a
        // wait. Chunks come often, so the poll runs only when due.
        wait_point();
        break;
      case WaitPause::SLICE:
      case WaitPause::INTERRUPTED: {
        // The poll is not due yet after a signal cut the wait short; its
        // handler runs now, so that Ctrl-C is seen at once.
        const CallSlot& slot = current_slot();
        if (slot.polls) slot.call->poll_now();
        wait_point();
        break;
      }
    }
  } catch (const WorkStopped&) {
    return false;
  }
  return true;
}

}  // namespace tamrel
