// Working storage of a recursive search, taken from a per-thread stack, last
// in first out. A node keeps its frame while its children run on the same
// thread, and an evaluator that itself searches (a multi-ply strategy as the
// leaf evaluator) stacks its frames above the ones still in use. Frames are
// kept for the thread's life and only grow, so the steady state allocates
// nothing. Each Frame type has its own stack.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tamrel {

template <class Frame>
class FrameLease {
 public:
  FrameLease() {
    Stack& s = stack();
    if (s.top == s.frames.size()) s.frames.push_back(std::make_unique<Frame>());
    frame_ = s.frames[s.top++].get();
  }
  ~FrameLease() { --stack().top; }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  Frame& operator*() const { return *frame_; }
  Frame* operator->() const { return frame_; }

 private:
  struct Stack {
    std::vector<std::unique_ptr<Frame>> frames;
    std::size_t top = 0;
  };
  static Stack& stack() {
    thread_local Stack s;
    return s;
  }
  Frame* frame_;
};

}  // namespace tamrel
