#include "engine/parallel/call_lock.h"

#include "engine/parallel/work_stop.h"

namespace tamrel {

CallLock::Hold CallLock::acquire() {
  State& state = states_.get([] { return State(); });
  const std::uintptr_t me = this_thread_key();
  const auto free_or_mine = [&state, me] { return state.depth == 0 || state.owner == me; };
  std::unique_lock<std::mutex> guard(state.mutex);
  while (!state.freed.wait_for(guard, WAIT_SLICE, free_or_mine)) {
    // The stop question may run signal handlers: never with the guard held.
    guard.unlock();
    stop_point();
    guard.lock();
  }
  state.owner = me;
  ++state.depth;
  return Hold(&state);
}

void CallLock::Hold::release() {
  if (state_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (--state_->depth == 0) state_->owner = 0;
  }
  state_->freed.notify_one();
  state_ = nullptr;
}

}  // namespace tamrel
