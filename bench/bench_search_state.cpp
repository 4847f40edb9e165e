// What a search thread pays for its own state: heap allocations of move
// choices and cube decisions once the thread's frames and caches are warm,
// and the cost of clearing the thread's caches (empty, full, and the first
// clear on a fresh thread). The evaluator is a five-network game-plan
// strategy of the factory sizes (120 and 250 hidden units) with seeded random
// weights; every search runs on the calling thread.
//
// "Once warm" means a second pass over the same positions: the first pass
// grows the thread's frames to their largest size, the second is counted.
// The caches are cleared before every call, so that both passes walk the same
// trees. Ends with a signature line (the choices made) that repeats from run
// to run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_cache.h"
#include "engine/search/multiply_strategy.h"

using namespace tamrel;
using tamrel::bench::seconds_since;

namespace {

long g_signature = 0;

struct Choice {
  Board pre;
  std::vector<Board> candidates;
};

// Contact positions with at least eight legal moves for a seeded roll.
std::vector<Choice> choices(std::size_t n) {
  const std::vector<Board> pre = tamrel::bench::seeded_positions(400, 91u);
  const auto rolls = tamrel::bench::seeded_rolls(pre.size(), 17u);
  std::vector<Choice> out;
  for (std::size_t i = 0; i < pre.size() && out.size() < n; ++i) {
    if (is_race(pre[i])) continue;
    std::vector<Board> c = possible_boards(pre[i], rolls[i].first, rolls[i].second);
    if (c.size() >= 8) out.push_back({pre[i], std::move(c)});
  }
  return out;
}

// Allocations per call over the second of two passes, and the time of a
// call (the clear before it not included).
template <class Call>
void count_allocations(const char* name, const std::vector<Choice>& set, const MultiPlyStrategy& search, Call call) {
  for (const Choice& c : set) {
    search.clear_cache();
    g_signature += call(c);
  }
  const long long before = tamrel::bench::allocations();
  double seconds = 0.0;
  for (const Choice& c : set) {
    search.clear_cache();
    const auto t0 = std::chrono::steady_clock::now();
    g_signature += call(c);
    seconds += seconds_since(t0);
  }
  const double ms = 1e3 * seconds / static_cast<double>(set.size());
  const long long n = tamrel::bench::allocations() - before;
  std::printf("  %-52s %10.1f %10.2f\n", name, static_cast<double>(n) / static_cast<double>(set.size()), ms);
}

void allocations(const std::shared_ptr<Strategy>& base, const std::vector<Choice>& set) {
  std::printf("heap allocations per call once warm, one thread (%zu positions)\n", set.size());
  std::printf("  %-52s %10s %10s\n", "", "allocs", "ms/call");
  // Full-depth replies cost some seconds per choice: two positions suffice.
  const std::vector<Choice> few(set.begin(), set.begin() + 2);
  const MultiPlyStrategy reply_search(base, 3, MOVE_FILTER_TINY, true, false, 0);
  count_allocations("3-ply choice, full-depth replies", few, reply_search,
                    [&](const Choice& c) { return reply_search.best_move_index(c.candidates, c.pre); });
  const MultiPlyStrategy tree(base, 3, MOVE_FILTER_NORMAL, false, false, 0);
  count_allocations("3-ply choice, cubeless tree", set, tree,
                    [&](const Choice& c) { return tree.best_move_index(c.candidates, c.pre); });
  const MultiPlyStrategy two(base, 2, MOVE_FILTER_NORMAL, false, false, 0);
  CubeInfo states[2];
  states[1].cube_value = 2;
  states[1].owner = CubeOwner::OPPONENT;
  for (const MultiPlyStrategy* s : {&two, &tree}) {
    char name[96];
    std::snprintf(name, sizeof name, "best_move_index_cubeful_multi, %d-ply, 2 cube states", s->n_plies());
    count_allocations(name, set, *s, [&](const Choice& c) {
      int out[2] = {0, 0};
      s->best_move_index_cubeful_multi(c.candidates, c.pre, states, 2, 0.68f, out);
      return out[0] + 7 * out[1];
    });
  }
  for (int plies : {1, 2}) {
    char name[96];
    std::snprintf(name, sizeof name, "cube_decision_nply, %d-ply", plies);
    count_allocations(name, set, two, [&](const Choice& c) {
      const CubeDecision d = cube_decision_nply(c.pre, CubeInfo{}, *base, plies, MOVE_FILTER_NORMAL, 1, nullptr);
      return static_cast<int>(d.should_double) + 2 * static_cast<int>(d.should_take);
    });
  }
}

// Microseconds per clear_cache, best of five rounds of `reps` calls.
double clear_cost(const MultiPlyStrategy& s, int reps) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) s.clear_cache();
    const double us = 1e6 * seconds_since(t0) / reps;
    if (us < best) best = us;
  }
  return best;
}

void clearing(const std::shared_ptr<Strategy>& base, const std::vector<Choice>& set) {
  std::printf("\nclearing the thread's caches (MultiPlyStrategy::clear_cache)\n");
  const MultiPlyStrategy search(base, 3, MOVE_FILTER_NORMAL, true, false, 0);
  double first_ms = 0.0;
  std::thread([&] {
    const auto t0 = std::chrono::steady_clock::now();
    search.clear_cache();
    first_ms = 1e3 * seconds_since(t0);
  }).join();
  std::printf("  first clear on a fresh thread              %10.3f ms\n", first_ms);
  search.clear_cache();
  std::printf("  clear of empty caches                      %10.3f us\n", clear_cost(search, 200));
  // A full search leaves both tables holding entries; the first clear
  // after it pays for what they hold.
  double after_ms = 0.0;
  for (const Choice& c : set) {
    g_signature += search.best_move_index(c.candidates, c.pre);
    const auto t0 = std::chrono::steady_clock::now();
    search.clear_cache();
    after_ms += 1e3 * seconds_since(t0);
  }
  std::printf("  clear after a 3-ply choice                 %10.3f ms\n", after_ms / static_cast<double>(set.size()));
  const double t_eval = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) clear_cubeful_eval_cache();
    return 1e6 * seconds_since(t0) / 200;
  }();
  std::printf("  clear_cubeful_eval_cache                   %10.3f us\n", t_eval);
}

}  // namespace

int main() {
  const auto base = tamrel::bench::random_game_plan(120, 250, 1u);
  const std::vector<Choice> set = choices(6);
  const double cpu0 = tamrel::bench::process_cpu_seconds();
  std::printf("load average %.2f at start\n\n", tamrel::bench::load_average());
  allocations(base, set);
  clearing(base, set);
  std::printf("\nload average %.2f at end, %.1f s of CPU, peak resident %.0f MB\n", tamrel::bench::load_average(),
              tamrel::bench::process_cpu_seconds() - cpu0, tamrel::bench::peak_rss_mb());
  std::printf("signature: %ld\n", g_signature);
  return 0;
}
