// The operations every Strategy inherits: checked against computations made
// here from chosen evaluations (fake strategies whose answers the test
// picks), not against the engine's own loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/pubeval.h"
#include "engine/eval/strategy.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::Decision;
using tamrel::testing::board_of;
using tamrel::testing::finished_boards;
using tamrel::testing::home_board;
using tamrel::testing::random_positions;
using tamrel::testing::random_decisions;

namespace {

// Answers evaluate() from a table; the default evaluate_probs applies.
class EquityTable : public Strategy {
 public:
  std::map<Board, double> value;
  mutable int calls{0};
  mutable std::vector<bool> flags;

  double evaluate(const Board& b, bool race) const override {
    ++calls;
    flags.push_back(race);
    return value.at(b);
  }
};

// Answers both evaluate() and evaluate_probs(board, flag) from tables, so
// the candidate-list defaults see chosen probabilities. Boards missing from
// the table throw, which proves they were never evaluated.
class ProbsTable : public Strategy {
 public:
  using Strategy::evaluate_probs;
  std::map<Board, Probs> probs;
  mutable int single_calls{0};

  double evaluate(const Board& b, bool) const override { return probs_equity(keep_raw_values(probs.at(b))); }
  Probs evaluate_probs(const Board& b, bool) const override {
    ++single_calls;
    return probs.at(b);
  }
};

// Gives different probabilities through the batch operation than through
// the single-position one, to show which path a default takes.
class SplitPaths : public ProbsTable {
 public:
  std::map<Board, Probs> batch_probs;
  mutable int batch_calls{0};

  int batch_evaluate_candidates_equity_probs(const std::vector<Board>& c, const Board&, double* eq,
                                             Probs* out) const override {
    ++batch_calls;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (out) out[i] = batch_probs.at(c[i]);
      if (eq) eq[i] = probs_equity(keep_raw_values(batch_probs.at(c[i])));
    }
    return 0;
  }
};

Probs random_probs(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.f, 1.f);
  const float w = u(rng);
  const float wg = w * u(rng) * 0.6f, wbg = wg * u(rng) * 0.3f;
  const float lg = (1.f - w) * u(rng) * 0.6f, lbg = lg * u(rng) * 0.3f;
  return {w, wg, wbg, lg, lbg};
}

// The cubeless equity as written in the documentation of Probs.
double equity_of(const Probs& p) { return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4]; }

// Index of the first maximum.
int first_max(const std::vector<double>& v) {
  return v.empty() ? 0 : static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The cubeful choice computed from its definition: candidates whose cubeful
// value lies within 1e-6 of the best, then the first highest cubeless value.
int expected_cubeful_choice(const std::vector<Probs>& cleaned, const CubeInfo& cube, float x) {
  if (cleaned.empty()) return 0;
  std::vector<float> c;
  for (const Probs& p : cleaned) c.push_back(cl2cf(keep_raw_values(p), cube, x));
  const float band = *std::max_element(c.begin(), c.end()) - 1e-6f;
  int choice = -1;
  float best_cubeless = 0.f;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] < band) continue;
    const Probs& p = cleaned[i];
    const float cl = ((p[2] + p[1]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]);
    if (choice < 0 || cl > best_cubeless) {
      choice = static_cast<int>(i);
      best_cubeless = cl;
    }
  }
  return choice;
}

std::vector<CubeInfo> cube_states() {
  std::vector<CubeInfo> cubes;
  cubes.emplace_back();  // money, centred
  cubes.emplace_back(2, CubeOwner::PLAYER);
  cubes.emplace_back(4, CubeOwner::OPPONENT);
  CubeInfo match(1, CubeOwner::CENTERED);
  match.away1 = 3;
  match.away2 = 5;
  cubes.push_back(match);
  CubeInfo dead(2, CubeOwner::CENTERED);
  dead.max_cube_value = 2;
  cubes.push_back(dead);
  return cubes;
}

}  // namespace

TEST(StrategyFixtures, FinishedBoardsHaveTheirCodes) {
  for (const auto& [code, board] : finished_boards()) EXPECT_EQ(check_game_over(board), code);
}

// ---------------------------------------------------------------------------
// Identity

TEST(StrategyIdentity, EachNewStrategyTakesTheNextNumber) {
  PubEval a;
  EquityTable b;
  PubEval c(PubEval::WeightSource::LISTNET);
  EXPECT_GE(a.eval_identity(), 1u);
  EXPECT_EQ(b.eval_identity(), a.eval_identity() + 1);
  EXPECT_EQ(c.eval_identity(), a.eval_identity() + 2);
  const std::uint64_t peek = Strategy::next_eval_id();
  EquityTable d;
  EXPECT_EQ(d.eval_identity(), peek + 1);
  PubEval copy(a);
  EXPECT_EQ(copy.eval_identity(), peek + 2);  // a copy is a new evaluator
}

TEST(StrategyIdentity, ConcurrentConstructionsGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(EquityTable().eval_identity());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size());
}

// ---------------------------------------------------------------------------
// evaluate_probs and best_move_index

class EvaluateProbsClamp : public ::testing::TestWithParam<std::pair<double, float>> {};

TEST_P(EvaluateProbsClamp, ReadsTheEquityAsAPlainWinChance) {
  const auto [equity, win] = GetParam();
  EquityTable s;
  const Board b = starting_board();
  s.value[b] = equity;
  EXPECT_EQ(s.evaluate_probs(b, false), (Probs{win, 0.f, 0.f, 0.f, 0.f}));
}

INSTANTIATE_TEST_SUITE_P(Table, EvaluateProbsClamp,
                         ::testing::Values(std::make_pair(0.3, 0.65f), std::make_pair(1.5, 1.f),
                                           std::make_pair(-2.0, 0.f), std::make_pair(0.0, 0.5f),
                                           std::make_pair(-0.5, 0.25f), std::make_pair(1.0, 1.f),
                                           std::make_pair(-1.0, 0.f),
                                           std::make_pair(std::numeric_limits<double>::quiet_NaN(), 0.f),
                                           std::make_pair(std::numeric_limits<double>::infinity(), 1.f)));

TEST(StrategyDefaults, PreMoveOverloadsPassTheRaceTestOfThePreMoveBoard) {
  const auto decisions = random_decisions(400, 11);
  int races = 0;
  for (const auto& d : decisions) {
    EquityTable s;
    for (const Board& c : d.candidates) s.value[c] = 0.0;
    s.best_move_index(d.candidates, d.pre);
    s.evaluate_probs(d.candidates[0], d.pre);
    ASSERT_EQ(s.flags.size(), d.candidates.size() + 1);
    for (bool f : s.flags) EXPECT_EQ(f, is_race(d.pre));
    races += is_race(d.pre);
  }
  EXPECT_GT(races, 10);
}

TEST(StrategyDefaults, BestMoveIndexIsTheFirstArgmax) {
  std::mt19937 rng(5);
  const double levels[] = {-0.75, -0.1, 0.0, 0.3, 0.3, 0.8};
  for (const auto& d : random_decisions(300, 3)) {
    EquityTable s;
    std::vector<double> v;
    for (const Board& c : d.candidates) {
      v.push_back(levels[rng() % 6]);
      s.value[c] = v.back();
    }
    EXPECT_EQ(s.best_move_index(d.candidates, false), first_max(v));
    EXPECT_EQ(s.calls, static_cast<int>(d.candidates.size()));
  }
}

TEST(StrategyDefaults, BestMoveIndexHandWorkedCases) {
  const auto d = random_decisions(30, 7);
  const Decision* three = nullptr;
  for (const auto& x : d)
    if (x.candidates.size() >= 3) three = &x;
  ASSERT_NE(three, nullptr);
  std::vector<Board> c(three->candidates.begin(), three->candidates.begin() + 3);
  EquityTable s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto pick = [&](double a, double b, double e) {
    s.value[c[0]] = a;
    s.value[c[1]] = b;
    s.value[c[2]] = e;
    return s.best_move_index(c, false);
  };
  EXPECT_EQ(pick(0.2, 0.5, 0.5), 1);
  EXPECT_EQ(pick(nan, nan, nan), 0);
  EXPECT_EQ(pick(nan, -0.4, nan), 1);
  EXPECT_EQ(pick(-3.0, -3.0, -2.9), 2);
  EXPECT_EQ(s.best_move_index({}, true), 0);
}

TEST(StrategyDefaults, FinishedBoardsGoToEvaluateInBestMoveIndex) {
  const auto f = finished_boards();
  EquityTable s;
  std::vector<Board> c;
  for (const auto& [code, b] : f) {
    c.push_back(b);
    s.value[b] = -static_cast<double>(code);  // the opposite of the convention
  }
  // Codes in map order: -3, -2, -1, 1, 2, 3; the evaluator's values win.
  EXPECT_EQ(s.best_move_index(c, false), 0);
  EXPECT_EQ(s.calls, 6);
}

// ---------------------------------------------------------------------------
// Candidate-list defaults

TEST(StrategyDefaults, CandidateListsScoreFinishedGamesByTheirCode) {
  const auto finished = finished_boards();
  std::mt19937 rng(9);
  for (const auto& d : random_decisions(200, 21)) {
    ProbsTable s;
    std::vector<Board> c;
    std::vector<double> expected;
    std::vector<Probs> expected_probs;
    for (const Board& b : d.candidates) {
      if (rng() % 4 == 0) {  // slip a finished game in front of it
        const auto it = std::next(finished.begin(), static_cast<long>(rng() % finished.size()));
        c.push_back(it->second);
        expected.push_back(it->first);
        expected_probs.push_back(terminal_probs(it->first));
      }
      c.push_back(b);
      if (const int code = check_game_over(b); code != 0) {  // a move that ends the game
        expected.push_back(code);
        expected_probs.push_back(terminal_probs(code));
        continue;
      }
      s.probs[b] = random_probs(rng);
      expected.push_back(equity_of(s.probs[b]));
      expected_probs.push_back(s.probs[b]);
    }
    const int n = static_cast<int>(c.size());
    std::vector<double> eq(c.size(), 99.0);
    EXPECT_EQ(s.evaluate_candidates_equity(c, d.pre, eq.data()), first_max(expected));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(eq[i], expected[i], 1e-12);
    EXPECT_EQ(s.evaluate_candidates_equity(c, d.pre, nullptr), first_max(expected));

    std::fill(eq.begin(), eq.end(), 99.0);
    EXPECT_EQ(s.batch_evaluate_candidates_equity(c, d.pre, eq.data()), first_max(expected));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(eq[i], expected[i], 1e-12);

    std::vector<Probs> probs(c.size());
    std::fill(eq.begin(), eq.end(), 99.0);
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, d.pre, eq.data(), probs.data()), first_max(expected));
    EXPECT_EQ(probs, expected_probs);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(eq[i], expected[i], 1e-12);

    Probs best{};
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(c, d.pre, nullptr, &best), first_max(expected));
    EXPECT_EQ(best, expected_probs[static_cast<std::size_t>(first_max(expected))]);
  }
}

TEST(StrategyDefaults, BearingOffTheLastCheckerScoresAGammonWithoutEvaluation) {
  // Second candidate: the mover's last checker is off, the opponent has none
  // off and nothing on the bar or in the mover's home board.
  ProbsTable s;
  const Board a = home_board({1, 1}, {5, 5, 5});
  const Board done = home_board({}, {5, 5, 5});
  s.probs[a] = {0.9f, 0.5f, 0.f, 0.f, 0.f};
  double eq[2] = {0, 0};
  EXPECT_EQ(s.evaluate_candidates_equity({a, done}, a, eq), 1);
  EXPECT_EQ(eq[1], 2.0);
  EXPECT_EQ(s.single_calls, 1);
}

TEST(StrategyDefaults, EmptyCandidateLists) {
  ProbsTable s;
  const Board pre = starting_board();
  EXPECT_EQ(s.evaluate_candidates_equity({}, pre, nullptr), 0);
  EXPECT_EQ(s.batch_evaluate_candidates_equity({}, pre, nullptr), 0);
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs({}, pre, nullptr, nullptr), 0);
  Probs best{0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob({}, pre, nullptr, &best), 0);
  EXPECT_EQ(best, (Probs{0.f, 0.f, 0.f, 0.f, 0.f}));
  EXPECT_EQ(s.best_move_index_cubeful({}, pre, CubeInfo(), 0.7f), 0);
  int results[3] = {7, 7, 7};
  const auto cubes = cube_states();
  s.best_move_index_cubeful_multi({}, pre, cubes.data(), 3, 0.7f, results);
  EXPECT_EQ(results[0] + results[1] + results[2], 0);
  EXPECT_EQ(s.single_calls, 0);
}

// ---------------------------------------------------------------------------
// Removal of outcomes a board rules out

TEST(ZeroImpossibleGammons, HandWorkedBoards) {
  const Probs full{0.5f, 0.3f, 0.1f, 0.25f, 0.05f};
  auto after = [&](const Board& b) {
    Probs p = full;
    p = without_impossible_gammons(b, p);
    return p;
  };
  // Mover has borne off one checker (race, both sides at home).
  EXPECT_EQ(after(home_board({2, 2, 2, 2, 3, 3}, {3, 3, 3, 3, 3})), (Probs{0.5f, 0.3f, 0.f, 0.f, 0.f}));
  // Opponent has borne off one; mover none. In the race nobody of the mover
  // sits in the opponent's home, so no backgammon loss either.
  EXPECT_EQ(after(home_board({3, 3, 3, 3, 3}, {2, 2, 2, 2, 3, 3})), (Probs{0.5f, 0.f, 0.f, 0.25f, 0.f}));
  // Race with the opponent still in the mover's home board: its backgammon
  // stays; the mover has nothing back, so the mover's backgammon loss goes.
  Board race{};
  race[1] = 15;
  race[2] = -3;
  race[13] = -12;
  ASSERT_TRUE(is_race(race));
  EXPECT_EQ(after(race), (Probs{0.5f, 0.3f, 0.1f, 0.25f, 0.f}));
  // Contact: the backgammon rule does not apply, even with nobody back.
  Board contact{};
  contact[10] = 15;
  contact[8] = -15;
  ASSERT_FALSE(is_race(contact));
  EXPECT_EQ(after(contact), full);
  // Both backgammons already zero: nothing to do.
  Probs p{0.5f, 0.3f, 0.f, 0.25f, 0.f};
  p = without_impossible_gammons(race, p);
  EXPECT_EQ(p, (Probs{0.5f, 0.3f, 0.f, 0.25f, 0.f}));
}

// ---------------------------------------------------------------------------
// Cubeful choice

TEST(StrategyCubeful, MatchesTheChoiceComputedFromItsDefinition) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> ux(0.f, 1.f);
  const auto cubes = cube_states();
  int checked = 0;
  const auto finished = finished_boards();
  for (const auto& d : random_decisions(250, 41)) {
    std::vector<Board> c = d.candidates;
    if (rng() % 3 == 0) {  // a finished game somewhere in the list
      const auto it = std::next(finished.begin(), static_cast<long>(rng() % finished.size()));
      c.insert(c.begin() + static_cast<long>(rng() % (c.size() + 1)), it->second);
    }
    ProbsTable s;
    std::vector<Probs> cleaned;
    for (const Board& b : c) {
      // Copies of earlier values make exact ties and band cases.
      Probs p = random_probs(rng);
      if (rng() % 3 == 0 && !cleaned.empty()) p = s.probs.at(c[rng() % cleaned.size()]);
      s.probs[b] = p;  // never read for a finished board
      if (const int code = check_game_over(b); code != 0) p = terminal_probs(code);
      p = without_impossible_gammons(b, p);
      cleaned.push_back(p);
    }
    const float x = ux(rng);
    std::vector<int> multi(cubes.size(), -1);
    s.best_move_index_cubeful_multi(c, d.pre, cubes.data(), static_cast<int>(cubes.size()), x, multi.data());
    for (std::size_t k = 0; k < cubes.size(); ++k) {
      const int want = expected_cubeful_choice(cleaned, cubes[k], x);
      EXPECT_EQ(s.best_move_index_cubeful(c, d.pre, cubes[k], x), want);
      EXPECT_EQ(multi[k], want);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 250 * 5);
}

namespace {

// A gammonless win chance whose money cubeful value (centred, fully live)
// lies offset above target, to within a few units in the last place.
Probs gammonless_at(float target, float offset) {
  const CubeInfo cube;
  float lo = 0.f, hi = 1.f;
  for (int i = 0; i < 60; ++i) {
    const float mid = 0.5f * (lo + hi);
    (cl2cf(keep_raw_values(Probs{mid, 0.f, 0.f, 0.f, 0.f}), cube, 1.f) < target + offset ? lo : hi) = mid;
  }
  return {lo, 0.f, 0.f, 0.f, 0.f};
}

}  // namespace

TEST(StrategyCubeful, TheBandAndTheCubelessTieBreak) {
  const CubeInfo cube;  // money, centred
  const float x = 1.f;
  const auto d = random_decisions(40, 5);
  std::vector<Board> boards;
  for (const auto& dd : d)
    for (const Board& b : dd.candidates)
      if (!is_race(b) && boards.size() < 4 && std::find(boards.begin(), boards.end(), b) == boards.end())
        boards.push_back(b);
  ASSERT_EQ(boards.size(), 4u);

  // A wins gammons; B, gammonless, is placed within 1e-6 of A's cubeful
  // value, on either side of it.
  const Probs A{0.62f, 0.30f, 0.02f, 0.08f, 0.f};
  const float cA = cl2cf(keep_raw_values(A), cube, x);
  const Probs B_above = gammonless_at(cA, 4e-7f);
  const Probs B_below = gammonless_at(cA, -4e-7f);
  ASSERT_LT(std::fabs(cl2cf(keep_raw_values(B_above), cube, x) - cA), 1e-6f);
  ASSERT_GT(cl2cf(keep_raw_values(B_above), cube, x), cA);
  ASSERT_LT(std::fabs(cl2cf(keep_raw_values(B_below), cube, x) - cA), 1e-6f);
  ASSERT_LT(cl2cf(keep_raw_values(B_below), cube, x), cA);
  // A has the higher cubeless value.
  ASSERT_GT(probs_equity(keep_raw_values(A)), probs_equity(keep_raw_values(B_above)));

  ProbsTable s;
  auto choose = [&](const std::vector<Probs>& ps) {
    std::vector<Board> c(boards.begin(), boards.begin() + static_cast<long>(ps.size()));
    for (std::size_t i = 0; i < ps.size(); ++i) s.probs[c[i]] = ps[i];
    return s.best_move_index_cubeful(c, c[0], cube, x);
  };
  // Within the band the higher cubeless value wins, wherever it stands and
  // whichever side of the other it lies.
  EXPECT_EQ(choose({B_above, A}), 1);
  EXPECT_EQ(choose({A, B_above}), 0);
  EXPECT_EQ(choose({B_below, A}), 1);
  // Equal cubeless values too: the lower index.
  EXPECT_EQ(choose({B_above, A, A}), 1);

  // A candidate 2e-6 or more below the best is never chosen, although its
  // cubeless value is the higher one.
  const Probs B_far = gammonless_at(cA, 2.5e-6f);
  ASSERT_GE(cl2cf(keep_raw_values(B_far), cube, x) - cA, 2e-6f);
  ASSERT_GT(probs_equity(keep_raw_values(A)), probs_equity(keep_raw_values(B_far)));
  EXPECT_EQ(choose({A, B_far}), 1);
  EXPECT_EQ(choose({B_far, A}), 0);
}

TEST(StrategyCubeful, BearingOffTheFirstCheckerRemovesTheGammonLoss) {
  // Both candidates are the same but for a borne-off checker; the evaluator
  // gives the first a gammon loss that cannot happen any more.
  const Board off_one = home_board({2, 2, 2, 3, 3, 2}, {3, 3, 3, 3, 3});
  const Board none_off = home_board({2, 2, 2, 3, 3, 3}, {3, 3, 3, 3, 3});
  ASSERT_EQ(player_borne_off(off_one), 1);
  ASSERT_EQ(player_borne_off(none_off), 0);
  ProbsTable s;
  s.probs[off_one] = {0.6f, 0.f, 0.f, 0.3f, 0.2f};
  s.probs[none_off] = {0.6f, 0.f, 0.f, 0.f, 0.f};
  // After the removal both are equal: the lower index wins. Without it the
  // second would be far ahead.
  for (const CubeInfo& cube : cube_states()) {
    EXPECT_EQ(s.best_move_index_cubeful({off_one, none_off}, none_off, cube, 0.68f), 0);
    int r = -1;
    s.best_move_index_cubeful_multi({off_one, none_off}, none_off, &cube, 1, 0.68f, &r);
    EXPECT_EQ(r, 0);
  }
}

TEST(StrategyCubeful, SingleStateUsesTheBatchPassMultiStateTheSinglePass) {
  const auto d = random_decisions(10, 3);
  const Decision* pick = nullptr;
  for (const auto& x : d)
    if (x.candidates.size() >= 2) pick = &x;
  ASSERT_NE(pick, nullptr);
  const Board a = pick->candidates[0], b = pick->candidates[1];
  SplitPaths s;
  s.batch_probs[a] = {0.8f, 0.f, 0.f, 0.f, 0.f};
  s.batch_probs[b] = {0.2f, 0.f, 0.f, 0.f, 0.f};
  s.probs[a] = {0.2f, 0.f, 0.f, 0.f, 0.f};
  s.probs[b] = {0.8f, 0.f, 0.f, 0.f, 0.f};
  const CubeInfo cube;
  EXPECT_EQ(s.best_move_index_cubeful({a, b}, pick->pre, cube, 0.7f), 0);
  EXPECT_EQ(s.batch_calls, 1);
  EXPECT_EQ(s.single_calls, 0);
  int r[2] = {-1, -1};
  const CubeInfo cubes[2] = {cube, CubeInfo(2, CubeOwner::PLAYER)};
  s.best_move_index_cubeful_multi({a, b}, pick->pre, cubes, 2, 0.7f, r);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(s.batch_calls, 1);
  EXPECT_EQ(s.single_calls, 2);
}

namespace {

// Answers the two evaluate_probs overloads from different tables, so a test
// sees which one a default reached; its move choice by race flag is a fixed
// marker.
class OverloadProbe : public Strategy {
 public:
  std::map<Board, Probs> by_flag, by_pre_move;
  mutable int flag_calls{0}, pre_move_calls{0};

  double evaluate(const Board& b, bool) const override { return probs_equity(keep_raw_values(by_flag.at(b))); }
  Probs evaluate_probs(const Board& b, bool) const override {
    ++flag_calls;
    return by_flag.at(b);
  }
  Probs evaluate_probs(const Board& b, const Board&) const override {
    ++pre_move_calls;
    return by_pre_move.at(b);
  }
  using Strategy::best_move_index;
  int best_move_index(const std::vector<Board>&, bool race) const override { return race ? 7 : 3; }
};

}  // namespace

TEST(StrategyDefaults, CandidateListsEvaluateThroughThePreMoveOverload) {
  // A subclass that judges a candidate by the position before the move
  // overrides the pre-move overload; every candidate-list default must see it.
  const auto d = random_decisions(10, 3);
  const Decision* pick = nullptr;
  for (const auto& x : d)
    if (x.candidates.size() >= 2) pick = &x;
  ASSERT_NE(pick, nullptr);
  const std::vector<Board> c = {pick->candidates[0], pick->candidates[1]};
  OverloadProbe s;
  s.by_flag[c[0]] = {0.8f, 0.f, 0.f, 0.f, 0.f};
  s.by_flag[c[1]] = {0.2f, 0.f, 0.f, 0.f, 0.f};
  s.by_pre_move[c[0]] = {0.3f, 0.f, 0.f, 0.f, 0.f};
  s.by_pre_move[c[1]] = {0.6f, 0.1f, 0.f, 0.f, 0.f};
  const Board& pre = pick->pre;

  double eq[2] = {0, 0};
  EXPECT_EQ(s.evaluate_candidates_equity(c, pre, eq), 1);
  EXPECT_NEAR(eq[1], equity_of(s.by_pre_move[c[1]]), 1e-12);
  EXPECT_EQ(s.batch_evaluate_candidates_equity(c, pre, eq), 1);
  Probs probs[2];
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, pre, nullptr, probs), 1);
  EXPECT_EQ(probs[0], s.by_pre_move[c[0]]);
  Probs best{};
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob(c, pre, nullptr, &best), 1);
  EXPECT_EQ(best, s.by_pre_move[c[1]]);
  const auto cubes = cube_states();
  EXPECT_EQ(s.best_move_index_cubeful(c, pre, cubes[0], 0.7f), 1);
  int r[5] = {-1, -1, -1, -1, -1};
  s.best_move_index_cubeful_multi(c, pre, cubes.data(), 5, 0.7f, r);
  for (int k : r) EXPECT_EQ(k, 1);
  EXPECT_EQ(s.flag_calls, 0);
  EXPECT_GT(s.pre_move_calls, 0);

  // The pre-move move choice reaches the subclass's race-flag override.
  Board race_pre = home_board({3, 3, 3, 3, 3}, {3, 3, 3, 3, 3});
  ASSERT_TRUE(is_race(race_pre));
  EXPECT_EQ(s.best_move_index(c, race_pre), 7);
  EXPECT_EQ(s.best_move_index(c, starting_board()), 3);
}

TEST(StrategyCubeful, ACandidateWithoutAValueIsNeverChosen) {
  const auto d = random_decisions(10, 3);
  const Decision* pick = nullptr;
  for (const auto& x : d)
    if (x.candidates.size() >= 3) pick = &x;
  ASSERT_NE(pick, nullptr);
  const std::vector<Board> c(pick->candidates.begin(), pick->candidates.begin() + 3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ProbsTable s;
  s.probs[c[0]] = {nan, nan, nan, nan, nan};
  s.probs[c[1]] = {0.3f, 0.f, 0.f, 0.f, 0.f};
  s.probs[c[2]] = {0.6f, 0.f, 0.f, 0.f, 0.f};
  EXPECT_EQ(s.best_move_index_cubeful(c, pick->pre, CubeInfo(), 0.7f), 2);
  s.probs[c[2]] = {nan, nan, nan, nan, nan};
  EXPECT_EQ(s.best_move_index_cubeful(c, pick->pre, CubeInfo(), 0.7f), 1);
  s.probs[c[1]] = {nan, nan, nan, nan, nan};
  EXPECT_EQ(s.best_move_index_cubeful(c, pick->pre, CubeInfo(), 0.7f), 0);
}

TEST(StrategyCubeful, MultiWithNoCubeStateWritesNothing) {
  const auto d = random_decisions(5, 8);
  ProbsTable s;
  for (const Board& b : d.back().candidates) s.probs[b] = {0.5f, 0.f, 0.f, 0.f, 0.f};
  int r = 42;
  s.best_move_index_cubeful_multi(d.back().candidates, d.back().pre, nullptr, 0, 0.7f, &r);
  EXPECT_EQ(r, 42);
}

// The rule written from its statement (the board's own tests, one after the
// other), against the one-pass form every search node uses: the same
// probabilities for every board of seeded play, both sides' views, races
// and contact, before and after checkers come off, and every pattern of
// zero and non-zero backgammons.
TEST(StrategyDefaults, ImpossibleOutcomesFollowTheRuleAsStated) {
  auto stated = [](const Board& b, Probs p) {
    if (player_borne_off(b) > 0) p[3] = p[4] = 0.f;
    if (opponent_borne_off(b) > 0) p[1] = p[2] = 0.f;
    if ((p[4] != 0.f || p[2] != 0.f) && is_race(b)) {
      int mover_back = b[25], opponent_back = b[0];
      for (int i = 19; i <= 24; ++i) mover_back += std::max(b[i], 0);
      for (int i = 1; i <= 6; ++i) opponent_back += std::max(-b[i], 0);
      if (mover_back == 0) p[4] = 0.f;
      if (opponent_back == 0) p[2] = 0.f;
    }
    return p;
  };
  std::vector<Board> boards;
  for (const Decision& d : random_decisions(400, 59u))
    for (const Board& c : d.candidates) boards.push_back(c);
  const std::vector<Probs> patterns = {{0.5f, 0.2f, 0.05f, 0.1f, 0.02f}, {0.5f, 0.2f, 0.0f, 0.1f, 0.02f},
                                       {0.5f, 0.2f, 0.05f, 0.1f, 0.0f}, {0.5f, 0.2f, 0.0f, 0.1f, 0.0f}};
  int trimmed = 0;
  for (const Board& c : boards)
    for (const Board& b : {c, flip(c)})
      for (const Probs& p : patterns) {
        Probs q = p;
        q = without_impossible_gammons(b, q);
        EXPECT_EQ(q, stated(b, p));
        trimmed += q != p;
      }
  EXPECT_GT(trimmed, 0);
}

// The bound a search uses to skip the rule: no roll of fewer pips leaves a
// board the rule changes, and positions where a side has borne off or the
// game is a race get 0. Positions of random play run from the start to the
// bear-off, so the bound meets every kind of position and every roll.
TEST(StrategyDefaults, NoRollBelowTheBoundLeavesABoardTheRuleChanges) {
  const Probs all{0.5f, 0.2f, 0.05f, 0.1f, 0.02f};
  int skipped = 0, zero = 0;
  for (const Board& pre : random_positions(3000, 61u)) {
    const int bound = pips_before_outcomes_ruled_out(pre);
    if (bound == 0) {
      ++zero;
      continue;
    }
    EXPECT_TRUE(player_borne_off(pre) == 0 && opponent_borne_off(pre) == 0 && !is_race(pre));
    for (const DiceRoll& r : ALL_DICE_ROLLS) {
      const int pips = r.die1 == r.die2 ? 4 * r.die1 : r.die1 + r.die2;
      if (pips >= bound) continue;
      ++skipped;
      for (const Board& c : possible_boards(pre, r.die1, r.die2))
        EXPECT_EQ(without_impossible_gammons(c, all).probs(), all) << "roll " << r.die1 << r.die2;
    }
  }
  EXPECT_GT(zero, 0);
  EXPECT_GT(skipped, 0);
  for (const Board& b : {home_board({2, 2, 2, 2, 2, 4}, {3, 3, 3, 2, 2, 1}), board_of({{6, 15}}, {{19, 15}})})
    EXPECT_EQ(pips_before_outcomes_ruled_out(b), 0);
}
