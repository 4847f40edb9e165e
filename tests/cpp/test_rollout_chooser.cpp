// The rollout strategy as a checker-play chooser: the filter decides which
// candidates are rolled out and the rollouts decide among them, a filter
// that keeps nothing still keeps the best screened candidate, equal rollout
// equities go to the candidate screened higher, the cube-state form's
// survivors and choices, and scoring on one strand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/play/benchmark.h"
#include "engine/rollout/move_choice.h"
#include "engine/rollout/rollout_strategy.h"
#include "tests/support/random_play.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::PipStrategy;

namespace {

// Trials are valued by pips (or, when flat, every position alike), while
// the screening equity of the boards in `screen` is whatever a test sets.
// Records the threads that screened.
class Screened : public PipStrategy {
 public:
  using PipStrategy::evaluate_probs;
  explicit Screened(bool flat = false) : flat_(flat) {}

  Probs evaluate_probs(const Board& b, bool race) const override {
    if (flat_) return {0.5f, 0.1f, 0.0f, 0.1f, 0.0f};
    return PipStrategy::evaluate_probs(b, race);
  }
  int batch_evaluate_candidates_equity(const std::vector<Board>& c, const Board& pre, double* eq) const override {
    const int best = PipStrategy::batch_evaluate_candidates_equity(c, pre, eq);
    for (std::size_t i = 0; i < c.size(); ++i) {
      const auto it = screen.find(c[i]);
      if (it != screen.end()) eq[i] = it->second;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    screen_threads.insert(std::this_thread::get_id());
    return best;
  }

  std::map<Board, double> screen;
  mutable std::set<std::thread::id> screen_threads;

 private:
  bool flat_;
  mutable std::mutex mutex_;
};

RolloutConfig cfg(int n_trials, MoveFilter filter, int threads = 1) {
  RolloutConfig c;
  c.n_trials = n_trials;
  c.truncation_depth = 2;
  c.enable_vr = false;
  c.n_threads = threads;
  c.filter = filter;
  return c;
}

// A decision from random play with at least `n` candidates.
tamrel::testing::Decision decision_with(std::size_t n, std::uint32_t seed) {
  for (const auto& d : tamrel::testing::random_decisions(200, seed))
    if (d.candidates.size() >= n) return d;
  throw std::logic_error("no such decision");
}

}  // namespace

// --- cubeless choice -------------------------------------------------------------

TEST(RolloutChooser, NoOrOneCandidateNeedsNoEvaluation) {
  auto base = std::make_shared<Screened>();
  // No trial: a rollout would throw.
  const RolloutStrategy s(base, cfg(0, MoveFilter{5, 0.08f}));
  const Board pre = starting_board();
  EXPECT_EQ(s.best_move_index(std::vector<Board>{}, pre), 0);
  EXPECT_EQ(s.best_move_index(std::vector<Board>{possible_boards(pre, 3, 1)[2]}, pre), 0);
  EXPECT_EQ(base->equity_batches.load(), 0);
  EXPECT_EQ(base->singles.load(), 0);
}

// Candidates ranked by their own rollouts r0 > r1 > r2 > the rest; the
// screen puts r2 first, r1 0.05 below it, the rest 0.5 below and r0 last.
struct FilterCase {
  MoveFilter filter;
  int expected;  // rank by rollout
  bool rolls_out;
};

class RolloutChooserFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(RolloutChooserFilter, TheFilterChoosesWhatIsRolledOutAndTheRolloutsChoose) {
  const FilterCase& fc = GetParam();
  auto d = decision_with(6, 11u);
  d.candidates.resize(6);
  auto base = std::make_shared<Screened>();
  RolloutStrategy s(base, cfg(16, fc.filter));

  std::vector<std::pair<double, int>> by_rollout;
  for (std::size_t i = 0; i < d.candidates.size(); ++i)
    by_rollout.emplace_back(s.rollout_position(d.candidates[i], {}).equity, static_cast<int>(i));
  std::sort(by_rollout.rbegin(), by_rollout.rend());
  ASSERT_GT(by_rollout[0].first, by_rollout[1].first);
  ASSERT_GT(by_rollout[1].first, by_rollout[2].first);
  const int r0 = by_rollout[0].second, r1 = by_rollout[1].second, r2 = by_rollout[2].second;
  for (const Board& c : d.candidates) base->screen[c] = 0.0;
  base->screen[d.candidates[static_cast<std::size_t>(r2)]] = 0.5;
  base->screen[d.candidates[static_cast<std::size_t>(r1)]] = 0.45;
  base->screen[d.candidates[static_cast<std::size_t>(r0)]] = -1.0;

  if (!fc.rolls_out) s.config.n_trials = 0;  // any rollout would now throw
  const int expected[] = {r0, r1, r2};
  EXPECT_EQ(s.best_move_index(d.candidates, d.pre), expected[fc.expected]);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, RolloutChooserFilter,
    ::testing::Values(FilterCase{{5, 0.08f}, 1, true},    // r0 screened out by the threshold
                      FilterCase{{2, 2.0f}, 1, true},     // and by the count
                      FilterCase{{64, 2.0f}, 0, true},    // everything rolled out
                      FilterCase{{1, 0.08f}, 2, false},   // one survivor: no rollout
                      FilterCase{{0, 0.08f}, 2, false},   // keeps nothing: the best screened
                      FilterCase{{5, -1.0f}, 2, false},   // the same with a negative threshold
                      FilterCase{{-3, -1.0f}, 2, false}));

TEST(RolloutChooser, EqualRolloutEquitiesGoToTheCandidateScreenedHigher) {
  const auto d = decision_with(4, 5u);
  auto base = std::make_shared<Screened>(true);
  const RolloutStrategy s(base, cfg(8, MoveFilter{5, 0.08f}));
  for (const Board& c : d.candidates) base->screen[c] = 0.0;
  base->screen[d.candidates[2]] = 0.3;
  base->screen[d.candidates[1]] = 0.28;
  base->screen[d.candidates[0]] = 0.25;
  const double e = s.rollout_position(d.candidates[2], {}).equity;
  ASSERT_EQ(s.rollout_position(d.candidates[1], {}).equity, e);
  ASSERT_EQ(s.rollout_position(d.candidates[0], {}).equity, e);
  EXPECT_EQ(s.best_move_index(d.candidates, d.pre), 2);
}

TEST(RolloutChooser, NaNScreeningValuesRankLast) {
  const auto d = decision_with(5, 7u);
  auto base = std::make_shared<Screened>();
  RolloutStrategy s(base, cfg(0, MoveFilter{5, 0.08f}));
  for (const Board& c : d.candidates) base->screen[c] = std::numeric_limits<double>::quiet_NaN();
  base->screen[d.candidates[3]] = -0.2;
  EXPECT_EQ(s.best_move_index(d.candidates, d.pre), 3);
}

TEST(RolloutChooser, ConcurrentChoicesWaitTheirTurnAndACallbackCannotChoose) {
  const auto d = decision_with(5, 3u);
  const RolloutStrategy s(std::make_shared<PipStrategy>(), cfg(8, MoveFilter{5, 0.5f}, 2));
  const int expected = s.best_move_index(d.candidates, d.pre);
  std::vector<int> got(4, -1);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = s.best_move_index(d.candidates, d.pre); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(got, std::vector<int>(4, expected));
  EXPECT_THROW(s.rollout_position(d.candidates[0], [&](int, int) { s.best_move_index(d.candidates, d.pre); }),
               std::runtime_error);
}

// --- several cube states ---------------------------------------------------------

namespace {

// Probabilities from a table: a board not in it was never to be evaluated.
class ProbTable : public Strategy {
 public:
  using Strategy::evaluate_probs;
  double evaluate(const Board& b, bool race) const override {
    return probs_equity(keep_raw_values(evaluate_probs(b, race)));
  }
  Probs evaluate_probs(const Board& b, bool) const override {
    ++asked;
    return table.at(b);
  }
  std::map<Board, Probs> table;
  mutable std::atomic<int> asked{0};
};

// Four candidates after 3-1 from the start. In money play Q (gammonish) is
// best, then P, T, R; a player one point away does not profit from gammons,
// so there P (most wins) is best, then Q, T, R.
struct CubeStates {
  std::vector<Board> candidates = possible_boards(starting_board(), 3, 1);
  std::shared_ptr<ProbTable> base = std::make_shared<ProbTable>();
  CubeInfo money;
  CubeInfo match;
  static constexpr float X = 0.68f;
  enum { Q, P, T, R };

  CubeStates() {
    match.away1 = 1;
    match.away2 = 5;
    match.is_crawford = true;
    candidates.resize(4);
    base->table[candidates[Q]] = {0.55f, 0.30f, 0.0f, 0.0f, 0.0f};
    base->table[candidates[P]] = {0.62f, 0.0f, 0.0f, 0.0f, 0.0f};
    base->table[candidates[T]] = {0.50f, 0.10f, 0.0f, 0.0f, 0.0f};
    base->table[candidates[R]] = {0.40f, 0.0f, 0.0f, 0.05f, 0.0f};
  }

  float score(int i, const CubeInfo& c) const {
    return cl2cf(keep_raw_values(base->table.at(candidates[static_cast<std::size_t>(i)])), c, X);
  }
  // The orders the cases below rely on.
  void check_orders() const {
    ASSERT_GT(score(Q, money), score(P, money));
    ASSERT_GT(score(P, money), score(T, money));
    ASSERT_GT(score(T, money), score(R, money));
    ASSERT_GT(score(P, match), score(Q, match));
    ASSERT_GT(score(Q, match), score(T, match));
    ASSERT_GT(score(T, match), score(R, match));
  }
};

}  // namespace

TEST(RolloutChooserCubeful, SurvivorsAreTheUnionOfEachStatesShortList) {
  CubeStates cs;
  cs.check_orders();
  std::vector<PossibleProbs> probs;
  for (const Board& c : cs.candidates) probs.push_back(keep_raw_values(cs.base->table.at(c)));
  const CubeInfo both[] = {cs.money, cs.match};
  std::vector<int> survivors;
  using V = std::vector<int>;
  const struct {
    MoveFilter filter;
    V expected;
  } cases[] = {
      {{1, 2.0f}, {CubeStates::Q, CubeStates::P}},
      // Each state walks two candidates: the match state's second, Q, is
      // already in, and T is never reached.
      {{2, 2.0f}, {CubeStates::Q, CubeStates::P}},
      {{3, 2.0f}, {CubeStates::Q, CubeStates::P, CubeStates::T}},
      {{8, 2.0f}, {CubeStates::Q, CubeStates::P, CubeStates::T, CubeStates::R}},
      // Filters that keep nothing keep each state's best.
      {{0, 2.0f}, {CubeStates::Q, CubeStates::P}},
      {{8, -1.0f}, {CubeStates::Q, CubeStates::P}},
  };
  for (const auto& c : cases) {
    rollout_detail::cubeful_survivors(probs, both, 2, CubeStates::X, c.filter, survivors);
    EXPECT_EQ(survivors, c.expected) << c.filter.max_moves << " " << c.filter.threshold;
  }
  rollout_detail::cubeful_survivors(probs, &cs.match, 1, CubeStates::X, MoveFilter{8, 0.0f}, survivors);
  EXPECT_EQ(survivors, (V{CubeStates::P}));
}

TEST(RolloutChooserCubeful, RolloutsChooseForEveryStateAndTiesGoToTheEarlierSurvivor) {
  CubeStates cs;
  cs.check_orders();
  const RolloutStrategy s(cs.base, cfg(8, MoveFilter{1, 2.0f}));
  const CubeInfo both[] = {cs.money, cs.match};
  std::vector<std::pair<int, bool>> asked;  // (candidate, money state)
  auto value = [&](const Board& b, const CubeInfo& c) {
    const int i = static_cast<int>(std::find(cs.candidates.begin(), cs.candidates.end(), b) - cs.candidates.begin());
    const bool money = c.is_money();
    asked.emplace_back(i, money);
    // Money: P rolls out better than Q (the screen's favourite); match: a tie.
    if (money) return i == CubeStates::P ? 0.9 : 0.1;
    return 0.3;
  };
  int out[2] = {-1, -1};
  rollout_detail::choose_cubeful_multi(s, cs.candidates, starting_board(), both, 2, CubeStates::X, out, value);
  EXPECT_EQ(out[0], CubeStates::P);
  EXPECT_EQ(out[1], CubeStates::Q);  // survivors: Q (money's best) before P
  const std::vector<std::pair<int, bool>> order{
      {CubeStates::Q, true}, {CubeStates::Q, false}, {CubeStates::P, true}, {CubeStates::P, false}};
  EXPECT_EQ(asked, order);
}

TEST(RolloutChooserCubeful, NoRolloutWithoutAChoiceToMake) {
  CubeStates cs;
  cs.check_orders();
  const RolloutStrategy s(cs.base, cfg(8, MoveFilter{1, 2.0f}));
  int calls = 0;
  auto value = [&](const Board&, const CubeInfo&) { return static_cast<double>(++calls); };
  const CubeInfo two_money[] = {cs.money, cs.money};

  // The same best in every state.
  int out[2] = {-1, -1};
  rollout_detail::choose_cubeful_multi(s, cs.candidates, starting_board(), two_money, 2, CubeStates::X, out, value);
  EXPECT_EQ(out[0], CubeStates::Q);
  EXPECT_EQ(out[1], CubeStates::Q);

  // One candidate: 0 everywhere, nothing evaluated.
  const int asked = cs.base->asked.load();
  const std::vector<Board> one{cs.candidates[CubeStates::T]};
  rollout_detail::choose_cubeful_multi(s, one, starting_board(), two_money, 2, CubeStates::X, out, value);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(cs.base->asked.load(), asked);

  // No candidate or no state: out untouched.
  out[0] = out[1] = -7;
  rollout_detail::choose_cubeful_multi(s, {}, starting_board(), two_money, 2, CubeStates::X, out, value);
  rollout_detail::choose_cubeful_multi(s, cs.candidates, starting_board(), two_money, 0, CubeStates::X, out, value);
  EXPECT_EQ(out[0], -7);
  EXPECT_EQ(out[1], -7);

  // A finished game is screened by its exact outcome, never evaluated.
  std::vector<Board> with_win = cs.candidates;
  with_win.push_back(tamrel::testing::finished_boards().at(2));
  rollout_detail::choose_cubeful_multi(s, with_win, starting_board(), two_money, 2, CubeStates::X, out, value);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(calls, 0);
}

// --- scoring ----------------------------------------------------------------------

TEST(RolloutChooserScoring, ARolloutStrategyIsScoredOnOneStrand) {
  auto base = std::make_shared<Screened>();
  const RolloutStrategy s(base, cfg(8, MoveFilter{3, 0.3f}, 2));
  EXPECT_EQ(strand_plan(s).chunk, 4);
  EXPECT_TRUE(strand_plan(s).single_strand);
  EXPECT_EQ(scoring_strands(s, 100, 8), 1);  // 8 strands of 12 or 13 if it could

  std::vector<BenchmarkScenario> scenarios;
  std::mt19937 rng(21);
  for (const Board& pre : tamrel::testing::random_positions(8, 21u)) {
    BenchmarkScenario sc;
    sc.start_board = pre;
    sc.die1 = 1 + static_cast<int>(rng() % 6);
    sc.die2 = 1 + static_cast<int>(rng() % 6);
    const std::vector<Board> moves = possible_boards(pre, sc.die1, sc.die2);
    sc.ranked_boards = {flip(moves.front()), flip(moves.back())};
    sc.ranked_errors = {0.0, 0.1, 0.3};
    scenarios.push_back(sc);
  }
    const BenchmarkResult one = score_benchmarks(s, scenarios, 1);
  base->screen_threads.clear();
  const BenchmarkResult eight = score_benchmarks(s, scenarios, 8);
  EXPECT_EQ(eight.count, 8);
  EXPECT_EQ(eight.total_error, one.total_error);
  EXPECT_EQ(base->screen_threads, std::set<std::thread::id>{std::this_thread::get_id()});
  std::vector<double> each(scenarios.size(), -1.0);
  score_benchmarks_per_scenario(s, scenarios, each.data(), 8);
  double sum = 0.0;
  for (double e : each) sum += e;
  EXPECT_EQ(sum, one.total_error);
  EXPECT_EQ(base->screen_threads, std::set<std::thread::id>{std::this_thread::get_id()});
}
