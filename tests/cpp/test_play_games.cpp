// Games between strategies: the dice, the outcome counts, the split of a
// series into seeded shares (checked against sequential series of the same
// seeds), bounded threads and errors inside game threads.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "engine/eval/pubeval.h"
#include "engine/parallel/thread_pool.h"
#include "engine/play/games.h"
#include "tests/support/play_strategies.h"

using namespace tamrel;
using tamrel::testing::FailingPubEval;
using tamrel::testing::TableStrategy;

namespace {

void expect_same(const GameStats& a, const GameStats& b) {
  EXPECT_EQ(a.n_games, b.n_games);
  EXPECT_EQ(a.p1_wins, b.p1_wins);
  EXPECT_EQ(a.p1_gammons, b.p1_gammons);
  EXPECT_EQ(a.p1_backgammons, b.p1_backgammons);
  EXPECT_EQ(a.p2_wins, b.p2_wins);
  EXPECT_EQ(a.p2_gammons, b.p2_gammons);
  EXPECT_EQ(a.p2_backgammons, b.p2_backgammons);
}

int outcomes(const GameStats& s) {
  return s.p1_wins + s.p1_gammons + s.p1_backgammons + s.p2_wins + s.p2_gammons + s.p2_backgammons;
}

// The sequential series of each share, merged.
GameStats by_shares(const Strategy& a, const Strategy& b, int n_games, std::uint32_t seed, int shares) {
  GameStats total;
  for (int i = 0; i < shares; ++i) {
    const int count = n_games / shares + (i < n_games % shares ? 1 : 0);
    total.merge(play_games(a, b, count, seed + static_cast<std::uint32_t>(i) * 1000003u));
  }
  return total;
}

}  // namespace

TEST(Dice, MultiplyAndRejectOnTheStandardGenerator) {
  // MT19937 with its default seed 5489 first gives 3499211612, 581869302 and
  // 3890346734; times 6, the high 32 bits are 4, 0 and 5.
  std::mt19937 rng;
  EXPECT_EQ(draw_die(rng), 5);
  EXPECT_EQ(draw_die(rng), 1);
  EXPECT_EQ(draw_die(rng), 6);

  std::mt19937 many(99);
  int count[7] = {0};
  for (int i = 0; i < 60000; ++i) ++count[draw_die(many)];
  EXPECT_EQ(count[0], 0);
  for (int d = 1; d <= 6; ++d) EXPECT_NEAR(count[d], 10000, 400) << d;
}

TEST(GameStats, RecordMergeAndAveragePoints) {
  GameStats s;
  EXPECT_EQ(s.avg_ppg(), 0.0);
  for (int r : {1, 1, 1, 1, 2, -1, -1, -1, -3, -3}) s.record(r);
  EXPECT_EQ(s.n_games, 10);
  EXPECT_EQ(s.p1_wins, 4);
  EXPECT_EQ(s.p1_gammons, 1);
  EXPECT_EQ(s.p2_wins, 3);
  EXPECT_EQ(s.p2_backgammons, 2);
  EXPECT_DOUBLE_EQ(s.avg_ppg(), (4 + 2 - 3 - 6) / 10.0);

  GameStats odd;
  odd.record(0);
  odd.record(7);
  EXPECT_EQ(odd.n_games, 2);
  EXPECT_EQ(outcomes(odd), 0);

  GameStats bg;
  bg.record(-3);
  EXPECT_EQ(bg.avg_ppg(), -3.0);
  s.merge(bg);
  EXPECT_EQ(s.n_games, 11);
  EXPECT_EQ(s.p2_backgammons, 3);
}

TEST(Games, ForcedAndImpossibleRollsNeverAskTheStrategy) {
  const TableStrategy never;  // no preferred boards: asking it throws
  // Fifteen checkers on the one point: 6-5 bears off two, one result only.
  Board b{};
  b[1] = 15;
  b[24] = -15;
  EXPECT_EQ(choose_move(never, b, 6, 5), tamrel::testing::moved(b, {{1, 0}, {1, 0}}));
  // On the bar against a closed board: no move, the board stays.
  Board closed{};
  closed[25] = 1;
  closed[13] = 14;
  for (int p = 19; p <= 24; ++p) closed[p] = -2;
  closed[1] = -3;
  EXPECT_EQ(choose_move(never, closed, 3, 4), closed);
  EXPECT_EQ(never.choices.load(), 0);
}

TEST(Games, EveryGameCountsOnceAndSeedsRepeat) {
  const PubEval a(PubEval::WeightSource::TESAURO), b(PubEval::WeightSource::LISTNET);
  const GameStats s = play_games(a, b, 300, 17u);
  EXPECT_EQ(s.n_games, 300);
  EXPECT_EQ(outcomes(s), 300);
  expect_same(s, play_games(a, b, 300, 17u));
  for (int n : {0, -4}) {
    expect_same(play_games(a, b, n, 1u), GameStats{});
    expect_same(play_games_parallel(a, b, n, 1u, 4), GameStats{});
  }
  // One game, whatever the thread count, is the sequential series.
  expect_same(play_games_parallel(a, b, 1, 5u, 8), play_games(a, b, 1, 5u));
}

TEST(Games, ParallelSeriesIsTheMergeOfItsSeededShares) {
  const PubEval a(PubEval::WeightSource::TESAURO), b(PubEval::WeightSource::LISTNET);
  // 10 games on 4 threads: 3, 3, 2 and 2 games on seeds s + i * 1000003,
  // the last seed wrapping around 2^32.
  const std::uint32_t seed = 4294967295u - 1500000u;
  expect_same(play_games_parallel(a, b, 10, seed, 4), by_shares(a, b, 10, seed, 4));
  const GameStats wide = play_games_parallel(a, b, 200, 3u, 7);
  expect_same(wide, by_shares(a, b, 200, 3u, 7));
  EXPECT_EQ(outcomes(wide), 200);
}

TEST(Games, SharesGiveTheSameCountsOnAnyNumberOfThreads) {
  const PubEval a(PubEval::WeightSource::TESAURO), b(PubEval::WeightSource::LISTNET);
  const GameStats one = play_game_shares(a, b, 120, 9u, 12, 1);
  for (int threads : {2, 5, 12, 64}) expect_same(play_game_shares(a, b, 120, 9u, 12, threads), one);
  expect_same(one, by_shares(a, b, 120, 9u, 12));
}

TEST(Games, AHugeThreadCountRunsOnBoundedThreads) {
  const FailingPubEval a(-1);  // never fails; records its threads
  const PubEval b;
  const GameStats s = play_games_parallel(a, b, 40, 11u, 1000000);
  // 40 shares of one game each, seeds s + i * 1000003.
  expect_same(s, by_shares(PubEval(), b, 40, 11u, 40));
  EXPECT_LE(a.threads.size(), static_cast<std::size_t>(available_cpus()));
}

TEST(Games, AnErrorInAGameThreadReachesTheCaller) {
  const PubEval b;
  for (int threads : {1, 4}) {
    const FailingPubEval a(25);
    try {
      play_games_parallel(a, b, 40, 2u, threads);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "strategy failed");
    }
    // The other threads stopped early instead of playing out the series.
    EXPECT_LT(a.calls.load(), 40 * 20);
  }
  // The strategies are still usable afterwards.
  const FailingPubEval ok(-1);
  EXPECT_EQ(play_games_parallel(ok, b, 8, 2u, 4).n_games, 8);
}
