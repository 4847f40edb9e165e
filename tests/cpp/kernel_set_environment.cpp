// Runs the whole test program under one SIMD level when the environment
// variable TAMREL_TEST_KERNEL_SET names one (scalar, avx2, avx512; unset or
// auto: the widest the processor has): the network kernel set and the
// encoders' level alike, so that every test of the encoders, of the network
// and of the strategies built on them passes under each. A level the
// processor lacks skips the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/board/encoding_simd.h"
#include "engine/nn/nn_kernels.h"

namespace {

using tamrel::EncodingSimd;
using tamrel::nn_kernels::KernelSet;

class KernelSetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* env = std::getenv("TAMREL_TEST_KERNEL_SET");
    const std::string name = env != nullptr ? env : "auto";
    KernelSet set = KernelSet::Auto;
    EncodingSimd level = EncodingSimd::Auto;
    if (name == "scalar") {
      set = KernelSet::Scalar;
      level = EncodingSimd::Scalar;
    } else if (name == "avx2") {
      set = KernelSet::Avx2;
      level = EncodingSimd::Avx2;
    } else if (name == "avx512") {
      set = KernelSet::Avx512;
      level = EncodingSimd::Avx512;
    } else if (name != "auto") {
      GTEST_FAIL() << "TAMREL_TEST_KERNEL_SET must be scalar, avx2, avx512 or auto, not " << name;
    }
    if (tamrel::nn_kernels::kernels_for(set) == nullptr || !tamrel::encoding_simd_supported(level))
      GTEST_SKIP() << "no " << name << " kernels on this processor";
    tamrel::nn_kernels::set_kernel_set(set);
    tamrel::set_encoding_simd(level);
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new KernelSetEnvironment);

}  // namespace
