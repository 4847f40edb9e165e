// Network passes per second for 196x120 and 244x250 networks under each
// kernel set the processor has (scalar, AVX2, AVX-512), in one run: the
// single-position pass, the save-base pass (a full sparse pass that keeps
// its base), the batch pass in blocks of 1, 32 and 1024 rows, the
// incremental pass over the candidates of a roll, and the training pass
// with its update. The sparse passes are also given as a fraction of one
// core's FMA peak for the widest vector unit present, counting only the
// multiply-adds of the non-zero inputs and of the output layer: the peak
// measured here by a loop of independent fused multiply-adds, and the
// nominal peak (2 FMA units x lanes x 2 flops x the clock /proc/cpuinfo
// gives), which ignores turbo.
//
// Inputs are the candidates of one seeded roll for each seeded position,
// encoded by a stand-in with the encodings' layout and sparsity: point
// units, bar and borne-off inputs, and for 244 inputs 22 non-zero feature
// values per side.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/nn/network.h"
#include "engine/nn/nn_kernels.h"

using namespace tamrel;

namespace {

void point_units(int c, float* u) {
  u[0] = c >= 1 ? 1.0f : 0.0f;
  u[1] = c >= 2 ? 1.0f : 0.0f;
  u[2] = c >= 3 ? 1.0f : 0.0f;
  u[3] = c >= 4 ? static_cast<float>((c > 15 ? 15 : c) - 3) * 0.5f : 0.0f;
}

void encode(const Board& b, int n_inputs, float* x) {
  std::memset(x, 0, sizeof(float) * static_cast<std::size_t>(n_inputs));
  const bool wide = n_inputs == 244;
  const int opp = wide ? 122 : 98;
  for (int p = 1; p <= 24; ++p) {
    if (b[p] > 0) point_units(b[p], x + 4 * (p - 1));
    if (b[p] < 0) point_units(-b[p], x + opp + 4 * (p - 1));
  }
  x[96] = 0.5f * static_cast<float>(b[25]);
  x[opp + 96] = 0.5f * static_cast<float>(b[0]);
  const int own_off = player_borne_off(b);
  const int opp_off = opponent_borne_off(b);
  if (!wide) {
    x[97] = static_cast<float>(own_off) * 0.06666667f;
    x[195] = static_cast<float>(opp_off) * 0.06666667f;
    return;
  }
  x[97] = 0.2f * static_cast<float>(own_off < 5 ? own_off : 5);
  x[219] = 0.2f * static_cast<float>(opp_off < 5 ? opp_off : 5);
  const auto pips = pip_counts(b);
  for (int k = 0; k < 22; ++k) {
    x[100 + k] = 0.01f + 0.01f * static_cast<float>((pips.first + 7 * k) % 97);
    x[222 + k] = 0.01f + 0.01f * static_cast<float>((pips.second + 5 * k) % 89);
  }
}

struct Groups {
  std::vector<float> inputs;      // every candidate, encoded
  std::vector<int> group_start;   // first candidate of each roll, then the end
  double mean_nonzero = 0;
};

Groups build_inputs(int n_inputs) {
  const auto positions = bench::seeded_positions(1500);
  const auto rolls = bench::seeded_rolls(positions.size());
  Groups g;
  std::vector<Board> cands;
  long long nonzero = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    possible_boards(positions[i], rolls[i].first, rolls[i].second, cands);
    g.group_start.push_back(static_cast<int>(g.inputs.size() / static_cast<std::size_t>(n_inputs)));
    for (const Board& c : cands) {
      const std::size_t at = g.inputs.size();
      g.inputs.resize(at + static_cast<std::size_t>(n_inputs));
      encode(c, n_inputs, &g.inputs[at]);
      for (int j = 0; j < n_inputs; ++j) nonzero += g.inputs[at + static_cast<std::size_t>(j)] != 0.0f;
    }
  }
  const int rows = static_cast<int>(g.inputs.size() / static_cast<std::size_t>(n_inputs));
  g.group_start.push_back(rows);
  g.mean_nonzero = static_cast<double>(nonzero) / rows;
  return g;
}

double cpu_mhz() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1));
  return 0.0;
}

// Rows per second of body (which returns the rows it scored): the best of
// five windows of at least min_secs each, as other work on the machine
// only ever slows a window down.
template <class F>
double rate(F body, double min_secs = 0.08) {
  body();  // warm-up: transposed copy, caches
  double best = 0;
  for (int window = 0; window < 5; ++window) {
    long long rows = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    do {
      rows += body();
      secs = bench::seconds_since(t0);
    } while (secs < min_secs);
    best = std::max(best, static_cast<double>(rows) / secs);
  }
  return best;
}

volatile float g_sink;

// Peak of independent fused multiply-adds on one core, in flop/s.
template <class Body>
double measured_peak(Body body, double lanes) {
  const long iters = 20000000;
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    g_sink = body(iters);
    best = std::max(best, static_cast<double>(iters) * 12 * lanes * 2 / bench::seconds_since(t0));
  }
  return best;
}

__attribute__((target("avx512f"))) float fma_loop_512(long iters) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(0.0001f);
  for (long k = 0; k < iters; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  alignas(64) float t[16];
  float s = 0;
  for (int i = 0; i < 12; ++i) {
    _mm512_store_ps(t, a[i]);
    s += t[0];
  }
  return s;
}

__attribute__((target("avx2,fma"))) float fma_loop_256(long iters) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
  for (long k = 0; k < iters; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  alignas(32) float t[8];
  float s = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(t, a[i]);
    s += t[0];
  }
  return s;
}

struct Peak {
  double measured;
  double nominal;
};

struct Set {
  const char* name;
  nn_kernels::KernelSet set;
};

void run(int n_hidden, int n_inputs, const std::vector<Set>& sets, const Peak& peak) {
  const Groups g = build_inputs(n_inputs);
  const int rows = g.group_start.back();
  const int N = n_inputs;
  NeuralNetwork net(n_hidden, n_inputs, 0.1f, 42u);
  std::printf("\n%dx%d network (%d inputs, %d hidden units): %d candidate rows in %zu rolls, %.1f non-zero inputs per row\n",
              n_inputs, n_hidden, n_inputs, n_hidden, rows, g.group_start.size() - 1, g.mean_nonzero);
  std::printf("%-32s", "rows/s (% of measured, nominal peak)");
  for (const Set& s : sets) std::printf(" %27s", s.name);
  std::printf("\n");

  std::vector<Probs> out(static_cast<std::size_t>(rows));
  std::vector<float> sums(static_cast<std::size_t>(n_hidden)), base(static_cast<std::size_t>(N));
  const float* X = g.inputs.data();

  auto single = [&] {
    float s = 0;
    for (int r = 0; r < rows; ++r) s += net.forward(X + static_cast<std::size_t>(r) * N)[0];
    g_sink = s;
    return rows;
  };
  auto save_base = [&] {
    float s = 0;
    for (int r = 0; r < rows; ++r) s += net.forward_save_base(X + static_cast<std::size_t>(r) * N, sums.data(), base.data())[0];
    g_sink = s;
    return rows;
  };
  auto batch = [&](int size) {
    return [&, size] {
      int done = 0;
      for (int r = 0; r + size <= rows; r += size) {
        net.forward_batch(X + static_cast<std::size_t>(r) * N, out.data() + r, size);
        done += size;
      }
      g_sink = out[0][0];
      return done;
    };
  };
  // The candidates of each roll as one batch, as the one-network strategy scores them.
  auto per_roll = [&] {
    for (std::size_t k = 0; k + 1 < g.group_start.size(); ++k) {
      const int first = g.group_start[k];
      net.forward_batch(X + static_cast<std::size_t>(first) * N, out.data() + first, g.group_start[k + 1] - first);
    }
    g_sink = out[0][0];
    return rows;
  };
  auto incremental = [&] {
    float s = 0;
    for (std::size_t k = 0; k + 1 < g.group_start.size(); ++k) {
      const int first = g.group_start[k];
      s += net.forward_save_base(X + static_cast<std::size_t>(first) * N, sums.data(), base.data())[0];
      for (int r = first + 1; r < g.group_start[k + 1]; ++r)
        s += net.forward_from_base(X + static_cast<std::size_t>(r) * N, sums.data(), base.data())[0];
    }
    g_sink = s;
    return rows;
  };

  // Training: one dense training pass and one update per row.
  NeuralNetwork train(n_hidden, n_inputs, 0.1f, 7u);
  const int train_rows = rows < 4000 ? rows : 4000;
  auto td = [&] {
    for (int r = 0; r < train_rows; ++r) {
      const Probs y = train.forward_with_gradients(X + static_cast<std::size_t>(r) * N);
      train.td_update(Probs{1.0f - y[0], y[1], y[2], y[3], y[4]}, 0.01f);
    }
    return train_rows;
  };

  struct Line {
    std::string name;
    std::function<int()> body;
    bool sparse;  // one sparse pass per row: flops as counted above
  };
  const std::vector<Line> lines = {
      {"forward (single position)", single, true},
      {"forward_save_base (sparse)", save_base, true},
      {"forward_batch size 1", batch(1), true},
      {"forward_batch size 32", batch(32), true},
      {"forward_batch size 1024", batch(1024), true},
      {"forward_batch per roll", per_roll, true},
      {"save_base + from_base (incr.)", incremental, false},
      {"forward_with_gradients+td_update", td, false},
  };
  // Every set scores the same bits: a checksum of the batch outputs each.
  std::printf("%-32s", "checksum of the batch outputs");
  for (const Set& s : sets) {
    nn_kernels::set_kernel_set(s.set);
    net.forward_batch(X, out.data(), rows);
    std::uint64_t h = 1469598103934665603ull;
    for (const Probs& p : out)
      for (float v : p) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
      }
    std::printf(" %27llx", static_cast<unsigned long long>(h));
  }
  nn_kernels::set_kernel_set(nn_kernels::KernelSet::Auto);
  std::printf("\n");

  // Multiply-adds of one sparse pass: the non-zero inputs into every hidden
  // unit, and the hidden units into the five outputs.
  const double flops_per_row = 2.0 * n_hidden * (g.mean_nonzero + 5.0);
  for (const Line& l : lines) {
    std::printf("%-32s", l.name.c_str());
    for (const Set& s : sets) {
      nn_kernels::set_kernel_set(s.set);
      const double r = rate(l.body);
      if (l.sparse)
        std::printf(" %11.0f (%5.1f%%, %5.1f%%)", r, 100.0 * r * flops_per_row / peak.measured,
                    100.0 * r * flops_per_row / peak.nominal);
      else
        std::printf(" %11.0f %15s", r, "");
    }
    nn_kernels::set_kernel_set(nn_kernels::KernelSet::Auto);
    std::printf("\n");
  }
}

}  // namespace

int main() {
  std::vector<Set> sets = {{"scalar", nn_kernels::KernelSet::Scalar}};
  if (nn_kernels::avx2_kernels()) sets.push_back({"avx2", nn_kernels::KernelSet::Avx2});
  if (nn_kernels::avx512_kernels()) sets.push_back({"avx512", nn_kernels::KernelSet::Avx512});
  const double mhz = cpu_mhz();
  const double lanes = nn_kernels::avx512_kernels() ? 16.0 : nn_kernels::avx2_kernels() ? 8.0 : 1.0;
  Peak peak;
  peak.nominal = 2.0 * lanes * 2.0 * mhz * 1e6;
  peak.measured = lanes == 16.0  ? measured_peak(fma_loop_512, 16.0)
                  : lanes == 8.0 ? measured_peak(fma_loop_256, 8.0)
                                 : peak.nominal;
  std::printf("kernel sets:");
  for (const Set& s : sets) std::printf(" %s", s.name);
  std::printf(" (automatic choice %s); widest unit %d lanes; FMA peak per core %.1f GFLOP/s measured, %.1f nominal "
              "(clock %.0f MHz from /proc/cpuinfo)\n",
              nn_kernels::active().name, static_cast<int>(lanes), peak.measured / 1e9, peak.nominal / 1e9, mhz);
  run(120, 196, sets, peak);
  run(250, 244, sets, peak);
  return 0;
}
