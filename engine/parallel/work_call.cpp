#include "engine/parallel/work_call.h"

#include <pthread.h>

#include "engine/parallel/fork_generation.h"

namespace tamrel {

std::uintptr_t this_thread_key() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

namespace {

// The call a new call on this thread is made inside: the one the thread
// works for, or the one whose caller code it runs.
const WorkCall* parent_of_new_call() {
  const CallSlot& slot = detail::call_slot;
  return slot.call != nullptr ? slot.call : slot.enclosing;
}

}  // namespace

WorkCall::WorkCall(SignalPoll* poll, AtExit at_exit, KeptLock* kept)
    : poll_(poll), at_exit_(at_exit), parent_(parent_of_new_call()), kept_(kept) {
  watch_forks();
  // Only a call that polls reads the clock.
  if (poll_ != nullptr) next_poll_ = std::chrono::steady_clock::now() + POLL_INTERVAL;
}

bool WorkCall::poll_now() {
  if (interrupted()) return true;
  if (poll_ == nullptr) return false;
  next_poll_ = std::chrono::steady_clock::now() + POLL_INTERVAL;
  if (!poll_->raised()) return false;
  interrupted_.store(true, std::memory_order_relaxed);
  return true;
}

bool WorkCall::poll_if_due() {
  if (interrupted()) return true;
  if (poll_ == nullptr || std::chrono::steady_clock::now() < next_poll_) return false;
  return poll_now();
}

WorkCall::~WorkCall() {
  for (Pin* p = pins_.load(std::memory_order_acquire); p != nullptr;) {
    Pin* next = p->next;
    delete p;
    p = next;
  }
}

namespace {

template <class Node>
const Node* find_pin(const Node* p, const Node* end, std::uint64_t id) {
  for (; p != end; p = p->next)
    if (p->id == id) return p;
  return nullptr;
}

}  // namespace

const void* WorkCall::pin(std::uint64_t id, const void* source, std::shared_ptr<const void> (*take)(const void*)) {
  // 1. Pinned already: the list only grows at its head, so a walk from any
  // head seen is safe without a lock.
  Pin* head = pins_.load(std::memory_order_acquire);
  if (const Pin* p = find_pin<Pin>(head, nullptr, id)) return p->block.get();
  // 2. The first read: take a share and prepend it. Another thread of the
  // call may prepend first; if its pin is this data's, its block is the
  // call's and this share is dropped.
  auto* mine = new Pin{id, take(source), head};
  while (!pins_.compare_exchange_weak(mine->next, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (const Pin* p = find_pin<Pin>(mine->next, head, id)) {
      delete mine;
      return p->block.get();
    }
    head = mine->next;
  }
  return mine->block.get();
}

CallScope::CallScope(WorkCall& call) : saved_(detail::call_slot) {
  // Made from the caller's code inside another call (OutsideCall): that
  // call's origin, for the exit rule.
  const std::uintptr_t origin = saved_.call == nullptr && saved_.origin != 0 ? saved_.origin : this_thread_key();
  detail::call_slot = CallSlot{&call, origin, true};
}

CallScope::CallScope(const CallSlot& strand) : saved_(detail::call_slot) {
  if (saved_.call != nullptr && saved_.call == strand.call) return;
  detail::call_slot = strand;
}

}  // namespace tamrel
