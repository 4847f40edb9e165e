// A stand-in for the caller a file call asks while it waits on a pipe or
// receives data: it counts the pauses of each kind and answers as the test
// sets it (go on, give up after so many slices or chunks, give up or throw
// at a signal), so that the tests see what the call asks and when it stops.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/io/waits.h"

namespace tamrel::testing {

// What a test's caller throws, as a signal handler's exception would leave.
struct CallerStopped : std::runtime_error {
  CallerStopped() : std::runtime_error("the caller stopped the wait") {}
};

struct WaitAnswers {
  enum class AtSignal { GO_ON, GIVE_UP, THROW };
  int give_up_after_slices = 0;  // 0: never
  int give_up_after_chunks = 0;  // 0: never
  AtSignal at_signal = AtSignal::GO_ON;
  std::atomic<int> slices{0};
  std::atomic<int> interruptions{0};
  std::atomic<int> chunks{0};  // pauses between chunks of data, of either kind
};

inline WaitAnswers& wait_answers() {
  static WaitAnswers answers;
  return answers;
}

// The FileWaits a test passes.
inline bool answer_wait(WaitPause why) {
  WaitAnswers& a = wait_answers();
  if (why == WaitPause::SLICE) {
    const int n = ++a.slices;
    return a.give_up_after_slices == 0 || n < a.give_up_after_slices;
  }
  if (why == WaitPause::STREAM_DATA || why == WaitPause::FILE_DATA) {
    const int n = ++a.chunks;
    return a.give_up_after_chunks == 0 || n < a.give_up_after_chunks;
  }
  ++a.interruptions;
  if (a.at_signal == WaitAnswers::AtSignal::THROW) throw CallerStopped();
  return a.at_signal == WaitAnswers::AtSignal::GO_ON;
}

// Sets the answers for a scope (set before the call starts, read by it).
class Answering {
 public:
  explicit Answering(int give_up_after_slices = 0, WaitAnswers::AtSignal at_signal = WaitAnswers::AtSignal::GO_ON,
                     int give_up_after_chunks = 0) {
    set(give_up_after_slices, at_signal, give_up_after_chunks);
  }
  ~Answering() { set(0, WaitAnswers::AtSignal::GO_ON, 0); }
  int slices() const { return wait_answers().slices.load(); }
  int interruptions() const { return wait_answers().interruptions.load(); }
  int chunks() const { return wait_answers().chunks.load(); }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 private:
  static void set(int give_up_after_slices, WaitAnswers::AtSignal at_signal, int give_up_after_chunks) {
    WaitAnswers& a = wait_answers();
    a.give_up_after_slices = give_up_after_slices;
    a.give_up_after_chunks = give_up_after_chunks;
    a.at_signal = at_signal;
    a.slices = 0;
    a.interruptions = 0;
    a.chunks = 0;
  }
};

// A call run on a thread of its own, which a test may signal.
template <class T>
class OnThread {
 public:
  template <class F>
  explicit OnThread(F f) {
    std::packaged_task<T()> task(std::move(f));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~OnThread() {
    if (thread_.joinable()) thread_.join();
  }
  OnThread(const OnThread&) = delete;
  OnThread& operator=(const OnThread&) = delete;

  template <class Rep, class Period>
  bool done_within(std::chrono::duration<Rep, Period> d) {
    return result_.wait_for(d) == std::future_status::ready;
  }
  // Sends sig to the thread every 20 ms until the call returns or `guard`
  // has passed (a signal that comes before the call blocks cuts nothing
  // short); true when it returned.
  template <class Rep, class Period>
  bool signal_until_done(int sig, std::chrono::duration<Rep, Period> guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
      ::pthread_kill(thread_.native_handle(), sig);
      if (done_within(std::chrono::milliseconds(20))) return true;
    }
    return false;
  }
  // The call's result (or its exception), once it has returned.
  T get() {
    thread_.join();
    return result_.get();
  }

 private:
  std::future<T> result_;
  std::thread thread_;
};

// A handler that does nothing, installed without SA_RESTART for a scope:
// a system call the signal reaches fails with EINTR.
class NoOpHandler {
 public:
  explicit NoOpHandler(int sig) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(sig_, &sa, &old_);
  }
  ~NoOpHandler() { ::sigaction(sig_, &old_, nullptr); }
  NoOpHandler(const NoOpHandler&) = delete;
  NoOpHandler& operator=(const NoOpHandler&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

}  // namespace tamrel::testing
