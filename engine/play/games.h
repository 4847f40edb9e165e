// Complete cubeless games between two strategies and their outcome counts.
// A game starts from the standard position with an opening roll of one die
// each, runs until one side has borne off everything (no cube, no move
// limit) and is scored from the first strategy's side.
//
// Threads: the strategies are used through their const operations only, so
// one object may play both sides and serve many game threads at once.
// play_games_parallel starts threads of its own (not the worker pool); no
// exception escapes them: the first one is rethrown on the caller after
// every thread has been joined.
#pragma once

#include <cstdint>
#include <random>

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

namespace tamrel {

struct GameStats {
  std::int32_t n_games = 0;
  std::int32_t p1_wins = 0;  // single wins only; gammons and backgammons count apart
  std::int32_t p1_gammons = 0;
  std::int32_t p1_backgammons = 0;
  std::int32_t p2_wins = 0;
  std::int32_t p2_gammons = 0;
  std::int32_t p2_backgammons = 0;

  // Counts the game and the one outcome field of result (first strategy's
  // side); a code outside -3..3 or 0 counts in n_games only.
  void record(int result);
  void merge(const GameStats& other);
  // The first strategy's average points per game; 0 with no games.
  double avg_ppg() const;
};

// One die from 1 to 6: the 32-bit output times 6 in 64 bits, redrawn while
// the low half is below 2^32 mod 6, the high half plus 1.
inline int draw_die(std::mt19937& rng) {
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(rng()) * 6u;
    if (static_cast<std::uint32_t>(m) >= 4u) return static_cast<int>(m >> 32) + 1;
  }
}

// The chosen post-move board (not flipped) of strategy s for board and
// dice: the only candidate, or the one s picks with the pre-move board.
Board choose_move(const Strategy& s, const Board& board, int die1, int die2);

// One game; the result from s1's side (never 0).
int play_game(const Strategy& s1, const Strategy& s2, std::mt19937& rng);

// n_games games in order on one generator seeded with seed.
GameStats play_games(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed);

// The same series split into shares: n_threads <= 0 means the CPUs the
// process may run on (halved above 16); T = min(threads, n_games) shares,
// share i playing n_games / T games (one more for i < n_games % T) seeded
// with seed + i * 1000003. At most one thread per such CPU is started and
// the shares are dealt out among them (run_on_own_threads), so a huge
// n_threads gives the same counts on a bounded number of threads.
GameStats play_games_parallel(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed,
                              int n_threads);

// The split of play_games_parallel into `shares` shares, dealt out to at
// most max_threads threads of its own (all on the calling thread when that
// is 1). The counts depend on the shares only, never on max_threads.
GameStats play_game_shares(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed, int shares,
                           int max_threads);

}  // namespace tamrel
