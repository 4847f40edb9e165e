// Data that engine work reads without the interpreter lock and that may be
// replaced while it runs (a bearoff database loaded again): each version is
// a whole block, published at once and never changed afterwards, so a
// reader never sees half of one version and half of another.
//
// Reads: inside a call (work_call.h), the block the call's first read of
// this data pinned, on every thread of the call, however often it is
// published meanwhile; the call keeps it alive until it ends. Outside a call,
// the published block; the caller makes sure nothing publishes while it
// reads (the module: the interpreter lock, held by every read outside a call
// and by every publication). Pins name the data by a number that is never
// reused, so a freed object and a new one at the same address never share
// a pin.
//
// Forks: the publication lock is fork-aware, so a child never waits for a
// parent's thread that held it at the fork.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/parallel/fork_generation.h"
#include "engine/parallel/work_call.h"

namespace tamrel {

// The identity that pins key on: a fresh number for every published datum.
std::uint64_t next_published_id() noexcept;

template <class T>
class PublishedData {
 public:
  explicit PublishedData(std::shared_ptr<const T> initial)
      : id_(next_published_id()), published_(std::move(initial)), current_(published_.get()) {}
  PublishedData(const PublishedData&) = delete;
  PublishedData& operator=(const PublishedData&) = delete;

  // The block this read sees (above).
  const T& read() const {
    WorkCall* call = current_call();
    if (call == nullptr) return *current_.load(std::memory_order_acquire);
    return *static_cast<const T*>(call->pin(id_, this, &take_share));
  }

  // A share of the published block.
  std::shared_ptr<const T> share() const {
    const auto lock = mutex_.lock();
    return published_;
  }

  // Replaces the block as a whole; the old one lives on in the calls that
  // pinned it.
  void publish(std::shared_ptr<const T> block) {
    std::shared_ptr<const T> old;  // freed after the lock, when no call holds it
    const auto lock = mutex_.lock();
    old = std::move(published_);
    published_ = std::move(block);
    current_.store(published_.get(), std::memory_order_release);
  }

  std::uint64_t id() const { return id_; }

 private:
  static std::shared_ptr<const void> take_share(const void* self) {
    return static_cast<const PublishedData*>(self)->share();
  }

  const std::uint64_t id_;
  mutable BasicForkAwareMutex<std::mutex> mutex_;
  std::shared_ptr<const T> published_;  // under mutex_
  std::atomic<const T*> current_;       // published_.get(), for reads outside a call
};

}  // namespace tamrel
