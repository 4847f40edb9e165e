// Encodings per second (196 and 244 inputs, one board at a time, as rows of
// many boards and as a batch over a flat int array) and game-plan
// classifications per second over the seeded position set, with heap
// allocations per encoded board. The candidates of one seeded roll per
// position are encoded too, one at a time and as the rows of each roll (how
// the strategies encode them), each line beside the one-at-a-time line.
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
#include "engine/board/movegen.h"


using namespace tamrel;

namespace {

constexpr int kReps = 20;

// Runs body(rep) kReps times after one warm-up call and reports boards/s
// (and the ratio to a baseline rate, when one is given); returns the rate.
template <class Body>
double run(const char* name, std::size_t boards_per_rep, Body body, double baseline = 0.0) {
  double sink = body(0);
  const long long allocs0 = bench::allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (int rep = 0; rep < kReps; ++rep) sink += body(rep);
  const double secs = bench::seconds_since(t0);
  const double boards = static_cast<double>(boards_per_rep) * kReps;
  const double allocs = static_cast<double>(bench::allocations() - allocs0);
  std::printf("%-44s %12.0f boards/s  %.3f allocations/board", name, boards / secs, allocs / boards);
  if (baseline > 0.0) std::printf("  %5.2fx", boards / secs / baseline);
  std::printf("  (sink %.1f)\n", sink);
  return boards / secs;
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
  std::vector<const Board*> pointers;
  for (const Board& b : positions) pointers.push_back(&b);

  const double single196 = run("compute_tesauro_inputs (single)", n, [&](int) {
    double s = 0;
    for (const Board& b : positions) {
      compute_tesauro_inputs(b, row);
      s += row[97];
    }
    return s;
  });
  run(
      "compute_tesauro_inputs_rows",
      n,
      [&](int) {
        compute_tesauro_inputs_rows(pointers.data(), static_cast<int>(n), out.data());
        return static_cast<double>(out[n * TESAURO_INPUTS - 99]);
      },
      single196);
  const double single244 = run("compute_extended_contact_inputs", n, [&](int) {
    double s = 0;
    for (const Board& b : positions) {
      compute_extended_contact_inputs(b, row);
      s += row[121];
    }
    return s;
  });
  run(
      "compute_extended_contact_inputs_rows",
      n,
      [&](int) {
        compute_extended_contact_inputs_rows(pointers.data(), static_cast<int>(n), out.data());
        return static_cast<double>(out[n * EXTENDED_INPUTS - 123]);
      },
      single244);
  run("encode_boards_batch (196)", n, [&](int) {
    encode_boards_batch(flat.data(), n, TESAURO_INPUTS, out.data());
    return static_cast<double>(out[n * TESAURO_INPUTS - 1]);
  });
  run("encode_boards_batch (244)", n, [&](int) {
    encode_boards_batch(flat.data(), n, EXTENDED_INPUTS, out.data());
    return static_cast<double>(out[n * EXTENDED_INPUTS - 1]);
  });

  // The candidates of one roll per position, encoded for a move choice.
  const auto rolls = bench::seeded_rolls(n);
  std::vector<std::vector<Board>> candidates(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    possible_boards(positions[i], rolls[i].first, rolls[i].second, candidates[i]);
    total += candidates[i].size();
  }
  std::printf("candidates of one roll per position: %zu (%.1f per roll)\n", total,
              static_cast<double>(total) / static_cast<double>(n));
  std::vector<float> rows(EXTENDED_INPUTS * 1024);
  std::vector<const Board*> roll(1024);
  for (const int width : {TESAURO_INPUTS, EXTENDED_INPUTS}) {
    const bool race = width == TESAURO_INPUTS;
    const double one = run(race ? "candidates, 196 inputs, one at a time" : "candidates, 244 inputs, one at a time",
                           total, [&](int) {
                             double s = 0;
                             for (const auto& list : candidates)
                               for (const Board& b : list) {
                                 if (race)
                                   compute_tesauro_inputs(b, row);
                                 else
                                   compute_extended_contact_inputs(b, row);
                                 s += row[race ? 97 : 121];
                               }
                             return s;
                           });
    run(
        race ? "candidates, 196 inputs, rows of each roll" : "candidates, 244 inputs, rows of each roll", total,
        [&](int) {
          double s = 0;
          for (const auto& list : candidates) {
            for (std::size_t k = 0; k < list.size(); ++k) roll[k] = &list[k];
            compute_inputs_rows(roll.data(), static_cast<int>(list.size()), width, rows.data());
            s += rows[race ? 97 : 121];
          }
          return s;
        },
        one);
  }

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
