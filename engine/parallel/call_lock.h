// A lock held across a whole operation of a call: a rollout strategy serves
// one top-level call at a time, and a second call waits for it, perhaps for
// long (the first may be paused in its progress callable). Waiting for it is
// a wait like any other: in slices of WAIT_SLICE on a condition variable,
// asking stop_point between them, so Ctrl-C raises from the waiting call and
// the exit stops it, whatever the holder does. It is recursive (an operation
// may call another of the same object on its thread) and fork-aware: a child
// forked while a parent's thread held it finds it free; a thread that held
// it and itself forked keeps its hold on the parent's in the child and
// releases that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/parallel/fork_generation.h"

namespace tamrel {

class CallLock {
 private:
  struct State {
    std::mutex mutex;  // guards owner and depth alone: held for a few instructions
    std::condition_variable freed;
    std::uintptr_t owner = 0;  // this_thread_key of the holder, 0 when free
    int depth = 0;
  };

 public:
  // The lock held by this thread for the holder's scope.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(State* state) : state_(state) {}
    Hold(Hold&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        state_ = other.state_;
        other.state_ = nullptr;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    void release();
    State* state_ = nullptr;
  };

  // Takes the lock, at once when it is free or this thread holds it;
  // otherwise waits in slices. Throws what stop_point throws (the wait then
  // ends holding nothing).
  Hold acquire();

 private:
  PerForkGeneration<State> states_;
};

}  // namespace tamrel
