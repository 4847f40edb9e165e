// Inner loops of the network passes, in three interchangeable sets: AVX-512
// and AVX2/FMA kernels (compiled with per-function target attributes, never
// run unless the processor has them) and a scalar set that performs the same
// single-precision operations lane for lane, so every set gives the same
// bits.
//
// Arithmetic contract shared by all sets:
// - sparse sums: hidden unit h starts from its initial value and takes one
//   fused multiply-add per listed input, in list order; the sets differ only
//   in how many units (and batch rows) they carry in registers at once;
// - row additions are one fused multiply-add per element; the training
//   step on the transposed weights is fma(step, input, weight) per weight
//   it changes and leaves the others' bits alone;
// - dot products keep eight partial sums (element i goes to lane i mod 8 of
//   the complete blocks), fold them as (l, l+4), then (0+2, 1+3), then the
//   last pair, and add the leftover elements one by one with fused
//   multiply-adds;
// - the vector logistic gives, lane for lane, the bits of the scalar steps,
//   with the processor's 8-lane reciprocal estimate whatever the register
//   width.
#pragma once

#include <cstddef>
#include <new>

namespace tamrel::nn_kernels {

// Hidden sums work on rows padded to a multiple of this many floats and
// aligned to it (64 bytes), so that the widest set reads whole vectors.
constexpr int PAD = 16;
constexpr int padded(int n) { return (n + PAD - 1) / PAD * PAD; }

// Allocator of PAD-aligned storage, for the padded weight rows.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(PAD * sizeof(float))));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(PAD * sizeof(float))); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const AlignedAllocator<U>&) const { return false; }
};

// Most rows of a batch that the row-block kernels score together.
constexpr int MAX_ROW_BLOCK = 4;

// What step_rows found among the weights of the rows it stepped.
constexpr int STEP_NON_FINITE = 1;     // an infinite or NaN weight
constexpr int STEP_NEGATIVE_ZERO = 2;  // a weight equal to -0

struct Kernels {
  const char* name;
  // Floats per register of the widest vector unit the set uses.
  int lanes;
  // Most rows of a batch the set scores together (1: row by row).
  int rows_per_block;
  // Lists the inputs that count, in index order, and returns how many: with
  // base null, every j with x[j] != 0 (a negative zero is zero); otherwise
  // every j with x[j] != base[j] (NaN differs from everything). idx needs
  // room for padded(n) entries.
  int (*gather)(const float* x, const float* base, int n, int* idx);
  // Hidden sums of one row: out[h] = init[h], then out[h] = fma(v_i,
  // W[idx[i] * S + h], out[h]) for i < n, for h < H, where v_i is x[j] with
  // base null and x[j] - base[j] otherwise (j = idx[i]). S = padded(H); W
  // is 64-byte aligned; init holds H floats and out S floats (the vector
  // sets write the padding).
  void (*sparse_sums)(const float* init, float* out, int H, int S, const float* W, const int* idx, int n,
                      const float* x, const float* base);
  // The inputs that are not zero in any of `rows` rows of n floats (row r
  // at x + r * n; 2 <= rows <= rows_per_block), in index order: writes their
  // indexes to idx (room for padded(n) entries), the sum of the rows' own
  // non-zero counts to *listed, and returns their number.
  int (*gather_rows)(const float* x, int n, int rows, int* idx, int* listed);
  // sparse_sums for `rows` rows over that shared list, each row taking its
  // values from its own inputs (row r at x + r * n_inputs) and writing
  // out + r * S. A weight row is read once for all the rows. A row's zero
  // inputs add zero times the weight, which leaves its sums as they were
  // only while every weight is finite (up to the sign of a zero sum, which
  // no logistic sees).
  void (*sparse_sums_rows)(const float* init, float* out, int H, int S, const float* W, const int* idx, int count,
                           const float* x, int n_inputs, int rows);
  // The five outputs of hidden sums h (S floats): the logistic of the
  // hidden units (the vector logistic on complete blocks of eight, the
  // table on the rest), the dot product of the activations with each row
  // of V (5 rows of H weights and a bias), plus the bias, through the
  // table.
  void (*finish)(const float* h, const float* V, int H, float* out);
  // finish for `rows` rows of hidden sums (row r at h + r * S; rows <=
  // rows_per_block), row r's outputs at out + 5 * r; the output weights
  // are read once for all the rows.
  void (*finish_rows)(const float* h, int S, const float* V, int H, int rows, float* out);
  // x[i] = sigmoid_lookup(x[i]) for i < n (the table logistic).
  void (*table_logistic)(float* x, int n);
  // acc[h] = fma(v, row[h], acc[h]) for h < n.
  void (*add_row)(float* acc, const float* row, float v, int n);
  // out[o] = dot(x, w + o * stride, n) for o < rows.
  void (*dot_rows)(const float* x, const float* w, long stride, int rows, int n, float* out);
  // out[h] = fma(d4, V4[h], ... fma(d1, V1[h], fma(d0, V0[h], 0))) with Vo = v + o * stride.
  void (*back_errors)(const float* d, const float* v, long stride, int n, float* out);
  // The logistic of eight floats.
  void (*sigmoid8)(const float* in, float* out);
  // The training pass's hidden sums from transposed weights (rows of S =
  // padded(H) floats, 64-byte aligned): out[h] for h < H (room for S
  // floats; the vector sets also write the padding) gets the
  // dot product of the listed inputs with the weights into unit h as
  // dot_rows forms it. idx holds, for each of the eight partial sums l in
  // turn, the listed inputs j < whole (the inputs in complete blocks of
  // eight) with j mod 8 = l in index order, ending at end[l]; then, up to
  // n, the listed inputs from whole on in index order. Each partial sum
  // starts from zero and takes its inputs' fused multiply-adds, the eight
  // are folded as dot_rows folds them, and the rest follow one by one.
  // Listing every input gives dot_rows' bits.
  void (*lane_sums)(float* out, int H, int S, const float* W, const int* idx, const int* end, int n,
                    const float* x);
  // The hidden-layer training step on transposed weights (rows of S =
  // padded(H) floats, 64-byte aligned): for every listed row j and every
  // h < S whose step s[h] is neither zero nor NaN, W[j * S + h] =
  // fma(s[h], x[j], W[j * S + h]); every other weight keeps its bits (s
  // holds S floats, zero in the padding). Returns STEP_NON_FINITE and
  // STEP_NEGATIVE_ZERO, or'ed, for what the listed rows hold afterwards.
  int (*step_rows)(float* W, int S, const float* s, const int* idx, int n, const float* x);
};

enum class KernelSet { Auto, Scalar, Avx2, Avx512 };

// What the processor (and the operating system) supports.
bool avx2_supported();
bool avx512_supported();

const Kernels& scalar_kernels();
// These return nullptr when the processor lacks the instructions.
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
// The set of that name (Auto: the widest supported), or nullptr.
const Kernels* kernels_for(KernelSet set);

// The set the network passes use: the forced one, else the widest supported.
const Kernels& active();

// Forces every network pass onto one set (Auto lets the passes use the
// widest supported set again). Process-wide and atomic; meant for tests and
// benchmarks that compare the sets. Throws std::invalid_argument for a set
// the processor does not support.
void set_kernel_set(KernelSet set);
KernelSet kernel_set();

// The scalar set (true) or the automatic choice (false).
void set_force_scalar(bool force);
bool force_scalar();

}  // namespace tamrel::nn_kernels
