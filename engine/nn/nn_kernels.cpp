// Choice of the kernel set at run time.
#include <atomic>
#include <stdexcept>

#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"

namespace tamrel::nn_kernels {

namespace {

std::atomic<KernelSet> g_forced{KernelSet::Auto};

const Kernels& widest() {
  // Chosen once, on the first call, and kept for the process: AVX-512 if the processor has it,
  // else AVX2, else the scalar set, which always exists.
  static const Kernels* const best = [] {
    if (const Kernels* k = avx512_kernels()) return k;
    if (const Kernels* k = avx2_kernels()) return k;
    return &scalar_kernels();
  }();
  return *best;
}

}  // namespace

const Kernels* kernels_for(KernelSet set) {
  switch (set) {
    case KernelSet::Auto: return &widest();
    case KernelSet::Scalar: return &scalar_kernels();
    case KernelSet::Avx2: return avx2_kernels();
    case KernelSet::Avx512: return avx512_kernels();
  }
  // Reached only by a value outside the four named sets.
  return nullptr;
}

const Kernels& active() {
  const KernelSet set = g_forced.load(std::memory_order_relaxed);
  if (set == KernelSet::Auto) return widest();
  // Only supported sets are ever stored.
  return *kernels_for(set);
}

void set_kernel_set(KernelSet set) {
  // The check comes before the store, so active() never dereferences a null set.
  if (kernels_for(set) == nullptr) throw std::invalid_argument("kernel set not supported by this processor");
  g_forced.store(set, std::memory_order_relaxed);
}

KernelSet kernel_set() { return g_forced.load(std::memory_order_relaxed); }

// False returns to Auto, not to a set forced earlier, such as Avx2.
void set_force_scalar(bool force) { set_kernel_set(force ? KernelSet::Scalar : KernelSet::Auto); }
bool force_scalar() { return kernel_set() == KernelSet::Scalar; }

}  // namespace tamrel::nn_kernels

namespace tamrel {

// Looks up the active set on every call, so a later set_kernel_set takes effect at the next call.
void sigmoid8(const float* in, float* out) { nn_kernels::active().sigmoid8(in, out); }

}  // namespace tamrel
