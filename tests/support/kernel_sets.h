// The network kernel sets and the encoders' SIMD levels in tests: their
// names, which ones this processor has, scopes that force one and restore
// the previous choice, and the fixture of tests run once per kernel set.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/board/encoding_simd.h"
#include "engine/nn/nn_kernels.h"

namespace tamrel::testing {

using nn_kernels::KernelSet;

inline const std::vector<KernelSet>& all_kernel_sets() {
  static const std::vector<KernelSet> sets = {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512};
  return sets;
}

// Name of a kernel set or of an encoding SIMD level (the same four).
template <class Level>
std::string simd_name(Level level) {
  switch (level) {
    case Level::Auto: return "Auto";
    case Level::Scalar: return "Scalar";
    case Level::Avx2: return "Avx2";
    case Level::Avx512: return "Avx512";
  }
  return "?";
}

inline std::string kernel_set_name(KernelSet set) { return simd_name(set); }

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

// Fixture of the tests parameterised by kernel set: the body runs under
// GetParam() (skipped when the processor lacks it), the previous choice
// restored afterwards.
class UnderKernelSet : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (!kernel_set_supported(GetParam())) GTEST_SKIP() << "no such kernels on this processor";
    forced_.emplace(GetParam());
  }
  void TearDown() override { forced_.reset(); }

 private:
  std::optional<ForcedKernelSet> forced_;
};

// Test names of such suites: the set's name.
inline std::string kernel_set_param_name(const ::testing::TestParamInfo<KernelSet>& info) {
  return kernel_set_name(info.param);
}

// Forces the encoders onto `level` for its lifetime; the caller checks that
// it is supported.
class ForcedEncodingSimd {
 public:
  explicit ForcedEncodingSimd(EncodingSimd level) : previous_(encoding_simd()) { set_encoding_simd(level); }
  ~ForcedEncodingSimd() { set_encoding_simd(previous_); }
  ForcedEncodingSimd(const ForcedEncodingSimd&) = delete;
  ForcedEncodingSimd& operator=(const ForcedEncodingSimd&) = delete;

 private:
  EncodingSimd previous_;
};

}  // namespace tamrel::testing
