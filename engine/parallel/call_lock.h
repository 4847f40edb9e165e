// A lock held across a whole operation of a call: a rollout strategy serves
// one top-level call at a time, and a second call waits for it, perhaps for
// long (the first may be paused in its progress callable). It is owned by a
// call, not only by a thread, so that it can tell three askers apart:
//
//   1. the holder itself, on its own thread (an operation of the object
//      calling another of the same object, no caller code between): served
//      at once, recursively;
//   2. the caller's code that the holder runs (its progress callable on
//      any of its threads, a signal handler run by its poll) and every call
//      made there or nested under those, at any depth and on any thread,
//      and anything else on the holder's thread: it would wait for its own
//      ancestor, or enter the object in the middle of its work, so it is
//      refused at once with the lock's error;
//   3. any other call, and the holder's own strands on other threads
//      (answer_for in call_lock.cpp says why): it waits its turn in slices
//      (wait_in_slices, ANOTHER_CALL), asking the stop question between
//      them, so Ctrl-C raises from the waiting call and the exit stops it,
//      whatever the holder does; a lock that the waiting call keeps (the
//      interpreter lock) is let go meanwhile. A free lock is taken with no
//      question.
//
// Calls are told apart by their WorkCall (the module makes one for every
// call) and its parents, and caller code by the slot's `outside` mark
// (OutsideCall, CallbackScope); work of no call, as C++ callers run it, is
// one call per thread, its strands on other threads (their slot's origin)
// its own. A call that the module makes inside another on the same thread,
// with no caller code between (a load inside a lock-keeping call), counts
// as another call there: it must not ask for what its parent holds.
//
// Fork-aware: a child forked while a parent's thread held the lock finds it
// free; a thread that held it and itself forked keeps its hold on the
// parent's in the child and releases that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/parallel/fork_generation.h"

namespace tamrel {

class WorkCall;

class CallLock {
 private:
  struct State {
    std::mutex mutex;  // guards the holder's fields alone: held for a few instructions
    std::condition_variable freed;
    std::uintptr_t owner = 0;             // this_thread_key of the holder, 0 when free
    const WorkCall* owner_call = nullptr;  // the call it holds for, null for work of no call
    int depth = 0;
  };

 public:
  // refusal: the text of the std::runtime_error that a descendant of the
  // holder gets (a string literal: it is kept, not copied).
  explicit CallLock(const char* refusal) : refusal_(refusal) {}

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

  // Takes the lock for the call this thread works for: at once when it is
  // free or this call holds it on this thread; refused (std::runtime_error)
  // for a descendant of the holder; otherwise after waiting in slices.
  // Throws what wait_point throws (the wait then ends holding nothing).
  Hold acquire();

 private:
  const char* const refusal_;
  PerForkGeneration<State> states_;
};

}  // namespace tamrel
