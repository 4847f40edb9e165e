#include "engine/parallel/call_lock.h"

#include <stdexcept>

#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"

namespace tamrel {

namespace {

enum class Answer { TAKE, REFUSE, WAIT };

// Whether `holder` is an ancestor of the work of this slot: a parent of its
// call, or the call whose caller code it runs (OutsideCall) and that call's
// parents.
bool descends_from(const CallSlot& slot, const WorkCall* holder) {
  for (const WorkCall* c = slot.call != nullptr ? slot.call->parent() : slot.enclosing; c != nullptr;
       c = c->parent())
    if (c == holder) return true;
  return false;
}

// The three askers of call_lock.h, for a lock that is held.
Answer answer_for(std::uintptr_t owner, const WorkCall* owner_call, std::uintptr_t me, const CallSlot& slot) {
  // On the holder's thread: its own operations nest, anything else would
  // wait for itself.
  if (owner == me) return owner_call == slot.call && !slot.outside ? Answer::TAKE : Answer::REFUSE;
  // On another thread: the holder's callback on one of its strands (for
  // work of no call, a strand of the holder's thread), or a call made under
  // the holder's caller code, is refused. The holder's strands themselves
  // wait: they are the call's own work, not code the holder runs, and may
  // each need the object for an operation of their own (the games of a
  // series on the call's threads, one rollout strategy playing them all).
  // Served, two threads would work on the object at once; refused, that
  // call would fail. The price: an operation must not fan out to strands
  // that ask for the object it holds, which would wait for it while it
  // waits for them (ARCHITECTURE.md, "Adding an object held across a call").
  const bool holders_callback =
      slot.outside && slot.call == owner_call && (owner_call != nullptr || slot.origin == owner);
  const bool descendant = holders_callback || (owner_call != nullptr && descends_from(slot, owner_call));
  return descendant ? Answer::REFUSE : Answer::WAIT;
}

}  // namespace

CallLock::Hold CallLock::acquire() {
  State& state = states_.get([] { return State(); });
  const std::uintptr_t me = this_thread_key();
  const CallSlot& slot = current_slot();
  std::unique_lock<std::mutex> guard(state.mutex);
  // Asked again after every slice: the holder may have changed meanwhile.
  const auto answer = [&] {
    return state.depth == 0 ? Answer::TAKE : answer_for(state.owner, state.owner_call, me, slot);
  };
  wait_in_slices(guard, state.freed, [&] { return answer() != Answer::WAIT; }, WaitFor::ANOTHER_CALL);
  if (answer() == Answer::REFUSE) throw std::runtime_error(refusal_);
  if (state.depth++ == 0) {
    state.owner = me;
    state.owner_call = slot.call;
  }
  return Hold(&state);
}

void CallLock::Hold::release() {
  if (state_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (--state_->depth == 0) {
      state_->owner = 0;
      state_->owner_call = nullptr;
    }
  }
  state_->freed.notify_one();
  state_ = nullptr;
}

}  // namespace tamrel
