// Network passes per second for 196x120 and 244x250 networks, AVX2 kernels
// beside the scalar fallback: the single-position pass, the save-base pass
// (a full sparse pass that keeps its base), the batch pass in blocks of 1,
// 32 and 1024 rows, the incremental pass over the candidates of a roll, and
// the training pass with its update. The batch pass is also given as a
// fraction of one core's FMA peak (2 FMA units x 8 lanes x 2 flops x clock).
//
// Inputs are the candidates of one seeded roll for each seeded position,
// encoded by a stand-in with the encodings' layout and sparsity: point
// units, bar and borne-off inputs, and for 244 inputs 22 non-zero feature
// values per side.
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

// Repeats body (which returns the rows it scored) until at least min_secs
// have passed; returns rows per second.
template <class F>
double rate(F body, double min_secs = 0.4) {
  body();  // warm-up: transposed copy, caches
  long long rows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  do {
    rows += body();
    secs = bench::seconds_since(t0);
  } while (secs < min_secs);
  return static_cast<double>(rows) / secs;
}

volatile float g_sink;

void run(int n_hidden, int n_inputs, double peak_flops) {
  const Groups g = build_inputs(n_inputs);
  const int rows = g.group_start.back();
  const int N = n_inputs;
  NeuralNetwork net(n_hidden, n_inputs, 0.1f, 42u);
  std::printf("\n%dx%d network (%d inputs, %d hidden units): %d candidate rows in %zu rolls, %.1f non-zero inputs per row\n",
              n_inputs, n_hidden, n_inputs, n_hidden, rows, g.group_start.size() - 1, g.mean_nonzero);
  std::printf("%-30s %16s %16s %8s\n", "pass", "avx2 rows/s", "scalar rows/s", "ratio");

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

  struct Line {
    std::string name;
    std::function<int()> body;
    bool batch_row;
    int batch_size;
  };
  std::vector<Line> lines = {
      {"forward (single position)", single, false, 0},
      {"forward_save_base (sparse)", save_base, false, 0},
      {"forward_batch size 1", batch(1), true, 1},
      {"forward_batch size 32", batch(32), true, 32},
      {"forward_batch size 1024", batch(1024), true, 1024},
      {"save_base + from_base (incr.)", incremental, false, 0},
  };
  const bool have_avx2 = nn_kernels::avx2_kernels() != nullptr;
  // Multiply-adds of one sparse pass: the non-zero inputs into every hidden
  // unit, and the hidden units into the five outputs.
  const double flops_per_row = 2.0 * n_hidden * (g.mean_nonzero + 5.0);
  for (const Line& l : lines) {
    nn_kernels::set_force_scalar(false);
    const double fast = have_avx2 ? rate(l.body) : 0.0;
    nn_kernels::set_force_scalar(true);
    const double slow = rate(l.body);
    nn_kernels::set_force_scalar(false);
    std::printf("%-30s %16.0f %16.0f %7.1fx", l.name.c_str(), fast, slow, slow > 0 ? fast / slow : 0.0);
    if (l.batch_row && peak_flops > 0)
      std::printf("   %.1f%% of FMA peak (avx2), %.2f%% (scalar)", 100.0 * fast * flops_per_row / peak_flops,
                  100.0 * slow * flops_per_row / peak_flops);
    std::printf("\n");
  }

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
  nn_kernels::set_force_scalar(false);
  const double fast = have_avx2 ? rate(td) : 0.0;
  nn_kernels::set_force_scalar(true);
  const double slow = rate(td);
  nn_kernels::set_force_scalar(false);
  std::printf("%-30s %16.0f %16.0f %7.1fx\n", "forward_with_gradients+td_update", fast, slow,
              slow > 0 ? fast / slow : 0.0);
}

}  // namespace

int main() {
  const double mhz = cpu_mhz();
  const double peak = 2.0 * 8.0 * 2.0 * mhz * 1e6;
  std::printf("kernels: %s; clock %.0f MHz from /proc/cpuinfo; FMA peak %.1f GFLOP/s per core\n",
              nn_kernels::avx2_kernels() ? "avx2 available" : "scalar only", mhz, peak / 1e9);
  run(120, 196, peak);
  run(250, 244, peak);
  return 0;
}
