// A pause point between two test threads: one arrives and waits there until
// the other, which waited for the arrival, releases it. Once released, later
// arrivals pass at once.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tamrel::testing {

class Gate {
 public:
  // Says this thread has arrived, then waits until released.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> g(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return released_; });
  }
  void wait_arrival() {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [this] { return arrived_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

}  // namespace tamrel::testing
