// Cubeful N-ply evaluation: exact values where the tree needs no network,
// the 1-ply conversion, money-play invariants of the N-ply cube decision,
// decisions played on against the reported ones, cross-checks between the
// equity and the decision paths, bear-offs from the database, the plan-pair
// fast path against plain evaluation, many cube states and deep searches,
// parallel against serial, and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/nn/network.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_cache.h"
#include "engine/search/multiply_strategy.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/bits.h"
#include "tests/support/cube_states.h"
#include "tests/support/random_play.h"
#include "tests/support/search_strategies.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using tamrel::testing::board_of;
using tamrel::testing::generated_db;
using tamrel::testing::match_cube;
using tamrel::testing::money;
using tamrel::testing::NoEvaluation;

namespace {

const MoveFilter kFilter{5, 0.08f};

// Every field, each by its bits (the struct's padding is not compared).
bool same_decision(const CubeDecision& a, const CubeDecision& b) {
  using tamrel::testing::same_bits;
  return same_bits(a.equity_nd, b.equity_nd) && same_bits(a.equity_dt, b.equity_dt) &&
         same_bits(a.equity_dp, b.equity_dp) && a.should_double == b.should_double &&
         a.should_take == b.should_take && same_bits(a.optimal_equity, b.optimal_equity) &&
         a.is_beaver == b.is_beaver;
}

// Hides the class of the strategy it forwards to, so the recursion scores
// candidates one by one through evaluate_probs.
class Opaque : public Strategy {
 public:
  explicit Opaque(const Strategy& s) : s_(s) {}
  double evaluate(const Board& b, bool race) const override { return s_.evaluate(b, race); }
  Probs evaluate_probs(const Board& b, bool race) const override { return s_.evaluate_probs(b, race); }

 private:
  const Strategy& s_;
};

std::shared_ptr<NeuralNetwork> make_net(int n_inputs, std::uint32_t seed, int n_hidden = 6) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

// A random 196-input network: gammons as well as wins.
const Strategy& net_strategy() {
  static const NNStrategy s(make_net(TESAURO_INPUTS, 77u, 8));
  return s;
}

const Strategy& pubeval() {
  static const PubEval s(PubEval::WeightSource::TESAURO);
  return s;
}

// The side on roll has two checkers on its 1-point: every roll bears both
// off and wins a gammon (the opponent is home-free of none of its 15).
Board gammon_in_one() { return board_of({{1, 2}}, {{13, 15}}); }

// The side on roll has lost a gammon: the opponent has borne off all.
Board lost_gammon() { return board_of({{13, 15}}, {}); }

std::vector<Board> positions(int n, std::uint32_t seed) { return tamrel::testing::random_positions(n, seed); }

float equity(const Board& b, const CubeInfo& c, const Strategy& s, int plies, int threads = 1) {
  return cubeful_equity_nply(b, c, s, plies, kFilter, threads, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact cases

TEST(CubefulExact, GammonInOneRollIsTooGoodOrDoublePass) {
  const NoEvaluation none;
  for (int plies = 2; plies <= 4; ++plies) {
    // Without the Jacoby rule the gammon is worth more than a cash: too good.
    EXPECT_EQ(equity(gammon_in_one(), money(), none, plies), 2.0f) << plies;
    // Under it only a single game counts undoubled: double, pass.
    EXPECT_EQ(equity(gammon_in_one(), money(CubeOwner::CENTERED, true), none, plies), 1.0f) << plies;
    // Owned by the opponent the cube cannot be turned: the gammon counts.
    EXPECT_EQ(equity(gammon_in_one(), money(CubeOwner::OPPONENT, true), none, plies), 2.0f) << plies;
    const Probs p = cubeful_probs_nply(gammon_in_one(), money(), none, plies, kFilter, 1, nullptr);
    EXPECT_EQ(p, (Probs{1.f, 1.f, 0.f, 0.f, 0.f})) << plies;

    const CubeDecision d = cube_decision_nply(gammon_in_one(), money(), none, plies, kFilter, 1, nullptr);
    EXPECT_EQ(d.equity_nd, 2.0f);
    EXPECT_EQ(d.equity_dt, 4.0f);
    EXPECT_EQ(d.equity_dp, 1.0f);
    EXPECT_FALSE(d.should_double);
    EXPECT_FALSE(d.should_take);
    EXPECT_EQ(d.optimal_equity, 2.0f);
  }
}

TEST(CubefulExact, LostGammonGivesFixedValuesAtEveryDepth) {
  const NoEvaluation none;
  for (int plies = 1; plies <= 3; ++plies) {
    EXPECT_EQ(equity(lost_gammon(), money(), none, plies), -2.0f) << plies;
    EXPECT_EQ(equity(lost_gammon(), money(CubeOwner::CENTERED, true), none, plies), -1.0f) << plies;
    EXPECT_EQ(equity(lost_gammon(), money(CubeOwner::PLAYER, true), none, plies), -2.0f) << plies;
    const auto pe = cubeful_probs_and_equity_nply(lost_gammon(), money(), none, plies, kFilter, 1, nullptr);
    EXPECT_EQ(pe.first, (Probs{0.f, 0.f, 0.f, 1.f, 0.f})) << plies;
    EXPECT_EQ(pe.second, -2.0f);
  }
  // Match play: the loss of two points at 3-away/5-away.
  const CubeInfo m = match_cube(3, 5, 1, CubeOwner::CENTERED);
  // Two points to the opponent leave 3-away/3-away.
  EXPECT_EQ(equity(lost_gammon(), m, none, 2), mwc2eq(get_met(3, 3, false), 3, 5, 1, false));
}

TEST(CubefulExact, OnePlyIsTheJanowskiConversion) {
  const Strategy& s = net_strategy();
  const std::vector<CubeInfo> cubes = {money(), money(CubeOwner::PLAYER), money(CubeOwner::OPPONENT),
                                       money(CubeOwner::CENTERED, true), match_cube(5, 3, 1, CubeOwner::CENTERED),
                                       match_cube(4, 7, 2, CubeOwner::OPPONENT)};
  for (const Board& b : positions(25, 11u)) {
    const PossibleProbs p = without_impossible_gammons(b, invert_probs(s.evaluate_probs(flip(b), is_race(b))));
    const auto pips = pip_counts(b);
    const float x = cube_efficiency(p, is_race(b), pips.first, pips.second);
    for (const CubeInfo& c : cubes) {
      const float e = equity(b, c, s, 1);
      if (c.is_money())
        EXPECT_EQ(e, cl2cf_money(p, c.owner, x, c.jacoby && c.owner == CubeOwner::CENTERED));
      else
        EXPECT_EQ(e, cl2cf(p, c, x));
      const CubeDecision d = cube_decision_nply(b, c, s, 1, kFilter, 1, nullptr);
      const CubeDecision r = cube_decision_1ply(p, c, b, is_race(b));
      EXPECT_EQ(d.equity_nd, r.equity_nd);
      EXPECT_EQ(d.equity_dt, r.equity_dt);
      EXPECT_EQ(d.should_double, r.should_double);
      EXPECT_EQ(d.should_take, r.should_take);
      EXPECT_EQ(d.optimal_equity, r.optimal_equity);
    }
  }
}

// A money cube at its cap can never be turned: the Jacoby rule has nothing
// to do, and a gammon counts, finished or not, at every depth, whoever
// holds the cube. An unfinished position is worth its cubeless value.
TEST(CubefulExact, ADeadMoneyCubeCountsTheGammonAtEveryDepth) {
  const NoEvaluation none;
  std::vector<CubeInfo> dead;
  for (CubeOwner owner : {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT})
    for (bool jacoby : {false, true}) {
      CubeInfo c = money(owner, jacoby);
      c.max_cube_value = 1;
      dead.push_back(c);
      c.cube_value = c.max_cube_value = 4;
      c.cube_x_override = 0.9f;
      dead.push_back(c);
    }
  for (const CubeInfo& c : dead) {
    for (int plies = 1; plies <= 3; ++plies) EXPECT_EQ(equity(lost_gammon(), c, none, plies), -2.0f) << plies;
    for (int plies = 2; plies <= 3; ++plies) EXPECT_EQ(equity(gammon_in_one(), c, none, plies), 2.0f) << plies;
  }
  const Strategy& s = net_strategy();
  for (const Board& b : positions(25, 59u)) {
    const PossibleProbs p = without_impossible_gammons(b, invert_probs(s.evaluate_probs(flip(b), is_race(b))));
    const float two = equity(b, dead[0], s, 2);
    for (const CubeInfo& c : dead) {
      EXPECT_EQ(equity(b, c, s, 1), cubeless_equity_f(p));
      EXPECT_EQ(equity(b, c, s, 2), two);
    }
  }
}

// All fifteen checkers on points 2 to 6 against the opponent's last one on
// its 2-point: every roll can bear a checker off, which loses a single game
// for sure, where any other play loses a gammon. Each move is chosen on
// probabilities without the outcomes it rules out, so a network that fears
// a gammon after a checker is off chooses the saves, and the value is the
// database's exact one at every depth, in every cube state.
TEST(CubefulExact, MovesAreChosenWithoutTheOutcomesTheyRuleOut) {
  const Board save = board_of({{2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}}, {{23, 1}});
  const Probs exact = generated_db().lookup_probs(save, false);
  ASSERT_EQ(exact, (Probs{0.f, 0.f, 0.f, 0.f, 0.f}));
  const auto fearing = std::make_shared<tamrel::testing::GammonFearing>();
  for (int plies = 2; plies <= 3; ++plies) {
    for (const CubeInfo& c : {money(), money(CubeOwner::PLAYER, true), match_cube(2, 4, 2, CubeOwner::PLAYER)}) {
      const auto pe = cubeful_probs_and_equity_nply(save, c, *fearing, plies, kFilter, 1, nullptr);
      EXPECT_EQ(pe.first, exact) << plies;
      EXPECT_EQ(pe.second, -1.0f) << plies;  // the cube's worth
    }
    // The cubeless tree of a search: the same recursion with a dead cube.
    const MultiPlyStrategy search(fearing, plies, kFilter, false, false, 0);
    EXPECT_EQ(search.evaluate_probs(flip(save), flip(save)), invert_probs(exact)) << plies;
  }
}

// A doubled cube that is worth more than a cash while the undoubled one is
// not: from two plies on the root doubles, and the opponent passes.
TEST(CubefulExact, RootCubeActionAtTwoPliesAndMore) {
  const Strategy& s = net_strategy();
  int seen = 0;
  for (const Board& b : positions(200, 5u)) {
    const CubeDecision d = cube_decision_nply(b, money(), s, 2, kFilter, 1, nullptr);
    const float e = equity(b, money(), s, 2);
    // The same tree valued two ways: the equity applies the root's cube
    // action to the decision's no-double and double/take values.
    const float expected = (d.equity_nd <= d.equity_dt && d.equity_nd <= 1.0f) ? std::min(d.equity_dt, 1.0f)
                                                                                : d.equity_nd;
    EXPECT_EQ(e, expected);
    if (d.equity_dt > 1.0f && d.equity_nd <= 1.0f) {
      EXPECT_EQ(e, 1.0f);
      ++seen;
    }
    // No double with no_double: the decision's no-double branch.
    float nd = 0.0f;
    const CubeInfo c = money();
    cubeful_equity_nply_multi(b, &c, 1, s, 2, &nd, kFilter, 1, nullptr, true, nullptr, false);
    EXPECT_EQ(nd, d.equity_nd);
  }
  EXPECT_GT(seen, 0);
}

// ---------------------------------------------------------------------------
// Invariants

TEST(CubefulInvariants, MoneyDecisionsOnRandomPositions) {
  const Strategy& s = net_strategy();
  const std::vector<Board> bs = positions(40, 99u);
  for (std::size_t i = 0; i < bs.size(); ++i) {
    const int plies = i % 8 == 0 ? 3 : 2;
    for (const CubeInfo& c : {money(), money(CubeOwner::PLAYER), money(CubeOwner::CENTERED, true)}) {
      const CubeDecision d = cube_decision_nply(bs[i], c, s, plies, kFilter, 1, nullptr);
      EXPECT_EQ(d.equity_dp, 1.0f);
      EXPECT_EQ(d.should_double, std::min(1.0f, d.equity_dt) > d.equity_nd);
      EXPECT_EQ(d.should_take, d.equity_dt <= 1.0f);
      EXPECT_EQ(d.optimal_equity, std::max(d.equity_nd, std::min(1.0f, d.equity_dt)));
      EXPECT_FALSE(d.is_beaver);
    }
    const CubeDecision o = cube_decision_nply(bs[i], money(CubeOwner::OPPONENT), s, 2, kFilter, 1, nullptr);
    EXPECT_FALSE(o.should_double);
    EXPECT_TRUE(o.should_take);
    EXPECT_EQ(o.optimal_equity, o.equity_nd);
  }
}

TEST(CubefulInvariants, BeaverDoublesANegativeTake) {
  const Strategy& s = net_strategy();
  int beavers = 0;
  for (const Board& b : positions(60, 123u)) {
    const CubeDecision plain = cube_decision_nply(b, money(), s, 2, kFilter, 1, nullptr);
    const CubeDecision bv = cube_decision_nply(b, money(CubeOwner::CENTERED, false, true), s, 2, kFilter, 1, nullptr);
    EXPECT_EQ(bv.is_beaver, plain.equity_dt < 0.0f);
    EXPECT_EQ(bv.equity_dt, plain.equity_dt < 0.0f ? 2.0f * plain.equity_dt : plain.equity_dt);
    beavers += bv.is_beaver;
  }
  EXPECT_GT(beavers, 0);
}

// With a cap of 2 or 3 on a cube of 1 neither side can ever beaver: a
// beaver would turn the doubled cube past the cap. The beaver flag then
// changes nothing, in the decision or anywhere in its tree.
TEST(CubefulInvariants, NoBeaverPastTheCap) {
  const Strategy& s = net_strategy();
  int negative_takes = 0;
  const std::vector<Board> boards = positions(30, 123u);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const Board& b = boards[i];
    CubeInfo plain = money();
    plain.max_cube_value = i % 2 == 0 ? 2 : 3;
    CubeInfo bv = money(CubeOwner::CENTERED, false, true);
    bv.max_cube_value = plain.max_cube_value;
    for (int plies : {1, 2, 3}) {
      const CubeDecision p = cube_decision_nply(b, plain, s, plies, kFilter, 1, nullptr);
      const CubeDecision d = cube_decision_nply(b, bv, s, plies, kFilter, 1, nullptr);
      EXPECT_FALSE(d.is_beaver);
      EXPECT_EQ(d.equity_nd, p.equity_nd);
      EXPECT_EQ(d.equity_dt, p.equity_dt);
      EXPECT_EQ(d.optimal_equity, p.optimal_equity);
      EXPECT_EQ(equity(b, bv, s, plies), equity(b, plain, s, plies));
      negative_takes += p.equity_dt < 0.0f;
    }
  }
  EXPECT_GT(negative_takes, 0);
}

TEST(CubefulInvariants, MatchDecisions) {
  const Strategy& s = net_strategy();
  for (const Board& b : positions(12, 31u)) {
    // The trailer doubles at once after the Crawford game.
    const CubeDecision pc = cube_decision_nply(b, match_cube(4, 1, 1, CubeOwner::CENTERED), s, 2, kFilter, 1, nullptr);
    EXPECT_TRUE(pc.should_double);
    EXPECT_EQ(pc.optimal_equity, std::min(pc.equity_dp, pc.equity_dt));
    // Crawford game: no double; the opponent's cube: no double.
    for (const CubeInfo& c :
         {match_cube(1, 4, 1, CubeOwner::CENTERED, true), match_cube(5, 5, 2, CubeOwner::OPPONENT)}) {
      const CubeDecision d = cube_decision_nply(b, c, s, 2, kFilter, 1, nullptr);
      EXPECT_FALSE(d.should_double);
      EXPECT_TRUE(d.should_take);
      EXPECT_EQ(d.optimal_equity, d.equity_nd);
    }
    const CubeInfo c = match_cube(7, 5, 1, CubeOwner::CENTERED);
    const CubeDecision d = cube_decision_nply(b, c, s, 2, kFilter, 1, nullptr);
    EXPECT_NEAR(d.equity_dp, mwc2eq(dp_mwc(7, 5, 1, false), 7, 5, 1, false), 0.0f);
    const float e = equity(b, c, s, 2);
    EXPECT_GE(e, -3.5f);
    EXPECT_LE(e, 3.5f);
  }
}

// A decision acted on in a game played on (rollout trials) is the reported
// one at every score but the trailer's after the Crawford game, bit for bit;
// there the values are the same and only the automatic double goes: the
// trailer doubles when that is worth more than playing on.
TEST(CubefulInvariants, DecisionsPlayedOnDifferOnlyForTheTrailerAfterTheCrawfordGame) {
  const Strategy& s = net_strategy();
  std::vector<CubeInfo> states = {money(), money(CubeOwner::PLAYER), money(CubeOwner::OPPONENT),
                                  money(CubeOwner::CENTERED, true, true)};
  for (int a1 = 1; a1 <= 4; ++a1)
    for (int a2 = 1; a2 <= 4; ++a2)
      for (bool crawford : {false, true}) {
        if (crawford && a1 != 1 && a2 != 1) continue;
        states.push_back(match_cube(a1, a2, 1, CubeOwner::CENTERED, crawford));
        states.push_back(match_cube(a1, a2, 2, CubeOwner::PLAYER, crawford));
      }
  std::vector<Board> boards = positions(6, 17u);
  boards.push_back(gammon_in_one());
  int plays_on = 0, doubles = 0;
  for (const Board& b : boards) {
    for (int plies : {1, 2}) {
      for (std::size_t first = 0; first < states.size(); first += CUBEFUL_DECISION_MAX_STATES) {
        const int n = static_cast<int>(std::min<std::size_t>(CUBEFUL_DECISION_MAX_STATES, states.size() - first));
        std::vector<CubeDecision> reported(static_cast<std::size_t>(n)), played(static_cast<std::size_t>(n));
        cube_decision_nply_multi(b, &states[first], n, s, plies, reported.data(), kFilter, 1, nullptr, false,
                                 DecisionUse::REPORTED);
        cube_decision_nply_multi(b, &states[first], n, s, plies, played.data(), kFilter, 1, nullptr, false,
                                 DecisionUse::PLAYED_ON);
        for (int i = 0; i < n; ++i) {
          const CubeInfo& c = states[first + static_cast<std::size_t>(i)];
          const CubeDecision& r = reported[static_cast<std::size_t>(i)];
          const CubeDecision& p = played[static_cast<std::size_t>(i)];
          const std::string at = std::to_string(c.away1) + "-" + std::to_string(c.away2) + " cube " +
                                 std::to_string(c.cube_value) + " plies " + std::to_string(plies);
          if (!trailer_must_double(c) || !may_double(c)) {
            EXPECT_TRUE(same_decision(r, p)) << at;
            continue;
          }
          EXPECT_TRUE(r.should_double) << at;
          EXPECT_EQ(p.equity_nd, r.equity_nd) << at;
          EXPECT_EQ(p.equity_dt, r.equity_dt) << at;
          EXPECT_EQ(p.equity_dp, r.equity_dp) << at;
          EXPECT_EQ(p.should_take, r.should_take) << at;
          const float cash = std::min(p.equity_dt, p.equity_dp);
          EXPECT_EQ(p.should_double, cash > p.equity_nd) << at;
          EXPECT_EQ(p.optimal_equity, p.should_double ? cash : p.equity_nd) << at;
          (p.should_double ? doubles : plays_on) += 1;
        }
      }
    }
  }
  // Both sides of the rule were met: too-good trailers and doubling ones.
  EXPECT_GT(plays_on, 0);
  EXPECT_GT(doubles, 0);
}

// State 0 chooses every move; every other state rides along, so each
// state's value does not depend on the others.
TEST(CubefulInvariants, StatesAreIndependentOfTheirCompanions) {
  const Strategy& s = net_strategy();
  const CubeInfo a = money(), b2 = money(CubeOwner::PLAYER), c = money(CubeOwner::CENTERED, true);
  for (const Board& b : positions(6, 7u)) {
    const std::array<CubeInfo, 3> first = {a, b2, c};
    std::array<float, 3> out{};
    cubeful_equity_nply_multi(b, first.data(), 3, s, 2, out.data(), kFilter, 1, nullptr, false, nullptr, false);
    EXPECT_EQ(out[0], equity(b, a, s, 2));
    // Copies of the first state get the first state's value.
    const std::array<CubeInfo, 3> copies = {b2, b2, b2};
    cubeful_equity_nply_multi(b, copies.data(), 3, s, 2, out.data(), kFilter, 1, nullptr, false, nullptr, false);
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(out[2], out[0]);
    EXPECT_EQ(out[0], equity(b, b2, s, 2));
  }
}

// More states than any fixed array would hold, and deep searches of one
// state: sizes come from the actual counts.
TEST(CubefulCapacity, ManyStatesAndDeepSearches) {
  const Strategy& s = pubeval();
  // A short bear-off with contact-free home boards.
  const Board b = board_of({{2, 2}, {4, 1}}, {{22, 2}, {20, 1}});
  const CubeInfo c = money(CubeOwner::CENTERED, true, true);
  std::vector<CubeInfo> many(70, c);
  std::vector<float> out(70, 99.0f);
  cubeful_equity_nply_multi(b, many.data(), 70, s, 4, out.data(), kFilter, 1, nullptr, false, nullptr, false);
  const float single = equity(b, c, s, 4);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], single) << i;
  for (int i = 64; i < 70; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 99.0f) << i;

  std::vector<CubeDecision> decisions(40);
  cube_decision_nply_multi(b, many.data(), 40, s, 4, decisions.data(), kFilter, 1, nullptr, false,
                           DecisionUse::REPORTED);
  const CubeDecision d = cube_decision_nply(b, c, s, 4, kFilter, 1, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(decisions[static_cast<std::size_t>(i)].equity_dt, d.equity_dt) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(decisions[static_cast<std::size_t>(i)].equity_dt, 0.0f) << i;

  // One state eight plies deep, a decision seven deep.
  const float deep = equity(b, c, s, 8);
  EXPECT_GE(deep, -1.0f);
  EXPECT_LE(deep, 1.0f);
  const CubeDecision dd = cube_decision_nply(b, c, s, 7, kFilter, 1, nullptr);
  EXPECT_EQ(dd.equity_dp, 1.0f);
  const std::array<CubeInfo, 2> pair = {c, c};
  std::array<float, 2> two{};
  cubeful_equity_nply_multi(b, pair.data(), 2, s, 8, two.data(), kFilter, 1, nullptr, false, nullptr, false);
  EXPECT_EQ(two[0], deep);
  EXPECT_EQ(two[1], deep);
}

// ---------------------------------------------------------------------------
// Bear-offs

namespace {

// Small bear-offs (both sides home, few checkers).
std::vector<Board> small_bearoffs() {
  return {board_of({{3, 1}, {5, 2}}, {{23, 1}, {21, 1}, {20, 1}}), board_of({{1, 1}, {6, 1}}, {{24, 2}, {19, 1}}),
          board_of({{2, 3}}, {{22, 2}, {19, 2}})};
}

}  // namespace

TEST(CubefulBearoff, DatabaseAnswersAtEveryDepth) {
  const BearoffDB& db = generated_db();
  const BearoffStrategy exact(std::make_shared<PubEval>(PubEval::WeightSource::TESAURO), &db);
  for (const Board& b : small_bearoffs()) {
    ASSERT_TRUE(db.is_bearoff(b));
    const Probs want = db.lookup_probs(b, false);
    for (int plies = 1; plies <= 3; ++plies) {
      const Probs got = cubeful_probs_nply(b, money(), exact, plies, kFilter, 1, nullptr);
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], want[k], 2e-5f) << plies << " " << k;
    }
  }
}

// A wrapper shares its base's identity; the database must still keep the
// two apart in the per-thread cache.
TEST(CubefulBearoff, CacheTellsWrapperFromBase) {
  const BearoffDB& db = generated_db();
  auto base = std::make_shared<NNStrategy>(make_net(TESAURO_INPUTS, 5u, 8));
  const BearoffStrategy wrapped(base, &db);
  const Board b = small_bearoffs()[0];
  const CubeInfo c = money();

  clear_cubeful_eval_cache();
  const Probs fresh_wrapped = cubeful_probs_nply(b, c, wrapped, 3, kFilter, 1, nullptr);
  clear_cubeful_eval_cache();
  const Probs fresh_base = cubeful_probs_nply(b, c, *base, 3, kFilter, 1, nullptr);
  ASSERT_NE(fresh_wrapped, fresh_base);
  // Each now meets a cache the other has filled.
  EXPECT_EQ(cubeful_probs_nply(b, c, wrapped, 3, kFilter, 1, nullptr), fresh_wrapped);
  EXPECT_EQ(cubeful_probs_nply(b, c, *base, 3, kFilter, 1, nullptr), fresh_base);

  // The word of a database changes with its contents, and stays 0 without.
  BearoffDB other;
  const std::uint64_t before = other.content_id();
  EXPECT_NE(before, db.content_id());
  other.generate();
  EXPECT_NE(other.content_id(), before);
  EXPECT_NE(cubeful_database_word(0, db.content_id()), 0u);
  EXPECT_NE(cubeful_database_word(0, db.content_id()), cubeful_database_word(0, other.content_id()));
}

// ---------------------------------------------------------------------------
// Plan-pair networks scored network by network

TEST(CubefulPairs, NetworkByNetworkMatchesPlainEvaluation) {
  std::array<std::shared_ptr<NeuralNetwork>, GamePlanPairStrategy::NUM_NETWORKS> nets;
  for (int i = 0; i < GamePlanPairStrategy::NUM_NETWORKS; ++i)
    nets[static_cast<std::size_t>(i)] =
        make_net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 300u + static_cast<std::uint32_t>(i));
  const GamePlanPairStrategy pair(nets);
  const Opaque plain(pair);
  for (const Board& b : positions(6, 17u)) {
    for (const CubeInfo& c : {money(), match_cube(3, 6, 1, CubeOwner::CENTERED)}) {
      const auto fast = cubeful_probs_and_equity_nply(b, c, pair, 2, kFilter, 1, nullptr);
      const auto slow = cubeful_probs_and_equity_nply(b, c, plain, 2, kFilter, 1, nullptr);
      EXPECT_NEAR(fast.second, slow.second, 2e-5f);
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(fast.first[k], slow.first[k], 2e-5f);
    }
  }
}

TEST(CubefulPairs, BackgameNetworksIncludingBlends) {
  std::vector<std::string> paths;
  for (int i = 0; i < 21; ++i) {
    const auto nn = make_net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 500u + static_cast<std::uint32_t>(i));
    paths.push_back(tamrel::testing::test_temp_path("cubeful_bg" + std::to_string(i) + ".w"));
    ASSERT_TRUE(nn->save_weights(paths.back()));
  }
  const BackgameAwarePairStrategy bg(paths, std::vector<int>(21, 6));
  const Opaque plain(bg);
  // A deep backgame of the side that moves next: three anchors in the
  // opponent's home board, far behind in the race.
  const Board b = board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                           {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}});
  // Two anchors there against a side well ahead in the race.
  const Board a = board_of({{24, 2}, {22, 2}, {13, 4}, {8, 4}, {6, 3}},
                           {{17, 2}, {18, 2}, {19, 3}, {20, 3}, {21, 3}, {23, 2}});
  std::vector<Board> bs = positions(4, 29u);
  for (const Board& x : {a, b}) {
    bs.push_back(x);
    bs.push_back(flip(x));
  }
  // The roots' candidates reach the backgame networks and their blends.
  int blended = 0, backgame = 0;
  for (const Board& x : bs)
    for (const DiceRoll& r : ALL_DICE_ROLLS)
      for (const Board& c : possible_boards(x, r.die1, r.die2)) {
        const int i = bg.select_nn_idx(c);
        blended += i > 20;
        backgame += i == 17 || i == 18;
      }
  EXPECT_GT(blended, 0);
  EXPECT_GT(backgame, 0);
  for (const Board& x : bs) {
    const auto fast = cubeful_probs_and_equity_nply(x, money(), bg, 2, kFilter, 1, nullptr);
    const auto slow = cubeful_probs_and_equity_nply(x, money(), plain, 2, kFilter, 1, nullptr);
    EXPECT_NEAR(fast.second, slow.second, 2e-5f);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(fast.first[k], slow.first[k], 2e-5f);
  }
}

// ---------------------------------------------------------------------------
// Threads

TEST(CubefulThreads, ParallelEqualsSerialBitForBit) {
  const Strategy& s = net_strategy();
  const std::vector<CubeInfo> cubes = {money(), money(CubeOwner::PLAYER, false, true),
                                       match_cube(5, 4, 1, CubeOwner::CENTERED)};
  for (const Board& b : positions(3, 41u)) {
    std::vector<float> serial(3), par(3);
    PossibleProbs ps{}, pp{};
    cubeful_equity_nply_multi(b, cubes.data(), 3, s, 3, serial.data(), kFilter, 1, nullptr, false, &ps, false);
    for (const int threads : {4, 8, 30}) {
      clear_cubeful_eval_cache();
      cubeful_equity_nply_multi(b, cubes.data(), 3, s, 3, par.data(), kFilter, threads, nullptr, false, &pp, false);
      EXPECT_EQ(par, serial) << threads;
      EXPECT_EQ(pp, ps) << threads;
    }
    const CubeDecision ds = cube_decision_nply(b, cubes[2], s, 3, kFilter, 1, nullptr);
    const CubeDecision dp = cube_decision_nply(b, cubes[2], s, 3, kFilter, 6, nullptr);
    EXPECT_EQ(dp.equity_nd, ds.equity_nd);
    EXPECT_EQ(dp.equity_dt, ds.equity_dt);
    EXPECT_EQ(dp.should_double, ds.should_double);
  }
}

TEST(CubefulThreads, EvaluatorErrorsReachTheCaller) {
  const NoEvaluation none;
  const Board b = tamrel::testing::random_positions(1, 3u)[0];
  for (const int threads : {1, 8})
    EXPECT_THROW(equity(b, money(), none, 3, threads), std::logic_error) << threads;
  // The pool and the caches stay usable.
  EXPECT_EQ(equity(gammon_in_one(), money(), none, 3, 8), 2.0f);
}

// ---------------------------------------------------------------------------
// Counters

TEST(CubefulCounters, ResetReadAndPrint) {
  reset_cubeful_counters();
  equity(tamrel::testing::random_positions(1, 8u)[0], money(), net_strategy(), 2);
  const CubefulCounters c = get_cubeful_counters();
  EXPECT_EQ(c.leaf_count, 0);
  EXPECT_EQ(c.internal_count, 0);
  EXPECT_EQ(c.cache_hit_count, 0);
  EXPECT_EQ(c.move_gen_count, 0);
  EXPECT_EQ(c.total_candidates, 0);

  ::testing::internal::CaptureStdout();
  print_cubeful_counters();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  Leaf evaluations: 0\n"
            "  Internal nodes:   0\n"
            "  Cache hits:       0\n"
            "  Move gen calls:   0\n"
            "  Total candidates: 0 (avg 0.0)\n");

  detail::cubeful_move_gen_count.fetch_add(4);
  detail::cubeful_total_candidates.fetch_add(10);
  ::testing::internal::CaptureStdout();
  print_cubeful_counters();
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  Total candidates: 10 (avg 2.5)\n"), std::string::npos) << out;
  reset_cubeful_counters();
  EXPECT_EQ(get_cubeful_counters().total_candidates, 0);
}
