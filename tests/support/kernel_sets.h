// The network kernel sets in tests: their names, which ones this processor
// has, and a scope that forces one set and restores the previous choice.
#pragma once

#include <string>
#include <vector>

#include "engine/nn/nn_kernels.h"

namespace tamrel::testing {

using nn_kernels::KernelSet;

inline const std::vector<KernelSet>& all_kernel_sets() {
  static const std::vector<KernelSet> sets = {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512};
  return sets;
}

inline std::string kernel_set_name(KernelSet set) {
  switch (set) {
    case KernelSet::Auto: return "Auto";
    case KernelSet::Scalar: return "Scalar";
    case KernelSet::Avx2: return "Avx2";
    case KernelSet::Avx512: return "Avx512";
  }
  return "?";
}

inline bool kernel_set_supported(KernelSet set) { return nn_kernels::kernels_for(set) != nullptr; }

// Forces `set` for its lifetime; the caller checks that it is supported.
class ForcedKernelSet {
 public:
  explicit ForcedKernelSet(KernelSet set) : previous_(nn_kernels::kernel_set()) { nn_kernels::set_kernel_set(set); }
  ~ForcedKernelSet() { nn_kernels::set_kernel_set(previous_); }
  ForcedKernelSet(const ForcedKernelSet&) = delete;
  ForcedKernelSet& operator=(const ForcedKernelSet&) = delete;

 private:
  KernelSet previous_;
};

}  // namespace tamrel::testing
