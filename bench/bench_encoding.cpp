// Encodings per second (196 and 244 inputs, one board at a time and as a
// batch over a flat int array) and game-plan classifications per second over
// the seeded position set, with heap allocations per encoded board.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"


using namespace tamrel;

namespace {

constexpr int kReps = 20;

// Runs body(rep) kReps times after one warm-up call and reports boards/s.
template <class Body>
void run(const char* name, std::size_t boards_per_rep, Body body) {
  double sink = body(0);
  const long long allocs0 = bench::allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (int rep = 0; rep < kReps; ++rep) sink += body(rep);
  const double secs = bench::seconds_since(t0);
  const double boards = static_cast<double>(boards_per_rep) * kReps;
  const double allocs = static_cast<double>(bench::allocations() - allocs0);
  std::printf("%-34s %12.0f boards/s  %.3f allocations/board  (sink %.1f)\n", name, boards / secs,
              allocs / boards, sink);
}

}  // namespace

int main() {
  const auto positions = bench::seeded_positions(4000);
  const std::size_t n = positions.size();
  std::vector<int> flat(26 * n);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(flat.data() + 26 * i, positions[i].data(), sizeof(Board));
  std::printf("positions: %zu, repetitions: %d\n", n, kReps);

  float row[EXTENDED_INPUTS];
  std::vector<float> out(n * EXTENDED_INPUTS);

  run("compute_tesauro_inputs (single)", n, [&](int) {
    double s = 0;
    for (const Board& b : positions) {
      compute_tesauro_inputs(b, row);
      s += row[97];
    }
    return s;
  });
  run("compute_extended_contact_inputs", n, [&](int) {
    double s = 0;
    for (const Board& b : positions) {
      compute_extended_contact_inputs(b, row);
      s += row[121];
    }
    return s;
  });
  run("encode_boards_batch (196)", n, [&](int) {
    encode_boards_batch(flat.data(), n, TESAURO_INPUTS, out.data());
    return static_cast<double>(out[n * TESAURO_INPUTS - 1]);
  });
  run("encode_boards_batch (244)", n, [&](int) {
    encode_boards_batch(flat.data(), n, EXTENDED_INPUTS, out.data());
    return static_cast<double>(out[n * EXTENDED_INPUTS - 1]);
  });

  std::vector<std::int32_t> plans(n), opp_plans(n);
  run("classify_game_plan (single)", n, [&](int) {
    double s = 0;
    for (const Board& b : positions) s += classify_game_plan(b);
    return s;
  });
  run("classify_game_plans_batch", n, [&](int) {
    classify_game_plans_batch(flat.data(), n, plans.data());
    return static_cast<double>(plans[n - 1]);
  });
  run("classify_game_plan_pairs_batch", n, [&](int) {
    classify_game_plan_pairs_batch(flat.data(), n, plans.data(), opp_plans.data());
    return static_cast<double>(opp_plans[n - 1]);
  });
  return 0;
}
