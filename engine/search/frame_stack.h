// A stack of working-storage frames, leased last in first out. A recursion
// leases one frame per level and keeps it while its children run, so a
// deeper level (or a search nested inside an evaluator) gets a frame of its
// own above the ones still in use. Frames are kept once made and only grow,
// so a warm stack allocates nothing. The stacks live in a thread's state
// (thread_state.h); a stack is never shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tamrel {

template <class Frame>
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  // Frames leased now.
  std::size_t depth() const { return top_; }
  // Frames made so far (the deepest the stack has been).
  std::size_t made() const { return frames_.size(); }

 private:
  template <class>
  friend class FrameLease;
  Frame* push() {
    if (top_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    return frames_[top_++].get();
  }
  void pop() { --top_; }

  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t top_ = 0;
};

// The frame on top of `stack` for the lease's scope.
template <class Frame>
class FrameLease {
 public:
  explicit FrameLease(FrameStack<Frame>& stack) : stack_(stack), frame_(stack.push()) {}
  ~FrameLease() { stack_.pop(); }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  Frame& operator*() const { return *frame_; }
  Frame* operator->() const { return frame_; }

 private:
  FrameStack<Frame>& stack_;
  Frame* frame_;
};

}  // namespace tamrel
