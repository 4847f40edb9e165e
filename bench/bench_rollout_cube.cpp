// Cubeful rollouts: a cube decision of 1,296 trials played to the end on 1
// and 8 threads; a batched decision that stops at a target standard error;
// the cost per trial of the cube level inside trials (1-ply, 2-ply after the
// 1-ply screen, a nested rollout of 36 trials). The base is a five-network
// game-plan strategy of the factory sizes (120 and 250 hidden units) with
// seeded random weights; positions are pre-roll contact positions reached by
// seeded random play. The random networks give incoherent probabilities, so
// the cube escalates far more inside trials than it would with trained
// networks: the values mean nothing, the costs are what is measured. Ends
// with a signature line (decision values) that repeats from run to run and
// does not depend on the thread count.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/rollout/rollout_strategy.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::process_cpu_seconds;
using tamrel::bench::seconds_since;

namespace {

std::vector<Board> pre_roll_positions(int n) {
  std::vector<Board> out;
  for (const Board& b : tamrel::bench::seeded_positions(400, 57u)) {
    if (is_race(b)) continue;
    out.push_back(b);
    if (static_cast<int>(out.size()) == n) break;
  }
  return out;
}

RolloutConfig setting(int n_trials, int depth, int threads) {
  RolloutConfig c;
  c.n_trials = n_trials;
  c.truncation_depth = depth;
  c.n_threads = threads;
  return c;
}

double g_signature = 0.0;

void full_decision(const std::shared_ptr<Strategy>& base, const Board& board) {
  std::printf("cube_decision, 1,296 trials played to the end, 1-ply, variance reduction on\n");
  double seconds[2] = {0, 0}, cpu[2] = {0, 0};
  CubefulRolloutDecision d[2];
  const int threads[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    const RolloutStrategy r(base, setting(1296, 0, threads[k]));
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    d[k] = r.cubeful_cube_decision(board, CubeInfo(), {});
    seconds[k] = seconds_since(t0);
    cpu[k] = process_cpu_seconds() - c0;
    std::printf("  %d thread%s: %7.2f s (%6.0f trials/s, %.2f ms CPU per trial)  ND %+.4f +- %.4f  DT %+.4f +- %.4f\n",
                threads[k], threads[k] == 1 ? " " : "s", seconds[k], 1296 / seconds[k], 1e3 * cpu[k] / 1296,
                d[k].equity_nd, d[k].equity_nd_se, d[k].equity_dt, d[k].equity_dt_se);
  }
  std::printf("  8 threads vs 1: %.2fx faster, CPU per trial %.2fx%s\n", seconds[0] / seconds[1], cpu[1] / cpu[0],
              d[0].equity_nd == d[1].equity_nd && d[0].equity_dt == d[1].equity_dt ? ", same values"
                                                                                   : "  !! values differ");
  g_signature += d[0].equity_nd + d[0].equity_dt;
}

void batched_decision(const std::shared_ptr<Strategy>& base, const Board& board) {
  std::printf("\nbatched cube_decision: batches of 144 trials truncated at 7, 8 threads, at most 30 batches\n");
  auto run = [&](double target, int& batches, double& seconds) {
    RolloutConfig c = setting(144, 7, 8);
    c.target_se = target;
    c.max_batches = 30;
    const RolloutStrategy r(base, c);
    batches = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const CubefulRolloutDecision d = r.cubeful_cube_decision_batched(board, CubeInfo(), [&](int done, int total) {
      if (done == total) ++batches;  // the strand that completes a batch reports it once
    });
    seconds = seconds_since(t0);
    return d;
  };
  int batches = 0;
  double seconds = 0.0;
  // One batch sets the scale: the error falls as one over the root of the
  // number of batches.
  const double one = run(0.0, batches, seconds).equity_nd_se;
  std::printf("  one batch: ND error %.4f in %.2f s\n", one, seconds);
  for (double factor : {1.5, 2.0, 3.0}) {
    const double target = one / factor;
    const CubefulRolloutDecision d = run(target, batches, seconds);
    std::printf("  target %.4f (1/%.1f of one batch): %2d batches (%5d trials) in %6.2f s, ND error %.4f\n", target,
                factor, batches, batches * 144, seconds, d.equity_nd_se);
    g_signature += d.equity_nd;
  }
}

void cube_levels(const std::shared_ptr<Strategy>& base, const std::vector<Board>& boards) {
  std::printf("\ncost per trial of the cube level (truncated at 7, 1-ply checker play)\n");
  struct Level {
    const char* name;
    TrialEvalConfig level;
    int trials[2];  // on 1 and on 8 threads: at least 8 chunks of 8 for 8 threads
    std::size_t positions;
  };
  const Level levels[] = {{"1-ply", {1, 0, 5, 1}, {288, 288}, 3},
                          {"2-ply after the 1-ply screen", {2, 0, 5, 1}, {144, 144}, 3},
                          {"nested rollout of 36 trials", {0, 36, 5, 1}, {16, 64}, 1}};
  std::printf("  %-30s %14s %14s %8s\n", "", "1 thread", "8 threads", "8 vs 1");
  double base_cost = 0.0;
  for (const Level& l : levels) {
    double per_trial[2] = {0, 0};
    double sums[2] = {0, 0};
    const int threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
      RolloutConfig c = setting(l.trials[k], 7, threads[k]);
      c.cube = l.level;
      const RolloutStrategy r(base, c);
      if (l.positions > 1) r.cubeful_cube_decision(boards[1], CubeInfo(), {});  // warm-up: pool, caches, scratch
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < l.positions; ++i) {
        const CubefulRolloutDecision d = r.cubeful_cube_decision(boards[i], CubeInfo(), {});
        sums[k] += d.equity_nd + d.equity_dt;
      }
      per_trial[k] = seconds_since(t0) / (static_cast<double>(l.trials[k]) * static_cast<double>(l.positions));
    }
    if (base_cost == 0.0) base_cost = per_trial[0];
    const bool comparable = l.trials[0] == l.trials[1];
    std::printf("  %-30s %11.3f ms %11.3f ms %7.2fx   (%.1fx the 1-ply cost, %d/%d trials x %zu positions)%s\n",
                l.name, 1e3 * per_trial[0], 1e3 * per_trial[1], per_trial[0] / per_trial[1],
                per_trial[0] / base_cost, l.trials[0], l.trials[1], l.positions,
                comparable && sums[0] != sums[1] ? "  !! values differ" : "");
    g_signature += sums[0];
  }
}

}  // namespace

int main() {
  const auto base = bench::random_game_plan(120, 250, 1u);
  const std::vector<Board> boards = pre_roll_positions(3);
  std::printf("cubeful rollouts over a five-network strategy (120/250 hidden), %u hardware threads, load average "
              "%.2f at start\n\n",
              std::thread::hardware_concurrency(), load_average());
  full_decision(base, boards[0]);
  batched_decision(base, boards[0]);
  cube_levels(base, boards);
  std::printf("\nload average %.2f at end\nsignature: %.12f\n", load_average(), g_signature);
  return 0;
}
