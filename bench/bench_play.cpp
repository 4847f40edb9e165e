// Games, benchmark scoring and performance-rating scoring, one thread
// against every core in the same run:
//   - games per second, PubEval against PubEval and a 196x120 network
//     against PubEval: the same seeded shares on one thread and on every
//     core, whose counts must be identical;
//   - peak resident memory after a 2-ply search has played on every core;
//   - benchmark scenarios per second for PubEval, a network, a five-network
//     strategy and a 2-ply search (the search's own recursion: full-depth
//     opponent; position cache off);
//   - performance-rating decisions per second at 1-ply and 2-ply (filter
//     strategy, search with full-depth opponent).
// Scoring rows take the best of three rounds. Ends with a signature line
// (outcome counts, error totals) that repeats exactly from run to run on any
// machine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/play/benchmark.h"
#include "engine/play/games.h"
#include "engine/play/pr_scoring.h"
#include "engine/search/multiply_strategy.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::peak_rss_mb;
using tamrel::bench::seconds_since;

namespace {

long g_signature = 0;

bool same(const GameStats& a, const GameStats& b) {
  return a.n_games == b.n_games && a.p1_wins == b.p1_wins && a.p1_gammons == b.p1_gammons &&
         a.p1_backgammons == b.p1_backgammons && a.p2_wins == b.p2_wins && a.p2_gammons == b.p2_gammons &&
         a.p2_backgammons == b.p2_backgammons;
}

// The series is split into `shares` seeded shares either way, so both runs
// play exactly the same games.
void games_row(const char* name, const Strategy& s1, const Strategy& s2, int n_games, int shares, int cores) {
  auto t0 = std::chrono::steady_clock::now();
  const GameStats one = play_game_shares(s1, s2, n_games, 1234u, shares, 1);
  const double rate1 = n_games / seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const GameStats all = play_game_shares(s1, s2, n_games, 1234u, shares, cores);
  const double rate_n = n_games / seconds_since(t0);
  std::printf("%-34s %10.0f/s %10.0f/s %7.2fx  ppg %+.3f  %s\n", name, rate1, rate_n, rate_n / rate1, one.avg_ppg(),
              same(one, all) ? "identical" : "DIFFERENT");
  g_signature = g_signature * 31 + one.p1_wins + 3 * one.p1_gammons + 7 * one.p2_wins + 11 * one.p2_gammons;
}

// Best of three rounds each way: short runs on a shared machine are noisy.
template <class F>
void rate_row(const char* name, int count, int cores, F&& run) {
  double a = 0, b = 0, best1 = 0, best_n = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    a = run(1);
    best1 = std::max(best1, count / seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    b = run(cores);
    best_n = std::max(best_n, count / seconds_since(t0));
  }
  std::printf("%-34s %10.0f/s %10.0f/s %7.2fx  error %.4f (%.4f)\n", name, best1, best_n, best_n / best1, a, b);
  g_signature = g_signature * 31 + static_cast<long>(a * 1e4 + 0.5);
}

std::vector<PRDecision> decisions(int n) {
  const std::vector<Board> pre = tamrel::bench::seeded_positions(n, 616u);
  const auto rolls = tamrel::bench::seeded_rolls(pre.size(), 88u);
  std::vector<PRDecision> out;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    PRDecision d;
    d.board = pre[i];
    d.die1 = rolls[i].first;
    d.die2 = rolls[i].second;
    d.candidates = possible_boards(pre[i], d.die1, d.die2);
    d.candidates.resize(std::min<std::size_t>(d.candidates.size(), 6));
    for (std::size_t k = 0; k < d.candidates.size(); ++k) d.rollout_equities.push_back(0.1 - 0.02 * k);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int main() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%d hardware threads, load average %.2f at start\n\n", cores, load_average());
  std::printf("%-34s %12s %12s %8s\n", "games (same seeded shares)", "1 thread", "all cores", "ratio");
  const PubEval pubeval;
  const PubEval listnet(PubEval::WeightSource::LISTNET);
  games_row("PubEval vs PubEval", pubeval, listnet, 16000, 64, cores);
  const NNStrategy network(std::make_shared<NeuralNetwork>(120, 196, 0.1f, 7u));
  games_row("196x120 network vs PubEval", network, pubeval, 4000, 64, cores);

  const double rss_before = peak_rss_mb();
  auto search_base = std::make_shared<NNStrategy>(std::make_shared<NeuralNetwork>(120, 196, 0.1f, 7u));
  const MultiPlyStrategy search(search_base, 2, MOVE_FILTER_TINY, true, false, 0);
  auto t0 = std::chrono::steady_clock::now();
  const GameStats deep = play_game_shares(search, pubeval, 2 * cores, 99u, cores, cores);
  std::printf("2-ply search vs PubEval, %d cores   %10.2f games/s, peak RSS %.0f MB (%.0f MB before)\n", cores,
              deep.n_games / seconds_since(t0), peak_rss_mb(), rss_before);
  g_signature = g_signature * 31 + deep.p1_wins + 7 * deep.p2_wins;

  const std::vector<BenchmarkScenario> set = bench::seeded_scenarios(4096);
  const auto plan = bench::random_game_plan(80, 120, 1u);
  std::printf("\n%-34s %12s %12s %8s\n", "benchmark scenarios", "1 thread", "all cores", "ratio");
  rate_row("PubEval", 4096, cores, [&](int t) { return score_benchmarks(pubeval, set, t).total_error; });
  rate_row("196x120 network", 4096, cores, [&](int t) { return score_benchmarks(network, set, t).total_error; });
  rate_row("5-network game-plan strategy", 4096, cores,
           [&](int t) { return score_benchmarks(*plan, set, t).total_error; });
  const std::vector<BenchmarkScenario> few(set.begin(), set.begin() + 256);
  // Cache off: worker threads keep their caches from row to row, which
  // would favour whichever run comes later.
  MultiPlyStrategy two_ply(plan, 2, MOVE_FILTER_TINY, true, false, 0);
  two_ply.set_cache_enabled(false);
  rate_row("2-ply search (5 networks)", 256, cores, [&](int t) {
    return score_benchmarks(two_ply, few, t).total_error;
  });

  const std::vector<PRDecision> ds = decisions(4096);
  auto pr_total = [](const PRResult& r) {
    double e = 0;
    for (double x : r.plan_error_sum) e += x;
    return e;
  };
  std::printf("\n%-34s %12s %12s %8s\n", "rating decisions", "1 thread", "all cores", "ratio");
  rate_row("1-ply (5 networks)", 4096, cores,
           [&](int t) { return pr_total(score_benchmark_pr(*plan, nullptr, ds, MOVE_FILTER_TINY, t)); });
  const std::vector<PRDecision> few_ds(ds.begin(), ds.begin() + 256);
  rate_row("2-ply (5 networks, filter 5/0.08)", 256, cores, [&](int t) {
    return pr_total(score_benchmark_pr(two_ply, plan.get(), few_ds, MOVE_FILTER_TINY, t));
  });

  std::printf("\nload average %.2f at end\nsignature: %ld\n", load_average(), g_signature);
  return 0;
}
