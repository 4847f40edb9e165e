// Cubeful N-ply equities per second, money play with a centred cube, over
// seeded contact positions, with a five-network game-plan strategy of the
// N-ply cube decision's default sizes (purerace 200, the others 400 hidden
// units; random weights: speed does not depend on their values).
//
// Each depth is timed at 1 and 8 threads on the same positions. At depth 2
// the recursion runs its rolls on the calling thread whatever the thread
// count, so 8 threads are also shown as 8 positions at once on the worker
// pool. Every line is the best of three passes, each with a fresh strategy
// over the same networks: the cubeful caches key on the strategy's
// identity, so no pass meets a node cached by another.
//
// Network evaluations per position are counted in a separate serial pass
// through a counting wrapper (the tree, hence the count, is the same), so
// that the search's rate of leaf evaluations can be set against the
// strategy's own 1-ply rates on the candidates of the same positions: one
// candidate at a time (what the recursion asks of a five-network strategy)
// and the batch operation with incremental passes. The profiling counters
// are printed too; only the cube decision with per-roll details moves them.
// The load average is printed at the start and the end: the eight-thread
// lines mean little on a machine that other work keeps busy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/parallel/thread_pool.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_cache.h"

using namespace tamrel;
using tamrel::bench::load_average;

namespace {

// Counts every evaluation it forwards.
class Counting : public Strategy {
 public:
  explicit Counting(const Strategy& s) : s_(s) {}
  double evaluate(const Board& b, bool race) const override {
    count.fetch_add(1, std::memory_order_relaxed);
    return s_.evaluate(b, race);
  }
  Probs evaluate_probs(const Board& b, bool race) const override {
    count.fetch_add(1, std::memory_order_relaxed);
    return s_.evaluate_probs(b, race);
  }
  Probs evaluate_probs(const Board& b, const Board& pre) const override {
    count.fetch_add(1, std::memory_order_relaxed);
    return s_.evaluate_probs(b, pre);
  }
  mutable std::atomic<long long> count{0};

 private:
  const Strategy& s_;
};

std::vector<Board> contact_positions(std::size_t n, std::uint32_t seed) {
  std::vector<Board> out;
  for (const Board& b : bench::seeded_positions(static_cast<int>(4 * n), seed))
    if (!is_race(b) && out.size() < n) out.push_back(b);
  return out;
}

using Nets = std::vector<std::shared_ptr<NeuralNetwork>>;

Nets make_networks() {
  Nets nets;
  for (int i = 0; i < 5; ++i)
    nets.push_back(std::make_shared<NeuralNetwork>(i == 0 ? 200 : 400, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS,
                                                   0.1f, 900u + static_cast<unsigned>(i)));
  return nets;
}

// A strategy with an identity of its own over the shared networks.
GamePlanStrategy fresh_strategy(const Nets& n) { return GamePlanStrategy(n[0], n[1], n[2], n[3], n[4]); }

const MoveFilter kFilter{5, 0.08f};
volatile float g_sink;

// Seconds of the best of three passes over the positions.
double timed_pass(const std::vector<Board>& positions, const Nets& nets, int plies, int threads,
                  bool positions_in_parallel) {
  const CubeInfo cube(1, CubeOwner::CENTERED);
  std::vector<float> out(positions.size());
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const GamePlanStrategy s = fresh_strategy(nets);
    const auto t0 = std::chrono::steady_clock::now();
    if (positions_in_parallel) {
      multipy_parallel_for(static_cast<int>(positions.size()), threads, [&](int i) {
        out[static_cast<std::size_t>(i)] =
            cubeful_equity_nply(positions[static_cast<std::size_t>(i)], cube, s, plies, kFilter, 1, nullptr);
      });
    } else {
      for (std::size_t i = 0; i < positions.size(); ++i)
        out[i] = cubeful_equity_nply(positions[i], cube, s, plies, kFilter, threads, nullptr);
    }
    best = std::min(best, bench::seconds_since(t0));
  }
  float sum = 0.0f;
  for (float v : out) sum += v;
  g_sink = sum;
  return best;
}

long long count_evaluations(const std::vector<Board>& positions, const Nets& nets, int plies) {
  const GamePlanStrategy s = fresh_strategy(nets);
  const Counting counting(s);
  clear_cubeful_eval_cache();
  const CubeInfo cube(1, CubeOwner::CENTERED);
  for (const Board& b : positions) g_sink = cubeful_equity_nply(b, cube, counting, plies, kFilter, 1, nullptr);
  return counting.count.load();
}

struct OnePly {
  double single;  // candidates per second, one evaluate_probs each
  double batch;   // candidates per second, batch operation
};

// The strategy's own rates on the candidates of every roll of the positions.
OnePly one_ply_rates(const std::vector<Board>& positions, const Strategy& s) {
  struct Choice {
    Board pre;
    std::vector<Board> candidates;
  };
  std::vector<Choice> choices;
  std::size_t total = 0;
  for (const Board& b : positions)
    for (const DiceRoll& r : ALL_DICE_ROLLS) {
      Choice c{b, {}};
      possible_boards_unsorted(b, r.die1, r.die2, c.candidates);
      if (c.candidates.size() < 2) continue;
      total += c.candidates.size();
      choices.push_back(std::move(c));
    }
  std::vector<double> eq;
  auto best_of_three = [&](auto&& pass) {
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      pass();
      best = std::max(best, static_cast<double>(total) / bench::seconds_since(t0));
    }
    return best;
  };
  OnePly r;
  r.single = best_of_three([&] {
    float acc = 0.0f;
    for (const Choice& c : choices)
      for (const Board& b : c.candidates) acc += s.evaluate_probs(b, is_race(b))[0];
    g_sink = acc;
  });
  r.batch = best_of_three([&] {
    long long acc = 0;
    for (const Choice& c : choices) {
      eq.resize(c.candidates.size());
      acc += s.batch_evaluate_candidates_equity(c.candidates, c.pre, eq.data());
    }
    g_sink = static_cast<float>(acc);
  });
  return r;
}

void print_counters() {
  const CubefulCounters c = get_cubeful_counters();
  std::printf("profiling counters: leaf %lld, internal %lld, cache hits %lld, move gen %lld, candidates %lld\n",
              static_cast<long long>(c.leaf_count), static_cast<long long>(c.internal_count),
              static_cast<long long>(c.cache_hit_count), static_cast<long long>(c.move_gen_count),
              static_cast<long long>(c.total_candidates));
}

}  // namespace

int main() {
  const Nets nets = make_networks();
  reset_cubeful_counters();
  const std::vector<Board> set2 = contact_positions(240, 1000u);
  const std::vector<Board> set3 = contact_positions(40, 2000u);

  const OnePly one = one_ply_rates(set2, fresh_strategy(nets));
  std::printf("five networks (200/400 hidden), %zu contact positions at 2 plies, %zu at 3 plies\n", set2.size(),
              set3.size());
  // Eight-thread lines share the machine with whatever else runs on it.
  std::printf("pool: %d workers; load average %.2f at start\n", thread_pool().n_threads(), load_average());
  std::printf("1-ply candidates/s: one at a time %.0f, batch (incremental) %.0f\n\n", one.single, one.batch);
  std::printf("%-34s %12s %14s %14s %10s\n", "depth, threads", "positions/s", "evaluations", "evals/s",
              "vs batch");

  const long long e2 = count_evaluations(set2, nets, 2);
  const long long e3 = count_evaluations(set3, nets, 3);
  auto run = [&](const char* name, const std::vector<Board>& set, long long evals, int plies, int threads,
                 bool spread) {
    const double secs = timed_pass(set, nets, plies, threads, spread);
    const double rate = static_cast<double>(evals) / secs;
    std::printf("%-34s %12.1f %14lld %14.0f %9.0f%%\n", name, static_cast<double>(set.size()) / secs, evals, rate,
                100.0 * rate / one.batch);
    return rate;
  };
  const double r2_1 = run("2-ply, 1 thread", set2, e2, 2, 1, false);
  run("2-ply, n_threads 8 (runs serially)", set2, e2, 2, 8, false);
  const double r2_p = run("2-ply, 8 positions at once", set2, e2, 2, 8, true);
  const double r3_1 = run("3-ply, 1 thread", set3, e3, 3, 1, false);
  const double r3_8 = run("3-ply, 8 threads", set3, e3, 3, 8, false);
  const double r3_p = run("3-ply, 8 positions at once", set3, e3, 3, 8, true);

  std::printf("\nspeed-up at 8 threads: 3-ply %.2fx (8 positions at once %.2fx); 2-ply, 8 positions at once "
              "%.2fx\n",
              r3_8 / r3_1, r3_p / r3_1, r2_p / r2_1);
  std::printf("search leaf rate at 1 thread against the one-at-a-time rate: 2-ply %.0f%%, 3-ply %.0f%%\n",
              100.0 * r2_1 / one.single, 100.0 * r3_1 / one.single);
  std::printf("load average %.2f at the end\n", load_average());
  print_counters();
  return 0;
}
