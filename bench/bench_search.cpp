// N-ply search: position-cache probe and insert rates, and the search's own
// recursion (full-depth opponent) on a 196-input network at depth 2 and 3,
// cache off, one thread against the pool. Ends with a signature line (choice
// checksum) that repeats exactly from run to run.
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/nn/network.h"
#include "engine/eval/nn_strategy.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/position_cache.h"

using namespace tamrel;
using tamrel::bench::seconds_since;

namespace {

// A volatile store can't be optimised away, so the summed probabilities and the loops producing
// them must be computed.
volatile float g_sink;

void cache_rates() {
  const std::vector<Board> boards = tamrel::bench::seeded_positions(100000, 7u);
  auto cache = std::make_unique<PosCache>();
  // One fixed probability set is stored for every entry; only the keys and boards differ.
  const PossibleProbs p = keep_raw_values({0.5f, 0.1f, 0.01f, 0.1f, 0.01f});
  auto t0 = std::chrono::steady_clock::now();
  // The key is hash × 3 + i, so each insert gets its own key even for a repeated board: hash h at
  // index 5 gives 3h + 5. The probes below rebuild the same key, so `found` counts entries that
  // outlived later inserts.
  for (std::size_t i = 0; i < boards.size(); ++i) cache->store(hash_board(boards[i]) * 3 + i, boards[i], p);
  const double insert = static_cast<double>(boards.size()) / seconds_since(t0);
  PossibleProbs out;
  float s = 0;
  int found = 0;
  t0 = std::chrono::steady_clock::now();
  for (int rep = 0; rep < 5; ++rep)
    for (std::size_t i = 0; i < boards.size(); ++i)
      if (cache->find(hash_board(boards[i]) * 3 + i, boards[i], out)) {
        s += out[0];
        ++found;
      }
  // Five passes over the boards, so the probe rate is over 5 × 100000 lookups.
  const double probe = 5.0 * static_cast<double>(boards.size()) / seconds_since(t0);
  g_sink = s;
  std::printf("PosCache (2^18 slots): %.1f M inserts/s, %.1f M probes/s (hashing included), %d hits\n",
              insert / 1e6, probe / 1e6, found);

  // In the first pass, only a CLAIMED lookup is followed by publish, which writes p into the slot
  // the lookup returned. The second pass over the same boards counts HIT results.
  auto shared = std::make_unique<SharedPosCache>();
  t0 = std::chrono::steady_clock::now();
  std::size_t slot;
  int claimed = 0;
  for (const Board& b : boards) {
    if (shared->lookup(hash_board(b), b, out, slot) == SharedPosCache::Probe::CLAIMED) {
      shared->publish(slot, p);
      ++claimed;
    }
  }
  const double claim = static_cast<double>(boards.size()) / seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  int hits = 0;
  for (const Board& b : boards) {
    // The comparison adds 1 for each hit and 0 otherwise.
    hits += shared->lookup(hash_board(b), b, out, slot) == SharedPosCache::Probe::HIT;
  }
  const double hit = static_cast<double>(boards.size()) / seconds_since(t0);
  std::printf("SharedPosCache (2^21 slots): %.1f M claim+publish/s, %.1f M hits/s (%d claimed, %d hits)\n",
              claim / 1e6, hit / 1e6, claimed, hits);
}

}  // namespace

int main() {
  cache_rates();

  auto net = std::make_shared<NeuralNetwork>(80, 196, 0.1f, 11u);
  auto base = std::make_shared<NNStrategy>(net);
  const std::vector<Board> pre = tamrel::bench::seeded_positions(40, 99u);
  const auto rolls = tamrel::bench::seeded_rolls(pre.size());
  std::vector<Board> posts;
  // Each post board is the first legal move of a seeded roll from its pre board. The pair is what
  // evaluate_probs takes.
  for (std::size_t i = 0; i < pre.size(); ++i) posts.push_back(possible_boards(pre[i], rolls[i].first, rolls[i].second)[0]);

  std::printf("\n%-34s %12s %12s %8s\n", "N-ply evaluation (cache off)", "1 thread", "pool", "ratio");
  long checksum = 0;
  for (int plies : {2, 3}) {
    // Depth 3 costs far more per position, so it runs 6 positions against 40 at depth 2.
    const int count = plies == 2 ? 40 : 6;
    // The two searches differ only in the fifth argument, which is false for the one-thread column
    // and true for the pool column.
    MultiPlyStrategy serial(base, plies, MOVE_FILTER_TINY, true, false, 0);
    MultiPlyStrategy pool(base, plies, MOVE_FILTER_TINY, true, true, 0);
    // With the caches off, the serial run leaves nothing that would speed up the pool run.
    serial.set_cache_enabled(false);
    pool.set_cache_enabled(false);
    float s = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) s += serial.evaluate_probs(posts[static_cast<std::size_t>(i)], pre[static_cast<std::size_t>(i)])[0];
    const double one = count / seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) s += pool.evaluate_probs(posts[static_cast<std::size_t>(i)], pre[static_cast<std::size_t>(i)])[0];
    const double many = count / seconds_since(t0);
    g_sink = s;
    // Both runs' probability sums, scaled by 1000 and truncated, enter the checksum. It repeats
    // only if every evaluation is reproduced exactly.
    checksum += static_cast<long>(s * 1000.0f);
    std::printf("depth %d, full-depth opponent       %10.2f/s %10.2f/s %7.2fx\n", plies, one, many, many / one);
  }

  // Move choice through the filter chain (MOVE_FILTER_NORMAL), position
  // caches off so that neither run profits from the other, on both roads: the cubeless tree (default) and
  // the search's own recursion (full-depth opponent).
  const std::vector<Board> starts = tamrel::bench::seeded_positions(60, 5u);
  // A roll seed different from the default, paired with the 60 start positions, so the move lists
  // differ from those used above.
  const auto choice_rolls = tamrel::bench::seeded_rolls(starts.size(), 77u);
  std::vector<std::vector<Board>> lists;
  for (std::size_t i = 0; i < starts.size(); ++i)
    lists.push_back(possible_boards(starts[i], choice_rolls[i].first, choice_rolls[i].second));
  std::printf("\n%-34s %12s %12s %8s\n", "best_move_index (choices/s)", "1 thread", "pool", "ratio");
  for (bool full_depth : {false, true}) {
    for (int plies : {1, 2, 3}) {
      // 60 choices at depth 1 and 2. At depth 3 the tree gets 12, and the own recursion gets 4,
      // since full-depth replies cost the most.
      const int count = plies == 3 ? (full_depth ? 4 : 12) : 60;
      // Fresh evaluators each time: the cubeful cache is keyed by evaluator
      // identity, so no run meets another's cached nodes.
      MultiPlyStrategy serial(std::make_shared<NNStrategy>(net), plies, MOVE_FILTER_NORMAL, full_depth, false, 0);
      MultiPlyStrategy pool(std::make_shared<NNStrategy>(net), plies, MOVE_FILTER_NORMAL, full_depth, true, 0);
      serial.set_cache_enabled(false);
      pool.set_cache_enabled(false);
      long picks = 0;
      auto t0 = std::chrono::steady_clock::now();
      // The chosen indices are summed, so any differing choice between runs changes the signature.
      for (int i = 0; i < count; ++i) picks += serial.best_move_index(lists[static_cast<std::size_t>(i)], starts[static_cast<std::size_t>(i)]);
      const double one = count / seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) picks += pool.best_move_index(lists[static_cast<std::size_t>(i)], starts[static_cast<std::size_t>(i)]);
      const double many = count / seconds_since(t0);
      // The checksum adds picks from both the serial and the pool runs. Choices that differ
      // between them show up in the signature.
      checksum += picks;
      std::printf("%-8s depth %d                   %10.2f/s %10.2f/s %7.2fx\n", full_depth ? "own" : "tree", plies,
                  one, many, many / one);
    }
  }
  std::printf("signature: %ld\n", checksum);
  return 0;
}
