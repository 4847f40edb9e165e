// The engine's answer to a file call waiting on what it does not control (a
// pipe, a device): it goes on as long as the work it serves would, so that
// Ctrl-C and the process's exit never wait for a file without limit.
#pragma once

#include "engine/io/waits.h"

namespace tamrel {

// Asked by file calls between their slices of waiting and after a signal cut
// a system call short. On the thread that made a call that polls, the
// pending signal handlers run now; then it asks the question of a wait
// (wait_point): a handler that raised throws WorkInterrupted, which the
// file call lets pass (the module raises the handler's exception); the
// process exiting (WorkStopped, for calls not made on the exit thread,
// short work such as a load included) answers false, so that a load fails
// as an unreadable file and a save fails; otherwise the wait goes on.
// Between the chunks of a read the same question is asked with the poll
// run only when due: of a pipe or a device as of a wait, since its data may
// never end; of a regular file as of the call's own work (stop_point), so
// that a load served at exit reads its file to the end.
bool work_file_waits(WaitPause why);

}  // namespace tamrel
