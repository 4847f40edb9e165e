// Move generations per second for the sorted (filling) and unsorted
// generators over the seeded position set, every roll of each position, and
// heap allocations per call once the thread-local scratch is warm.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "bench/alloc_counter.h"
#include "bench/bench_positions.h"


using namespace tamrel;

template <class Gen>
void run(const char* name, const std::vector<Board>& positions, Gen gen) {
  std::vector<Board> out;
  out.reserve(4096);
  // Warm-up pass: thread-local scratch and the output vector reach capacity.
  long long sink = 0;
  for (const Board& b : positions)
    for (int d1 = 1; d1 <= 6; ++d1)
      for (int d2 = d1; d2 <= 6; ++d2) {
        gen(b, d1, d2, out);
        sink += static_cast<long long>(out.size());
      }
  const long long allocs0 = bench::allocations();
  const auto t0 = std::chrono::steady_clock::now();
  long long calls = 0;
  const int reps = 5;
  for (int rep = 0; rep < reps; ++rep)
    for (const Board& b : positions)
      for (int d1 = 1; d1 <= 6; ++d1)
        for (int d2 = d1; d2 <= 6; ++d2) {
          gen(b, d1, d2, out);
          sink += static_cast<long long>(out.size());
          ++calls;
        }
  const double secs = bench::seconds_since(t0);
  const long long allocs = bench::allocations() - allocs0;
  std::printf("%-26s %10.0f generations/s  %.3f allocations/call  (%lld calls, sink %lld)\n", name, calls / secs,
              static_cast<double>(allocs) / static_cast<double>(calls), calls, sink);
}

int main() {
  const auto positions = bench::seeded_positions(4000);
  std::printf("positions: %zu, rolls per position: 21\n", positions.size());
  run("possible_boards", positions,
      [](const Board& b, int d1, int d2, std::vector<Board>& out) { possible_boards(b, d1, d2, out); });
  run("possible_boards_unsorted", positions,
      [](const Board& b, int d1, int d2, std::vector<Board>& out) { possible_boards_unsorted(b, d1, d2, out); });
  return 0;
}
