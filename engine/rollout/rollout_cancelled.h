#pragma once

#include <stdexcept>

namespace tamrel {

// Thrown on the calling thread when a multi-threaded rollout sees its cancel
// flag; Python receives it as tamrel_core.RolloutCancelled.
class RolloutCancelled : public std::runtime_error {
 public:
  RolloutCancelled() : std::runtime_error("Rollout cancelled") {}
};

}  // namespace tamrel
