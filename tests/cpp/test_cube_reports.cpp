// The cube reports of a position before the roll, each against a reference:
// a plain sequence of engine calls that the report must match bit for bit.
// At 1 ply, the evaluation turned to the side on roll with its efficiency
// and decision; at N plies, the decision followed by a separate cubeless
// multi-ply search for the probabilities.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "engine/analysis/cube_reports.h"
#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/search/cubeful.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/bits.h"
#include "tests/support/cube_compare.h"
#include "tests/support/cube_states.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using namespace tamrel::testing;  // the fixtures, cube states and comparisons

namespace {

std::shared_ptr<Strategy> five_networks() {
  static const std::shared_ptr<Strategy> s = [] {
    std::array<std::shared_ptr<NeuralNetwork>, 5> n;
    for (int p = 0; p < 5; ++p)
      n[static_cast<std::size_t>(p)] = std::make_shared<NeuralNetwork>(
          4 + p, p == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.3f, 520u + static_cast<std::uint32_t>(p));
    return std::make_shared<GamePlanStrategy>(n[0], n[1], n[2], n[3], n[4]);
  }();
  return s;
}

std::vector<CubeInfo> cube_states() {
  CubeInfo fixed = money(CubeOwner::CENTERED, true, true);
  fixed.cube_x_override = 0.5f;
  CubeInfo zero = match_cube(5, 3, 2, CubeOwner::PLAYER);
  zero.cube_x_override = 0.0f;
  CubeInfo nan = money(CubeOwner::OPPONENT, false, true);
  nan.cube_x_override = std::numeric_limits<float>::quiet_NaN();
  CubeInfo dead = money();
  dead.max_cube_value = 1;
  return {money(CubeOwner::CENTERED, true, true), fixed, zero, nan, dead, match_cube(3, 1, 1, CubeOwner::CENTERED),
          match_cube(4, 4, 1, CubeOwner::CENTERED)};
}

std::vector<Board> boards() {
  std::vector<Board> b = random_positions(4, 91u);
  b.push_back(starting_board());
  b.push_back(bearoff_board(770u, 529u));
  return b;
}

// The 1-ply reference. The turn of the probabilities and the reported
// equity are written out rather than taken from the helpers the report
// uses, so that the reference shares no arithmetic with the code under test;
// the outcomes the board rules out are removed by the rule's own function.
OnePlyCubeReport reference_1ply(const Board& board, const CubeInfo& cube, const Strategy& s) {
  OnePlyCubeReport r;
  r.is_race = is_race(board);
  const Probs q = s.evaluate_probs(flip(board), r.is_race);
  r.probs = without_impossible_gammons(board, {1.0f - q[0], q[3], q[4], q[1], q[2]});
  float x = cube.cube_x_override;
  if (!(x >= 0.0f)) x = cube_efficiency(r.probs, board, r.is_race);
  r.cube_x = x;
  r.decision = cube_decision_1ply(r.probs, cube, x);
  const Probs& p = r.probs;
  r.cubeless_equity = ((((2.0f * p[0] - 1.0f) + p[1]) - p[3]) + p[2]) - p[4];
  return r;
}

// The N-ply reference: the decision, then a cubeless search built for the
// probabilities, cleared and dropped (the turn and the equity written out as
// in the 1-ply reference).
NplyCubeReport reference_nply(const Board& board, const CubeInfo& cube, const std::shared_ptr<Strategy>& s,
                           const BearoffDB* db, const NplyCubeSearch& o) {
  NplyCubeReport r;
  if (o.with_details)
    r.decision = cube_decision_nply_with_details(board, cube, *s, o.n_plies, o.filter, o.n_threads, r.details,
                                                 o.filter_strategy);
  else
    r.decision = cube_decision_nply(board, cube, *s, o.n_plies, o.filter, o.n_threads, o.filter_strategy);
  const Board f = flip(board);
  MultiPlyStrategy search(s, o.n_plies, o.filter, false, o.parallel_probs, o.probs_threads);
  if (db) search.set_bearoff_db(db);
  const Probs q = search.evaluate_probs(f, f);
  search.clear_cache();
  r.probs = without_impossible_gammons(board, {1.0f - q[0], q[3], q[4], q[1], q[2]});
  const Probs& p = r.probs;
  r.cubeless_equity = ((((2.0f * p[0] - 1.0f) + p[1]) - p[3]) + p[2]) - p[4];
  return r;
}

void expect_same(const OnePlyCubeReport& a, const OnePlyCubeReport& b) {
  EXPECT_EQ(a.probs, b.probs);
  EXPECT_TRUE(same_bits(a.cubeless_equity, b.cubeless_equity));
  EXPECT_EQ(a.cube_x, b.cube_x);
  EXPECT_TRUE(same(a.decision, b.decision));
  EXPECT_EQ(a.is_race, b.is_race);
}

void expect_same(const NplyCubeReport& a, const NplyCubeReport& b) {
  EXPECT_EQ(a.probs, b.probs);
  EXPECT_EQ(a.cubeless_equity, b.cubeless_equity);
  EXPECT_TRUE(same(a.decision, b.decision));
  EXPECT_TRUE(same(a.details, b.details));
}

}  // namespace

TEST(CubeReports, OnePlyEqualsTheReferenceSequence) {
  const std::shared_ptr<Strategy> s = five_networks();
  for (const Board& b : boards())
    for (const CubeInfo& c : cube_states()) {
      SCOPED_TRACE(::testing::Message() << "away " << c.away1 << "-" << c.away2 << " x " << c.cube_x_override);
      expect_same(cube_report_1ply(b, c, s, nullptr), reference_1ply(b, c, *s));
    }
}

TEST(CubeReports, OnePlyUsesTheOverrideAsGiven) {
  CubeInfo c = money();
  c.cube_x_override = 0.0f;
  EXPECT_EQ(cube_report_1ply(starting_board(), c, five_networks(), nullptr).cube_x, 0.0f);
  c.cube_x_override = -1.0f;
  EXPECT_EQ(cube_report_1ply(starting_board(), c, five_networks(), nullptr).cube_x, 0.68f);  // contact
}

TEST(CubeReports, OnePlyAnswersBearoffsFromALoadedDatabase) {
  const Board b = bearoff_board(770u, 529u);
  const std::shared_ptr<Strategy> s = five_networks();
  const BearoffStrategy exact(s, &generated_db());
  expect_same(cube_report_1ply(b, money(), s, &generated_db()), reference_1ply(b, money(), exact));
  // A database that holds nothing is ignored.
  const BearoffDB empty;
  expect_same(cube_report_1ply(b, money(), s, &empty), reference_1ply(b, money(), *s));
}

TEST(CubeReports, NplyEqualsTheReferenceSequence) {
  const std::shared_ptr<Strategy> s = five_networks();
  NplyCubeSearch o;
  o.n_plies = 2;
  o.filter = MoveFilter{5, 0.08f};
  const std::vector<Board> bs = boards();
  for (const Board& b : bs)
    for (const CubeInfo& c : {money(CubeOwner::CENTERED, true, true), match_cube(5, 3, 2, CubeOwner::OPPONENT)})
      expect_same(cube_report_nply(b, c, s, nullptr, o), reference_nply(b, c, s, nullptr, o));
  // One ply: the decision at one ply and the strategy's own probabilities.
  o.n_plies = 1;
  expect_same(cube_report_nply(bs[0], money(), s, nullptr, o), reference_nply(bs[0], money(), s, nullptr, o));
}

TEST(CubeReports, NplyWithDetailsScreenThreadsAndDatabase) {
  const std::shared_ptr<Strategy> s = five_networks();
  const PubEval screen(PubEval::WeightSource::TESAURO);
  NplyCubeSearch o;
  o.n_plies = 2;
  o.with_details = true;
  o.filter_strategy = &screen;
  o.n_threads = 3;
  o.parallel_probs = true;
  o.probs_threads = 3;
  const Board b = random_positions(1, 17u)[0];
  expect_same(cube_report_nply(b, money(CubeOwner::CENTERED, true, true), s, nullptr, o),
              reference_nply(b, money(CubeOwner::CENTERED, true, true), s, nullptr, o));

  o.with_details = false;
  const Board race = bearoff_board(4000u, 3500u);
  const auto exact = std::make_shared<BearoffStrategy>(s, &generated_db());
  expect_same(cube_report_nply(race, money(), s, &generated_db(), o),
              reference_nply(race, money(), exact, &generated_db(), o));
}

TEST(CubeReports, NplyProbabilitiesAreACubelessSearchs) {
  // The reported probabilities are the cubeless search's of the position
  // seen by the opponent, turned; the calling thread's position cache is
  // left empty and the hit counters at zero.
  const std::shared_ptr<Strategy> s = five_networks();
  NplyCubeSearch o;
  o.n_plies = 2;
  const Board b = random_positions(1, 23u)[0];
  const NplyCubeReport r = cube_report_nply(b, money(), s, nullptr, o);
  const MultiPlyStrategy search(s, 2, o.filter, false, false, 0);
  EXPECT_EQ(search.cache_size(), 0u);
  EXPECT_EQ(search.cache_hits(), 0u);
  EXPECT_EQ(search.cache_misses(), 0u);
  const Board f = flip(b);
  EXPECT_EQ(r.probs.probs(), invert_probs(search.evaluate_probs(f, f)));
  EXPECT_EQ(r.cubeless_equity, reported_equity_f(r.probs));
}
