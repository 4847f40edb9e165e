// What the searches' stop points cost, and how soon a deep search stops.
//
// 1. stop_point() per call: outside any call (a C++ caller's search), in a
//    call's strand (no poll), and on the thread that made a polled call (a
//    Python call from the main thread: an atomic load and a clock read).
// 2. Searches with a five-network game-plan strategy of the decisions'
//    default sizes (random weights) on seeded contact positions, one
//    thread, each from empty caches: per position outside any call, and
//    inside a polled call whose poll never raises (every internal node then
//    asks the clock). Passes alternate, best of five.
// 3. A 5-ply cube decision interrupted 0.3 s in, on 1 and on 3 threads:
//    the milliseconds from the poll that raised to the exception.
//
// The load average is printed at the start and the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cube_details.h"
#include "engine/search/cubeful.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/thread_state.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<Board> contact_positions(std::size_t n, std::uint32_t seed) {
  std::vector<Board> out;
  for (const Board& b : bench::seeded_positions(static_cast<int>(4 * n), seed))
    if (!is_race(b) && out.size() < n) out.push_back(b);
  return out;
}

std::shared_ptr<GamePlanStrategy> make_strategy() {
  std::vector<std::shared_ptr<NeuralNetwork>> n;
  for (int i = 0; i < 5; ++i)
    n.push_back(std::make_shared<NeuralNetwork>(i == 0 ? 200 : 400, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.1f,
                                                900u + static_cast<unsigned>(i)));
  return std::make_shared<GamePlanStrategy>(n[0], n[1], n[2], n[3], n[4]);
}

const MoveFilter kFilter{5, 0.08f};
const CubeInfo kCube(1, CubeOwner::CENTERED);
volatile float g_sink;

// A poll that raises once `after` has passed (never when it is zero).
class TimedPoll : public SignalPoll {
 public:
  explicit TimedPoll(std::chrono::milliseconds after) : after_(after), start_(Clock::now()) {}
  bool raised() override {
    if (after_.count() == 0 || Clock::now() - start_ < after_) return false;
    if (!raised_) {
      raised_ = true;
      raised_at = Clock::now();
    }
    return true;
  }
  Clock::time_point raised_at;

 private:
  const std::chrono::milliseconds after_;
  const Clock::time_point start_;
  bool raised_ = false;
};

double ns_per_stop_point() {
  constexpr int kCalls = 20000000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) stop_point();
  return 1e9 * seconds_since(t0) / kCalls;
}

// Seconds per position of `search`, best of five passes, outside any call
// and inside a polled call, the passes alternating.
std::pair<double, double> per_position(const std::vector<Board>& positions,
                                       const std::function<float(const Board&)>& search) {
  double outside = 1e30, polled = 1e30;
  auto pass = [&] {
    const auto t0 = Clock::now();
    float sum = 0.0f;
    for (const Board& b : positions) sum += search(b);
    g_sink = sum;
    return seconds_since(t0) / static_cast<double>(positions.size());
  };
  for (int run = 0; run < 5; ++run) {
    outside = std::min(outside, pass());
    TimedPoll never(std::chrono::milliseconds(0));
    WorkCall call(&never);
    const CallScope scope(call);
    polled = std::min(polled, pass());
  }
  return {outside, polled};
}

}  // namespace

int main() {
  std::printf("pool: %d workers; load average %.2f at start\n\n", thread_pool().n_threads(), load_average());

  std::printf("stop_point(), ns per call\n");
  std::printf("  %-44s %8.2f\n", "outside any call", ns_per_stop_point());
  {
    WorkCall call;
    const CallScope scope(call);
    std::printf("  %-44s %8.2f\n", "in a call without a poll (a strand)", ns_per_stop_point());
  }
  {
    TimedPoll never(std::chrono::milliseconds(0));
    WorkCall call(&never);
    const CallScope scope(call);
    std::printf("  %-44s %8.2f\n", "on the polling thread of a polled call", ns_per_stop_point());
  }

  const std::shared_ptr<GamePlanStrategy> s = make_strategy();
  const std::vector<Board> set3 = contact_positions(12, 2000u);
  const std::vector<Board> set4 = contact_positions(2, 3000u);
  MultiPlyStrategy choice3(s, 3, MoveFilter{8, 0.16f}, false, false, 1);
  const std::vector<std::pair<int, int>> rolls = bench::seeded_rolls(set3.size());

  struct Row {
    const char* name;
    const std::vector<Board>* positions;
    std::function<float(const Board&)> search;
  };
  std::size_t roll = 0;
  const Row rows[] = {
      {"cube decision, 3-ply", &set3,
       [&](const Board& b) {
         ThreadState::local().clear_caches();
         return cube_decision_nply(b, kCube, *s, 3, kFilter, 1, nullptr).equity_nd;
       }},
      {"cube decision, 4-ply", &set4,
       [&](const Board& b) {
         ThreadState::local().clear_caches();
         return cube_decision_nply(b, kCube, *s, 4, kFilter, 1, nullptr).equity_nd;
       }},
      {"decision with details, 4-ply", &set4,
       [&](const Board& b) {
         TwoPlyDetails d;
         return cube_decision_nply_with_details(b, kCube, *s, 4, kFilter, 1, d, nullptr).equity_nd;
       }},
      {"move choice, 3-ply (cubeless tree)", &set3,
       [&](const Board& b) {
         const auto [d1, d2] = rolls[roll++ % rolls.size()];
         const std::vector<Board> candidates = possible_boards(b, d1, d2);
         choice3.clear_cache();
         return static_cast<float>(choice3.best_move_index(candidates, b));
       }},
  };
  std::printf("\n%-40s %14s %14s %8s\n", "one thread, per position", "outside (ms)", "polled (ms)", "polled");
  for (const Row& r : rows) {
    const auto [outside, polled] = per_position(*r.positions, r.search);
    std::printf("%-40s %14.3f %14.3f %+7.2f%%\n", r.name, 1e3 * outside, 1e3 * polled,
                100.0 * (polled / outside - 1.0));
  }

  std::printf("\n5-ply cube decision interrupted 0.3 s in\n");
  for (const int threads : {1, 3}) {
    ThreadState::local().clear_caches();  // a search run to its end leaves its root cached
    TimedPoll poll(std::chrono::milliseconds(300));
    WorkCall call(&poll);
    const CallScope scope(call);
    const auto t0 = Clock::now();
    bool interrupted = false;
    try {
      g_sink = cube_decision_nply(set4[0], kCube, *s, 5, kFilter, threads, nullptr).equity_nd;
    } catch (const WorkInterrupted&) {
      interrupted = true;
    }
    const auto end = Clock::now();
    if (interrupted)
      std::printf("  %d thread(s): stopped %.1f ms after the poll raised\n", threads,
                  1e3 * std::chrono::duration<double>(end - poll.raised_at).count());
    else
      std::printf("  %d thread(s): not stopped; finished %.1f s after the start\n", threads,
                  std::chrono::duration<double>(end - t0).count());
  }
  std::printf("\nload average %.2f at the end\n", load_average());
  return 0;
}
