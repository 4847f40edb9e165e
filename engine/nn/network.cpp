#include "engine/nn/network.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "engine/io/paths.h"
#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"

namespace tamrel {

namespace {

constexpr int STACK_HIDDEN = 512;
constexpr int STACK_ERRORS = 256;

// Hidden sums of one pass: on the stack for networks of up to 512 hidden
// units, otherwise in a buffer kept per thread (passes never nest).
class HiddenBuffer {
 public:
  explicit HiddenBuffer(int n) {
    if (n <= STACK_HIDDEN) {
      data_ = stack_;
    } else {
      thread_local std::vector<float> heap;
      if (heap.size() < static_cast<std::size_t>(n)) heap.resize(static_cast<std::size_t>(n));
      data_ = heap.data();
    }
  }
  float* data() { return data_; }

 private:
  alignas(32) float stack_[STACK_HIDDEN];
  float* data_;
};

int checked_size(int n, const char* name) {
  if (n <= 0) throw std::invalid_argument(std::string(name) + " must be positive, got " + std::to_string(n));
  return n;
}

// A non-finite scale would make every weight NaN or infinite.
void check_eps(float eps) {
  if (!std::isfinite(eps)) throw std::invalid_argument("eps must be a finite number, got " + std::to_string(eps));
}

bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Every index into the weight arrays is formed in int; refuse shapes whose
// arrays would not fit.
void check_shape(int n_hidden, int n_inputs) {
  const long long hidden = static_cast<long long>(n_hidden) * (static_cast<long long>(n_inputs) + 1);
  const long long output = 5LL * (static_cast<long long>(n_hidden) + 1);
  if (hidden > std::numeric_limits<int>::max())
    throw std::length_error("network too large: n_hidden * (n_inputs + 1) must be below 2**31");
  if (output > std::numeric_limits<int>::max())
    throw std::length_error("network too large: 5 * (n_hidden + 1) must be below 2**31");
}

// Calls visit(j) for every j < n with a[j] != b[j] (b all zeros when
// kZero), in increasing order; a NaN in a differs from everything, and a
// negative zero equals zero. Compares four floats at a time with baseline
// SSE and walks the set bits, which keeps the scan of sparse, irregular
// inputs free of per-input branches.
template <bool kZero, class Visit>
inline void for_each_difference(const float* a, const float* b, int n, Visit visit) {
  const auto load_b = [b](int at) { return kZero ? _mm_setzero_ps() : _mm_loadu_ps(b + at); };
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    std::uint32_t m = 0;
    for (int q = 0; q < 8; ++q)
      m |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(a + j + 4 * q), load_b(j + 4 * q))))
           << (4 * q);
    while (m != 0) {
      visit(j + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  for (; j + 4 <= n; j += 4) {
    unsigned m = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(a + j), load_b(j))));
    while (m != 0) {
      visit(j + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  for (; j < n; ++j)
    if (a[j] != (kZero ? 0.0f : b[j])) visit(j);
}

}  // namespace

NeuralNetwork::NeuralNetwork(int n_hidden, int n_inputs, float eps, std::uint32_t seed)
    : n_hidden_(checked_size(n_hidden, "n_hidden")), n_inputs_(checked_size(n_inputs, "n_inputs")) {
  check_shape(n_hidden_, n_inputs_);
  check_eps(eps);
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  hidden_weights_.assign(H * (N + 1), 0.0f);
  output_weights_.assign(N_OUTPUTS * (H + 1), 0.0f);
  train_inputs_.assign(N, 0.0f);
  train_hidden_.assign(H + 1, 0.0f);
  train_hidden_grads_.assign(H, 0.0f);

  // One generator and one distribution for both layers: the value the polar
  // method keeps from the last hidden weight is the first output weight.
  // The distribution has standard deviation 1 and each draw is scaled as
  // the library would scale it (draw * eps + 0), which gives the same bits
  // as a distribution of standard deviation eps and also allows eps = 0.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& w : hidden_weights_) w = normal(gen) * eps + 0.0f;
  for (float& w : output_weights_) w = normal(gen) * eps + 0.0f;
  // A finite scale near the float limit can still overflow a draw.
  if (!all_finite(hidden_weights_) || !all_finite(output_weights_))
    throw std::invalid_argument("eps is too large: the weights drawn with it are not all finite");
}

float* NeuralNetwork::mutable_hidden_weights() {
  transposed_valid_.store(false, std::memory_order_release);
  return hidden_weights_.data();
}

float* NeuralNetwork::mutable_output_weights() { return output_weights_.data(); }

void NeuralNetwork::build_transposed_weights() const {
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  transposed_weights_.resize(N * H);
  hidden_biases_.resize(H);
  for (std::size_t h = 0; h < H; ++h) {
    const float* row = &hidden_weights_[h * (N + 1)];
    for (std::size_t j = 0; j < N; ++j) transposed_weights_[j * H + h] = row[j];
    hidden_biases_[h] = row[N];
  }
}

void NeuralNetwork::ensure_transposed() const {
  if (transposed_valid_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(transpose_mutex_);
  if (transposed_valid_.load(std::memory_order_relaxed)) return;
  build_transposed_weights();
  transposed_valid_.store(true, std::memory_order_release);
}

bool NeuralNetwork::save_weights(const std::string& path) const {
  require_plain_path(path);
  try {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    const std::int32_t header[3] = {n_hidden_, n_inputs_, N_OUTPUTS};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    f.write(reinterpret_cast<const char*>(hidden_weights_.data()),
            static_cast<std::streamsize>(hidden_weights_.size() * sizeof(float)));
    f.write(reinterpret_cast<const char*>(output_weights_.data()),
            static_cast<std::streamsize>(output_weights_.size() * sizeof(float)));
    // Buffered bytes reach the file only when the stream is flushed and
    // closed; a failure there (a full disk) must count as well.
    f.close();
    return !f.fail();
  } catch (const std::exception&) {
    return false;
  }
}

bool NeuralNetwork::load_weights(const std::string& path) {
  require_plain_path(path);
  try {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::int32_t header[3];
    if (!f.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    if (header[0] != n_hidden_ || header[1] != n_inputs_ || header[2] != N_OUTPUTS) return false;
    // Read into temporaries so that a short file leaves the network intact.
    std::vector<float> hidden(hidden_weights_.size());
    std::vector<float> output(output_weights_.size());
    if (!f.read(reinterpret_cast<char*>(hidden.data()), static_cast<std::streamsize>(hidden.size() * sizeof(float))))
      return false;
    if (!f.read(reinterpret_cast<char*>(output.data()), static_cast<std::streamsize>(output.size() * sizeof(float))))
      return false;
    // A NaN or infinite weight would turn every evaluation into NaN.
    if (!all_finite(hidden) || !all_finite(output)) return false;
    hidden_weights_.swap(hidden);
    output_weights_.swap(output);
  } catch (const std::exception&) {
    return false;
  }
  build_transposed_weights();
  transposed_valid_.store(true, std::memory_order_release);
  return true;
}

void NeuralNetwork::accumulate_sparse(const float* inputs, float* acc) const {
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const float* T = transposed_weights_.data();
  const float* rows[4];
  float vals[4];
  int n = 0;
  // Inputs equal to zero (negative zero too) cost nothing.
  for_each_difference<true>(inputs, nullptr, n_inputs_, [&](int j) {
    rows[n] = T + static_cast<std::size_t>(j) * static_cast<std::size_t>(H);
    vals[n] = inputs[j];
    if (++n == 4) {
      k.add_rows4(acc, rows, vals, H);
      n = 0;
    }
  });
  for (int i = 0; i < n; ++i) k.add_row(acc, rows[i], vals[i], H);
}

Probs NeuralNetwork::finish(float* hidden) const {
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  k.activate(hidden, H);
  float sums[N_OUTPUTS];
  k.dot_rows(hidden, output_weights_.data(), H + 1, N_OUTPUTS, H, sums);
  Probs out;
  for (int o = 0; o < N_OUTPUTS; ++o)
    out[o] = sigmoid_lookup(sums[o] + output_weights_[static_cast<std::size_t>(o) * (H + 1) + H]);
  return out;
}

Probs NeuralNetwork::forward(const float* inputs) const {
  ensure_transposed();
  HiddenBuffer buf(n_hidden_);
  float* hidden = buf.data();
  std::memcpy(hidden, hidden_biases_.data(), sizeof(float) * static_cast<std::size_t>(n_hidden_));
  accumulate_sparse(inputs, hidden);
  return finish(hidden);
}

void NeuralNetwork::forward_batch(const float* inputs, Probs* outputs, int count) const {
  ensure_transposed();
  if (count <= 0) return;
  HiddenBuffer buf(n_hidden_);
  float* hidden = buf.data();
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  for (int b = 0; b < count; ++b) {
    std::memcpy(hidden, hidden_biases_.data(), sizeof(float) * static_cast<std::size_t>(n_hidden_));
    accumulate_sparse(inputs + static_cast<std::size_t>(b) * N, hidden);
    outputs[b] = finish(hidden);
  }
}

Probs NeuralNetwork::forward_save_base(const float* inputs, float* base_sums, float* base_inputs) const {
  ensure_transposed();
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  std::memmove(base_inputs, inputs, sizeof(float) * static_cast<std::size_t>(n_inputs_));
  HiddenBuffer buf(n_hidden_);
  float* hidden = buf.data();
  std::memcpy(hidden, hidden_biases_.data(), sizeof(float) * H);
  accumulate_sparse(base_inputs, hidden);
  std::memcpy(base_sums, hidden, sizeof(float) * H);
  return finish(hidden);
}

Probs NeuralNetwork::forward_from_base(const float* inputs, const float* base_sums, const float* base_inputs) const {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  HiddenBuffer buf(H);
  float* hidden = buf.data();
  std::memcpy(hidden, base_sums, sizeof(float) * static_cast<std::size_t>(H));
  const float* T = transposed_weights_.data();
  const float* rows[4];
  float diffs[4];
  int n = 0;
  // Equal inputs are skipped (also equal infinities, whose difference would
  // be NaN); every other input adds its difference times its row.
  for_each_difference<false>(inputs, base_inputs, n_inputs_, [&](int j) {
    rows[n] = T + static_cast<std::size_t>(j) * static_cast<std::size_t>(H);
    diffs[n] = inputs[j] - base_inputs[j];
    if (++n == 4) {
      k.add_rows4(hidden, rows, diffs, H);
      n = 0;
    }
  });
  for (int i = 0; i < n; ++i) k.add_row(hidden, rows[i], diffs[i], H);
  return finish(hidden);
}

Probs NeuralNetwork::forward_with_gradients(const float* inputs) {
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int N = n_inputs_;
  std::memmove(train_inputs_.data(), inputs, sizeof(float) * static_cast<std::size_t>(N));
  const float* x = train_inputs_.data();
  float* a = train_hidden_.data();
  k.dot_rows(x, hidden_weights_.data(), N + 1, H, N, a);
  for (int h = 0; h < H; ++h) {
    const float bias = hidden_weights_[static_cast<std::size_t>(h) * (N + 1) + N];
    a[h] = sigmoid_lookup(bias + a[h]);
    train_hidden_grads_[h] = (1.0f - a[h]) * a[h];
  }
  a[H] = 1.0f;
  float sums[N_OUTPUTS];
  k.dot_rows(a, output_weights_.data(), H + 1, N_OUTPUTS, H, sums);
  Probs y;
  for (int o = 0; o < N_OUTPUTS; ++o) {
    y[o] = sigmoid_lookup(output_weights_[static_cast<std::size_t>(o) * (H + 1) + H] + sums[o]);
    train_outputs_[o] = y[o];
    train_output_grads_[o] = (1.0f - y[o]) * y[o];
  }
  return y;
}

void NeuralNetwork::td_update(const Probs& target, float alpha) {
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int N = n_inputs_;
  float d[N_OUTPUTS];
  for (int o = 0; o < N_OUTPUTS; ++o) d[o] = (target[o] - train_outputs_[o]) * train_output_grads_[o];

  // Back-propagated errors from the output weights as they are before this
  // update writes them.
  float stack_errors[STACK_ERRORS];
  std::vector<float> heap_errors;
  float* e = stack_errors;
  if (H > STACK_ERRORS) {
    heap_errors.resize(static_cast<std::size_t>(H));
    e = heap_errors.data();
  }
  float* V = output_weights_.data();
  k.back_errors(d, V, H + 1, H, e);

  for (int o = 0; o < N_OUTPUTS; ++o) {
    const float s = alpha * d[o];
    if (s == 0.0f) continue;  // adding zero would change nothing
    k.add_row(V + static_cast<std::size_t>(o) * (H + 1), train_hidden_.data(), s, H + 1);
  }

  float* W = hidden_weights_.data();
  const float* x = train_inputs_.data();
  for (int h = 0; h < H; ++h) {
    const float s = (e[h] * train_hidden_grads_[h]) * alpha;
    // Saturated units (derivative exactly 0) and undefined steps keep their row.
    if (s == 0.0f || std::isnan(s)) continue;
    float* row = W + static_cast<std::size_t>(h) * (N + 1);
    k.add_row(row, x, s, N);
    row[N] += s;
  }
  transposed_valid_.store(false, std::memory_order_release);
}

}  // namespace tamrel
