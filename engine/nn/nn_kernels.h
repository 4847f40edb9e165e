// Inner loops of the network passes, in two interchangeable sets: AVX2/FMA
// kernels (compiled with per-function target attributes, never run unless
// the processor has them) and a scalar set that performs the same
// single-precision operations lane for lane, so both give the same results.
//
// Arithmetic contract shared by both sets:
// - row additions are one fused multiply-add per element, applied in the
//   order the rows are given (add_rows4 equals four add_row calls);
// - dot products keep eight partial sums (element i goes to lane i mod 8 of
//   the complete blocks), fold them as (l, l+4), then (0+2, 1+3), then the
//   last pair, and add the leftover elements one by one with fused
//   multiply-adds.
#pragma once

#include <array>

namespace tamrel::nn_kernels {

struct Kernels {
  const char* name;
  // acc[h] = fma(v, row[h], acc[h]) for h < n.
  void (*add_row)(float* acc, const float* row, float v, int n);
  // The four rows of `rows` with the four values of `v`, in order.
  void (*add_rows4)(float* acc, const float* const* rows, const float* v, int n);
  // Logistic in place: sigmoid8 on complete blocks of eight, the table on the rest.
  void (*activate)(float* x, int n);
  // The dot product of a and b (see the contract above).
  float (*dot)(const float* a, const float* b, int n);
  // out[o] = dot(x, w + o * stride, n) for o < rows.
  void (*dot_rows)(const float* x, const float* w, long stride, int rows, int n, float* out);
  // out[h] = fma(d4, V4[h], ... fma(d1, V1[h], fma(d0, V0[h], 0))) with Vo = v + o * stride.
  void (*back_errors)(const float* d, const float* v, long stride, int n, float* out);
  // The logistic of eight floats.
  void (*sigmoid8)(const float* in, float* out);
};

// True when the processor (and the operating system) supports AVX2 and FMA.
bool avx2_supported();

// The set the network passes use: AVX2 when supported and not forced off.
const Kernels& active();
const Kernels& scalar_kernels();
// The AVX2 set, or nullptr when the processor lacks AVX2/FMA.
const Kernels* avx2_kernels();

// Forces every network pass onto the scalar set (true) or lets the passes use
// the best supported set again (false). Process-wide and atomic; meant for
// tests and benchmarks that compare the two sets.
void set_force_scalar(bool force);
bool force_scalar();

}  // namespace tamrel::nn_kernels
