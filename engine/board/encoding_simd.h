// Which vector instructions the network-input encoders use: one-board scalar
// code, AVX2 (point units and feature blocks of eight boards side by side)
// or AVX-512 (feature blocks of sixteen). Every level gives the same bits;
// by default (Auto) the widest the processor has is used. Tests and
// benchmarks force a level to run or time the others, as they force the
// network kernel set.
//
// The setting is separate from the network kernel set on purpose: this
// layer sits below the network and cannot see it, and letting the network's
// set_kernel_set / set_force_scalar move the encoders as a side effect would
// hide from a reader what a call changes. Nothing outside the tests and
// benchmarks switches either (the Python module reaches neither), so the
// test program sets both from one environment variable.
#pragma once

namespace tamrel {

enum class EncodingSimd { Auto, Scalar, Avx2, Avx512 };

// True when the processor can run the level (Auto and Scalar always).
bool encoding_simd_supported(EncodingSimd level);

// Forces every encoder onto one level (Auto: the widest supported again).
// Process-wide and atomic; an encoder already running may take the new
// level from its next group of boards on, which changes no bit. Throws
// std::invalid_argument for a level the processor does not support.
void set_encoding_simd(EncodingSimd level);
EncodingSimd encoding_simd();

}  // namespace tamrel
