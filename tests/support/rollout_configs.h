// Rollout settings the rollout tests vary: trials, truncation, threads and
// variance reduction; the rest keep their defaults.
#pragma once

#include "engine/rollout/rollout_config.h"

namespace tamrel::testing {

inline RolloutConfig rollout_cfg(int n_trials, int depth, int threads, bool vr = true) {
  RolloutConfig c;
  c.n_trials = n_trials;
  c.truncation_depth = depth;
  c.n_threads = threads;
  c.enable_vr = vr;
  return c;
}

}  // namespace tamrel::testing
