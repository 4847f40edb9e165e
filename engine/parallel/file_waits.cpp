#include "engine/parallel/file_waits.h"

#include "engine/parallel/work_stop.h"

namespace tamrel {

// A pause comes once a slice (or at a signal): polling at each one sees a
// signal as soon as work boundaries would.
static_assert(FILE_WAIT_SLICE == WorkCall::POLL_INTERVAL, "file waits poll as often as work boundaries");

bool work_file_waits(WaitPause) {
  const CallSlot& slot = current_slot();
  // The poll is not due yet after a signal cut the wait short; its handler
  // runs now, so that Ctrl-C is seen at once.
  if (slot.polls) slot.call->poll_now();
  try {
    wait_point();
  } catch (const WorkStopped&) {
    return false;
  }
  return true;
}

}  // namespace tamrel
