/*
 * Plays complete cubeless games between two strategies and tallies their outcomes in GameStats.
 * play_one draws an opening roll, then alternates movers, flipping the board after each move so
 * every strategy chooses from its own side. The result is signed from the first strategy's side.
 * play_series plays games on one generator and reuses a single candidate vector. play_games is one
 * such series. play_game_shares cuts the run into shares, each with its own game count and seed,
 * and plays them on the calling thread or on worker threads, merging per-worker stats at the end.
 */
#include "engine/play/games.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"

namespace tamrel {

void GameStats::record(int result) {
  ++n_games;
  switch (result) {
    // The magnitude is the stake (1 single, 2 gammon, 3 backgammon) and the sign the winner; for
    // example -2 adds to p2_gammons.
    case 1: ++p1_wins; break;
    case 2: ++p1_gammons; break;
    case 3: ++p1_backgammons; break;
    case -1: ++p2_wins; break;
    case -2: ++p2_gammons; break;
    case -3: ++p2_backgammons; break;
    default: break;
  }
}

void GameStats::merge(const GameStats& o) {
  n_games += o.n_games;
  p1_wins += o.p1_wins;
  p1_gammons += o.p1_gammons;
  p1_backgammons += o.p1_backgammons;
  p2_wins += o.p2_wins;
  p2_gammons += o.p2_gammons;
  p2_backgammons += o.p2_backgammons;
}

double GameStats::avg_ppg() const {
  if (n_games == 0) return 0.0;
  // Each outcome is weighted by its stake; for example 3 single wins and 1 gammon for p1 against 2
  // single p2 wins over 6 games gives (3 + 2 - 2) / 6 = 0.5.
  const std::int32_t points =
      p1_wins + 2 * p1_gammons + 3 * p1_backgammons - p2_wins - 2 * p2_gammons - 3 * p2_backgammons;
  return static_cast<double>(points) / static_cast<double>(n_games);
}

namespace {

// The candidate vector is the caller's, reused from move to move.
Board choose_into(const Strategy& s, const Board& board, int die1, int die2, std::vector<Board>& candidates) {
  possible_boards(board, die1, die2, candidates);
  // A single candidate is taken without consulting the strategy.
  if (candidates.size() == 1) return candidates[0];
  return candidates[static_cast<std::size_t>(s.best_move_index(candidates, board))];
}

int play_one(const Strategy& s1, const Strategy& s2, std::mt19937& rng, std::vector<Board>& candidates) {
  int a, b;
  // Equal opening dice are redrawn; the higher die moves first and plays both opening dice.
  do {
    a = draw_die(rng);
    b = draw_die(rng);
  } while (a == b);
  // The starting position is its own flip, so the second strategy opening
  // needs no flip either.
  Board board = starting_board();
  bool first_moves = a > b;
  int d1 = a, d2 = b;
  for (;;) {
    const Board post = choose_into(first_moves ? s1 : s2, board, d1, d2, candidates);
    const int code = check_game_over(post);
    // check_game_over scores from the mover's side, so a win by the second strategy is negated:
    // its gammon, code 2, returns -2.
    if (code != 0) return first_moves ? code : -code;
    // The opponent always receives the position from its own side.
    board = flip(post);
    first_moves = !first_moves;
    d1 = draw_die(rng);
    d2 = draw_die(rng);
  }
}

// A series on one generator; stops between games once its hand-out failed.
void play_series(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed, GameStats& stats,
                 const std::atomic<bool>* failed) {
  std::mt19937 rng(seed);
  std::vector<Board> candidates;
  candidates.reserve(32);
  for (int g = 0; g < n_games; ++g) {
    // A failure elsewhere is noticed only between games; the serial paths pass no flag.
    if (stop_check(failed) == StopReason::FAILED) return;
    stats.record(play_one(s1, s2, rng, candidates));
  }
}

}  // namespace

Board choose_move(const Strategy& s, const Board& board, int die1, int die2) {
  std::vector<Board> candidates;
  return choose_into(s, board, die1, die2, candidates);
}

int play_game(const Strategy& s1, const Strategy& s2, std::mt19937& rng) {
  std::vector<Board> candidates;
  candidates.reserve(32);
  return play_one(s1, s2, rng, candidates);
}

GameStats play_games(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed) {
  GameStats stats;
  play_series(s1, s2, n_games, seed, stats, nullptr);
  return stats;
}

GameStats play_games_parallel(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed,
                              int n_threads) {
  int threads = n_threads;
  if (threads <= 0) {
    const int h = available_cpus();
    // For example, 8 CPUs give 8 threads and 32 CPUs give 16.
    threads = h <= 16 ? h : h / 2;
  }
  const int shares = std::min(threads, n_games);
  // With one share, the whole series runs on the unchanged seed, which is also share 0's seed, so
  // the counts match play_game_shares with one share.
  if (shares <= 1) return play_games(s1, s2, n_games, seed);
  return play_game_shares(s1, s2, n_games, seed, shares, std::min(shares, available_cpus()));
}

GameStats play_game_shares(const Strategy& s1, const Strategy& s2, int n_games, std::uint32_t seed, int shares,
                           int max_threads) {
  GameStats total;
  if (n_games < 1 || shares < 1) return total;
  // Games are spread as evenly as possible; for example, 10 games in 4 shares give 3, 3, 2, 2.
  auto share_games = [&](int i) { return n_games / shares + (i < n_games % shares ? 1 : 0); };
  auto share_seed = [&](int i) { return seed + static_cast<std::uint32_t>(i) * 1000003u; };

  // Each share is a fixed series (count and seed), whoever plays it, and
  // integer counts add up in any order: the thread count changes only speed.
  const int workers = std::max(1, std::min(shares, max_threads));
  if (workers == 1) {
    // The shares are played in share order straight into total.
    for (int i = 0; i < shares; ++i) play_series(s1, s2, share_games(i), share_seed(i), total, nullptr);
    return total;
  }

  // Each worker writes only its own entry, and the shares a worker plays accumulate there.
  std::vector<GameStats> per_worker(static_cast<std::size_t>(workers));
  run_on_own_threads(workers, shares, [&](int w, int i, const std::atomic<bool>& failed) {
    play_series(s1, s2, share_games(i), share_seed(i), per_worker[static_cast<std::size_t>(w)], &failed);
  });
  for (const GameStats& s : per_worker) total.merge(s);
  return total;
}

}  // namespace tamrel
