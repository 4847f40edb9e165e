// N-ply cube decisions with per-roll details per second, money play with a
// centred cube, over seeded contact positions, with a five-network
// game-plan strategy of the Python decisions' default sizes (purerace 200,
// the others 400 hidden units; random weights: speed does not depend on
// their values).
//
// Each depth is timed at 1 and 8 threads on the same positions, best of
// three passes. At depth 2 a decision runs its rolls on the calling thread
// whatever the thread count, so 8 threads are also shown as 8 decisions at
// once on the worker pool. Every decision starts with an empty node table
// (its own generation), so passes do not help each other.
//
// The node table's hit rate comes from the profiling counters of one
// serial pass per depth: hits / (hits + nodes computed), where a computed
// node is one that is neither finished nor found in the table. A depth-4
// line shows the rate where the recursion has internal nodes (at depths 2
// and 3 it only values the positions after the replies).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/parallel/thread_pool.h"
#include "engine/search/cube_details.h"
#include "engine/search/cubeful.h"

using namespace tamrel;
using tamrel::bench::load_average;

namespace {

std::vector<Board> contact_positions(std::size_t n, std::uint32_t seed) {
  std::vector<Board> out;
  for (const Board& b : bench::seeded_positions(static_cast<int>(4 * n), seed))
    if (!is_race(b) && out.size() < n) out.push_back(b);
  return out;
}

GamePlanStrategy make_strategy() {
  std::vector<std::shared_ptr<NeuralNetwork>> n;
  for (int i = 0; i < 5; ++i)
    n.push_back(std::make_shared<NeuralNetwork>(i == 0 ? 200 : 400, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.1f,
                                                900u + static_cast<unsigned>(i)));
  return GamePlanStrategy(n[0], n[1], n[2], n[3], n[4]);
}

const MoveFilter kFilter{5, 0.08f};
const CubeInfo kCube(1, CubeOwner::CENTERED);
volatile float g_sink;

// Decisions per second, best of three passes.
double rate(const std::vector<Board>& positions, const Strategy& s, int plies, int threads, bool spread) {
  std::vector<float> out(positions.size());
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    if (spread) {
      multipy_parallel_for(static_cast<int>(positions.size()), threads, [&](int i) {
        TwoPlyDetails d;
        out[static_cast<std::size_t>(i)] =
            cube_decision_nply_with_details(positions[static_cast<std::size_t>(i)], kCube, s, plies, kFilter, 1, d,
                                            nullptr)
                .equity_nd;
      });
    } else {
      TwoPlyDetails d;
      for (std::size_t i = 0; i < positions.size(); ++i)
        out[i] = cube_decision_nply_with_details(positions[i], kCube, s, plies, kFilter, threads, d, nullptr).equity_nd;
    }
    best = std::min(best, bench::seconds_since(t0));
  }
  float sum = 0.0f;
  for (float v : out) sum += v;
  g_sink = sum;
  return static_cast<double>(positions.size()) / best;
}

struct TableUse {
  double hit_rate;
  double computed_per_decision;
  double hits_per_decision;
};

TableUse table_use(const std::vector<Board>& positions, const Strategy& s, int plies, int threads) {
  reset_cubeful_counters();
  TwoPlyDetails d;
  for (const Board& b : positions) g_sink = cube_decision_nply_with_details(b, kCube, s, plies, kFilter, threads, d,
                                                                           nullptr).equity_nd;
  const CubefulCounters c = get_cubeful_counters();
  const double n = static_cast<double>(positions.size());
  const double hits = static_cast<double>(c.cache_hit_count), computed = static_cast<double>(c.leaf_count);
  return {hits + computed > 0 ? hits / (hits + computed) : 0.0, computed / n, hits / n};
}

}  // namespace

int main() {
  const GamePlanStrategy s = make_strategy();
  const std::vector<Board> set2 = contact_positions(120, 1000u);
  const std::vector<Board> set3 = contact_positions(12, 2000u);
  const std::vector<Board> set4 = contact_positions(1, 3000u);

  std::printf("five networks (200/400 hidden), %zu contact positions at 2 plies, %zu at 3 plies\n", set2.size(),
              set3.size());
  std::printf("pool: %d workers; load average %.2f at start\n\n", thread_pool().n_threads(), load_average());
  std::printf("%-36s %14s\n", "depth, threads", "decisions/s");
  auto line = [](const char* name, double r) {
    std::printf("%-36s %14.2f\n", name, r);
    return r;
  };
  const double r2_1 = line("2-ply, 1 thread", rate(set2, s, 2, 1, false));
  line("2-ply, n_threads 8 (runs serially)", rate(set2, s, 2, 8, false));
  const double r2_p = line("2-ply, 8 decisions at once", rate(set2, s, 2, 8, true));
  const double r3_1 = line("3-ply, 1 thread", rate(set3, s, 3, 1, false));
  const double r3_8 = line("3-ply, 8 threads", rate(set3, s, 3, 8, false));
  const double r3_p = line("3-ply, 8 decisions at once", rate(set3, s, 3, 8, true));
  std::printf("\nspeed-up at 8 threads: 3-ply %.2fx (8 decisions at once %.2fx); 2-ply, 8 decisions at once %.2fx\n",
              r3_8 / r3_1, r3_p / r3_1, r2_p / r2_1);

  std::printf("\n%-8s %10s %22s %18s\n", "depth", "hit rate", "nodes computed/dec.", "hits/decision");
  for (const int plies : {2, 3, 4}) {
    const std::vector<Board>& set = plies == 2 ? set2 : plies == 3 ? set3 : set4;
    const TableUse u = table_use(set, s, plies, plies == 4 ? 8 : 1);
    std::printf("%-8d %9.1f%% %22.0f %18.0f\n", plies, 100.0 * u.hit_rate, u.computed_per_decision,
                u.hits_per_decision);
  }
  std::printf("load average %.2f at the end\n", load_average());
  return 0;
}
