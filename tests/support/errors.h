// The message of an expected exception, so that a test can compare it
// with the whole text it must be.
#pragma once

#include <string>

namespace tamrel::testing {

// What thrown_message returns when f throws nothing.
inline const std::string NOTHING_THROWN = "(nothing thrown)";

// What the E that f throws says, or NOTHING_THROWN when f returns.
// Another exception propagates and fails the test.
template <class E, class F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return NOTHING_THROWN;
}

}  // namespace tamrel::testing
