#include "engine/parallel/work_stop.h"

#include <pthread.h>

#include "engine/parallel/fork_generation.h"

namespace tamrel {

namespace {

// The thread that stopped all work (0 until then).
std::atomic<std::uintptr_t> exit_thread{0};
std::atomic<std::uint64_t> generation{0};

// In a child: a new generation, and no exit in progress (a child forked
// inside an exit handler serves its own threads' calls). The forking thread
// starts outside every call: forked inside the caller's code of a call, its
// slot names that call (and its origin), whose object may live on the stack
// of a thread the child does not have, memory the child's new threads are
// then given; a call of the child's must not take it for its parent. The
// call itself is never returned into (CallerCode ends such a child).
void count_fork_generation() {
  generation.fetch_add(1, std::memory_order_relaxed);
  exit_thread.store(0, std::memory_order_relaxed);
  detail::work_stop_flag.store(false, std::memory_order_relaxed);
  detail::call_slot = CallSlot{};
}

}  // namespace

void watch_forks() noexcept {
  // Registered by the first call or pool, before any state a child must not
  // trust exists; every child forked after that starts a new generation
  // before anything of the module runs in it.
  static const int registered = pthread_atfork(nullptr, nullptr, &count_fork_generation);
  (void)registered;
}

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

void stop_all_work() noexcept {
  watch_forks();  // so that a child forked from now on starts with the flag clear
  std::uintptr_t none = 0;
  exit_thread.compare_exchange_strong(none, this_thread_key(), std::memory_order_relaxed);
  detail::work_stop_flag.store(true, std::memory_order_release);
}

bool exiting_for(const CallSlot& slot) noexcept {
  if (!work_stopped()) return false;
  const std::uintptr_t origin = slot.origin != 0 ? slot.origin : this_thread_key();
  return origin != exit_thread.load(std::memory_order_relaxed);
}

namespace {

// Whether the exit ends the work of this slot when it is of this kind.
bool exit_stops(const CallSlot& slot, AtExit at_exit) noexcept {
  return at_exit == AtExit::STOP && exiting_for(slot);
}

// Reasons 2 and 3 of the stop question; `at_exit` says how the exit counts.
void stop_or_interrupt(const CallSlot& slot, AtExit at_exit) {
  // 2. The process is exiting.
  if (exit_stops(slot, at_exit)) throw WorkStopped();
  // 3. A signal handler raised on the calling thread (polled there alone),
  // or for a call this one was made inside (read, never polled).
  if (slot.call != nullptr) {
    const bool interrupted = slot.polls ? slot.call->poll_if_due() : slot.call->interrupted();
    if (interrupted) throw WorkInterrupted();
  }
}

}  // namespace

ExitFate exit_fate(AtExit kind, bool in_flight, bool alive_at_exit) noexcept {
  if (!exiting_for(detail::call_slot)) return ExitFate::RUNS;
  if (in_flight) return ExitFate::LEFT;
  if (kind == AtExit::SERVE) return ExitFate::SERVED;
  return alive_at_exit ? ExitFate::LEFT : ExitFate::REFUSED;
}

bool stopped_for(const CallSlot& slot) noexcept {
  return exit_stops(slot, slot.call != nullptr ? slot.call->at_exit() : NO_CALL_AT_EXIT);
}

StopReason stop_check(const std::atomic<bool>* failed, const std::atomic<bool>* cancel) {
  const CallSlot& slot = detail::call_slot;
  // 1. A failed hand-out: its error is the call's.
  if (failed != nullptr && failed->load(std::memory_order_acquire)) return StopReason::FAILED;
  // 2 and 3.
  stop_or_interrupt(slot, slot.call != nullptr ? slot.call->at_exit() : NO_CALL_AT_EXIT);
  // 4. The rollout is cancelled.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return StopReason::CANCELLED;
  return StopReason::NONE;
}

void wait_point() { stop_or_interrupt(detail::call_slot, AtExit::STOP); }

namespace detail {

void another_call_question() {
  if (work_stopped()) throw WorkStopped();
  wait_point();
}

bool own_strands_poll() {
  const CallSlot& slot = call_slot;
  return slot.polls && slot.call->poll_now();
}

}  // namespace detail

}  // namespace tamrel
