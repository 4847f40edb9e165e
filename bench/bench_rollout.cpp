// Rollouts: trials per second of three settings (truncated after 7 moves at
// 1-ply, played to the end at 1-ply, truncated with 2-ply decisions), with
// variance reduction on and off, on 1, 2, 4 and 8 threads; the fixed cost of
// a one-trial rollout; heap allocations per trial once warm; the time and
// resident memory of building strategies. The base is a five-network
// game-plan strategy of the factory sizes (120 and 250 hidden units) with
// seeded random weights. Ends with a signature line (rollout equities) that
// repeats from run to run and does not depend on the thread count.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_machine.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/rollout/rollout_strategy.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::process_cpu_seconds;
using tamrel::bench::seconds_since;

namespace {

// Post-move contact positions: a move of a seeded roll from seeded
// positions reached by random play.
std::vector<Board> post_move_positions(int n) {
  // Draws 400 pre-roll positions (seed 31) and one roll per position (seed 77). The loop stops as
  // soon as n boards are kept, so the result holds at most n boards, and fewer if too few of the
  // 400 qualify.
  const std::vector<Board> pre = tamrel::bench::seeded_positions(400, 31u);
  const auto rolls = tamrel::bench::seeded_rolls(pre.size(), 77u);
  std::vector<Board> out;
  for (std::size_t i = 0; i < pre.size() && static_cast<int>(out.size()) < n; ++i) {
    // Races are skipped, so every kept board comes from a contact position.
    if (is_race(pre[i])) continue;
    const auto moves = possible_boards(pre[i], rolls[i].first, rolls[i].second);
    // The middle entry of the generated move list is taken, e.g. index 2 of 5 moves, so the same
    // boards come back on every run.
    const Board& m = moves[moves.size() / 2];
    // Only boards for which check_game_over returns 0 are kept, so a move that ends the game is
    // dropped.
    if (check_game_over(m) == 0) out.push_back(m);
  }
  return out;
}

// The first two fields of /proc/self/statm are total and resident size in pages. The resident
// count is turned into KiB by the page size: 4096-byte pages give 4 KiB per page. If the file
// can't be read, both stay 0 and the result is 0.
long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  f >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Only these five fields are overridden; every other field keeps its RolloutConfig default.
RolloutConfig setting(int n_trials, int depth, int decision_ply, bool vr, int threads) {
  RolloutConfig c;
  c.n_trials = n_trials;
  c.truncation_depth = depth;
  c.decision_ply = decision_ply;
  c.enable_vr = vr;
  c.n_threads = threads;
  return c;
}

// One row of the throughput table; positions is how many of the boards each timed round rolls out.
struct Setting {
  const char* name;
  int n_trials;  // several chunks of 8 trials per thread, so that
                 // chunking does not cap the speed-up on 8 threads
  int depth;
  int decision_ply;
  std::size_t positions;
};

// Sum of the one-thread equity totals of every available setting, printed as the signature at the
// end.
double g_signature = 0.0;

void throughput(const std::shared_ptr<Strategy>& base, const std::vector<Board>& positions) {
  // Each trial count is a multiple of 64, e.g. 576 / 8 threads = 72 trials = 9 chunks of 8 per
  // thread. 384 gives 6 chunks and 512 gives 8. A depth of 0 is the "to the end" setting.
  const Setting settings[] = {{"truncated at 7, 1-ply", 576, 7, 1, 4},
                              {"to the end, 1-ply", 384, 0, 1, 1},
                              {"truncated at 7, 2-ply decisions", 512, 7, 2, 1}};
  const int thread_counts[] = {1, 2, 4, 8};
  std::printf("%-34s %4s %11s %11s %11s %11s %8s %9s\n", "trials per second", "vr", "1 thread", "2 threads",
              "4 threads", "8 threads", "8 vs 1", "cpu 8/1");
  for (const Setting& s : settings) {
    for (bool vr : {true, false}) {
      // Rates start at 0 and CPU costs at 1e30, so the first round always replaces them. After
      // that only a better round does.
      double rate[4] = {0, 0, 0, 0};
      double cpu_per_trial[4] = {1e30, 1e30, 1e30, 1e30};
      double reference = 0.0;
      bool available = true;
      for (int k = 0; k < 4 && available; ++k) {
        // A fresh strategy for each thread count, so each one pays its own warm-up.
        const RolloutStrategy r(base, setting(s.n_trials, s.depth, s.decision_ply, vr, thread_counts[k]));
        double sum = 0.0;
        try {
          r.rollout_position(positions[0], {});  // warm-up: pool, caches, scratch
          // Best of three rounds.
          for (int round = 0; round < 3; ++round) {
            // The sum is reset each round, so the value compared below is the last round's total.
            sum = 0.0;
            const double trials = static_cast<double>(s.n_trials) * static_cast<double>(s.positions);
            const double cpu0 = process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < s.positions; ++i) sum += r.rollout_position(positions[i], {}).equity;
            // For example, 576 trials × 4 positions = 2304 trials in 0.5 s gives 4608 trials per
            // second.
            const double rt = trials / seconds_since(t0);
            // Process CPU time counts every worker thread. The "cpu 8/1" column is therefore above
            // 1 when eight threads spend more CPU per trial than one.
            const double cpu = (process_cpu_seconds() - cpu0) / trials;
            if (rt > rate[k]) rate[k] = rt;
            if (cpu < cpu_per_trial[k]) cpu_per_trial[k] = cpu;
          }
        } catch (const std::logic_error& e) {
          std::printf("%-34s %4s   not available yet (%s)\n", s.name, vr ? "on" : "off", e.what());
          available = false;
          break;
        }
        // The one-thread total is the reference, and every other thread count must reproduce it
        // exactly, since floating values are compared with !=. Otherwise a warning line is
        // printed.
        if (k == 0)
          reference = sum;
        else if (sum != reference)
          std::printf("  !! %s: %d threads gave another result than 1 thread\n", s.name, thread_counts[k]);
      }
      if (!available) continue;
      // Only the one-thread total enters the signature, so the signature does not depend on the
      // thread count.
      g_signature += reference;
      // "8 vs 1" is rate[3] / rate[0], e.g. 4000 against 1000 trials per second prints 4.00x.
      std::printf("%-34s %4s %11.0f %11.0f %11.0f %11.0f %7.2fx %8.2fx\n", s.name, vr ? "on" : "off", rate[0],
                  rate[1], rate[2], rate[3], rate[3] / rate[0], cpu_per_trial[3] / cpu_per_trial[0]);
    }
  }
}

// Mean wall time per rollout over 20 rollouts after one untimed warm-up, not a best of several
// rounds.
void fixed_cost(const std::shared_ptr<Strategy>& base, const std::vector<Board>& positions) {
  std::printf("\nfixed cost of a rollout (truncated at 7, 1-ply, variance reduction on)\n");
  for (int n : {1, 8}) {
    for (int threads : {1, 8}) {
      if (n == 1 && threads == 8) continue;  // one trial always runs on one thread
      const RolloutStrategy r(base, setting(n, 7, 1, true, threads));
      r.rollout_position(positions[0], {});
      const int reps = 20;
      const auto t0 = std::chrono::steady_clock::now();
      // The index cycles through the positions: with 4 boards, each is rolled out 5 times.
      for (int i = 0; i < reps; ++i) r.rollout_position(positions[static_cast<std::size_t>(i) % positions.size()], {});
      std::printf("  %d trial%s on %d thread%s: %8.2f ms per rollout\n", n, n == 1 ? " " : "s", threads,
                  threads == 1 ? " " : "s", 1e3 * seconds_since(t0) / reps);
    }
  }
}

void allocations(const std::shared_ptr<Strategy>& base, const std::vector<Board>& positions) {
  std::printf("\nheap allocations per trial once warm (truncated at 7, 1-ply)\n");
  for (int threads : {1, 8}) {
    for (bool vr : {true, false}) {
      long long counts[2];
      const int trials[2] = {72, 360};
      for (int k = 0; k < 2; ++k) {
        const RolloutStrategy r(base, setting(trials[k], 7, 1, vr, threads));
        for (const Board& b : positions) r.rollout_position(b, {});  // warm every thread's scratch
        // The counter is read around a single rollout only, after the warm-up pass above.
        const long long before = tamrel::bench::allocations();
        r.rollout_position(positions[0], {});
        counts[k] = tamrel::bench::allocations() - before;
      }
      std::printf("  %d thread%s, vr %-3s: %6.3f per trial (%lld in a rollout of 72 trials, %lld of 360)\n", threads,
                  threads == 1 ? " " : "s", vr ? "on" : "off",
                  static_cast<double>(counts[1] - counts[0]) / (trials[1] - trials[0]), counts[0], counts[1]);
    }
  }
}

// All 200 strategies stay alive in `built`, so the growth in resident memory is what they hold
// together.
void construction(const std::shared_ptr<Strategy>& base, const std::vector<Board>& positions) {
  std::printf("\nbuilding strategies (default settings: 36 trials, automatic threads)\n");
  const int count = 200;
  std::vector<std::unique_ptr<RolloutStrategy>> built;
  // Reserving first keeps the vector's own growth out of the timing and the memory figure.
  built.reserve(count);
  const long rss0 = resident_kib();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) built.push_back(std::make_unique<RolloutStrategy>(base, RolloutConfig{}));
  const double us = 1e6 * seconds_since(t0) / count;
  const long rss1 = resident_kib();
  std::printf("  %d strategies: %.1f us each, resident memory +%ld KiB (%.1f KiB each)\n", count, us, rss1 - rss0,
              static_cast<double>(rss1 - rss0) / count);
  // Deeper evaluators: decision_ply 3 and late_ply 2, with checker_late set as in the printed
  // line.
  RolloutConfig deep;
  deep.decision_ply = 3;
  deep.late_ply = 2;
  deep.checker_late = TrialEvalConfig{0, 36, 5, 1};
  const auto t1 = std::chrono::steady_clock::now();
  // Each strategy is a temporary, so the time per strategy includes its destruction.
  for (int i = 0; i < 20; ++i) RolloutStrategy(base, deep);
  std::printf("  with a 3-ply search and a nested rollout of 36 trials as evaluators: %.1f us each\n",
              1e6 * seconds_since(t1) / 20);
  // The shared position cache exists from the first parallel rollout on.
  built[0]->config.n_threads = 8;
  // n_threads is changed on an already built strategy; the memory growth is measured from rss1,
  // after the 200 strategies exist.
  built[0]->rollout_position(positions[0], {});
  std::printf("  after a first rollout on 8 threads: resident memory +%ld KiB (shared cache %s)\n",
              resident_kib() - rss1, built[0]->shared_cache ? "created" : "absent");
}

}  // namespace

int main() {
  const auto base = bench::random_game_plan(120, 250, 1u);
  // At most 4 post-move contact positions. The throughput rows read up to positions[3].
  const std::vector<Board> positions = post_move_positions(4);
  std::printf("rollouts over a five-network strategy (120/250 hidden), %zu contact positions, %u hardware threads, "
              "load average %.2f at start\n\n",
              positions.size(), std::thread::hardware_concurrency(), load_average());
  // Only throughput adds to g_signature; the other three sections print costs alone.
  throughput(base, positions);
  fixed_cost(base, positions);
  allocations(base, positions);
  construction(base, positions);
  std::printf("\nload average %.2f at end\nsignature: %.12f\n", load_average(), g_signature);
  return 0;
}
