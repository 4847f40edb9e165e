#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/io/explained_error.h"
#include "engine/nn/network.h"
#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "tests/support/bits.h"
#include "tests/support/errors.h"
#include "tests/support/kernel_sets.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using nn_kernels::KernelSet;
using tamrel::testing::ForcedKernelSet;
using tamrel::testing::kernel_set_supported;

namespace {

// ---------------------------------------------------------------------------
// Independent reference implementations.

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Hand-written MT19937 (the reference algorithm, not the library's).
class Mt19937Ref {
 public:
  explicit Mt19937Ref(std::uint32_t seed) {
    mt_[0] = seed;
    for (int i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    idx_ = 624;
  }
  std::uint32_t next() {
    if (idx_ >= 624) twist();
    std::uint32_t y = mt_[idx_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

 private:
  void twist() {
    for (int i = 0; i < 624; ++i) {
      const std::uint32_t y = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % 624] & 0x7fffffffu);
      mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    idx_ = 0;
  }
  std::uint32_t mt_[624];
  int idx_;
};

// Marsaglia's polar method in single precision, keeping the second value.
class PolarRef {
 public:
  PolarRef(std::uint32_t seed, float eps) : gen_(seed), eps_(eps) {}
  float next() {
    if (have_kept_) {
      have_kept_ = false;
      return kept_ * eps_;
    }
    float x, y, s;
    do {
      x = 2.0f * uniform() - 1.0f;
      y = 2.0f * uniform() - 1.0f;
      s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    kept_ = x * m;
    have_kept_ = true;
    return y * m * eps_;
  }

 private:
  float uniform() {
    float u = static_cast<float>(gen_.next()) / 4294967296.0f;
    if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
    return u;
  }
  Mt19937Ref gen_;
  float eps_;
  float kept_ = 0.0f;
  bool have_kept_ = false;
};

// Double-precision evaluation of a network's weights with the exact logistic.
std::array<double, 5> reference_forward(const NeuralNetwork& net, const float* x,
                                        std::vector<double>* hidden_sums = nullptr) {
  const int H = net.n_hidden();
  const int N = net.n_inputs();
  const auto& W = net.hidden_weights();
  const auto& V = net.output_weights();
  std::vector<double> a(static_cast<std::size_t>(H));
  if (hidden_sums) hidden_sums->assign(static_cast<std::size_t>(H), 0.0);
  for (int h = 0; h < H; ++h) {
    double z = W[static_cast<std::size_t>(h) * (N + 1) + N];
    for (int j = 0; j < N; ++j) z += static_cast<double>(x[j]) * W[static_cast<std::size_t>(h) * (N + 1) + j];
    if (hidden_sums) (*hidden_sums)[static_cast<std::size_t>(h)] = z;
    a[static_cast<std::size_t>(h)] = logistic(z);
  }
  std::array<double, 5> out{};
  for (int o = 0; o < 5; ++o) {
    double s = V[static_cast<std::size_t>(o) * (H + 1) + H];
    for (int h = 0; h < H; ++h) s += a[static_cast<std::size_t>(h)] * V[static_cast<std::size_t>(o) * (H + 1) + h];
    out[static_cast<std::size_t>(o)] = logistic(s);
  }
  return out;
}

// Sparse input vectors shaped like the encodings: mostly zeros, the rest
// small positive unit values; a few negative zeros.
std::vector<float> sparse_inputs(int n, std::mt19937& rng, double density = 0.12) {
  static const float values[] = {1.0f, 0.5f, 1.5f, 0.2f, 0.06666667f, 0.75f, 2.0f};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
  for (auto& v : x) {
    const double r = u(rng);
    if (r < density)
      v = values[rng() % 7];
    else if (r < density + 0.01)
      v = -0.0f;
  }
  return x;
}

constexpr double kTol = 2e-6;

void expect_near_ref(const Probs& got, const std::array<double, 5>& ref, double tol = kTol) {
  for (int o = 0; o < 5; ++o) EXPECT_NEAR(got[o], ref[o], tol) << "output " << o;
}

using tamrel::testing::same_bits;
using tamrel::testing::thrown_message;

std::string temp_path(const std::string& name) { return tamrel::testing::test_temp_path("nn_" + name); }

// Runs the body under one kernel set (skipped when the processor lacks it).
using KernelSets = tamrel::testing::UnderKernelSet;
using tamrel::testing::kernel_set_param_name;

}  // namespace

// ---------------------------------------------------------------------------
// Logistic table and lookup.

TEST(SigmoidTable, EntriesMatchTheLogistic) {
  EXPECT_EQ(SIGMOID_TABLE[0], 0.000335350138f);
  for (int k = 0; k < SIGMOID_TABLE_SIZE; ++k) {
    const double exact = logistic(-8.0 + k / 256.0);
    EXPECT_NEAR(SIGMOID_TABLE[k], exact, 4 * std::numeric_limits<float>::epsilon() * exact) << k;
  }
}

TEST(SigmoidLookup, SaturatesAndInterpolates) {
  EXPECT_EQ(sigmoid_lookup(8.0f), 1.0f);
  EXPECT_EQ(sigmoid_lookup(50.0f), 1.0f);
  EXPECT_EQ(sigmoid_lookup(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(sigmoid_lookup(-8.0f), 0.0f);
  EXPECT_EQ(sigmoid_lookup(-1e30f), 0.0f);
  EXPECT_EQ(sigmoid_lookup(0.0f), SIGMOID_TABLE[2048]);
  EXPECT_NEAR(sigmoid_lookup(0.0f), 0.5f, 1e-7);
  // Just below 8 the last interval is used: the value approaches T[4096].
  EXPECT_NEAR(sigmoid_lookup(std::nextafter(8.0f, 0.0f)), SIGMOID_TABLE[4096], 1e-7);
  // Half-way between entries k and k+1 gives their mean.
  for (int k : {0, 100, 2047, 3000, 4095}) {
    const float z = -8.0f + (static_cast<float>(k) + 0.5f) / 256.0f;
    EXPECT_FLOAT_EQ(sigmoid_lookup(z), 0.5f * (SIGMOID_TABLE[k] + SIGMOID_TABLE[k + 1])) << k;
  }
  // Over the whole range the interpolation stays close to the logistic.
  for (float z = -7.999f; z < 8.0f; z += 0.0137f) EXPECT_NEAR(sigmoid_lookup(z), logistic(z), 5e-7) << z;
}

TEST(SigmoidLookup, NanStaysNanWithoutTouchingTheTable) {
  EXPECT_TRUE(std::isnan(sigmoid_lookup(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(sigmoid_lookup(-std::numeric_limits<float>::quiet_NaN())));
}

TEST_P(KernelSets, Sigmoid8MatchesTheLogistic) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-20.0f, 20.0f);
  for (int rep = 0; rep < 2000; ++rep) {
    float in[8], out[8];
    for (float& v : in) v = u(rng);
    sigmoid8(in, out);
    for (int l = 0; l < 8; ++l) {
      const double exact = logistic(in[l]);
      EXPECT_NEAR(out[l], exact, 4 * std::numeric_limits<float>::epsilon() * exact) << in[l];
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float in[8] = {-1000.0f, 1000.0f, -88.5f, 88.5f, -inf, inf, nan, 0.0f};
  float out[8];
  sigmoid8(in, out);
  // The refined reciprocal of 1 is one unit below 1.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 1.0f, 1.2e-7);
  EXPECT_GE(out[2], 0.0f);
  EXPECT_LT(out[2], 1e-30f);
  EXPECT_NEAR(out[3], 1.0f, 1.2e-7);
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_NEAR(out[5], 1.0f, 1.2e-7);
  EXPECT_TRUE(std::isnan(out[6]));
  EXPECT_NEAR(out[7], 0.5f, 1e-7);
}

// Every set's logistic gives the scalar set's bits (a NaN stays a NaN): on
// a sample spread over all float bit patterns, and on random sums.
TEST_P(KernelSets, Sigmoid8GivesTheScalarBits) {
  const nn_kernels::Kernels& k = *nn_kernels::kernels_for(GetParam());
  const nn_kernels::Kernels& sc = nn_kernels::scalar_kernels();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  auto check = [&](const float* in) {
    float a[8], b[8];
    k.sigmoid8(in, a);
    sc.sigmoid8(in, b);
    for (int l = 0; l < 8; ++l) {
      if (std::isnan(b[l])) {
        EXPECT_TRUE(std::isnan(a[l])) << in[l];
      } else {
        EXPECT_TRUE(same_bits(a[l], b[l])) << std::hexfloat << in[l] << ": " << a[l] << " vs " << b[l];
      }
    }
  };
  for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 8 * 4099ull) {
    float in[8];
    for (int l = 0; l < 8; ++l) {
      const std::uint32_t b = static_cast<std::uint32_t>(bits + 4099ull * l);
      std::memcpy(&in[l], &b, sizeof b);
    }
    check(in);
  }
  for (int rep = 0; rep < 5000; ++rep) {
    float in[8];
    for (float& v : in) v = (rep % 2) ? u(rng) : u(rng) * 0.1f;
    check(in);
  }
  // The ends of the clamp and of the exponent's range.
  const float edges[8] = {88.3762589f, -88.3762589f, 88.0f, -88.0f, 87.3f, -87.3f, 1e-30f, -1e-30f};
  check(edges);
}

// ---------------------------------------------------------------------------
// Construction and initial weights.

TEST(Mt19937Ref, MatchesTheStandardCheckValue) {
  // The 10000th output of a default-seeded MT19937 is fixed by the C++ standard.
  Mt19937Ref g(5489u);
  std::uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = g.next();
  EXPECT_EQ(v, 4123659995u);
}

class InitialWeights : public ::testing::TestWithParam<std::tuple<int, int, float, std::uint32_t>> {};

TEST_P(InitialWeights, FollowTheSamplingProcedure) {
  const auto [H, N, eps, seed] = GetParam();
  NeuralNetwork net(H, N, eps, seed);
  ASSERT_EQ(net.hidden_weights().size(), static_cast<std::size_t>(H * (N + 1)));
  ASSERT_EQ(net.output_weights().size(), static_cast<std::size_t>(5 * (H + 1)));
  PolarRef ref(seed, eps);
  for (std::size_t i = 0; i < net.hidden_weights().size(); ++i) ASSERT_EQ(net.hidden_weights()[i], ref.next()) << i;
  for (std::size_t i = 0; i < net.output_weights().size(); ++i) ASSERT_EQ(net.output_weights()[i], ref.next()) << i;
  EXPECT_FALSE(net.transposed_valid());

  NeuralNetwork again(H, N, eps, seed);
  EXPECT_EQ(again.hidden_weights(), net.hidden_weights());
  EXPECT_EQ(again.output_weights(), net.output_weights());
}

// Odd hidden-matrix sizes (5 x 11, 3 x 5, 7 x 197) hand the kept value of
// the polar method from the last hidden weight to the first output weight.
INSTANTIATE_TEST_SUITE_P(Shapes, InitialWeights,
                         ::testing::Values(std::make_tuple(5, 10, 0.1f, 42u), std::make_tuple(3, 4, 0.25f, 7u),
                                           std::make_tuple(7, 196, 0.1f, 42u), std::make_tuple(8, 9, 1.0f, 0u),
                                           std::make_tuple(120, 196, 0.1f, 4294967295u)));

TEST(NeuralNetwork, ZeroScaleGivesZeroWeightsAndHalfOutputs) {
  NeuralNetwork net(12, 30, 0.0f, 42u);
  for (float w : net.hidden_weights()) EXPECT_EQ(w, 0.0f);
  for (float w : net.output_weights()) EXPECT_EQ(w, 0.0f);
  std::mt19937 rng(3);
  const auto x = sparse_inputs(30, rng, 0.5);
  for (float p : net.forward(x.data())) EXPECT_NEAR(p, 0.5f, 1e-7);
}

TEST(NeuralNetwork, RejectsSizesWithoutMeaningOrTooLarge) {
  EXPECT_THROW(NeuralNetwork(0, 196, 0.1f, 1u), std::invalid_argument);
  EXPECT_THROW(NeuralNetwork(-5, 196, 0.1f, 1u), std::invalid_argument);
  EXPECT_THROW(NeuralNetwork(120, 0, 0.1f, 1u), std::invalid_argument);
  EXPECT_THROW(NeuralNetwork(120, -1, 0.1f, 1u), std::invalid_argument);
  EXPECT_THROW(NeuralNetwork(65536, 32768, 0.1f, 1u), std::length_error);
  EXPECT_THROW(NeuralNetwork(std::numeric_limits<int>::max(), 1, 0.1f, 1u), std::length_error);
  // The message names the matrix that is too large: here only the output one.
  try {
    NeuralNetwork(1000000000, 1, 0.1f, 1u);
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "network too large: 5 * (n_hidden + 1) must be below 2**31");
  }
}

TEST(NeuralNetwork, RejectsAScaleThatGivesNonFiniteWeights) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float eps : {std::numeric_limits<float>::quiet_NaN(), inf, -inf})
    EXPECT_THROW(NeuralNetwork(4, 6, eps, 1u), std::invalid_argument) << eps;
  // Finite, but every draw beyond 1 in magnitude overflows.
  EXPECT_THROW(NeuralNetwork(8, 8, std::numeric_limits<float>::max(), 1u), std::invalid_argument);
  NeuralNetwork tiny(8, 8, std::numeric_limits<float>::denorm_min(), 1u);
  for (float w : tiny.hidden_weights()) EXPECT_TRUE(std::isfinite(w));
}

// ---------------------------------------------------------------------------
// Weights file.

TEST(WeightsFile, LoadRestoresTheSavedNetworkAndItsTransposedCopy) {
  NeuralNetwork a(9, 13, 0.3f, 5u);
  NeuralNetwork b(9, 13, 0.3f, 6u);
  const std::string path = temp_path("roundtrip.w");
  ASSERT_TRUE(a.save_weights(path));
  ASSERT_TRUE(b.load_weights(path));
  EXPECT_EQ(b.hidden_weights(), a.hidden_weights());
  EXPECT_EQ(b.output_weights(), a.output_weights());
  ASSERT_TRUE(b.transposed_valid());
  // Rows padded with zeros to 16 floats.
  ASSERT_EQ(b.transposed_stride(), 16);
  ASSERT_EQ(b.transposed_weights().size(), 13u * 16u);
  ASSERT_EQ(b.hidden_biases().size(), 16u);
  for (int j = 0; j < 13; ++j)
    for (int h = 0; h < 16; ++h)
      EXPECT_EQ(b.transposed_weights()[j * 16 + h], h < 9 ? a.hidden_weights()[h * 14 + j] : 0.0f);
  for (int h = 0; h < 16; ++h) EXPECT_EQ(b.hidden_biases()[h], h < 9 ? a.hidden_weights()[h * 14 + 13] : 0.0f);
  std::mt19937 rng(1);
  const auto x = sparse_inputs(13, rng, 0.5);
  EXPECT_TRUE(same_bits(a.forward(x.data()), b.forward(x.data())));

  // The bytes: three little-endian int32 (9, 13, 5), then the hidden rows
  // and the output rows as float32 in storage order.
  std::ifstream f(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), 12u + 4u * (9u * 14u + 5u * 10u));
  const unsigned char header[12] = {9, 0, 0, 0, 13, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), header, 12), 0);
  std::vector<float> body((bytes.size() - 12) / 4);
  std::memcpy(body.data(), bytes.data() + 12, bytes.size() - 12);
  std::vector<float> want = a.hidden_weights();
  want.insert(want.end(), a.output_weights().begin(), a.output_weights().end());
  EXPECT_EQ(std::memcmp(body.data(), want.data(), bytes.size() - 12), 0);
}

namespace {

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<char>& bytes, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(size));
}

// A network offered bad weights files, with its weights and one answer from
// before, to show that a refused load changed nothing.
struct Bystander {
  NeuralNetwork net{6, 8, 0.2f, 2u};
  std::vector<float> x;
  Probs before{};
  std::vector<float> hidden, output;

  Bystander() {
    std::mt19937 rng(1);
    x = sparse_inputs(8, rng, 0.5);
    before = net.forward(x.data());
    hidden = net.hidden_weights();
    output = net.output_weights();
  }

  ::testing::AssertionResult unchanged() const {
    if (net.hidden_weights() != hidden) return ::testing::AssertionFailure() << "hidden weights changed";
    if (net.output_weights() != output) return ::testing::AssertionFailure() << "output weights changed";
    if (!same_bits(net.forward(x.data()), before)) return ::testing::AssertionFailure() << "answer changed";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace

TEST(WeightsFile, FromFileEqualsARandomNetworkThatLoadedTheFile) {
  const NeuralNetwork a(9, 13, 0.3f, 5u);
  const std::string path = temp_path("from_file.w");
  ASSERT_TRUE(a.save_weights(path));
  NeuralNetwork loaded(9, 13, 0.1f, 42u);
  ASSERT_TRUE(loaded.load_weights(path));
  const std::shared_ptr<NeuralNetwork> b = NeuralNetwork::from_file(9, 13, path);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hidden_weights(), loaded.hidden_weights());
  EXPECT_EQ(b->output_weights(), loaded.output_weights());
  EXPECT_TRUE(b->transposed_valid());
  std::vector<float> x(13, 0.0f);
  for (int i = 0; i < 13; i += 3) x[static_cast<std::size_t>(i)] = 0.25f * static_cast<float>(i);
  EXPECT_EQ(b->forward(x.data()), loaded.forward(x.data()));
  // What does not load gives no network; bad sizes are refused as ever.
  EXPECT_FALSE(NeuralNetwork::from_file(8, 13, path));
  EXPECT_FALSE(NeuralNetwork::from_file(9, 13, temp_path("no_such_file.w")));
  EXPECT_THROW(NeuralNetwork::from_file(0, 13, path), std::invalid_argument);
}

TEST(WeightsFile, ShortFileLeavesTheNetworkAsItWas) {
  NeuralNetwork a(6, 8, 0.2f, 1u);
  const std::string path = temp_path("short.w");
  ASSERT_TRUE(a.save_weights(path));
  const std::vector<char> bytes = file_bytes(path);
  Bystander b;
  // Cut inside the hidden block, inside the output block, one float short.
  for (std::size_t keep : {std::size_t{40}, bytes.size() - 30, bytes.size() - 1}) {
    write_file(path, bytes, keep);
    EXPECT_FALSE(b.net.load_weights(path)) << keep;
    EXPECT_TRUE(b.unchanged()) << keep;
  }
}

TEST(WeightsFile, NonFiniteWeightsAreRefusedAndLeaveTheNetworkAsItWas) {
  NeuralNetwork a(6, 8, 0.2f, 1u);
  const std::string path = temp_path("nonfinite.w");
  ASSERT_TRUE(a.save_weights(path));
  const std::vector<char> bytes = file_bytes(path);
  Bystander b;
  const std::size_t floats = (bytes.size() - 12) / 4;
  const float inf = std::numeric_limits<float>::infinity();
  // First hidden weight, a hidden bias (row 0 ends at float 8), last output bias.
  for (std::size_t at : {std::size_t{0}, std::size_t{8}, floats - 1}) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
      std::vector<char> patched = bytes;
      std::memcpy(patched.data() + 12 + 4 * at, &bad, 4);
      write_file(path, patched, patched.size());
      EXPECT_FALSE(b.net.load_weights(path)) << at << " " << bad;
      EXPECT_TRUE(b.unchanged()) << at << " " << bad;
    }
  }
  // The largest finite weight is a weight like any other.
  std::vector<char> patched = bytes;
  const float big = std::numeric_limits<float>::max();
  std::memcpy(patched.data() + 12, &big, 4);
  write_file(path, patched, patched.size());
  EXPECT_TRUE(b.net.load_weights(path));
  EXPECT_EQ(b.net.hidden_weights()[0], big);
}

// Why a file did not load, as the note under "Failed to load ..." says it.
TEST(WeightsFile, EveryFaultIsNamed) {
  const NeuralNetwork a(6, 8, 0.2f, 1u);
  const std::string path = temp_path("fault.w");
  ASSERT_TRUE(a.save_weights(path));
  const std::vector<char> bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), NeuralNetwork::weights_file_size(6, 8));  // 12 + 4 * (6 * 9 + 5 * 7)
  ASSERT_EQ(bytes.size(), 12u + 4u * 89u);
  const auto why = [&](int n_hidden, int n_inputs) {
    NeuralNetwork net(n_hidden, n_inputs, 0.1f, 3u);
    std::string reason = "(loaded)";
    net.load_weights(path, &reason);
    return reason;
  };
  EXPECT_EQ(why(6, 8), "(loaded)");
  EXPECT_EQ(why(7, 8), "the file is made for other sizes: 6 hidden units and 8 inputs, where 7 hidden units and 8 "
                       "inputs were given");
  EXPECT_EQ(why(6, 9), "the file is made for other sizes: 6 hidden units and 8 inputs, where 6 hidden units and 9 "
                       "inputs were given");
  write_file(path, bytes, 100);
  EXPECT_EQ(why(6, 8), "the file is cut short: 100 bytes, where a network of 6 hidden units and 8 inputs needs 368 "
                       "bytes");
  write_file(path, bytes, 5);  // not even the header
  EXPECT_EQ(why(6, 8), "the file is cut short: 5 bytes, where a network of 6 hidden units and 8 inputs needs 368 "
                       "bytes");
  write_file(path, bytes, 0);
  EXPECT_EQ(why(6, 8), "the file is empty");
  std::vector<char> other = bytes;
  other[8] = 4;  // four outputs
  write_file(path, other, other.size());
  EXPECT_EQ(why(6, 8), "not a weights file: it does not start with the sizes of a network of 5 outputs");
  other = bytes;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(other.data() + 12, &nan, 4);
  write_file(path, other, other.size());
  EXPECT_EQ(why(6, 8), "not a weights file: it holds a weight that is not a finite number");
  std::remove(path.c_str());
  EXPECT_EQ(why(6, 8), "no such file");
  std::string reason;
  EXPECT_FALSE(NeuralNetwork(6, 8, 0.1f, 3u).load_weights(tamrel::testing::test_temp_dir().string(), &reason));
  EXPECT_EQ(reason, "the file is not readable: Is a directory");
}

TEST(WeightsFile, ThrowingLoadsKeepTheirMessageAndGiveTheReason) {
  const std::string missing = temp_path("missing.w");
  try {
    NeuralNetwork::from_file_or_throw(6, 8, missing, "Failed to load weights from: " + missing);
    FAIL() << "nothing thrown";
  } catch (const ExplainedError& e) {
    EXPECT_STREQ(e.what(), ("Failed to load weights from: " + missing).c_str());
    EXPECT_EQ(e.reason(), "no such file");
  }
  NeuralNetwork net(6, 8, 0.2f, 1u);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { net.load_weights_or_throw(missing, "resume failed"); }),
            "resume failed");
}

TEST(WeightsFile, ThrowingLoadsThatLackMemorySaySo) {
  // A file the machine had no room for is a failure for want of memory (a
  // MemoryError in Python), with the load's own message; other faults are
  // not.
  FileBytes no_room;
  no_room.fault = NOT_ENOUGH_MEMORY_TO_LOAD;
  const auto thrown = [](const auto& load) -> std::pair<bool, std::string> {
    try {
      load();
    } catch (const ExplainedMemoryError& e) {
      return {true, e.what() + std::string(" / ") + e.reason()};
    } catch (const ExplainedError& e) {
      return {false, e.what() + std::string(" / ") + e.reason()};
    }
    return {false, "nothing thrown"};
  };
  EXPECT_EQ(thrown([&] { NeuralNetwork::from_bytes_or_throw(6, 8, no_room, "Failed to load weights from: w"); }),
            std::make_pair(true, "Failed to load weights from: w / " + std::string(NOT_ENOUGH_MEMORY_TO_LOAD)));
  NeuralNetwork net(6, 8, 0.2f, 1u);
  EXPECT_EQ(thrown([&] { net.load_weights_or_throw(no_room, "resume failed"); }),
            std::make_pair(true, "resume failed / " + std::string(NOT_ENOUGH_MEMORY_TO_LOAD)));
  FileBytes empty;
  EXPECT_EQ(thrown([&] { NeuralNetwork::from_bytes_or_throw(6, 8, empty, "Failed to load weights from: w"); }),
            std::make_pair(false, std::string("Failed to load weights from: w / the file is empty")));
}

TEST(WeightsFile, ReadingAndParsingApartLoadAsOneLoadDoes) {
  const NeuralNetwork a(6, 8, 0.2f, 1u);
  const std::string path = temp_path("apart.w");
  ASSERT_TRUE(a.save_weights(path));
  // Bytes after the weights are never read, so they change nothing.
  std::vector<char> longer = file_bytes(path);
  longer.insert(longer.end(), 1000, 'x');
  write_file(path, longer, longer.size());
  const FileBytes file = NeuralNetwork::read_weights_file(path, 6, 8, Links::FOLLOWED);
  EXPECT_TRUE(file.read());
  EXPECT_EQ(file.bytes.size(), NeuralNetwork::weights_file_size(6, 8));
  NeuralNetwork apart(6, 8, 0.1f, 9u), whole(6, 8, 0.1f, 9u);
  ASSERT_TRUE(apart.load_weights(file));
  ASSERT_TRUE(whole.load_weights(path));
  EXPECT_EQ(apart.hidden_weights(), a.hidden_weights());
  EXPECT_EQ(whole.hidden_weights(), a.hidden_weights());
  EXPECT_EQ(apart.output_weights(), whole.output_weights());
}

// A file is looked at before it is read: a header of other sizes, or none
// (/dev/zero, a sparse terabyte), ends the read at the header, so a network
// of millions of hidden units costs twelve bytes to refuse, and nothing is
// allocated for it.
TEST(WeightsFile, AHeaderOfOtherSizesEndsTheReadAtTheHeader) {
  const NeuralNetwork a(6, 8, 0.2f, 1u);
  const std::string path = temp_path("other.w");
  ASSERT_TRUE(a.save_weights(path));
  EXPECT_EQ(NeuralNetwork::read_weights_file(path, 7, 8, Links::FOLLOWED).bytes.size(), 12u);
  EXPECT_EQ(NeuralNetwork::read_weights_file(path, 6, 8, Links::FOLLOWED).bytes.size(),
            NeuralNetwork::weights_file_size(6, 8));

  const FileBytes zeros = NeuralNetwork::read_weights_file("/dev/zero", 2000000, 196, Links::FOLLOWED);
  EXPECT_TRUE(zeros.read()) << zeros.fault;
  EXPECT_EQ(zeros.bytes.size(), 12u);
  std::string why;
  EXPECT_EQ(NeuralNetwork::from_file(2000000, 196, "/dev/zero", &why), nullptr);
  EXPECT_EQ(why, "not a weights file: it does not start with the sizes of a network of 5 outputs");

  const std::string sparse = temp_path("sparse.w");
  std::ofstream(sparse, std::ios::binary).close();
  if (::truncate(sparse.c_str(), static_cast<off_t>(1) << 40) != 0) GTEST_SKIP() << "no sparse terabyte here";
  EXPECT_EQ(NeuralNetwork::read_weights_file(sparse, 3000000, 196, Links::FOLLOWED).bytes.size(), 12u);
  std::remove(sparse.c_str());
}

// A shape is refused before its file is read, as the constructors refuse it.
TEST(WeightsFile, AShapeThatCannotBeMadeIsRefusedBeforeTheFileIsRead) {
  EXPECT_EQ(thrown_message<std::length_error>(
                [] { NeuralNetwork::read_weights_file("/dev/zero", 1000000000, 1, Links::FOLLOWED); }),
            "network too large: 5 * (n_hidden + 1) must be below 2**31");
  EXPECT_THROW(NeuralNetwork::from_file(0, 196, temp_path("missing.w")), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Evaluation passes against the double-precision reference.

class Passes : public ::testing::TestWithParam<std::tuple<KernelSet, int, int>> {
 protected:
  void SetUp() override {
    if (!kernel_set_supported(std::get<0>(GetParam()))) GTEST_SKIP() << "no such kernels on this processor";
    forced_.emplace(std::get<0>(GetParam()));
  }
  void TearDown() override { forced_.reset(); }

 private:
  std::optional<ForcedKernelSet> forced_;
};

TEST_P(Passes, AgreeWithTheReference) {
  const int H = std::get<1>(GetParam());
  const int N = std::get<2>(GetParam());
  NeuralNetwork net(H, N, 0.1f, 99u);
  std::mt19937 rng(static_cast<std::uint32_t>(H * 1000 + N));
  const int rows = 9;
  std::vector<float> block;
  std::vector<std::vector<float>> xs;
  for (int b = 0; b < rows; ++b) {
    // Row 0 is all zeros; the last row is dense (every input non-zero).
    auto x = b == 0 ? std::vector<float>(static_cast<std::size_t>(N), 0.0f)
                    : sparse_inputs(N, rng, b == rows - 1 ? 1.1 : 0.12);
    block.insert(block.end(), x.begin(), x.end());
    xs.push_back(std::move(x));
  }
  std::vector<Probs> batch(static_cast<std::size_t>(rows));
  net.forward_batch(block.data(), batch.data(), rows);
  std::vector<float> base_sums(static_cast<std::size_t>(H)), base_inputs(static_cast<std::size_t>(N));
  net.forward_save_base(xs[1].data(), base_sums.data(), base_inputs.data());

  for (int b = 0; b < rows; ++b) {
    SCOPED_TRACE(b);
    const auto ref = reference_forward(net, xs[b].data());
    expect_near_ref(net.forward(xs[b].data()), ref);
    expect_near_ref(batch[b], ref);
    expect_near_ref(net.forward_from_base(xs[b].data(), base_sums.data(), base_inputs.data()), ref);
    std::vector<float> s2(static_cast<std::size_t>(H)), c2(static_cast<std::size_t>(N));
    expect_near_ref(net.forward_save_base(xs[b].data(), s2.data(), c2.data()), ref);
    expect_near_ref(net.forward_with_gradients(xs[b].data()), ref);
  }
}

TEST_P(Passes, SaveBaseKeepsInputsAndHiddenSums) {
  const int H = std::get<1>(GetParam());
  const int N = std::get<2>(GetParam());
  NeuralNetwork net(H, N, 0.1f, 3u);
  std::mt19937 rng(5);
  const auto x = sparse_inputs(N, rng);
  std::vector<float> sums(static_cast<std::size_t>(H)), copy(static_cast<std::size_t>(N));
  const Probs p = net.forward_save_base(x.data(), sums.data(), copy.data());
  EXPECT_EQ(std::memcmp(copy.data(), x.data(), sizeof(float) * x.size()), 0);
  std::vector<double> ref_sums;
  reference_forward(net, x.data(), &ref_sums);
  for (int h = 0; h < H; ++h) EXPECT_NEAR(sums[h], ref_sums[h], 1e-5) << h;
  // The same inputs from that base give exactly the saved pass's outputs.
  EXPECT_TRUE(same_bits(net.forward_from_base(x.data(), sums.data(), copy.data()), p));

  const std::vector<float> zeros(static_cast<std::size_t>(N), 0.0f);
  net.forward_save_base(zeros.data(), sums.data(), copy.data());
  for (int h = 0; h < H; ++h) EXPECT_EQ(sums[h], net.hidden_weights()[static_cast<std::size_t>(h) * (N + 1) + N]);
}

TEST_P(Passes, FromBaseAppliesEveryChangedInput) {
  const int H = std::get<1>(GetParam());
  const int N = std::get<2>(GetParam());
  NeuralNetwork net(H, N, 0.1f, 8u);
  std::mt19937 rng(6);
  const auto base = sparse_inputs(N, rng);
  std::vector<float> sums(static_cast<std::size_t>(H)), copy(static_cast<std::size_t>(N));
  net.forward_save_base(base.data(), sums.data(), copy.data());
  // A few changes, then more than 64 changes.
  for (int changes : {3, 70, N}) {
    auto y = base;
    for (int c = 0; c < changes && c < N; ++c) y[static_cast<std::size_t>((c * 7) % N)] += 0.25f;
    const Probs inc = net.forward_from_base(y.data(), sums.data(), copy.data());
    const Probs full = net.forward(y.data());
    for (int o = 0; o < 5; ++o) EXPECT_NEAR(inc[o], full[o], 1e-6) << changes;
    expect_near_ref(inc, reference_forward(net, y.data()));
  }
}

TEST_P(Passes, BatchRowsAreIndependent) {
  const int H = std::get<1>(GetParam());
  const int N = std::get<2>(GetParam());
  NeuralNetwork net(H, N, 0.1f, 4u);
  std::mt19937 rng(9);
  const int rows = 5;
  std::vector<float> block;
  for (int b = 0; b < rows; ++b) {
    const auto x = sparse_inputs(N, rng);
    block.insert(block.end(), x.begin(), x.end());
  }
  std::vector<Probs> all(static_cast<std::size_t>(rows));
  net.forward_batch(block.data(), all.data(), rows);
  for (int b = 0; b < rows; ++b) {
    Probs alone;
    net.forward_batch(block.data() + static_cast<std::size_t>(b) * N, &alone, 1);
    EXPECT_TRUE(same_bits(alone, all[b])) << b;
  }
  Probs sentinel;
  sentinel.fill(-7.0f);
  std::vector<Probs> untouched(2, sentinel);
  net.forward_batch(block.data(), untouched.data(), 0);
  net.forward_batch(block.data(), untouched.data(), -3);
  EXPECT_TRUE(same_bits(untouched[0], sentinel));
  EXPECT_TRUE(same_bits(untouched[1], sentinel));
}

// Hidden sizes below 8, not a multiple of 8, a multiple of 8, the usual
// sizes, and one above the 512 units kept on the stack; N = 300 lets a
// dense row carry more than 256 non-zero inputs.
std::string shape_name(const ::testing::TestParamInfo<std::tuple<KernelSet, int, int>>& info) {
  return tamrel::testing::kernel_set_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) +
         "x" + std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Passes,
                         ::testing::Combine(::testing::ValuesIn(tamrel::testing::all_kernel_sets()),
                                            ::testing::Values(5, 12, 20, 120), ::testing::Values(196, 244)),
                         shape_name);
INSTANTIATE_TEST_SUITE_P(Large, Passes,
                         ::testing::Combine(::testing::ValuesIn(tamrel::testing::all_kernel_sets()),
                                            ::testing::Values(250, 600), ::testing::Values(300)),
                         shape_name);

// ---------------------------------------------------------------------------
// Every kernel set against the scalar set, bit for bit.

namespace {

// Batch rows as the strategies give them: the candidates of a roll differ
// from one another in a few inputs (blocks of them share their inputs),
// then unrelated rows, a row without any non-zero input and a dense row.
std::vector<float> batch_rows(int N, std::mt19937& rng, int* count) {
  const auto base = sparse_inputs(N, rng, 0.15);
  std::vector<float> rows;
  std::uniform_int_distribution<int> at(0, N - 1);
  for (int c = 0; c < 7; ++c) {
    auto x = base;
    for (int k = 0; k < 1 + c % 4; ++k) {
      float& v = x[static_cast<std::size_t>(at(rng))];
      v = v != 0.0f && k % 2 == 0 ? 0.0f : v + 0.5f;
    }
    rows.insert(rows.end(), x.begin(), x.end());
  }
  for (int c = 0; c < 3; ++c) {
    const auto x = sparse_inputs(N, rng, 0.2);
    rows.insert(rows.end(), x.begin(), x.end());
  }
  rows.insert(rows.end(), static_cast<std::size_t>(N), 0.0f);
  const auto dense = sparse_inputs(N, rng, 1.1);
  rows.insert(rows.end(), dense.begin(), dense.end());
  *count = 12;
  return rows;
}

// Everything the passes of one network give under the current set, in a
// fixed order: batch outputs for several block sizes, single passes, a
// saved base with its sums and the passes from it, then training steps
// and the weights they leave.
struct Results {
  std::vector<Probs> probs;
  std::vector<float> floats;
};

Results run_every_pass(int H, int N, std::uint32_t seed) {
  NeuralNetwork net(H, N, 0.3f, seed);
  std::mt19937 rng(seed);
  int count = 0;
  const std::vector<float> rows = batch_rows(N, rng, &count);
  const auto row = [&](int r) { return rows.data() + static_cast<std::size_t>(r) * N; };
  Results res;
  for (int size : {1, 2, 3, 5, 12}) {
    std::vector<Probs> out(static_cast<std::size_t>(size));
    net.forward_batch(rows.data(), out.data(), size);
    res.probs.insert(res.probs.end(), out.begin(), out.end());
  }
  for (int r = 0; r < count; ++r) res.probs.push_back(net.forward(row(r)));
  std::vector<float> sums(static_cast<std::size_t>(H)), copy(static_cast<std::size_t>(N));
  res.probs.push_back(net.forward_save_base(row(0), sums.data(), copy.data()));
  res.floats.insert(res.floats.end(), sums.begin(), sums.end());
  for (int r = 0; r < count; ++r) res.probs.push_back(net.forward_from_base(row(r), sums.data(), copy.data()));
  for (int r = 0; r < 4; ++r) {
    const Probs y = net.forward_with_gradients(row(r));
    res.probs.push_back(y);
    net.td_update(Probs{1.0f - y[0], y[1] * 0.5f, y[2], y[3] + 0.25f, 0.0f}, 0.5f);
  }
  res.probs.push_back(net.forward(row(1)));
  res.floats.insert(res.floats.end(), net.hidden_weights().begin(), net.hidden_weights().end());
  res.floats.insert(res.floats.end(), net.output_weights().begin(), net.output_weights().end());
  return res;
}

}  // namespace

class EverySet : public ::testing::TestWithParam<KernelSet> {};

// Hidden sizes below, between and above multiples of 8 and 16 (one above
// the 512 units kept on the stack), inputs from a handful to more than the
// 512 kept on the stack.
TEST_P(EverySet, EveryPassGivesTheScalarBits) {
  if (!kernel_set_supported(GetParam())) GTEST_SKIP() << "no such kernels on this processor";
  const std::vector<std::pair<int, int>> shapes = {
      {1, 5},    {7, 29},   {9, 196},  {15, 244}, {17, 13},  {31, 196}, {33, 244},
      {100, 50}, {120, 196}, {130, 244}, {250, 244}, {257, 31}, {600, 40}, {20, 530}};
  for (const auto& [H, N] : shapes) {
    SCOPED_TRACE(std::to_string(H) + " hidden, " + std::to_string(N) + " inputs");
    const std::uint32_t seed = static_cast<std::uint32_t>(H * 1000 + N);
    Results want, got;
    {
      ForcedKernelSet forced(KernelSet::Scalar);
      want = run_every_pass(H, N, seed);
    }
    {
      ForcedKernelSet forced(GetParam());
      got = run_every_pass(H, N, seed);
    }
    ASSERT_EQ(got.probs.size(), want.probs.size());
    for (std::size_t i = 0; i < want.probs.size(); ++i)
      EXPECT_TRUE(same_bits(got.probs[i], want.probs[i])) << "result " << i;
    ASSERT_EQ(got.floats.size(), want.floats.size());
    EXPECT_TRUE(same_bits(got.floats, want.floats));
  }
}

// A batch block shares the weight rows of the inputs any of its rows
// lists, multiplying a row's zero inputs into its sums; that adds nothing
// only while the weights are finite. An infinite weight must reach the
// rows whose input is set, and no other.
TEST_P(EverySet, BatchRowsIgnoreTheInfiniteWeightOfAZeroInput) {
  if (!kernel_set_supported(GetParam())) GTEST_SKIP() << "no such kernels on this processor";
  ForcedKernelSet forced(GetParam());
  constexpr int H = 20, N = 30;
  NeuralNetwork net(H, N, 0.2f, 5u);
  net.mutable_hidden_weights()[3 * (N + 1) + 7] = std::numeric_limits<float>::infinity();  // unit 3, input 7
  std::mt19937 rng(8);
  const auto base = sparse_inputs(N, rng, 0.3);
  std::vector<float> rows;
  for (int r = 0; r < 8; ++r) {
    auto x = base;
    x[7] = r % 3 == 0 ? 1.0f : 0.0f;
    x[static_cast<std::size_t>(r)] += 0.5f;
    rows.insert(rows.end(), x.begin(), x.end());
  }
  std::vector<Probs> out(8);
  net.forward_batch(rows.data(), out.data(), 8);
  for (int r = 0; r < 8; ++r) {
    const Probs alone = net.forward(rows.data() + static_cast<std::size_t>(r) * N);
    EXPECT_TRUE(same_bits(out[r], alone)) << r;
    for (float p : out[r]) EXPECT_EQ(std::isnan(p), false) << r;
  }
}

// The input lists every pass starts from, against the contract written out
// here: with a base, the inputs that differ from it (NaN differs from
// everything); without, the non-zero ones; over several rows, the inputs
// not zero in any row and the rows' own counts. Every block of sixteen
// inputs starts with a non-zero input, so that a count which took in any
// bits beside the lanes that matched (the thread sanitizer's build once
// counted the first input's upper half) lists indexes nothing wrote. Each
// list gets exactly the room the contract asks for.
TEST_P(EverySet, InputListsHoldWhatDiffersAndNothingElse) {
  if (!kernel_set_supported(GetParam())) GTEST_SKIP() << "no such kernels on this processor";
  ForcedKernelSet forced(GetParam());
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int rows = std::min(k.rows_per_block, 3);  // rows listed together (1: the set lists row by row)
  std::mt19937 rng(17);
  for (int n : {1, 15, 16, 17, 31, 32, 33, 196, 244, 300}) {
    SCOPED_TRACE(std::to_string(n) + " inputs");
    const std::size_t N = static_cast<std::size_t>(n);
    std::vector<float> x;
    for (int r = 0; r < 3; ++r) {
      auto row = sparse_inputs(n, rng, 0.3);
      for (std::size_t j = 0; j < N; j += 16) row[j] = -1.5f;
      x.insert(x.end(), row.begin(), row.end());
    }
    std::vector<float> base(x.begin(), x.begin() + n);
    for (std::size_t j = 0; j < N; j += 3) base[j] = j % 9 == 0 ? 0.0f : base[j] + 0.5f;
    if (n > 20) base[20] = std::numeric_limits<float>::quiet_NaN();

    std::vector<int> nonzero, differ, in_any_row;
    int own = 0;
    for (std::size_t j = 0; j < N; ++j) {
      if (x[j] != 0.0f) nonzero.push_back(static_cast<int>(j));
      if (!(x[j] == base[j])) differ.push_back(static_cast<int>(j));
      int set = 0;
      for (int r = 0; r < rows; ++r) set += x[static_cast<std::size_t>(r) * N + j] != 0.0f;
      own += set;
      if (set > 0) in_any_row.push_back(static_cast<int>(j));
    }

    std::vector<int> idx(static_cast<std::size_t>(nn_kernels::padded(n)));
    const auto listed = [&](int count) {
      if (count < 0 || count > n) return std::vector<int>{-1, count};
      return std::vector<int>(idx.begin(), idx.begin() + count);
    };
    EXPECT_EQ(listed(k.gather(x.data(), nullptr, n, idx.data())), nonzero);
    EXPECT_EQ(listed(k.gather(x.data(), base.data(), n, idx.data())), differ);
    if (rows < 2) continue;
    int got_own = -1;
    EXPECT_EQ(listed(k.gather_rows(x.data(), n, rows, idx.data(), &got_own)), in_any_row);
    EXPECT_EQ(got_own, own);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EverySet, ::testing::ValuesIn(tamrel::testing::all_kernel_sets()),
                         kernel_set_param_name);

TEST(KernelSets, OnlySupportedSetsCanBeForced) {
  const KernelSet before = nn_kernels::kernel_set();
  for (KernelSet set : tamrel::testing::all_kernel_sets()) {
    if (kernel_set_supported(set)) {
      ForcedKernelSet forced(set);
      EXPECT_EQ(nn_kernels::kernel_set(), set);
      EXPECT_EQ(&nn_kernels::active(), nn_kernels::kernels_for(set));
    } else {
      EXPECT_THROW(nn_kernels::set_kernel_set(set), std::invalid_argument);
      EXPECT_EQ(nn_kernels::kernel_set(), before);
    }
  }
  EXPECT_EQ(nn_kernels::kernel_set(), before);
  // Auto is the widest set the processor has.
  const nn_kernels::Kernels* widest = nn_kernels::kernels_for(KernelSet::Auto);
  for (KernelSet set : tamrel::testing::all_kernel_sets()) {
    if (kernel_set_supported(set)) {
      EXPECT_GE(widest->lanes, nn_kernels::kernels_for(set)->lanes);
    }
  }
}

// With zero inputs each hidden sum is its bias, and an output whose only
// non-zero weight K reads unit u has the sum K * a[u] exactly, so the outputs
// show which logistic produced each activation. The biases sit half-way
// between table entries where the interpolation is furthest from the
// logistic, so the table and sigmoid8 give visibly different outputs.
TEST_P(KernelSets, HiddenUnitsUseSigmoid8InBlocksOfEightAndTheTableForTheRest) {
  constexpr int N = 6;
  constexpr float K = -30.0f;
  for (int H : {5, 12, 20}) {
    SCOPED_TRACE(H);
    NeuralNetwork net(H, N, 0.5f, 31u);
    std::vector<float> bias(static_cast<std::size_t>(H));
    float* W = net.mutable_hidden_weights();
    for (int h = 0; h < H; ++h) {
      bias[h] = -8.0f + (1700.0f + 3.0f * h + 0.5f) / 256.0f;
      W[static_cast<std::size_t>(h) * (N + 1) + N] = bias[h];
    }
    // The activations each pass should produce.
    std::vector<float> by_table(static_cast<std::size_t>(H)), by_rule(static_cast<std::size_t>(H));
    for (int h = 0; h < H; ++h) by_table[h] = by_rule[h] = sigmoid_lookup(bias[h]);
    for (int h = 0; h + 8 <= H; h += 8) sigmoid8(&bias[h], &by_rule[h]);

    const std::vector<float> zeros(static_cast<std::size_t>(N), 0.0f);
    std::vector<float> sums(static_cast<std::size_t>(H)), copy(static_cast<std::size_t>(N));
    for (int first = 0; first < H; first += 5) {
      float* V = net.mutable_output_weights();
      std::fill(V, V + 5 * (H + 1), 0.0f);
      for (int o = 0; o < 5; ++o) V[o * (H + 1) + (first + o) % H] = K;

      Probs batch;
      net.forward_batch(zeros.data(), &batch, 1);
      const Probs fwd = net.forward(zeros.data());
      const Probs saved = net.forward_save_base(zeros.data(), sums.data(), copy.data());
      const Probs from = net.forward_from_base(zeros.data(), sums.data(), copy.data());
      const Probs train = net.forward_with_gradients(zeros.data());
      for (int o = 0; o < 5; ++o) {
        const int u = (first + o) % H;
        SCOPED_TRACE(u);
        const float want = sigmoid_lookup(K * by_rule[u]);
        const float want_table = sigmoid_lookup(K * by_table[u]);
        EXPECT_EQ(fwd[o], want);
        EXPECT_EQ(batch[o], want);
        EXPECT_EQ(saved[o], want);
        EXPECT_EQ(from[o], want);
        // The training pass uses the table for every unit.
        EXPECT_EQ(train[o], want_table);
        EXPECT_EQ(net.train_hidden()[u], by_table[u]);
        // Units in complete blocks of eight: the two logistics tell apart.
        if (u < H / 8 * 8) {
          EXPECT_NE(want, want_table);
        }
      }
    }
  }
}

TEST(NeuralNetwork, NanWeightsGiveNanOutputsInEveryPass) {
  NeuralNetwork net(16, 20, 0.1f, 2u);
  net.mutable_hidden_weights()[3] = std::numeric_limits<float>::quiet_NaN();  // unit 0, input 3
  net.mutable_output_weights()[16] = std::numeric_limits<float>::quiet_NaN();  // output 0 bias
  std::vector<float> x(20, 0.0f);
  x[3] = 1.0f;
  std::vector<float> rows;
  for (int r = 0; r < 3; ++r) rows.insert(rows.end(), x.begin(), x.end());
  for (KernelSet set : tamrel::testing::all_kernel_sets()) {
    if (!kernel_set_supported(set)) continue;
    ForcedKernelSet forced(set);
    Probs batch[3];
    net.forward_batch(rows.data(), batch, 3);
    for (const Probs& p : {net.forward(x.data()), net.forward_with_gradients(x.data()), batch[0], batch[2]})
      for (float v : p) EXPECT_TRUE(std::isnan(v)) << tamrel::testing::kernel_set_name(set);
  }
}

TEST(NeuralNetwork, ConcurrentFirstPassesAgree) {
  NeuralNetwork net(120, 196, 0.1f, 12u);
  std::mt19937 rng(2);
  const auto x = sparse_inputs(196, rng);
  std::vector<Probs> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = net.forward(x.data()); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(net.transposed_valid());
  for (const Probs& p : results) EXPECT_TRUE(same_bits(p, results[0]));
  expect_near_ref(results[0], reference_forward(net, x.data()));
}

// ---------------------------------------------------------------------------
// Training pass and TD(0) update.

namespace {

struct TdCase {
  NeuralNetwork net;
  std::vector<float> x;
  TdCase(int H, int N, std::uint32_t seed) : net(H, N, 0.3f, seed) {
    std::mt19937 rng(seed);
    x = sparse_inputs(N, rng, 0.3);
  }
};

}  // namespace

TEST_P(KernelSets, TdUpdateMatchesAnIndependentGradientStep) {
  // 300 hidden units also takes the heap path for the errors.
  for (int H : {7, 40, 300}) {
    const int N = 50;
    TdCase c(H, N, 21u);
    NeuralNetwork& net = c.net;
    const auto W0 = net.hidden_weights();
    const auto V0 = net.output_weights();
    const Probs y = net.forward_with_gradients(c.x.data());
    expect_near_ref(y, reference_forward(net, c.x.data()));
    const Probs t = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    const float alpha = 0.5f;
    net.td_update(t, alpha);
    EXPECT_FALSE(net.transposed_valid());

    // Expected step in double precision from the recorded activations and
    // the weights before the update.
    const auto& a = net.train_hidden();
    double d[5];
    for (int o = 0; o < 5; ++o) d[o] = (double(t[o]) - y[o]) * (1.0 - y[o]) * y[o];
    double max_err_old = 0, max_diff_new = 0;
    for (int h = 0; h < H; ++h) {
      double e_old = 0, e_new = 0;
      for (int o = 0; o < 5; ++o) {
        e_old += d[o] * V0[static_cast<std::size_t>(o) * (H + 1) + h];
        e_new += d[o] * net.output_weights()[static_cast<std::size_t>(o) * (H + 1) + h];
      }
      const double g = (1.0 - a[h]) * a[h];
      for (int j = 0; j <= N; ++j) {
        const double xj = j < N ? c.x[j] : 1.0;
        const std::size_t i = static_cast<std::size_t>(h) * (N + 1) + j;
        const double want = W0[i] + alpha * e_old * g * xj;
        const double wrong = W0[i] + alpha * e_new * g * xj;
        max_err_old = std::max(max_err_old, std::abs(net.hidden_weights()[i] - want));
        max_diff_new = std::max(max_diff_new, std::abs(want - wrong));
      }
    }
    EXPECT_LT(max_err_old, 1e-6) << H;
    // The test would notice an update that read the new output weights.
    EXPECT_GT(max_diff_new, 1e-4) << H;
    for (int o = 0; o < 5; ++o)
      for (int h = 0; h <= H; ++h) {
        const std::size_t i = static_cast<std::size_t>(o) * (H + 1) + h;
        EXPECT_NEAR(net.output_weights()[i], V0[i] + alpha * d[o] * a[h], 1e-6);
      }

    // The outputs move as the reference network with the new weights says,
    // closer to the target overall; the fast pass sees the new weights too.
    const Probs after = net.forward(c.x.data());
    expect_near_ref(after, reference_forward(net, c.x.data()));
    double err_before = 0, err_after = 0;
    for (int o = 0; o < 5; ++o) {
      err_before += (t[o] - y[o]) * (t[o] - y[o]);
      err_after += (t[o] - after[o]) * (t[o] - after[o]);
    }
    EXPECT_LT(err_after, err_before) << H;
  }
}

TEST_P(KernelSets, OutputBiasMovesByTheDeltaTimesAlpha) {
  TdCase c(10, 12, 4u);
  const Probs y = c.net.forward_with_gradients(c.x.data());
  const auto V0 = c.net.output_weights();
  const Probs t = {0.2f, 0.9f, 0.1f, 0.6f, 0.3f};
  const float alpha = 0.125f;
  c.net.td_update(t, alpha);
  for (int o = 0; o < 5; ++o) {
    const std::size_t bias = static_cast<std::size_t>(o) * 11 + 10;
    const float step = alpha * ((t[o] - y[o]) * ((1.0f - y[o]) * y[o]));
    EXPECT_EQ(c.net.output_weights()[bias], V0[bias] + step) << o;
  }
}

TEST_P(KernelSets, UpdatesThatChangeNothing) {
  TdCase c(12, 15, 6u);
  NeuralNetwork& net = c.net;
  net.forward(c.x.data());
  ASSERT_TRUE(net.transposed_valid());
  const auto W0 = net.hidden_weights();
  const auto V0 = net.output_weights();
  const Probs y = net.forward_with_gradients(c.x.data());
  net.td_update(y, 0.3f);  // target equal to the outputs
  EXPECT_EQ(net.hidden_weights(), W0);
  EXPECT_EQ(net.output_weights(), V0);
  EXPECT_FALSE(net.transposed_valid());

  net.forward_with_gradients(c.x.data());
  net.td_update(Probs{1, 1, 1, 1, 1}, 0.0f);  // no step
  EXPECT_EQ(net.hidden_weights(), W0);
  EXPECT_EQ(net.output_weights(), V0);
}

TEST_P(KernelSets, SaturatedHiddenUnitKeepsItsRow) {
  TdCase c(9, 11, 8u);
  NeuralNetwork& net = c.net;
  net.mutable_hidden_weights()[2 * 12 + 11] = 30.0f;   // unit 2 sums far above 8
  net.mutable_hidden_weights()[5 * 12 + 11] = -30.0f;  // unit 5 far below -8
  const auto W0 = net.hidden_weights();
  const auto V0 = net.output_weights();
  net.forward_with_gradients(c.x.data());
  EXPECT_EQ(net.train_hidden()[2], 1.0f);
  EXPECT_EQ(net.train_hidden()[5], 0.0f);
  EXPECT_EQ(net.train_hidden()[9], 1.0f);
  net.td_update(Probs{1, 1, 1, 0, 0}, 0.5f);
  for (int unit : {2, 5})
    for (int j = 0; j <= 11; ++j) EXPECT_EQ(net.hidden_weights()[unit * 12 + j], W0[unit * 12 + j]);
  EXPECT_NE(net.hidden_weights(), W0);  // other units moved
  EXPECT_NE(net.output_weights()[2], V0[2]);  // output weight from unit 2 moved
  EXPECT_EQ(net.output_weights()[5], V0[5]);  // unit 5 is off: its output weights get a zero step
}

TEST_P(KernelSets, NanTrainingInputLeavesUndefinedRowsAlone) {
  TdCase c(8, 10, 9u);
  NeuralNetwork& net = c.net;
  std::vector<float> x(10, 0.0f);
  x[0] = std::numeric_limits<float>::quiet_NaN();
  const auto W0 = net.hidden_weights();
  net.forward_with_gradients(x.data());
  net.td_update(Probs{1, 0, 0, 0, 0}, 0.1f);
  for (std::size_t i = 0; i < W0.size(); ++i) EXPECT_TRUE(same_bits(W0[i], net.hidden_weights()[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelSets, ::testing::ValuesIn(tamrel::testing::all_kernel_sets()),
                         kernel_set_param_name);
