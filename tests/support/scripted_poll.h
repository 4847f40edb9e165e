// A signal poll for tests: it answers as the test says (a handler that
// raised, or none) and counts how often the call asked it.
#pragma once

#include "engine/parallel/work_call.h"

namespace tamrel::testing {

class ScriptedPoll : public SignalPoll {
 public:
  explicit ScriptedPoll(bool raises) : raises_(raises) {}
  bool raised() override {
    ++asked;
    return raises_;
  }
  int asked = 0;

 private:
  const bool raises_;
};

}  // namespace tamrel::testing
