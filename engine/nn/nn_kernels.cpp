// Choice of the kernel set at run time.
#include <atomic>

#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"

namespace tamrel::nn_kernels {

namespace {
std::atomic<bool> g_force_scalar{false};
}

const Kernels& active() {
  static const Kernels* const best = avx2_kernels();
  if (best != nullptr && !g_force_scalar.load(std::memory_order_relaxed)) return *best;
  return scalar_kernels();
}

void set_force_scalar(bool force) { g_force_scalar.store(force, std::memory_order_relaxed); }
bool force_scalar() { return g_force_scalar.load(std::memory_order_relaxed); }

}  // namespace tamrel::nn_kernels

namespace tamrel {

void sigmoid8(const float* in, float* out) { nn_kernels::active().sigmoid8(in, out); }

}  // namespace tamrel
