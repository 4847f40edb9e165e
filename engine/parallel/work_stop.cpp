#include "engine/parallel/work_stop.h"

#include <pthread.h>

#include <algorithm>

namespace tamrel {

namespace {

std::atomic<std::uint64_t> next_serial{1};
// The thread that stopped all work (0 until then).
std::atomic<std::uintptr_t> exit_thread{0};
std::atomic<std::uint64_t> generation{0};

void count_fork_generation() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void watch_forks() noexcept {
  // Registered by the first call or pool, before any state a child must not
  // trust exists; every child forked after that starts a new generation
  // before anything of the module runs in it.
  static const int registered = pthread_atfork(nullptr, nullptr, &count_fork_generation);
  (void)registered;
}

std::uintptr_t this_thread_key() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

WorkCall::WorkCall(SignalPoll* poll) : poll_(poll), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {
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

const void* WorkCall::pin(const void* key, std::shared_ptr<const void> (*take)(const void*)) {
  std::lock_guard<std::mutex> lock(pins_mutex_);
  for (const auto& p : pins_)
    if (p.first == key) return p.second.get();
  pins_.emplace_back(key, take(key));
  return pins_.back().second.get();
}

CallScope::CallScope(WorkCall& call) : saved_(detail::call_slot) {
  detail::call_slot = CallSlot{&call, this_thread_key(), true};
}

CallScope::CallScope(const CallSlot& strand) : saved_(detail::call_slot) {
  if (saved_.call != nullptr && saved_.call == strand.call) return;
  detail::call_slot = strand;
}

void stop_all_work() noexcept {
  std::uintptr_t none = 0;
  exit_thread.compare_exchange_strong(none, this_thread_key(), std::memory_order_relaxed);
  detail::work_stop_flag.store(true, std::memory_order_release);
}

bool stopped_for(const CallSlot& slot) noexcept {
  if (!work_stopped()) return false;
  const std::uintptr_t origin = slot.origin != 0 ? slot.origin : this_thread_key();
  return origin != exit_thread.load(std::memory_order_relaxed);
}

StopReason stop_check(const std::atomic<bool>* failed, const std::atomic<bool>* cancel) {
  const CallSlot& slot = detail::call_slot;
  // 1. A failed hand-out: its error is the call's.
  if (failed != nullptr && failed->load(std::memory_order_acquire)) return StopReason::FAILED;
  // 2. The process is exiting.
  if (stopped_for(slot)) throw WorkStopped();
  // 3. A signal handler raised on the calling thread (polled there alone).
  if (slot.call != nullptr) {
    const bool interrupted = slot.polls ? slot.call->poll_if_due() : slot.call->interrupted();
    if (interrupted) throw WorkInterrupted();
  }
  // 4. The rollout is cancelled.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return StopReason::CANCELLED;
  return StopReason::NONE;
}

}  // namespace tamrel
