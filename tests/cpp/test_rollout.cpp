// Running rollouts: exact answers (finished games, a bear-off that the first
// roll decides, with and without a database and variance reduction), the
// same result on one and on several threads, the first-move caches checked
// against trials that use none, progress counts, cancellation, errors inside
// strands and callbacks, one rollout at a time, and the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/rollout/trial_chunks.h"
#include "engine/search/cubeful.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/rollout_compare.h"
#include "tests/support/rollout_configs.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::FailingStrategy;
using tamrel::testing::pip;
using tamrel::testing::PipStrategy;
using tamrel::testing::rollout_cfg;
using tamrel::testing::same;

namespace {

Board empty_board() {
  Board b{};
  return b;
}

// Post-move: the mover has one checker left on its 1-point, the opponent
// (on roll) two on its 6-point. Only 3-3, 4-4, 5-5 and 6-6 bear both off;
// every other roll lets the mover win next turn. Equity 28/36 - 4/36 = 7/9.
Board decided_by_first_roll() {
  Board b = empty_board();
  b[1] = 1;
  b[19] = -2;
  return b;
}

// A contact position after the opening move of 3-1.
Board contact() { return possible_boards(starting_board(), 3, 1).front(); }

}  // namespace

// --- exact answers ----------------------------------------------------------

TEST(RolloutExact, FinishedGamesNeedNoTrial) {
  struct Case {
    int code;
    Board board;
  };
  // The mover has borne off all its checkers; the opponent none (gammon),
  // some (single game), or none with one left in the mover's home board
  // (backgammon).
  Board win = empty_board();
  win[20] = -15;
  Board single = empty_board();
  single[20] = -1;
  Board backgammon = empty_board();
  backgammon[20] = -14;
  backgammon[3] = -1;
  RolloutStrategy s(pip(), rollout_cfg(36, 7, 4));
  s.cancel();
  int calls = 0;
  for (const Case& c : {Case{2, win}, Case{1, single}, Case{3, backgammon}}) {
    ASSERT_EQ(check_game_over(c.board), c.code);
    const RolloutResult r = s.rollout_position(c.board, [&](int, int) { ++calls; });
    EXPECT_EQ(r.equity, static_cast<double>(c.code));
    EXPECT_EQ(r.scalar_vr_equity, static_cast<double>(c.code));
    EXPECT_EQ(r.mean_probs, terminal_probs(c.code).probs());
    EXPECT_EQ(r.std_error, 0.0);
    EXPECT_EQ(r.scalar_vr_se, 0.0);
    EXPECT_EQ(r.prob_std_errors, (std::array<float, 5>{}));
  }
  EXPECT_EQ(calls, 0);
  // No trial count is needed to answer them.
  s.config.n_trials = 0;
  EXPECT_EQ(s.rollout_position(win, {}).equity, 2.0);
}

TEST(RolloutExact, BearOffDecidedByTheFirstRoll) {
  // 36 trials: each first roll once, so exactly four losses.
  for (bool vr : {false, true}) {
    for (int threads : {1, 3}) {
      const RolloutStrategy s(pip(), rollout_cfg(36, 7, threads, vr));
      const RolloutResult r = s.rollout_position(decided_by_first_roll(), {});
      EXPECT_NEAR(r.equity, 7.0 / 9.0, 1e-12);
      EXPECT_NEAR(r.std_error, std::sqrt((1.0 - 49.0 / 81.0) / 36.0), 1e-12);
      EXPECT_NEAR(r.mean_probs[0], 8.0f / 9.0f, 1e-6);
      EXPECT_NEAR(r.prob_std_errors[0], std::sqrt(8.0 / 81.0 / 36.0), 1e-6);
      for (int k = 1; k < 5; ++k) EXPECT_EQ(r.mean_probs[static_cast<std::size_t>(k)], 0.0f);
    }
  }
}

TEST(RolloutExact, DatabaseAndVarianceReductionLeaveNoSpread) {
  // 35 trials: the first roll is no longer balanced, variance reduction
  // takes its luck out, and the database values every position exactly.
  RolloutStrategy s(pip(), rollout_cfg(35, 7, 2));
  s.set_bearoff_db(&tamrel::testing::generated_db());
  const RolloutResult r = s.rollout_position(decided_by_first_roll(), {});
  EXPECT_NEAR(r.equity, 7.0 / 9.0, 1e-6);
  EXPECT_LT(r.std_error, 1e-6);
  EXPECT_NEAR(r.mean_probs[0], 8.0f / 9.0f, 1e-6);

  // Without variance reduction the same trials show the dice's spread.
  RolloutStrategy plain(pip(), rollout_cfg(35, 7, 2, false));
  plain.set_bearoff_db(&tamrel::testing::generated_db());
  EXPECT_GT(plain.rollout_position(decided_by_first_roll(), {}).std_error, 0.05);
}

namespace {

// Values every post-move board by the checkers its side still has to bear
// off (the more the better): in a bear-off it plays the worst moves.
class KeepsCheckers : public Strategy {
 public:
  using Strategy::evaluate_probs;
  double evaluate(const Board& b, bool race) const override {
    return probs_equity(keep_raw_values(evaluate_probs(b, race)));
  }
  Probs evaluate_probs(const Board& b, bool) const override {
    int left = 0;
    for (int i = 1; i <= 6; ++i) left += b[static_cast<std::size_t>(i)] > 0 ? b[static_cast<std::size_t>(i)] : 0;
    return {static_cast<float>(left) / 16.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  }
};

// One trial replayed by hand with the database choosing every move (the
// first strictly greatest exact equity, in generation order) and valuing
// the truncation: the trial side's equity.
double replayed_trial(const Board& post_move, const std::vector<std::pair<int, int>>& dice, int plies) {
  const BearoffDB& db = tamrel::testing::generated_db();
  Board b = flip(post_move);
  std::vector<Board> moves;
  for (int ply = 0; ply < plies; ++ply) {
    possible_boards_unsorted(b, dice[static_cast<std::size_t>(ply)].first,
                             dice[static_cast<std::size_t>(ply)].second, moves);
    Board played = b;
    double best = -1e30;
    for (const Board& m : moves) {
      const int code = check_game_over(m);
      const double e = code ? code : outcome_equity(keep_raw_values(db.lookup_probs(m, true)));
      if (e > best) {
        best = e;
        played = m;
      }
    }
    const bool trial_side = (ply & 1) == 1;
    if (const int code = check_game_over(played)) return trial_side ? code : -code;
    if (ply == plies - 1) {
      const double e = outcome_equity(keep_raw_values(db.lookup_probs(played, true)));
      return trial_side ? e : -e;
    }
    b = flip(played);
  }
  return 0.0;
}

}  // namespace

TEST(RolloutExact, TrialsPlayEveryBearOffFromTheDatabase) {
  // Eight checkers a side: games outlast the truncation. Variance
  // reduction is off, so its step (which chooses with the database) runs at
  // no ply: every move must still be the database's, whether the movers are
  // the base itself or a search over it. (The first-move cache and cubeful
  // moves are shown from Python, test_rollout.py.)
  Board board{};
  for (const auto& [point, count] : {std::pair{1, 2}, {3, 3}, {5, 1}, {6, 2}, {19, -2}, {20, -3}, {22, -1},
                                     {24, -2}})
    board[static_cast<std::size_t>(point)] = count;
  const int depth = 8;
  for (int decision_ply : {1, 2}) {
    RolloutConfig c = rollout_cfg(288, depth, 1, false);
    c.decision_ply = decision_ply;
    RolloutStrategy s(std::make_shared<KeepsCheckers>(), c);
    s.set_bearoff_db(&tamrel::testing::generated_db());
    for (int t = 0; t < 72; ++t) {
      const auto& row = s.dice_table[static_cast<std::size_t>(t)];
      const TrialResult r =
          s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), nullptr, nullptr);
      ASSERT_NEAR(r.equity, replayed_trial(board, row, depth), 1e-6) << "trial " << t << " ply " << decision_ply;
    }
  }
}

TEST(RolloutExact, ABearInIsPlayedAsVarianceReductionChoosesItWhetherOrNotItRan) {
  // A checker still on the 8-point: some plays bring it in (bear-offs the
  // database values), the others leave it out (the base values them). The
  // base plays the variance-reduction step's choice among them, the exact
  // values against its own scores; where that step does not run (variance
  // reduction off, or the first ply of a trial count that is a multiple of
  // 36), the same one. A trial truncated after its first move values that
  // move as the step values it, so each roll's result names the move.
  Board board{};
  for (const auto& [point, count] : {std::pair{1, 2}, {3, 3}, {5, 1}, {6, 2}, {8, 1}, {19, -2}, {20, -3}, {22, -1},
                                     {24, -2}})
    board[static_cast<std::size_t>(point)] = count;
  std::vector<Board> moves;
  const std::shared_ptr<Strategy> bases[] = {pip(), std::make_shared<KeepsCheckers>()};
  for (const std::shared_ptr<Strategy>& base : bases) {
    int differs = 0;  // rolls where the base's own choice is another play
    for (const auto& [n, vr] : {std::pair{37, false}, {36, true}}) {
      RolloutStrategy s(base, rollout_cfg(n, 1, 1, vr));
      s.set_bearoff_db(&tamrel::testing::generated_db());
      for (const DiceRoll& roll : ALL_DICE_ROLLS) {
        possible_boards_unsorted(board, roll.die1, roll.die2, moves);
        int in_db = 0;
        for (const Board& m : moves) in_db += s.bearoff_db->is_bearoff(m);
        if (in_db == 0 || in_db == static_cast<int>(moves.size())) continue;
        int chosen = -1;
        const PossibleProbs p =
            s.best_move_probs_for_candidates(board, moves, *s.bearoff_base, &chosen, nullptr, 0, 0.0f);
        differs += base->best_move_index(moves, board) != chosen;
        const std::pair<int, int> dice[1] = {{roll.die1, roll.die2}};
        const TrialResult r = s.run_trial_unified(board, false, nullptr, 0, dice, 1, nullptr, nullptr);
        EXPECT_EQ(r.equity, outcome_equity(p)) << roll.die1 << "-" << roll.die2 << " vr " << vr;
      }
    }
    EXPECT_GT(differs, 0);  // the check is not vacuous
  }
}

TEST(RolloutExact, WithoutVarianceReductionOutcomesAreWholeCounts) {
  const int n = 36;
  const RolloutStrategy s(pip(), rollout_cfg(n, 0, 4, false));
  const RolloutResult r = s.rollout_position(contact(), {});
  for (float p : r.mean_probs) {
    const double count = static_cast<double>(p) * n;
    EXPECT_NEAR(count, std::round(count), 1e-4);
  }
  EXPECT_NEAR(r.equity * n, std::round(r.equity * n), 1e-9);
}

// --- threads and caches -----------------------------------------------------

TEST(RolloutThreads, SameSeedSameResultOnOneAndFourThreads) {
  for (int depth : {7, 0, -1}) {
    for (bool vr : {true, false}) {
      const int n = depth == 7 ? 72 : 20;
      const RolloutStrategy one(pip(), rollout_cfg(n, depth, 1, vr));
      const RolloutStrategy four(pip(), rollout_cfg(n, depth, 4, vr));
      const RolloutResult a = one.rollout_position(contact(), {});
      const RolloutResult b = four.rollout_position(contact(), {});
      EXPECT_TRUE(same(a, b)) << depth << " " << vr << ": " << a.equity << " vs " << b.equity;
      // And again: caches and dice persist without changing anything.
      EXPECT_TRUE(same(b, four.rollout_position(contact(), {})));
    }
  }
}

// Searches inside trials go through the cubeful N-ply entry points; until
// those exist this test has nothing to run.
bool cubeful_search_available() {
  CubeInfo dead;
  dead.max_cube_value = 1;
  float e = 0.0f;
  try {
    cubeful_equity_nply_multi(starting_board(), &dead, 1, PipStrategy(), 2, &e, MoveFilter{5, 0.08f}, 1, nullptr,
                              false, nullptr, false);
  } catch (const std::logic_error&) {
    return false;
  }
  return true;
}

TEST(RolloutThreads, SearchDecisionsAndDatabaseAttachedLate) {
  if (!cubeful_search_available()) GTEST_SKIP() << "cubeful N-ply search not built";
  // A race near the bear-off: searches and truncations reach bear-offs.
  Board race = empty_board();
  for (const auto& [point, count] : {std::pair{2, 4}, {4, 2}, {5, 3}, {7, 3}, {8, 3}, {17, -3}, {18, -3}, {20, -5},
                                     {22, -4}})
    race[static_cast<std::size_t>(point)] = count;
  for (int truncation_ply : {1, 2}) {
    RolloutConfig c = rollout_cfg(36, 5, 1);
    c.decision_ply = 2;
    c.truncation_ply = truncation_ply;
    const RolloutStrategy one(pip(), c);
    c.n_threads = 4;
    RolloutStrategy four(pip(), c);
    for (const Board& b : {contact(), race})
      EXPECT_TRUE(same(one.rollout_position(b, {}), four.rollout_position(b, {}))) << truncation_ply;
    // Pool threads still hold cache entries made without the database; the
    // result must equal that of a strategy that had it from the start.
    four.set_bearoff_db(&tamrel::testing::generated_db());
    c.n_threads = 1;
    RolloutStrategy fresh(pip(), c);
    fresh.set_bearoff_db(&tamrel::testing::generated_db());
    EXPECT_TRUE(same(four.rollout_position(race, {}), fresh.rollout_position(race, {}))) << truncation_ply;
  }
}

TEST(RolloutThreads, SharedCacheIsCreatedByTheFirstParallelRollout) {
  const RolloutStrategy serial(pip(), rollout_cfg(16, 3, 1));
  serial.rollout_position(contact(), {});
  EXPECT_EQ(serial.shared_cache, nullptr);
  const RolloutStrategy parallel(pip(), rollout_cfg(16, 3, 2));
  EXPECT_EQ(parallel.shared_cache, nullptr);
  parallel.rollout_position(contact(), {});
  EXPECT_NE(parallel.shared_cache, nullptr);
  parallel.clear_internal_caches();
  EXPECT_EQ(parallel.shared_cache->inserts.load(), 0u);
}

namespace {

// A base whose batch choice names no candidate, with probabilities of its
// own: a gammon win the board rules out (the opponent has borne off).
class NamesNoCandidate : public PipStrategy {
 public:
  int batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board&, double*,
                                          Probs* best) const override {
    if (best) *best = {0.9f, 0.6f, 0.2f, 0.0f, 0.0f};
    return static_cast<int>(candidates.size()) + 3;
  }
};

}  // namespace

TEST(RolloutTrialMoves, AnIndexThatNamesNoCandidateStandsForTheFirst) {
  // As a cubeful choice outside the list does: the first candidate, valued
  // as it is and with the outcomes it rules out removed.
  const RolloutStrategy s(std::make_shared<NamesNoCandidate>(), rollout_cfg(36, 2, 1));
  Board board{};
  for (const auto& [point, count] : {std::pair{1, 2}, {3, 2}, {6, 1}, {19, -2}, {21, -3}})
    board[static_cast<std::size_t>(point)] = count;
  std::vector<Board> moves;
  possible_boards_unsorted(board, 4, 2, moves);
  ASSERT_GE(moves.size(), 2u);
  int chosen = -7;
  const PossibleProbs p = s.best_move_probs_for_candidates(board, moves, *s.base, &chosen, nullptr, 0, 0.0f);
  EXPECT_EQ(chosen, 0);
  EXPECT_EQ(p, without_impossible_gammons(moves[0], s.base->evaluate_probs(moves[0], board)));
  EXPECT_EQ(p[1], 0.0f);  // the opponent has borne checkers off
}

TEST(RolloutCaches, TrialsWithAndWithoutTheFirstMoveCachesAgree) {
  for (bool vr : {true, false}) {
    const RolloutStrategy s(pip(), rollout_cfg(37, 6, 1, vr));
    const Board board = contact();
    auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
    auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
    s.prefill_move0_cache(flip(board), *m0, 1, nullptr, nullptr, 0);
    s.prefill_move1_cache(*m0, *m1, 1, nullptr, nullptr, 0);
    for (int t = 0; t < 37; ++t) {
      const auto& row = s.dice_table[static_cast<std::size_t>(t)];
      const TrialResult cached =
          s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), m0.get(), m1.get());
      const TrialResult plain =
          s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), nullptr, nullptr);
      ASSERT_EQ(cached.equity, plain.equity) << "trial " << t << " vr " << vr;
      ASSERT_EQ(cached.probs, plain.probs);
      ASSERT_EQ(cached.equity, cached.scalar_vr_equity);
    }
  }
}

TEST(RolloutCaches, ASecondMoveEntryServesOnlyTrialsThatPlayedItsFirstMove) {
  const RolloutStrategy s(pip(), rollout_cfg(36, 6, 1));
  const Board board = contact();
  auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
  s.prefill_move0_cache(flip(board), *m0, 1, nullptr, nullptr, 0);
  // Every first-move slot now holds another legal move than the trials
  // play, and the second-ply entries are built from those moves.
  for (int q = 0; q < 21; ++q) {
    const auto& roll = RolloutStrategy::ALL_ROLLS[static_cast<std::size_t>(q)];
    const std::vector<Board> moves = possible_boards(flip(board), roll.die1, roll.die2);
    for (const Board& m : moves)
      if (m != m0->boards[q]) {
        m0->boards[q] = m;
        break;
      }
  }
  auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
  s.prefill_move1_cache(*m0, *m1, 1, nullptr, nullptr, 0);
  for (int t = 0; t < 36; ++t) {
    const auto& row = s.dice_table[static_cast<std::size_t>(t)];
    const TrialResult with =
        s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), m0.get(), m1.get());
    const TrialResult without =
        s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), nullptr, nullptr);
    ASSERT_EQ(with.equity, without.equity) << "trial " << t;
  }
}

TEST(RolloutCaches, TrialsClaimSecondMoveEntriesWhenNotPrefilled) {
  // Negative truncation: games to the end, no prefilled second ply; trials
  // fill the entries themselves, on several threads at once.
  const RolloutStrategy one(pip(), rollout_cfg(24, -1, 1));
  const RolloutStrategy many(pip(), rollout_cfg(24, -1, 4));
  EXPECT_TRUE(same(one.rollout_position(contact(), {}), many.rollout_position(contact(), {})));
}

// --- progress ---------------------------------------------------------------

TEST(RolloutProgress, SerialCallsInOrderAtTheInterval) {
  struct Case {
    int n, interval;
  };
  for (const Case& c : {Case{36, 1}, Case{199, 1}, Case{200, 2}, Case{1000, 10}}) {
    const RolloutStrategy s(pip(), rollout_cfg(c.n, 1, 1));
    std::vector<std::pair<int, int>> calls;
    s.rollout_position(contact(), [&](int done, int total) { calls.emplace_back(done, total); });
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.n / c.interval)) << c.n;
    for (std::size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(calls[i], std::make_pair(static_cast<int>(i + 1) * c.interval, c.n));
  }
}

TEST(RolloutProgress, ParallelCallsAtTheSpecifiedCounts) {
  // 1000 trials in chunks of 8, interval 10: a chunk that brings the count
  // to d reports d when d % 10 <= 7 or d >= 1000.
  const RolloutStrategy s(pip(), rollout_cfg(1000, 1, 4));
  std::mutex mu;
  std::vector<int> seen;
  s.rollout_position(contact(), [&](int done, int total) {
    EXPECT_EQ(total, 1000);
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(done);
  });
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected;
  for (int d = 8; d <= 1000; d += 8)
    if (d % 10 <= 7 || d >= 1000) expected.push_back(d);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 8), 0);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 16), 1);

  // Below 200 trials every chunk reports; a short last chunk too.
  const RolloutStrategy small(pip(), rollout_cfg(36, 1, 3));
  std::vector<int> counts;
  small.rollout_position(contact(), [&](int done, int) {
    std::lock_guard<std::mutex> lock(mu);
    counts.push_back(done);
  });
  std::sort(counts.begin(), counts.end());
  ASSERT_EQ(counts.size(), 5u);
  EXPECT_EQ(counts.back(), 36);
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end());
}

// --- cancellation -------------------------------------------------------------

TEST(RolloutCancel, BeforeAndDuringAParallelRollout) {
  RolloutStrategy s(pip(), rollout_cfg(200, 3, 2));
  const RolloutResult expected = RolloutStrategy(pip(), rollout_cfg(200, 3, 2)).rollout_position(contact(), {});

  s.cancel();
  int calls = 0;
  EXPECT_THROW(s.rollout_position(contact(), [&](int, int) { ++calls; }), RolloutCancelled);
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(s.evaluate(contact(), false), RolloutCancelled);  // the flag stays set
  s.reset_cancel();
  EXPECT_TRUE(same(s.rollout_position(contact(), {}), expected));

  // Cancelled from the first progress report.
  std::atomic<int> reports{0};
  EXPECT_THROW(s.rollout_position(contact(),
                                  [&](int, int) {
                                    ++reports;
                                    s.cancel();
                                  }),
               RolloutCancelled);
  EXPECT_LT(reports.load(), 25);
  s.reset_cancel();
  EXPECT_TRUE(same(s.rollout_position(contact(), {}), expected));

  try {
    s.cancel();
    s.rollout_position(contact(), {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Rollout cancelled");
  }
}

// The chunk hand-out of the pooled trials, driven by hand on one thread so
// that the order is fixed: the first strand raises the flag in its last
// trial and leaves its next chunk, the flag is cleared, and the second
// strand runs the rest. The run stays cancelled.
TEST(RolloutCancel, AChunkLeftForTheFlagCancelsTheRunForGood) {
  std::atomic<bool> flag{false};
  rollout_detail::TrialChunks chunks(24, {}, flag);
  std::vector<int> ran;
  chunks.run([&](int t) {
    ran.push_back(t);
    if (t == 7) flag.store(true);
  });
  flag.store(false);
  chunks.run([&](int t) { ran.push_back(t); });
  std::vector<int> expected;
  for (int t = 0; t < 24; ++t)
    if (t < 8 || t >= 16) expected.push_back(t);
  EXPECT_EQ(ran, expected);  // trials 8 to 15 never ran
  EXPECT_TRUE(chunks.cancelled());

  // Every chunk taken: not cancelled, unless the flag is up at the end.
  rollout_detail::TrialChunks whole(24, {}, flag);
  whole.run([](int) {});
  EXPECT_FALSE(whole.cancelled());
  flag.store(true);
  EXPECT_TRUE(whole.cancelled());
}

// Another thread cancels and at once resets, over and over, while rollouts
// run on several threads: each rollout either throws or gives exactly the
// result of all its trials.
TEST(RolloutCancel, CancelAndResetFromAnotherThreadNeverGiveAPartialResult) {
  RolloutStrategy s(pip(), rollout_cfg(64, 2, 2));
  const RolloutResult expected = RolloutStrategy(pip(), rollout_cfg(64, 2, 2)).rollout_position(contact(), {});
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop.load()) {
      s.cancel();
      s.reset_cancel();
    }
  });
  int completed = 0, cancelled = 0, wrong = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      wrong += !same(s.rollout_position(contact(), {}), expected);
      ++completed;
    } catch (const RolloutCancelled&) {
      ++cancelled;
    }
  }
  stop.store(true);
  toggler.join();
  EXPECT_EQ(wrong, 0) << completed << " completed, " << cancelled << " cancelled";
  s.reset_cancel();
  EXPECT_TRUE(same(s.rollout_position(contact(), {}), expected));
}

TEST(RolloutCancel, OneThreadRunsToItsEnd) {
  RolloutStrategy s(pip(), rollout_cfg(36, 3, 1));
  s.cancel();
  int calls = 0;
  const RolloutResult r = s.rollout_position(contact(), [&](int, int) { ++calls; });
  EXPECT_EQ(calls, 36);
  EXPECT_TRUE(same(r, RolloutStrategy(pip(), rollout_cfg(36, 3, 1)).rollout_position(contact(), {})));
  EXPECT_TRUE(s.is_cancelled());
}

// --- errors -------------------------------------------------------------------

TEST(RolloutErrors, TrialCountAndLengthAreCheckedFirst) {
  RolloutStrategy s(pip(), rollout_cfg(36, 7, 2));
  for (int n : {0, -3}) {
    s.config.n_trials = n;
    EXPECT_THROW(s.rollout_position(contact(), {}), std::invalid_argument);
  }
  s.config.n_trials = 36;
  s.config.truncation_depth = 2147483647;
  EXPECT_THROW(s.rollout_position(contact(), {}), std::invalid_argument);
  s.config.truncation_depth = 7;
  EXPECT_NO_THROW(s.rollout_position(contact(), {}));
}

TEST(RolloutErrors, ARaisedNTrialsRebuildsTheDice) {
  RolloutStrategy s(pip(), rollout_cfg(36, 4, 2));
  s.rollout_position(contact(), {});
  s.config.n_trials = 90;
  const RolloutResult grown = s.rollout_position(contact(), {});
  EXPECT_GE(s.dice_table.size(), 90u);
  EXPECT_TRUE(same(grown, RolloutStrategy(pip(), rollout_cfg(90, 4, 2)).rollout_position(contact(), {})));
  // A seed set directly takes effect with that rebuild; set_seed at once.
  s.set_seed(5);
  const RolloutResult reseeded = s.rollout_position(contact(), {});
  RolloutConfig c = rollout_cfg(90, 4, 2);
  c.seed = 5;
  EXPECT_TRUE(same(reseeded, RolloutStrategy(pip(), c).rollout_position(contact(), {})));
}

TEST(RolloutErrors, AnEvaluatorErrorInAStrandReachesTheCaller) {
  for (int threads : {1, 4}) {
    auto base = std::make_shared<FailingStrategy>();
    RolloutStrategy s(base, rollout_cfg(64, 5, threads));
    const RolloutResult expected = s.rollout_position(contact(), {});
    // Early: while the first-move caches are filled; late: inside trials.
    for (long after : {3000L, 30000L}) {
      base->countdown = after;
      base->armed = true;
      try {
        s.rollout_position(contact(), {});
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "evaluator failed");
      }
      base->armed = false;
      EXPECT_TRUE(same(s.rollout_position(contact(), {}), expected)) << threads << " " << after;
    }
  }
}

TEST(RolloutErrors, ACallbackErrorStopsTheRollout) {
  for (int threads : {1, 4}) {
    RolloutStrategy s(pip(), rollout_cfg(400, 2, threads));
    std::atomic<int> calls{0};
    EXPECT_THROW(s.rollout_position(contact(),
                                    [&](int, int) {
                                      if (++calls == 2) throw std::logic_error("callback failed");
                                    }),
                 std::logic_error);
    // The remaining chunks are abandoned.
    EXPECT_LT(calls.load(), 20) << threads;
    EXPECT_NO_THROW(s.rollout_position(contact(), {}));
  }
}

TEST(RolloutErrors, CallingTheStrategyFromItsOwnCallbackIsRefused) {
  for (int threads : {1, 2}) {
    RolloutStrategy s(pip(), rollout_cfg(16, 2, threads));
    EXPECT_THROW(s.rollout_position(contact(), [&](int, int) { s.rollout_position(contact(), {}); }),
                 std::runtime_error);
    EXPECT_THROW(s.rollout_position(contact(), [&](int, int) { s.set_seed(3); }), std::runtime_error);
    EXPECT_NO_THROW(s.rollout_position(contact(), {}));
  }
}

// --- one rollout at a time -----------------------------------------------------

TEST(RolloutConcurrency, ConcurrentCallersWaitTheirTurn) {
  const RolloutStrategy s(pip(), rollout_cfg(96, 5, 2));
  const RolloutResult expected = s.rollout_position(contact(), {});
  std::vector<RolloutResult> results(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] { results[i] = s.rollout_position(contact(), {}); });
  for (auto& t : callers) t.join();
  for (const RolloutResult& r : results) EXPECT_TRUE(same(r, expected));
}

// --- statistics ----------------------------------------------------------------

TEST(RolloutStatistics, EquityMatchesTheOutcomeWeightsOfTheProbabilities) {
  for (bool vr : {true, false}) {
    const RolloutStrategy s(pip(), rollout_cfg(72, 6, 4, vr));
    const RolloutResult r = s.rollout_position(contact(), {});
    EXPECT_NEAR(r.equity, outcome_equity(keep_raw_values(r.mean_probs)), 1e-5);
    EXPECT_EQ(r.equity, r.scalar_vr_equity);
    EXPECT_EQ(r.std_error, r.scalar_vr_se);
  }
}

TEST(RolloutStatistics, StandardErrorShrinksAsOneOverRootN) {
  const RolloutResult small = RolloutStrategy(pip(), rollout_cfg(144, 0, 4, false)).rollout_position(contact(), {});
  const RolloutResult large = RolloutStrategy(pip(), rollout_cfg(576, 0, 4, false)).rollout_position(contact(), {});
  const double ratio = small.std_error / large.std_error;
  EXPECT_GT(ratio, 1.5);
  EXPECT_LT(ratio, 2.7);
}

TEST(RolloutStatistics, VarianceReductionKeepsTheMean) {
  const Board positions[] = {contact(), possible_boards(starting_board(), 6, 5).front(),
                             possible_boards(flip(contact()), 4, 2).front()};
  for (const Board& b : positions) {
    const RolloutResult plain = RolloutStrategy(pip(), rollout_cfg(360, 4, 4, false)).rollout_position(b, {});
    const RolloutResult vr = RolloutStrategy(pip(), rollout_cfg(360, 4, 4, true)).rollout_position(b, {});
    const double spread = std::sqrt(plain.std_error * plain.std_error + vr.std_error * vr.std_error);
    EXPECT_LT(std::fabs(plain.equity - vr.equity), 4.0 * spread);
    EXPECT_LT(vr.std_error, plain.std_error);
  }
}

TEST(RolloutStrategyOps, EvaluateForwardsToTheRollout) {
  const RolloutStrategy s(pip(), rollout_cfg(36, 3, 2));
  const RolloutResult r = s.rollout_position(contact(), {});
  EXPECT_EQ(s.evaluate(contact(), true), r.equity);
  EXPECT_EQ(s.evaluate(contact(), false), r.equity);
  EXPECT_EQ(s.evaluate_probs(contact(), true), r.mean_probs);
  EXPECT_EQ(s.evaluate_probs(contact(), starting_board()), r.mean_probs);
  // Move choice with a race flag is the base's, without rollouts.
  auto base = pip();
  const RolloutStrategy t(base, rollout_cfg(36, 3, 2));
  EXPECT_EQ(t.best_move_index(std::vector<Board>{}, false), 0);
  const std::vector<Board> moves = possible_boards(starting_board(), 6, 1);
  EXPECT_EQ(t.best_move_index(moves, false), base->best_move_index(moves, false));
}
