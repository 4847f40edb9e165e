// Training steps against a plain row-major trainer written out here: the
// network keeps its weights in the transposed copy while it trains and skips
// zero inputs where that changes nothing, so after every step its weights,
// its transposed copy (padding included) and what its passes return must be
// bit for bit those of the straightforward dense step followed by a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/nn/network.h"
#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "tests/support/kernel_sets.h"

using namespace tamrel;
using nn_kernels::KernelSet;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The training pass and TD step as the row-major weights state them: dense
// dot products with eight partial sums (element i in sum i mod 8 over the
// complete blocks, folded (l, l+4), then (0+2, 1+3), then the pair, the
// rest one by one), the table logistic everywhere, and every hidden row
// that has a step moved over all its inputs.
class RowMajorTrainer {
 public:
  explicit RowMajorTrainer(const NeuralNetwork& net)
      : H_(net.n_hidden()), N_(net.n_inputs()), W_(net.hidden_weights()), V_(net.output_weights()),
        x_(static_cast<std::size_t>(N_)), a_(static_cast<std::size_t>(H_) + 1), g_(static_cast<std::size_t>(H_)) {}

  Probs train_pass(const float* in) {
    x_.assign(in, in + N_);
    for (int h = 0; h < H_; ++h) {
      const float* row = &W_[static_cast<std::size_t>(h) * (N_ + 1)];
      a_[h] = sigmoid_lookup(row[N_] + dot(in, row, N_));
      g_[h] = (1.0f - a_[h]) * a_[h];
    }
    a_[H_] = 1.0f;
    for (int o = 0; o < 5; ++o) {
      const float* row = &V_[static_cast<std::size_t>(o) * (H_ + 1)];
      y_[o] = sigmoid_lookup(row[H_] + dot(a_.data(), row, H_));
      yg_[o] = (1.0f - y_[o]) * y_[o];
    }
    return y_;
  }

  void step(const Probs& t, float alpha) {
    float d[5];
    for (int o = 0; o < 5; ++o) d[o] = (t[o] - y_[o]) * yg_[o];
    std::vector<float> e(static_cast<std::size_t>(H_));
    for (int h = 0; h < H_; ++h) {
      float s = std::fma(d[0], V_[h], 0.0f);
      for (int o = 1; o < 5; ++o) s = std::fma(d[o], V_[static_cast<std::size_t>(o) * (H_ + 1) + h], s);
      e[h] = s;
    }
    for (int o = 0; o < 5; ++o) {
      const float s = alpha * d[o];
      if (s == 0.0f) continue;
      for (int h = 0; h <= H_; ++h) {
        float& v = V_[static_cast<std::size_t>(o) * (H_ + 1) + h];
        v = std::fma(s, a_[h], v);
      }
    }
    for (int h = 0; h < H_; ++h) {
      const float s = (e[h] * g_[h]) * alpha;
      if (s == 0.0f || std::isnan(s)) continue;
      float* row = &W_[static_cast<std::size_t>(h) * (N_ + 1)];
      for (int j = 0; j < N_; ++j) row[j] = std::fma(s, x_[j], row[j]);
      row[N_] += s;
    }
  }

  const std::vector<float>& activations() const { return a_; }
  const std::vector<float>& hidden() const { return W_; }
  const std::vector<float>& output() const { return V_; }

  // A network holding these weights, its transposed copy built from them.
  std::unique_ptr<NeuralNetwork> rebuilt() const {
    auto net = std::make_unique<NeuralNetwork>(H_, N_, 0.1f, 1u);
    std::memcpy(net->mutable_hidden_weights(), W_.data(), W_.size() * sizeof(float));
    std::memcpy(net->mutable_output_weights(), V_.data(), V_.size() * sizeof(float));
    net->ensure_transposed();
    return net;
  }

 private:
  static float dot(const float* p, const float* q, int n) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8)
      for (int l = 0; l < 8; ++l) lane[l] = std::fma(p[i + l], q[i + l], lane[l]);
    float s = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
    for (; i < n; ++i) s = std::fma(p[i], q[i], s);
    return s;
  }

  int H_, N_;
  std::vector<float> W_, V_, x_, a_, g_;
  Probs y_{}, yg_{};
};

template <class A, class B>
bool same_bits(const A& a, const B& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// Where two float arrays first differ in their bits, for the failure message.
template <class A, class B>
std::string first_difference(const A& a, const B& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
      return "element " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
  return "none";
}

// The network and the reference agree: weights, the transposed copy and
// biases against a rebuild from the reference weights (padding zero), and
// the single, batch and incremental passes against the rebuilt network.
void expect_same_network(const NeuralNetwork& net, const RowMajorTrainer& ref, const std::vector<float>& rows,
                         int count) {
  ASSERT_TRUE(same_bits(net.hidden_weights(), ref.hidden())) << first_difference(net.hidden_weights(), ref.hidden());
  ASSERT_TRUE(same_bits(net.output_weights(), ref.output())) << first_difference(net.output_weights(), ref.output());
  const int H = net.n_hidden(), N = net.n_inputs(), S = net.transposed_stride();
  NeuralNetwork::AlignedFloats T(static_cast<std::size_t>(N) * S, 0.0f), B(static_cast<std::size_t>(S), 0.0f);
  for (int h = 0; h < H; ++h) {
    const float* row = &ref.hidden()[static_cast<std::size_t>(h) * (N + 1)];
    for (int j = 0; j < N; ++j) T[static_cast<std::size_t>(j) * S + h] = row[j];
    B[h] = row[N];
  }
  net.ensure_transposed();
  ASSERT_TRUE(same_bits(net.transposed_weights(), T)) << first_difference(net.transposed_weights(), T);
  ASSERT_TRUE(same_bits(net.hidden_biases(), B)) << first_difference(net.hidden_biases(), B);

  const auto rebuilt = ref.rebuilt();
  std::vector<Probs> got(static_cast<std::size_t>(count)), want(static_cast<std::size_t>(count));
  net.forward_batch(rows.data(), got.data(), count);
  rebuilt->forward_batch(rows.data(), want.data(), count);
  for (int r = 0; r < count; ++r) {
    const float* x = rows.data() + static_cast<std::size_t>(r) * N;
    EXPECT_TRUE(same_bits(got[r], want[r])) << "batch row " << r;
    EXPECT_TRUE(same_bits(net.forward(x), rebuilt->forward(x))) << "row " << r;
  }
  std::vector<float> sums(static_cast<std::size_t>(S)), copy(static_cast<std::size_t>(N));
  const Probs base = net.forward_save_base(rows.data(), sums.data(), copy.data());
  EXPECT_TRUE(same_bits(base, rebuilt->forward(rows.data())));
  for (int r = 1; r < count; ++r) {
    const float* x = rows.data() + static_cast<std::size_t>(r) * N;
    const Probs want_from = rebuilt->forward_from_base(x, sums.data(), copy.data());
    EXPECT_TRUE(same_bits(net.forward_from_base(x, sums.data(), copy.data()), want_from)) << "from base, row " << r;
  }
}

// Encoded positions of random self-play (the inputs training sees), mixed
// with random sparse rows of other values: negative, large, tiny, -0.
class InputSource {
 public:
  InputSource(int n_inputs, std::uint32_t seed) : n_(n_inputs), rng_(seed), board_(starting_board()) {}

  // Random rows leave this input at zero from now on.
  void keep_zero(int input) { zero_ = input; }

  std::vector<float> next() {
    std::vector<float> x(static_cast<std::size_t>(n_), 0.0f);
    if (n_ != TESAURO_INPUTS && n_ != EXTENDED_INPUTS) {
      fill_random(x);
      if (zero_ >= 0) x[static_cast<std::size_t>(zero_)] = 0.0f;
      return x;
    }
    if (std::uniform_int_distribution<int>(0, 4)(rng_) == 0) {
      fill_random(x);
      return x;
    }
    std::vector<Board> moves;
    for (;;) {
      possible_boards(board_, die(), die(), moves);
      const Board post = moves[std::uniform_int_distribution<std::size_t>(0, moves.size() - 1)(rng_)];
      if (check_game_over(post) != 0) {
        board_ = starting_board();
        continue;
      }
      board_ = flip(post);
      if (n_ == TESAURO_INPUTS)
        compute_tesauro_inputs(post, x.data());
      else
        compute_extended_contact_inputs(post, x.data());
      return x;
    }
  }

 private:
  int die() { return std::uniform_int_distribution<int>(1, 6)(rng_); }
  void fill_random(std::vector<float>& x) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : x) {
      const float p = u(rng_);
      if (p < 0.65f) v = 0.0f;
      else if (p < 0.68f) v = -0.0f;
      else if (p < 0.71f) v = 1e-30f * u(rng_);
      else if (p < 0.74f) v = 40.0f * (u(rng_) - 0.5f);
      else v = 2.0f * u(rng_) - 0.5f;
    }
  }

  int n_;
  std::mt19937 rng_;
  Board board_;
  int zero_ = -1;
};

Probs random_target(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  if (u(rng) < 0.2f) {  // a finished game's target
    const int k = std::uniform_int_distribution<int>(0, 3)(rng);
    const Probs finished[4] = {{1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 0}};
    return finished[k];
  }
  return Probs{u(rng), 0.3f * u(rng), 0.05f * u(rng), 0.3f * u(rng), 0.05f * u(rng)};
}

// Runs the body under one kernel set (skipped when the processor lacks it).
using TrainingSteps = tamrel::testing::UnderKernelSet;
using tamrel::testing::kernel_set_param_name;

// Runs `steps` training steps on net and on a reference made from it,
// comparing the outputs of every training pass and, every `check_every`
// steps and after the last, the whole network. alpha_of(step) gives the
// learning rate; evaluations between the steps, as the trainers make them,
// use the trained network's passes.
template <class AlphaOf>
void train_and_compare(NeuralNetwork& net, InputSource& source, std::mt19937& rng, int steps, int check_every,
                       AlphaOf alpha_of) {
  RowMajorTrainer ref(net);
  const int N = net.n_inputs();
  std::vector<float> rows;
  for (int s = 0; s < steps; ++s) {
    const std::vector<float> x = source.next();
    const Probs got = net.forward_with_gradients(x.data());
    const Probs want = ref.train_pass(x.data());
    ASSERT_TRUE(same_bits(got, want)) << "training pass of step " << s;
    // The trainers evaluate the next position before stepping.
    const std::vector<float> next = source.next();
    const Probs eval = net.forward(next.data());
    Probs target = random_target(rng);
    if (s % 5 == 1) target = Probs{1.0f - eval[0], eval[3], eval[4], eval[1], eval[2]};
    if (s % 11 == 3) target = got;  // no step at all
    const float alpha = alpha_of(s);
    net.td_update(target, alpha);
    ref.step(target, alpha);
    EXPECT_FALSE(net.transposed_valid());
    rows.insert(rows.end(), x.begin(), x.end());
    if (rows.size() > static_cast<std::size_t>(6 * N)) rows.erase(rows.begin(), rows.begin() + N);
    if (s % check_every == check_every - 1 || s == steps - 1) {
      SCOPED_TRACE("after step " + std::to_string(s));
      expect_same_network(net, ref, rows, static_cast<int>(rows.size() / static_cast<std::size_t>(N)));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace

// Both encodings, hidden sizes on and off the multiples of 8 and 16;
// several hundred steps each, checked now after every few steps, now only
// at the end (the row-major copy then never rebuilt in between).
TEST_P(TrainingSteps, MatchTheRowMajorStepAndARebuild) {
  struct Shape {
    int n_inputs, n_hidden, check_every;
  };
  const Shape shapes[] = {{TESAURO_INPUTS, 7, 1},    {TESAURO_INPUTS, 40, 9},   {TESAURO_INPUTS, 128, 400},
                          {EXTENDED_INPUTS, 13, 7},  {EXTENDED_INPUTS, 100, 1}, {EXTENDED_INPUTS, 130, 50},
                          {EXTENDED_INPUTS, 128, 13}, {37, 20, 3}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.n_inputs) + " inputs, " + std::to_string(shape.n_hidden) + " hidden");
    const std::uint32_t seed = static_cast<std::uint32_t>(shape.n_inputs * 1000 + shape.n_hidden);
    NeuralNetwork net(shape.n_hidden, shape.n_inputs, 0.3f, seed);
    InputSource source(shape.n_inputs, seed + 1);
    std::mt19937 rng(seed + 2);
    const float alphas[] = {0.1f, 0.5f, 0.02f, 2.0f};
    train_and_compare(net, source, rng, 300, shape.check_every, [&](int s) { return alphas[s % 4]; });
    if (HasFatalFailure()) return;
  }
}

// A -0 weight becomes +0 when a zero input's step is added to it with a
// positive step (-0 + +0 is +0), so the step must then cover every row.
TEST_P(TrainingSteps, NegativeZeroWeightsTakeTheZeroInputsStep) {
  NeuralNetwork net(24, TESAURO_INPUTS, 0.3f, 5u);
  float* W = net.mutable_hidden_weights();
  for (int h = 0; h < 24; ++h)
    for (int j = h % 3; j < TESAURO_INPUTS; j += 3) W[h * (TESAURO_INPUTS + 1) + j] = -0.0f;
  InputSource source(TESAURO_INPUTS, 6u);
  std::mt19937 rng(7);
  RowMajorTrainer probe(net);  // shows that the case arises
  const std::vector<float> x = source.next();
  probe.train_pass(x.data());
  probe.step(Probs{1, 0, 0, 0, 0}, 0.5f);
  int flipped = 0;
  for (std::size_t i = 0; i < probe.hidden().size(); ++i)
    flipped += std::signbit(net.hidden_weights()[i]) && probe.hidden()[i] == 0.0f && !std::signbit(probe.hidden()[i]);
  ASSERT_GT(flipped, 0);
  train_and_compare(net, source, rng, 40, 1, [](int) { return 0.5f; });
}

// A step can itself leave a -0 weight: a product too small for the
// smallest float, negative, added to +0. Later steps must see it.
TEST_P(TrainingSteps, AStepThatLeavesANegativeZero) {
  constexpr int N = 30, H = 16;
  NeuralNetwork net(H, N, 0.3f, 21u);
  float* W = net.mutable_hidden_weights();
  for (int h = 0; h < H; ++h) W[h * (N + 1) + 9] = 0.0f;
  RowMajorTrainer ref(net);
  InputSource source(N, 22u);
  std::mt19937 rng(23);
  std::vector<float> x = source.next();
  x[9] = 1e-22f;
  ASSERT_TRUE(same_bits(net.forward_with_gradients(x.data()), ref.train_pass(x.data())));
  net.td_update(Probs{1, 0, 0, 1, 0}, 1e-22f);
  ref.step(Probs{1, 0, 0, 1, 0}, 1e-22f);
  int negative_zeros = 0;
  for (int h = 0; h < H; ++h) {
    const float w = ref.hidden()[h * (N + 1) + 9];
    negative_zeros += w == 0.0f && std::signbit(w);
  }
  ASSERT_GT(negative_zeros, 0);
  ASSERT_TRUE(same_bits(net.hidden_weights(), ref.hidden()));
  source.keep_zero(9);
  train_and_compare(net, source, rng, 20, 1, [](int) { return 0.5f; });
}

// Infinite steps, infinite and NaN inputs, and weights that overflow make
// NaN and infinite weights, which must come out bit for bit as the dense
// step makes them; the batch pass must stop sharing weight rows once a
// weight is infinite, exactly as after a rebuild.
TEST_P(TrainingSteps, NonFiniteStepsInputsAndWeights) {
  {
    SCOPED_TRACE("infinite steps");
    NeuralNetwork net(20, TESAURO_INPUTS, 0.3f, 8u);
    InputSource source(TESAURO_INPUTS, 9u);
    std::mt19937 rng(10);
    train_and_compare(net, source, rng, 12, 1, [](int s) { return s == 4 ? kInf : 0.2f; });
  }
  {
    SCOPED_TRACE("non-finite inputs");
    NeuralNetwork net(20, 30, 0.3f, 11u);
    RowMajorTrainer ref(net);
    std::mt19937 rng(12);
    InputSource source(30, 13u);
    for (int s = 0; s < 12; ++s) {
      std::vector<float> x = source.next();
      if (s == 3) x[5] = kInf;
      if (s == 6) x[29] = -kInf;
      if (s == 8) x[0] = kNan;
      ASSERT_TRUE(same_bits(net.forward_with_gradients(x.data()), ref.train_pass(x.data()))) << s;
      const Probs t = random_target(rng);
      net.td_update(t, 0.3f);
      ref.step(t, 0.3f);
      ASSERT_TRUE(same_bits(net.hidden_weights(), ref.hidden()))
          << s << ": " << first_difference(net.hidden_weights(), ref.hidden());
      ASSERT_TRUE(same_bits(net.output_weights(), ref.output())) << s;
    }
  }
  {
    // A unit without a step keeps every weight while the others step: here
    // a saturated unit (step zero, or NaN once alpha is infinite) over -0
    // weights, which a fused multiply-add of zero would turn into +0.
    SCOPED_TRACE("a unit without a step among units that step");
    constexpr int N = 30;
    NeuralNetwork net(20, N, 0.3f, 19u);
    float* W = net.mutable_hidden_weights();
    W[5 * (N + 1) + N] = 60.0f;  // unit 5 saturated
    W[5 * (N + 1) + 4] = -0.0f;  // input 4 stays zero
    W[5 * (N + 1) + 6] = -0.0f;  // input 6 is set
    RowMajorTrainer ref(net);
    InputSource source(N, 20u);
    std::vector<float> rows;
    for (int s = 0; s < 3; ++s) {
      std::vector<float> x = source.next();
      x[4] = 0.0f;
      x[6] = 0.5f;
      rows.insert(rows.end(), x.begin(), x.end());
      ASSERT_TRUE(same_bits(net.forward_with_gradients(x.data()), ref.train_pass(x.data()))) << s;
      const float alpha = s < 2 ? 0.4f : kInf;
      net.td_update(Probs{1, 0, 0, 1, 0}, alpha);
      ref.step(Probs{1, 0, 0, 1, 0}, alpha);
      expect_same_network(net, ref, rows, s + 1);
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(std::signbit(ref.hidden()[5 * (N + 1) + 4]));
    EXPECT_TRUE(std::signbit(ref.hidden()[5 * (N + 1) + 6]));
    EXPECT_TRUE(std::isnan(ref.hidden()[4 * (N + 1) + 4]));  // a unit that stepped
  }
  {
    SCOPED_TRACE("weights that overflow");
    constexpr int H = 18, N = 30;
    NeuralNetwork net(H, N, 0.3f, 14u);
    float* W = net.mutable_hidden_weights();
    // A huge input over tiny weights: sums in range, steps of the weights
    // beyond the largest float.
    for (int h = 0; h < H; ++h) W[h * (N + 1) + 7] = 1e-38f;
    std::vector<float> x(N, 0.0f);
    x[7] = 3e38f;
    x[2] = 1.0f;
    RowMajorTrainer ref(net);
    ASSERT_TRUE(same_bits(net.forward_with_gradients(x.data()), ref.train_pass(x.data())));
    net.td_update(Probs{1, 1, 1, 1, 1}, 100.0f);
    ref.step(Probs{1, 1, 1, 1, 1}, 100.0f);
    int infinite = 0;
    for (float w : ref.hidden()) infinite += std::isinf(w);
    ASSERT_GT(infinite, 0);
    // Rows that leave input 7 at zero must not pick up its infinite
    // weights, also where the batch pass would share the weight rows of
    // rows this alike.
    std::vector<float> rows;
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> base(N);
    for (float& v : base) v = u(rng) < 0.4f ? u(rng) : 0.0f;
    for (int r = 0; r < 8; ++r) {
      std::vector<float> row = base;
      row[7] = r % 3 == 0 ? 1.0f : 0.0f;
      row[static_cast<std::size_t>(10 + r)] += 0.5f;
      rows.insert(rows.end(), row.begin(), row.end());
    }
    expect_same_network(net, ref, rows, 8);
    std::vector<Probs> batch(8);
    net.forward_batch(rows.data(), batch.data(), 8);
    for (int r = 1; r < 8; r += 3)
      for (float p : batch[r]) EXPECT_FALSE(std::isnan(p)) << r;
    // The next training pass with input 7 at zero: zero times infinity is
    // NaN in the dense sums, so the units with an infinite weight give NaN.
    const float* zero7 = rows.data() + N;
    ASSERT_TRUE(same_bits(net.forward_with_gradients(zero7), ref.train_pass(zero7)));
    ASSERT_TRUE(same_bits(net.train_hidden(), ref.activations()))
        << first_difference(net.train_hidden(), ref.activations());
    int nan_units = 0;
    for (float a : ref.activations()) nan_units += std::isnan(a);
    EXPECT_GT(nan_units, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, TrainingSteps, ::testing::ValuesIn(tamrel::testing::all_kernel_sets()),
                         kernel_set_param_name);

// The row-major copy is brought up to date when read: by several threads
// at once, by a save, and before weights are set directly (which then
// rebuild the transposed copy for the next pass).
TEST(TrainedNetwork, RowMajorWeightsFollowTheSteps) {
  NeuralNetwork net(40, TESAURO_INPUTS, 0.2f, 16u);
  RowMajorTrainer ref(net);
  InputSource source(TESAURO_INPUTS, 17u);
  std::mt19937 rng(18);
  const auto steps = [&](int n) {
    for (int s = 0; s < n; ++s) {
      const std::vector<float> x = source.next();
      net.forward_with_gradients(x.data());
      ref.train_pass(x.data());
      const Probs t = random_target(rng);
      net.td_update(t, 0.1f);
      ref.step(t, 0.1f);
    }
  };
  steps(30);
  std::vector<std::vector<float>> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = net.hidden_weights(); });
  for (auto& t : threads) t.join();
  for (const auto& w : seen) EXPECT_TRUE(same_bits(w, ref.hidden()));

  steps(20);
  const std::string path = ::testing::TempDir() + "tamrel_trained_net.weights";
  ASSERT_TRUE(net.save_weights(path));
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 12 + 4 * (ref.hidden().size() + ref.output().size()));
  EXPECT_EQ(std::memcmp(bytes.data() + 12, ref.hidden().data(), 4 * ref.hidden().size()), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 12 + 4 * ref.hidden().size(), ref.output().data(), 4 * ref.output().size()), 0);

  steps(20);
  float* W = net.mutable_hidden_weights();
  EXPECT_TRUE(std::equal(ref.hidden().begin(), ref.hidden().end(), W));
  W[5] += 0.25f;
  EXPECT_FALSE(net.transposed_valid());
  const std::vector<float> x = source.next();
  const auto rebuilt = [&] {
    auto n = std::make_unique<NeuralNetwork>(40, TESAURO_INPUTS, 0.1f, 1u);
    std::memcpy(n->mutable_hidden_weights(), net.hidden_weights().data(), net.hidden_weights().size() * sizeof(float));
    std::memcpy(n->mutable_output_weights(), net.output_weights().data(), net.output_weights().size() * sizeof(float));
    return n;
  }();
  EXPECT_TRUE(same_bits(net.forward(x.data()), rebuilt->forward(x.data())));
  EXPECT_EQ(net.transposed_weights()[5 * net.transposed_stride()], W[5]);

  // Loading replaces what training left in either copy.
  ASSERT_TRUE(rebuilt->save_weights(path));
  steps(5);
  ASSERT_TRUE(net.load_weights(path));
  EXPECT_TRUE(same_bits(net.hidden_weights(), rebuilt->hidden_weights()));
  EXPECT_TRUE(same_bits(net.forward(x.data()), rebuilt->forward(x.data())));
  std::remove(path.c_str());
}
