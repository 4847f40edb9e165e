// The worker pool: the cost of one multipy_parallel_for call over 21 trivial
// items with 1 strand (all on the caller) beside 8 strands, the cost of one
// parallel_run(8) with a trivial function, and the speed-up of a 21-item
// loop of about 1 ms of CPU work per item at 1, 2, 4 and 8 strands against
// 1 strand, beside the same strands on threads started for each loop. With
// 21 items the 8-strand loop can reach at most 7x: strand 0 takes items 0, 8
// and 16, so the slowest strand runs 3 of them.
//
// Timings share the machine with whatever else runs on it (the load average
// is printed first); the last line, a checksum of fixed work items run
// through the pool, repeats exactly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/parallel/thread_pool.h"

using namespace tamrel;
using tamrel::bench::load_average;

namespace {

// A fixed amount of integer work whose result depends on every step.
std::uint64_t spin(std::uint64_t seed, long steps) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (long k = 0; k < steps; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull + (x >> 29);
  return x;
}

// Steps that take about 1 ms on this machine, measured on one thread.
long steps_per_ms() {
  long steps = 1 << 16;
  volatile std::uint64_t sink = 0;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + spin(1, steps);
    const double secs = bench::seconds_since(t0);
    if (secs > 0.05) return static_cast<long>(static_cast<double>(steps) * 0.001 / secs);
    steps *= 2;
  }
}

// Microseconds per call of body over rounds of about 20 ms: the best and
// the median round, since other work on the machine only ever adds time.
std::pair<double, double> micros_per_call(const std::function<void()>& body) {
  long calls = 1;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long c = 0; c < calls; ++c) body();
    if (bench::seconds_since(t0) > 0.02) break;
    calls *= 2;
  }
  std::vector<double> rounds;
  for (int round = 0; round < 15; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long c = 0; c < calls; ++c) body();
    rounds.push_back(bench::seconds_since(t0) * 1e6 / static_cast<double>(calls));
  }
  std::sort(rounds.begin(), rounds.end());
  return {rounds.front(), rounds[rounds.size() / 2]};
}

}  // namespace

int main() {
  const int workers = thread_pool().n_threads();
  std::printf("pool: %d workers; hardware concurrency %u; load average %.2f at start\n", workers,
              std::thread::hardware_concurrency(), load_average());

  std::vector<int> slot(21);
  std::printf("\n%-44s %10s %10s\n", "trivial calls", "best us", "median us");
  for (int threads : {1, 8}) {
    const auto us = micros_per_call([&] {
      multipy_parallel_for(21, threads, [&](int i) { slot[static_cast<std::size_t>(i)] += i; });
    });
    std::printf("multipy_parallel_for(21 items, %d thread%s)   %10.2f %10.2f\n", threads, threads == 1 ? " " : "s",
                us.first, us.second);
  }
  std::atomic<int> runs{0};
  const auto run_us = micros_per_call([&] { multipy_parallel_run(8, [&] { runs.fetch_add(1); }); });
  std::printf("%-44s %10.2f %10.2f\n", "multipy_parallel_run(8 strands)", run_us.first, run_us.second);

  const long steps = steps_per_ms();
  std::vector<std::uint64_t> result(21);
  auto item = [&](int i) { result[static_cast<std::size_t>(i)] = spin(static_cast<std::uint64_t>(i), steps); };
  std::printf("\n21 items of about 1 ms (%ld steps each)\n", steps);
  // Baseline from the same run: the same strands on threads started for
  // each loop, which shows what the machine gives at the moment.
  auto fresh_threads = [&](int strands) {
    std::vector<std::thread> threads;
    for (int s = 1; s < strands; ++s)
      threads.emplace_back([&, s] {
        for (int i = s; i < 21; i += strands) item(i);
      });
    for (int i = 0; i < 21; i += strands) item(i);
    for (std::thread& t : threads) t.join();
  };
  std::printf("%-8s %10s %10s %14s %10s %10s\n", "strands", "pool ms", "speed-up", "fresh thr. ms", "speed-up",
              "at most");
  double one = 0;
  std::uint64_t checksum = 0;
  for (int strands : {1, 2, 4, 8}) {
    double pool_ms = 1e30, fresh_ms = 1e30;
    for (int round = 0; round < 7; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      multipy_parallel_for(21, strands, item);
      pool_ms = std::min(pool_ms, bench::seconds_since(t0) * 1e3);
      t0 = std::chrono::steady_clock::now();
      fresh_threads(strands);
      fresh_ms = std::min(fresh_ms, bench::seconds_since(t0) * 1e3);
    }
    if (strands == 1) one = std::min(pool_ms, fresh_ms);
    std::uint64_t sum = 0;
    for (std::uint64_t r : result) sum = sum * 31 + r;
    if (strands == 1) checksum = sum;
    if (sum != checksum) std::printf("results differ at %d strands\n", strands);
    const int longest = (21 + strands - 1) / strands;
    std::printf("%-8d %10.2f %9.2fx %14.2f %9.2fx %9.2fx\n", strands, pool_ms, one / pool_ms, fresh_ms,
                one / fresh_ms, 21.0 / longest);
  }
  // Signature: fixed work through the pool at 8 strands, combined in index
  // order, checked against the same work on one thread.
  const long fixed_steps = 100000;
  std::vector<std::uint64_t> pooled(21);
  multipy_parallel_for(21, 8, [&](int i) {
    pooled[static_cast<std::size_t>(i)] = spin(static_cast<std::uint64_t>(i), fixed_steps);
  });
  std::uint64_t sig = 0, ref = 0;
  for (int i = 0; i < 21; ++i) {
    sig = sig * 31 + pooled[static_cast<std::size_t>(i)];
    ref = ref * 31 + spin(static_cast<std::uint64_t>(i), fixed_steps);
  }
  std::printf("\nsignature: 21 items x %ld steps, checksum %016llx%s\n", fixed_steps,
              static_cast<unsigned long long>(sig), sig == ref ? "" : " (differs from one thread!)");
  return 0;
}
