// A failure whose message is fixed (callers and tests match it exactly, e.g.
// "Failed to load weights from: <path>") and whose reason travels beside
// it: which file fault, the length given, the sizes that differ. The Python
// module raises the message as it stands and shows the reason as an
// exception note under it: a RuntimeError, or a MemoryError for a failure
// for want of memory (ExplainedMemoryError).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tamrel {

class ExplainedError : public std::runtime_error {
 public:
  ExplainedError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}

  // Why it failed, in words a user can act on; may be empty.
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The same failure when memory ran out (a file the machine has no room
// for): caught as any ExplainedError in the engine, raised in Python as
// MemoryError with the same message and note.
class ExplainedMemoryError : public ExplainedError {
 public:
  using ExplainedError::ExplainedError;
};

}  // namespace tamrel
