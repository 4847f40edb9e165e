// Bearoff database: generation time on one core, exact two-sided lookups per
// second (pre-roll and post-move) over random bear-off positions, and the
// time to save and load the file.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/bearoff/bearoff_db.h"

using namespace tamrel;

namespace {

// Random bear-off boards: each side's checkers (1..15) scattered over its
// six home points.
std::vector<Board> random_bearoffs(std::size_t n, std::uint32_t seed) {
  // The seed fixes the boards, so every run looks up the same positions. Each side gets 1 to 15
  // checkers (rng() % 15 + 1). Ours go as positive counts on points 1..6 and theirs as negative
  // counts on points 19..24. Several checkers can land on one point.
  std::mt19937 rng(seed);
  std::vector<Board> out(n);
  for (Board& b : out) {
    b.fill(0);
    const int mine = static_cast<int>(rng() % 15) + 1;
    const int theirs = static_cast<int>(rng() % 15) + 1;
    for (int k = 0; k < mine; ++k) b[1 + rng() % 6] += 1;
    for (int k = 0; k < theirs; ++k) b[19 + rng() % 6] -= 1;
  }
  return out;
}

}  // namespace

int main() {
  auto db = std::make_unique<BearoffDB>();

  double best_gen = 1e9;
  // Each of the three runs regenerates the whole database in the same object. Only the fastest run
  // feeds the summary line.
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    db->generate();
    const double s = bench::seconds_since(t0);
    best_gen = std::min(best_gen, s);
    std::printf("generate (run %d)            %8.3f s\n", rep + 1, s);
  }
  std::printf("generate (best of 3)         %8.3f s\n", best_gen);

  const auto boards = random_bearoffs(100000, 777u);
  for (int post = 0; post <= 1; ++post) {
    double sink = 0.0;
    long long calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Twenty passes over 100000 boards make 2,000,000 lookups per mode.
    for (int rep = 0; rep < 20; ++rep)
      for (const Board& b : boards) {
        // The second argument picks pre-roll (post 0) or post-move (post 1) lookups over the same
        // boards.
        const Probs p = db->lookup_probs(b, post != 0);
        // Summing three entries into a printed sink keeps the results in use.
        sink += static_cast<double>(p[0] + p[1] + p[3]);
        ++calls;
      }
    const double s = bench::seconds_since(t0);
    std::printf("lookup_probs (%s)     %12.0f lookups/s  (sink %.3f)\n", post ? "post-move" : "pre-roll ",
                static_cast<double>(calls) / s, sink);
  }

  const std::string path = "/tmp/tamrel_bench_bearoff.db";
  auto t0 = std::chrono::steady_clock::now();
  // The save is timed once, and its result is shown beside the time.
  const bool saved = db->save(path);
  std::printf("save                         %8.3f ms  (%s)\n", 1000.0 * bench::seconds_since(t0),
              saved ? "ok" : "FAILED");

  auto other = std::make_unique<BearoffDB>();
  double best_load = 1e9;
  bool ok = true;
  for (int rep = 0; rep < 5; ++rep) {
    t0 = std::chrono::steady_clock::now();
    // load runs before the && test, so all five loads happen even after a failure. ok stays true
    // only if every load succeeds.
    ok = other->load(path) && ok;
    best_load = std::min(best_load, bench::seconds_since(t0));
  }
  std::printf("load (best of 5)             %8.3f ms  (%s)\n", 1000.0 * best_load, ok ? "ok" : "FAILED");
  // std::remove deletes the temporary file whether or not the save or loads worked.
  std::remove(path.c_str());
  return 0;
}
