// Batch analysis: items per second of each batch function at 1 thread and
// at every core, with a five-network game-plan strategy of the cube
// decisions' default sizes (purerace 200, the others 400 hidden units;
// random weights: speed does not depend on their values) and with a 2-ply
// search over it (N-ply checker play: the networks rank and recurse, the
// search rescores the survivors).
//
// Every line is the best of its passes over the same seeded items; the
// per-thread search caches start empty in every pass (the search overloads
// clear the calling thread's, and batch threads begin with none). The load
// average is printed at the start and the end: the many-thread lines mean
// little on a machine that other work keeps busy, so each many-thread line
// also shows how many cores the process actually got (its CPU time over the
// wall time, at 1 thread and at many) and the items per CPU second at many
// threads against 1 ("per core"). The last line is a
// signature of the results (item counts, decisions, first moves) that
// repeats exactly from run to run and for any thread count.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/analysis/batch_analysis.h"
#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/search/multiply_strategy.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::process_cpu_seconds;

namespace {

// Money and match states in turn.
void cube_state(std::size_t i, std::int32_t& cube_value, CubeOwner& owner, std::int32_t& away1,
                std::int32_t& away2) {
  static const CubeOwner owners[3] = {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT};
  cube_value = i % 4 == 3 ? 2 : 1;
  owner = owners[i % 3];
  away1 = i % 2 ? 7 : 0;
  away2 = i % 2 ? 5 : 0;
}

std::vector<PreRollBatchItem> pre_roll_items(const std::vector<Board>& boards, std::size_t n) {
  std::vector<PreRollBatchItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].board = boards[i % boards.size()];
    cube_state(i, items[i].cube_value, items[i].owner, items[i].away1, items[i].away2);
  }
  return items;
}

std::vector<PostMoveBatchItem> post_move_items(const std::vector<Board>& boards, std::size_t n) {
  std::vector<PostMoveBatchItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].board = flip(boards[i % boards.size()]);
    cube_state(i, items[i].cube_value, items[i].owner, items[i].away1, items[i].away2);
  }
  return items;
}

std::vector<CheckerPlayItem> play_items(const std::vector<Board>& boards, std::size_t n) {
  const auto rolls = bench::seeded_rolls(n);
  std::vector<CheckerPlayItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].board = boards[i % boards.size()];
    items[i].die1 = rolls[i].first;
    items[i].die2 = rolls[i].second;
    cube_state(i, items[i].cube_value, items[i].cube_owner, items[i].away1, items[i].away2);
  }
  return items;
}

// What the results come to, for the signature line.
struct Summary {
  long long items = 0;
  long long doubles = 0;
  std::uint64_t moves_hash = 1469598103934665603ull;
};

void add_board(Summary& s, const Board& b) {
  for (int v : b) s.moves_hash = (s.moves_hash ^ static_cast<std::uint64_t>(v + 1000)) * 1099511628211ull;
}

struct Line {
  const char* name;
  std::size_t items;
  int passes;
  std::function<void(int, Summary&)> run;  // threads, summary of one pass
};

struct Rate {
  double items_per_second = 0.0;
  double cores = 0.0;  // CPU time over wall time of that pass
};

// The best pass's items per second; the summary of the last pass.
Rate rate(const Line& line, int threads, Summary& summary) {
  Rate best;
  for (int p = 0; p < line.passes; ++p) {
    summary = Summary{};
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    line.run(threads, summary);
    const double wall = bench::seconds_since(t0);
    const double r = static_cast<double>(line.items) / wall;
    if (r > best.items_per_second) best = {r, (process_cpu_seconds() - cpu0) / wall};
  }
  return best;
}

}  // namespace

int main() {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const auto five = bench::random_game_plan(200, 400, 700u);
  const MultiPlyStrategy search(five, 2, MOVE_FILTER_TINY, false, false, 0);
  const std::vector<Board> boards = bench::seeded_positions(4000);
  const MoveFilter filter{5, 0.08f};

  const auto pre_1 = pre_roll_items(boards, 100000);
  const auto post_1 = post_move_items(boards, 100000);
  const auto play_1 = play_items(boards, 5000);
  const auto pre_n = pre_roll_items(boards, 240);
  const auto post_n = post_move_items(boards, 240);
  const auto play_n = play_items(boards, 128);

  auto sum_pre = [](Summary& s, const std::vector<PreRollBatchResult>& r) {
    s.items += static_cast<long long>(r.size());
    for (const auto& x : r) s.doubles += x.decision.should_double;
  };
  auto sum_post = [](Summary& s, const std::vector<PostMoveBatchResult>& r) {
    s.items += static_cast<long long>(r.size());
    for (const auto& x : r) s.doubles += x.cubeful_equity > 0.0f;
  };
  auto sum_play = [](Summary& s, const std::vector<CandidateMoves>& r) {
    s.items += static_cast<long long>(r.size());
    for (const auto& moves : r) add_board(s, moves.front().board);
  };

  const std::vector<Line> lines = {
      {"pre-roll, 5 networks", pre_1.size(), 3,
       [&](int t, Summary& s) { sum_pre(s, batch_evaluate_positions(*five, pre_1, t, true, true)); }},
      {"post-move, 5 networks", post_1.size(), 3,
       [&](int t, Summary& s) { sum_post(s, batch_evaluate_post_move(*five, post_1, t, true)); }},
      {"checker play 1-ply, 5 networks", play_1.size(), 3,
       [&](int t, Summary& s) { sum_play(s, batch_checker_play(*five, play_1, t, true, true)); }},
      {"pre-roll, 2-ply search", pre_n.size(), 2,
       [&](int t, Summary& s) { sum_pre(s, batch_evaluate_positions(search, pre_n, t, true, true)); }},
      {"post-move, 2-ply search", post_n.size(), 2,
       [&](int t, Summary& s) { sum_post(s, batch_evaluate_post_move(search, post_n, t, true)); }},
      {"checker play N-ply, 2-ply", play_n.size(), 2,
       [&](int t, Summary& s) { sum_play(s, batch_checker_play(*five, search, filter, play_n, t, true, true)); }},
  };

  std::printf("batch analysis: five networks (200/400 hidden); %d cores; load average %.2f at start\n", cores,
              load_average());
  std::printf("%-32s %7s %14s %14s %8s %11s %9s\n", "function, strategy", "items", "items/s 1 thr",
              ("items/s " + std::to_string(cores) + " thr").c_str(), "ratio", "cores got", "per core");
  std::printf("%-32s %7s %14s %14s %8s %11s %9s\n", "", "", "", "", "", "(1 / many)", "");
  Summary total;
  for (const Line& line : lines) {
    Summary one, many;
    const Rate r1 = rate(line, 1, one);
    const Rate rn = rate(line, cores, many);
    const double ratio = rn.items_per_second / r1.items_per_second;
    // Items per CPU second, many threads against one.
    const double per_core = ratio * r1.cores / rn.cores;
    std::printf("%-32s %7zu %14.1f %14.1f %7.2fx %5.2f/%5.2f %8.2fx%s\n", line.name, line.items,
                r1.items_per_second, rn.items_per_second, ratio, r1.cores, rn.cores, per_core,
                one.items == many.items && one.doubles == many.doubles && one.moves_hash == many.moves_hash
                    ? ""
                    : "  RESULTS DIFFER");
    total.items += many.items;
    total.doubles += many.doubles;
    total.moves_hash ^= many.moves_hash;
  }
  std::printf("load average %.2f at the end\n", load_average());
  std::printf("signature: %lld items, %lld doubles or positive equities, first moves %016llx\n", total.items,
              total.doubles, static_cast<unsigned long long>(total.moves_hash));
  return 0;
}
