// The cube decision with per-roll details and the node table under it:
// positions whose values follow by hand (game-ending rolls, certain cashes
// and gammons, bear-offs from the database), the decision as the average
// of its rolls and each roll as the average of its replies, the table's
// slot and generation rules, a cross-check of the recursion against the
// other cubeful recursion, parallel and concurrent calls against serial
// ones, and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/cube/match_equity.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/search/cube_details.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_multi.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/cube_compare.h"
#include "tests/support/cube_states.h"
#include "tests/support/random_play.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::board_of;
using tamrel::testing::generated_db;
using tamrel::testing::match_cube;
using tamrel::testing::money;
using tamrel::testing::NoEvaluation;
using tamrel::testing::random_positions;

namespace {

const MoveFilter kFilter{5, 0.08f};

std::shared_ptr<GamePlanStrategy> five_networks(std::uint32_t seed) {
  std::array<std::shared_ptr<NeuralNetwork>, 5> n;
  for (int p = 0; p < 5; ++p)
    n[static_cast<std::size_t>(p)] = std::make_shared<NeuralNetwork>(
        3 + p, p == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.3f, seed + static_cast<std::uint32_t>(p));
  return std::make_shared<GamePlanStrategy>(n[0], n[1], n[2], n[3], n[4]);
}

const GamePlanStrategy& five() {
  static const std::shared_ptr<GamePlanStrategy> s = five_networks(310u);
  return *s;
}

const Strategy& net_strategy() {
  static const NNStrategy s(std::make_shared<NeuralNetwork>(8, TESAURO_INPUTS, 0.3f, 77u));
  return s;
}

struct Decided {
  CubeDecision decision;
  TwoPlyDetails details;
};

Decided decide(const Board& b, const CubeInfo& c, const Strategy& s, int plies, int threads = 1,
           const Strategy* filter = nullptr) {
  Decided r;
  r.decision = cube_decision_nply_with_details(b, c, s, plies, kFilter, threads, r.details, filter);
  return r;
}

double weighted(const std::vector<PlayerRollDetail>& rolls) {
  double sum = 0;
  for (std::size_t a = 0; a < rolls.size(); ++a) sum += ALL_DICE_ROLLS[a].weight * double(rolls[a].cubeful_equity);
  return sum / 36.0;
}

double weighted(const std::vector<OpponentRollDetail>& replies) {
  double sum = 0;
  for (std::size_t r = 0; r < replies.size(); ++r)
    sum += ALL_DICE_ROLLS[r].weight * double(replies[r].cubeful_equity);
  return sum / 36.0;
}

bool same(const Decided& a, const Decided& b) {
  return tamrel::testing::same(a.decision, b.decision) && tamrel::testing::same(a.details, b.details);
}

bool contains(const std::vector<Board>& boards, const Board& b) {
  return std::find(boards.begin(), boards.end(), b) != boards.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Node table

TEST(CubeDetailsNodeCache, ProbeAndStoreRules) {
  CubefulNodeCache table;
  const std::uint64_t gen = next_node_cache_generation();
  const Board b = starting_board();
  const std::array<float, 4> v1 = {0.1f, 0.2f, 0.3f, 0.4f}, v2 = {0.5f, 0.6f, 0.7f, 0.8f};
  const PossibleProbs p = keep_raw_values({0.6f, 0.2f, 0.01f, 0.1f, 0.02f});
  std::array<float, 4> out{};
  PossibleProbs po{};

  table.store(b, 3, 4, gen, v1.data(), nullptr);
  EXPECT_FALSE(table.probe(b, 3, 4, gen, out.data(), &po));  // no probabilities kept
  ASSERT_TRUE(table.probe(b, 3, 4, gen, out.data(), nullptr));
  EXPECT_EQ(out, v1);
  table.store(b, 3, 4, gen, v1.data(), &p);
  // Stored again without probabilities: new values, the old probabilities.
  table.store(b, 3, 4, gen, v2.data(), nullptr);
  ASSERT_TRUE(table.probe(b, 3, 4, gen, out.data(), &po));
  EXPECT_EQ(out, v2);
  EXPECT_EQ(po, p);
  // Depth, state count and board are part of the key.
  EXPECT_FALSE(table.probe(b, 2, 4, gen, out.data(), nullptr));
  EXPECT_FALSE(table.probe(b, 3, 2, gen, out.data(), nullptr));
  EXPECT_FALSE(table.probe(flip(random_positions(1, 4u)[0]), 3, 4, gen, out.data(), nullptr));
  // Another decision's generation sees nothing, and its store takes the slot.
  const std::uint64_t later = next_node_cache_generation();
  EXPECT_GT(later, gen);
  EXPECT_FALSE(table.probe(b, 3, 4, later, out.data(), nullptr));
  table.store(b, 3, 4, later, v1.data(), nullptr);
  EXPECT_FALSE(table.probe(b, 3, 4, later, out.data(), &po));  // the old probabilities are not this key's
  EXPECT_FALSE(table.probe(b, 3, 4, gen, out.data(), nullptr));
  // No states, nothing stored.
  table.store(b, 5, 0, later, v1.data(), &p);
  EXPECT_FALSE(table.probe(b, 5, 0, later, out.data(), nullptr));
}

TEST(CubeDetailsNodeCache, FourSlotsPerHomeThenTheHomeIsReplaced) {
  // Five boards whose keys share a home slot.
  std::vector<Board> boards;
  Board b = starting_board();
  const std::size_t home = CubefulNodeCache::home_slot(b, 2, 8);
  boards.push_back(b);
  for (int i = 1; boards.size() < 5 && i < 2000000; ++i) {
    Board c = b;
    c[3] = i % 1000;
    c[9] = -(i / 1000);
    if (CubefulNodeCache::home_slot(c, 2, 8) == home) boards.push_back(c);
  }
  ASSERT_EQ(boards.size(), 5u);

  CubefulNodeCache table;
  const std::uint64_t gen = next_node_cache_generation();
  std::array<float, 8> v{}, out{};
  for (std::size_t k = 0; k < 5; ++k) {
    v.fill(static_cast<float>(k));
    table.store(boards[k], 2, 8, gen, v.data(), nullptr);
    if (k < 4)
      for (std::size_t j = 0; j <= k; ++j) {
        ASSERT_TRUE(table.probe(boards[j], 2, 8, gen, out.data(), nullptr)) << k << " " << j;
        EXPECT_EQ(out[7], static_cast<float>(j));
      }
  }
  EXPECT_FALSE(table.probe(boards[0], 2, 8, gen, out.data(), nullptr));
  for (std::size_t j = 1; j < 5; ++j) {
    ASSERT_TRUE(table.probe(boards[j], 2, 8, gen, out.data(), nullptr)) << j;
    EXPECT_EQ(out[0], static_cast<float>(j));
  }
}

TEST(CubeDetailsNodeCache, EntriesWidenWithTheStateCounts) {
  CubefulNodeCache table;
  EXPECT_EQ(table.stride(), 0);
  const std::uint64_t gen = next_node_cache_generation();
  const Board b = starting_board();
  std::vector<float> small = {1.f, 2.f, 3.f, 4.f};
  std::vector<float> wide(100), out(256);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i) * 0.5f;
  table.store(b, 2, 4, gen, small.data(), nullptr);
  EXPECT_EQ(table.stride(), 4);
  table.store(b, 3, 100, gen, wide.data(), nullptr);
  EXPECT_EQ(table.stride(), 128);
  ASSERT_TRUE(table.probe(b, 2, 4, gen, out.data(), nullptr));
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), small);
  ASSERT_TRUE(table.probe(b, 3, 100, gen, out.data(), nullptr));
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 100), wide);
  // Beyond the largest count the table holds, nodes go uncached.
  std::vector<float> huge(256, 1.0f);
  table.store(b, 4, 256, gen, huge.data(), nullptr);
  EXPECT_EQ(table.stride(), 128);
  EXPECT_FALSE(table.probe(b, 4, 256, gen, out.data(), nullptr));
}

// ---------------------------------------------------------------------------
// The recursion

TEST(CubeDetailsRecursion, FinishedBoardsNeedNoEvaluationAndCountNothing) {
  const NoEvaluation none;
  const Board lost = board_of({{13, 15}}, {});  // the opponent has borne off all: a gammon
  CubeInfo absent;
  absent.cube_value = -1;
  const std::array<CubeInfo, 5> states = {money(), money(CubeOwner::CENTERED, true), money(CubeOwner::PLAYER, true),
                                          absent, match_cube(3, 5, 1, CubeOwner::CENTERED)};
  const std::uint64_t gen = next_node_cache_generation();
  reset_cubeful_counters();
  for (int pass = 0; pass < 2; ++pass) {
    std::array<float, 5> v{};
    PossibleProbs p{};
    cubeful_recursive_multi(lost, states.data(), 5, none, nullptr, 3, 1, false, v.data(), nullptr, &p, gen);
    EXPECT_EQ(v[0], -2.0f);
    EXPECT_EQ(v[1], -1.0f);
    EXPECT_EQ(v[2], -2.0f);
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_EQ(v[4], get_met(3, 3, false));  // two points to the opponent
    EXPECT_EQ(p.probs(), (Probs{0.f, 0.f, 0.f, 1.f, 0.f}));
  }
  const CubefulCounters c = get_cubeful_counters();
  EXPECT_EQ(c.leaf_count, 0);
  EXPECT_EQ(c.cache_hit_count, 1);  // the second pass
  // Without states only the probabilities are found; nothing is stored.
  PossibleProbs p{};
  for (int pass = 0; pass < 2; ++pass)
    cubeful_recursive_multi(lost, states.data(), 0, none, nullptr, 3, 1, false, nullptr, nullptr, &p, gen);
  EXPECT_EQ(get_cubeful_counters().cache_hit_count, 1);
}

// The other cubeful recursion chooses moves by its own rule (the best
// cubeless equity within a hair of the best cubeful one) from unsorted
// move lists; with a network, whose values never tie, both rules pick the
// same moves, so the two trees must agree.
TEST(CubeDetailsRecursion, AgreesWithTheOtherCubefulRecursion) {
  const Strategy& s = net_strategy();
  const std::vector<CubeInfo> cubes = {money(), money(CubeOwner::PLAYER, true, true),
                                       match_cube(5, 4, 1, CubeOwner::CENTERED),
                                       match_cube(3, 6, 2, CubeOwner::OPPONENT)};
  for (const Board& b : random_positions(6, 61u)) {
    for (const CubeInfo& c : cubes) {
      for (const int plies : {2, 3}) {
        float want = 0.0f;
        PossibleProbs want_p{};
        cubeful_equity_nply_multi(b, &c, 1, s, plies, &want, kFilter, 1, nullptr, false, &want_p, false);
        float got = 0.0f;
        PossibleProbs got_p{};
        cubeful_recursive_multi(b, &c, 1, s, nullptr, plies, 1, false, &got, nullptr, &got_p,
                                next_node_cache_generation());
        if (!c.is_money()) got = mwc2eq(got, c.away1, c.away2, c.cube_value, c.is_crawford);
        EXPECT_NEAR(got, want, 2e-6f) << plies;
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(got_p[k], want_p[k], 2e-6f) << plies << " " << k;
      }
    }
  }
}

// The gammon-save bear-off of test_cubeful.cpp in this recursion: its moves
// too are chosen without the outcomes they rule out, so a network that
// fears a gammon after a checker is off still bears one off, and every
// depth gives the database's exact single loss.
TEST(CubeDetailsRecursion, MovesAreChosenWithoutTheOutcomesTheyRuleOut) {
  const Board save = board_of({{2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}}, {{23, 1}});
  const Probs exact = generated_db().lookup_probs(save, false);
  const tamrel::testing::GammonFearing fearing;
  for (const CubeInfo& c : {money(), money(CubeOwner::PLAYER, true), match_cube(2, 4, 2, CubeOwner::PLAYER)})
    for (const int plies : {2, 3}) {
      float got = 0.0f;
      PossibleProbs got_p{};
      cubeful_recursive_multi(save, &c, 1, fearing, nullptr, plies, 1, false, &got, nullptr, &got_p,
                              next_node_cache_generation());
      if (!c.is_money()) got = mwc2eq(got, c.away1, c.away2, c.cube_value, c.is_crawford);
      EXPECT_EQ(got, -1.0f) << plies;
      EXPECT_EQ(got_p.probs(), exact) << plies;
    }
}

// ---------------------------------------------------------------------------
// Hand-worked decisions

// Every roll bears off the last two checkers: a gammon (the opponent has
// all 15 on its side of the board).
TEST(CubeDetailsExact, EveryRollEndsTheGame) {
  const NoEvaluation none;
  const Board b = board_of({{1, 2}}, {{13, 15}});
  for (const int plies : {2, 3}) {
    const Decided plain = decide(b, money(), none, plies);
    const Decided jacoby = decide(b, money(CubeOwner::CENTERED, true), none, plies);
    const CubeInfo m = match_cube(3, 5, 1, CubeOwner::CENTERED);
    const Decided match = decide(b, m, none, plies);
    for (std::size_t a = 0; a < 21; ++a) {
      for (const Decided* r : {&plain, &jacoby, &match})
        for (const PlayerRollDetail* e : {&r->details.nd[a], &r->details.dt[a]}) {
          EXPECT_TRUE(e->game_over);
          EXPECT_FALSE(e->opponent_dp);
          EXPECT_TRUE(e->opponent_rolls.empty());
          EXPECT_EQ(e->probs, (Probs{1.f, 1.f, 0.f, 0.f, 0.f}));
          EXPECT_EQ(e->checkers, board_of({}, {{13, 15}}));
        }
      EXPECT_EQ(plain.details.nd[a].cubeful_equity, 2.0f);
      EXPECT_EQ(plain.details.dt[a].cubeful_equity, 4.0f);
      EXPECT_EQ(jacoby.details.nd[a].cubeful_equity, 1.0f);  // only a single game counts undoubled
      EXPECT_EQ(jacoby.details.dt[a].cubeful_equity, 4.0f);
      // Two points at 3-away/5-away win the match at the doubled cube.
      EXPECT_EQ(match.details.nd[a].cubeful_equity, mwc2eq(get_met(1, 5, false), 3, 5, 1, false));
      EXPECT_EQ(match.details.dt[a].cubeful_equity, mwc2eq(1.0f, 3, 5, 2, false));
    }
    // Too good to double.
    EXPECT_EQ(plain.decision.equity_nd, 2.0f);
    EXPECT_EQ(plain.decision.equity_dt, 4.0f);
    EXPECT_FALSE(plain.decision.should_double);
    EXPECT_FALSE(plain.decision.should_take);
    EXPECT_EQ(plain.decision.optimal_equity, 2.0f);
    // Under the Jacoby rule a cash is worth as much as playing on: no double.
    EXPECT_EQ(jacoby.decision.equity_nd, 1.0f);
    EXPECT_FALSE(jacoby.decision.should_double);
    EXPECT_EQ(jacoby.decision.optimal_equity, 1.0f);
    EXPECT_NEAR(match.decision.equity_nd, weighted(match.details.nd), 1e-6);
  }
}

// The side on roll bears off both checkers with 3-3, 4-4, 5-5, 6-6 and 6-5
// (6 of 36) and otherwise loses a single game: the opponent bears off its
// last checker with any roll, doubling the player out first.
TEST(CubeDetailsExact, BearOffWithTheDatabase) {
  const BearoffDB& db = generated_db();
  const BearoffStrategy exact(five_networks(500u), &db);
  const Board b = board_of({{6, 1}, {5, 1}}, {{24, 1}});
  auto wins = [](const DiceRoll& r) {
    return (r.die1 == r.die2 && r.die1 >= 3) || (r.die1 == 5 && r.die2 == 6);
  };
  for (const int plies : {2, 3, 4}) {
    for (const bool beaver : {false, true}) {
      const Decided run = decide(b, money(CubeOwner::CENTERED, true, beaver), exact, plies);
      for (std::size_t a = 0; a < 21; ++a) {
        const bool win = wins(ALL_DICE_ROLLS[a]);
        const PlayerRollDetail &nd = run.details.nd[a], &dt = run.details.dt[a];
        EXPECT_EQ(nd.game_over, win) << a;
        EXPECT_EQ(dt.game_over, win) << a;
        EXPECT_TRUE(contains(possible_boards(b, ALL_DICE_ROLLS[a].die1, ALL_DICE_ROLLS[a].die2), nd.checkers));
        // Two plies list no replies; deeper, every loss is a cash.
        const bool cash = !win && plies > 2;
        EXPECT_EQ(nd.opponent_dp, cash) << a;
        EXPECT_EQ(dt.opponent_dp, cash) << a;
        EXPECT_TRUE(nd.opponent_rolls.empty());
        EXPECT_TRUE(dt.opponent_rolls.empty());
        EXPECT_NEAR(nd.cubeful_equity, win ? 1.0f : -1.0f, 1e-6f) << a;
        EXPECT_NEAR(dt.cubeful_equity, win ? 2.0f : -2.0f, 1e-6f) << a;
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(nd.probs[k], win && k == 0 ? 1.0f : 0.0f, 1e-6f);
      }
      const CubeDecision& d = run.decision;
      EXPECT_NEAR(d.equity_nd, -2.0f / 3.0f, 1e-6f);
      EXPECT_NEAR(d.equity_dt, beaver ? -8.0f / 3.0f : -4.0f / 3.0f, 1e-6f);
      EXPECT_EQ(d.is_beaver, beaver);
      EXPECT_EQ(d.equity_dp, 1.0f);
      EXPECT_FALSE(d.should_double);
      EXPECT_TRUE(d.should_take);
      EXPECT_NEAR(d.optimal_equity, -2.0f / 3.0f, 1e-6f);
    }
  }
}

// At two plies the probabilities after each move are the database's.
TEST(CubeDetailsExact, TwoPlyProbabilitiesOfBearOffsAreTheDatabases) {
  const BearoffDB& db = generated_db();
  const BearoffStrategy exact(std::make_shared<PubEval>(PubEval::WeightSource::TESAURO), &db);
  const std::vector<Board> boards = {board_of({{3, 1}, {5, 2}}, {{23, 1}, {21, 1}, {20, 1}}),
                                     board_of({{1, 1}, {6, 1}}, {{24, 2}, {19, 1}}),
                                     board_of({{2, 3}, {4, 4}}, {{22, 2}, {19, 2}})};
  for (const Board& b : boards) {
    const Decided run = decide(b, money(), exact, 2);
    for (const PlayerRollDetail& e : run.details.nd) {
      if (e.game_over) continue;
      const Probs want = db.lookup_probs(e.checkers, true);
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(e.probs[k], want[k], 1e-6f);
    }
  }
}

// Whatever the player rolls, the opponent then bears off its last two
// checkers and wins a gammon. Under the Jacoby rule the opponent cashes the
// undoubled cube; holding the doubled one it plays on for the gammon.
TEST(CubeDetailsExact, OpponentCashesOnlyWhereItMust) {
  const Board b = board_of({{13, 15}}, {{24, 2}});
  for (const int plies : {3, 4}) {
    for (const bool jacoby : {true, false}) {
      const Decided run = decide(b, money(CubeOwner::CENTERED, jacoby, false), five(), plies);
      for (std::size_t a = 0; a < 21; ++a) {
        const PlayerRollDetail &nd = run.details.nd[a], &dt = run.details.dt[a];
        EXPECT_FALSE(nd.game_over);
        EXPECT_EQ(nd.opponent_dp, jacoby);
        EXPECT_EQ(nd.opponent_rolls.size(), jacoby ? 0u : 21u);
        EXPECT_EQ(nd.cubeful_equity, jacoby ? -1.0f : -2.0f);
        EXPECT_FALSE(dt.opponent_dp);
        ASSERT_EQ(dt.opponent_rolls.size(), 21u);
        EXPECT_EQ(dt.cubeful_equity, -4.0f);
        for (std::size_t r = 0; r < 21; ++r) {
          const OpponentRollDetail& o = dt.opponent_rolls[r];
          EXPECT_EQ(o.die1, ALL_DICE_ROLLS[r].die1);
          EXPECT_EQ(o.die2, ALL_DICE_ROLLS[r].die2);
          EXPECT_EQ(o.cubeful_equity, -4.0f);
          EXPECT_EQ(o.probs, (Probs{0.f, 0.f, 0.f, 1.f, 0.f}));
          EXPECT_EQ(o.checkers[24], 0);  // borne off
          if (!jacoby) {
            EXPECT_EQ(nd.opponent_rolls[r].cubeful_equity, -2.0f);
          }
        }
      }
      EXPECT_EQ(run.decision.equity_nd, jacoby ? -1.0f : -2.0f);
      EXPECT_EQ(run.decision.equity_dt, -4.0f);
      EXPECT_FALSE(run.decision.should_double);
    }
  }
}

// The player is on the bar against a five-point board: only rolls with a 1
// enter, the others pass the unchanged board to the opponent.
TEST(CubeDetailsExact, RollsWithoutALegalMoveKeepTheBoard) {
  const Board b = board_of({{6, 5}, {8, 3}, {13, 4}, {24, 2}},
                           {{19, 2}, {20, 2}, {21, 2}, {22, 2}, {23, 2}, {12, 3}, {1, 2}}, 1);
  const Decided run = decide(b, money(), five(), 3);
  for (std::size_t a = 0; a < 21; ++a) {
    const DiceRoll& r = ALL_DICE_ROLLS[a];
    const PlayerRollDetail& e = run.details.nd[a];
    const bool enters = r.die1 == 1 || r.die2 == 1;
    EXPECT_EQ(e.checkers == b, !enters) << a;
    ASSERT_EQ(e.opponent_rolls.size(), 21u);
    // The replies start from the board the player left.
    for (std::size_t k = 0; k < 21; ++k) {
      const DiceRoll& o = ALL_DICE_ROLLS[k];
      const std::vector<Board> replies = possible_boards(flip(e.checkers), o.die1, o.die2);
      const Board played = flip(e.opponent_rolls[k].checkers);
      EXPECT_TRUE(replies.empty() ? played == flip(e.checkers) : contains(replies, played)) << a << " " << k;
    }
  }
}

// ---------------------------------------------------------------------------
// Relations between the decision and its details

TEST(CubeDetailsRelations, AveragesOverRollsAndReplies) {
  const std::vector<CubeInfo> cubes = {money(), money(CubeOwner::PLAYER), match_cube(5, 3, 1, CubeOwner::CENTERED),
                                       match_cube(7, 7, 2, CubeOwner::OPPONENT)};
  int replies_checked = 0;
  for (const Board& b : random_positions(6, 71u)) {
    for (const CubeInfo& c : cubes) {
      for (const int plies : {2, 3}) {
        const Decided run = decide(b, c, five(), plies);
        const TwoPlyDetails& d = run.details;
        ASSERT_EQ(d.nd.size(), 21u);
        ASSERT_EQ(d.dt.size(), 21u);
        EXPECT_NEAR(run.decision.equity_nd, weighted(d.nd), 2e-6);
        if (c.is_money()) {
          EXPECT_NEAR(run.decision.equity_dt, weighted(d.dt), 2e-6);
        }
        for (std::size_t a = 0; a < 21; ++a) {
          const PlayerRollDetail &nd = d.nd[a], &dt = d.dt[a];
          EXPECT_EQ(nd.die1, ALL_DICE_ROLLS[a].die1);
          EXPECT_EQ(nd.die2, ALL_DICE_ROLLS[a].die2);
          EXPECT_EQ(dt.die1, nd.die1);
          EXPECT_EQ(dt.checkers, nd.checkers);
          EXPECT_EQ(dt.probs, nd.probs);
          EXPECT_EQ(dt.game_over, nd.game_over);
          EXPECT_TRUE(contains(possible_boards(b, nd.die1, nd.die2), nd.checkers));
          if (plies == 2) {
            EXPECT_TRUE(nd.opponent_rolls.empty());
            EXPECT_TRUE(dt.opponent_rolls.empty());
            EXPECT_FALSE(nd.opponent_dp || dt.opponent_dp);
            continue;
          }
          for (const PlayerRollDetail* e : {&nd, &dt}) {
            EXPECT_EQ(e->opponent_rolls.empty(), e->opponent_dp || e->game_over);
            if (e->opponent_rolls.empty()) continue;
            // Probabilities: the average of the replies'.
            for (int k = 0; k < 5; ++k) {
              double p = 0;
              for (std::size_t r = 0; r < 21; ++r) p += ALL_DICE_ROLLS[r].weight * double(e->opponent_rolls[r].probs[k]);
              EXPECT_NEAR(e->probs[k], p / 36.0, 2e-6);
            }
            if (c.is_money()) {
              EXPECT_NEAR(e->cubeful_equity, weighted(e->opponent_rolls), 4e-6);
              ++replies_checked;
            }
          }
          // The two lists hold the same replies (boards, probabilities).
          if (!nd.opponent_rolls.empty() && !dt.opponent_rolls.empty())
            for (std::size_t r = 0; r < 21; ++r) {
              EXPECT_EQ(nd.opponent_rolls[r].checkers, dt.opponent_rolls[r].checkers);
              EXPECT_EQ(nd.opponent_rolls[r].probs, dt.opponent_rolls[r].probs);
            }
        }
      }
    }
  }
  EXPECT_GT(replies_checked, 100);
}

TEST(CubeDetailsRelations, CubeAccessRules) {
  const Board b = random_positions(3, 91u)[2];
  // Money, the opponent's cube: no double, take; the doubled branch is
  // still searched and reported.
  const Decided opp = decide(b, money(CubeOwner::OPPONENT), five(), 2);
  EXPECT_FALSE(opp.decision.should_double);
  EXPECT_TRUE(opp.decision.should_take);
  EXPECT_EQ(opp.decision.optimal_equity, opp.decision.equity_nd);
  EXPECT_NEAR(opp.decision.equity_dt, weighted(opp.details.dt), 2e-6);
  // A dead cube: no double either.
  CubeInfo dead = money();
  dead.cube_value = 4;
  dead.max_cube_value = 4;
  const Decided capped = decide(b, dead, five(), 2);
  EXPECT_FALSE(capped.decision.should_double);
  EXPECT_EQ(capped.decision.optimal_equity, capped.decision.equity_nd);
  // Match: never in the Crawford game; always for the trailer after it.
  const Decided crawford = decide(b, match_cube(3, 1, 1, CubeOwner::CENTERED, true), five(), 2);
  EXPECT_FALSE(crawford.decision.should_double);
  EXPECT_TRUE(crawford.decision.should_take);
  const Decided post = decide(b, match_cube(3, 1, 1, CubeOwner::CENTERED), five(), 2);
  EXPECT_TRUE(post.decision.should_double);
  EXPECT_EQ(post.decision.optimal_equity, std::min(post.decision.equity_dt, post.decision.equity_dp));
}

TEST(CubeDetailsRelations, DepthOneIsDepthThreeAndDetailsAreRefilled) {
  const Board b = random_positions(2, 13u)[1];
  const Decided three = decide(b, money(), five(), 3);
  Decided one;
  // Leftovers of another use must not survive.
  one.details.nd.resize(30);
  one.details.nd[4].game_over = true;
  one.details.nd[5].opponent_rolls.resize(3);
  one.details.dt.resize(2);
  one.details.dt[1].opponent_dp = true;
  one.decision = cube_decision_nply_with_details(b, money(), five(), 1, kFilter, 1, one.details, nullptr);
  EXPECT_TRUE(same(one, three));
  EXPECT_TRUE(same(decide(b, money(), five(), 0), three));
  EXPECT_TRUE(same(decide(b, money(), five(), INT_MIN), three));
}

// ---------------------------------------------------------------------------
// Threads, capacity and counters

TEST(CubeDetailsThreads, ParallelEqualsSerial) {
  const PubEval screen(PubEval::WeightSource::TESAURO);
  for (const Board& b : random_positions(3, 23u)) {
    const Decided serial = decide(b, money(CubeOwner::CENTERED, true, true), five(), 3, 1, &screen);
    for (const int threads : {4, 8, 40})
      EXPECT_TRUE(same(decide(b, money(CubeOwner::CENTERED, true, true), five(), 3, threads, &screen), serial))
          << threads;
  }
  const Board b = random_positions(1, 29u)[0];
  EXPECT_TRUE(same(decide(b, match_cube(4, 5, 1, CubeOwner::CENTERED), five(), 4, 8),
                   decide(b, match_cube(4, 5, 1, CubeOwner::CENTERED), five(), 4, 1)));
}

// Decisions at once on the same positions, with other cube states or other
// networks, each round started together: the pool workers serve them all,
// and each decision must see only its own nodes (the same boards at the
// same depths hold other values in the others).
TEST(CubeDetailsThreads, ConcurrentDecisionsKeepTheirNodesApart) {
  const std::shared_ptr<GamePlanStrategy> other = five_networks(720u);
  const std::vector<Board> boards = random_positions(2, 37u);
  struct Job {
    const Strategy* strategy;
    CubeInfo cube;
    std::vector<Decided> want;
  };
  std::vector<Job> jobs = {{&five(), money(CubeOwner::CENTERED, true, true), {}},
                           {&five(), match_cube(5, 3, 1, CubeOwner::CENTERED), {}},
                           {other.get(), money(CubeOwner::CENTERED, true, true), {}}};
  for (Job& j : jobs)
    for (const Board& b : boards) j.want.push_back(decide(b, j.cube, *j.strategy, 3, 1));

  constexpr int kRounds = 12;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, round = 0;
  auto start_together = [&] {
    std::unique_lock<std::mutex> lock(m);
    const int r = round;
    if (++arrived == static_cast<int>(jobs.size())) {
      arrived = 0;
      ++round;
      cv.notify_all();
    } else {
      cv.wait(lock, [&] { return round != r; });
    }
  };
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (const Job& j : jobs)
    threads.emplace_back([&, jp = &j] {
      for (int k = 0; k < kRounds; ++k) {
        start_together();
        const std::size_t i = static_cast<std::size_t>(k) % boards.size();
        if (!same(decide(boards[i], jp->cube, *jp->strategy, 3, 4), jp->want[i])) mismatches.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(CubeDetailsThreads, EvaluatorErrorsReachTheCaller) {
  const NoEvaluation none;
  const Board b = random_positions(1, 3u)[0];
  for (const int threads : {1, 8}) {
    TwoPlyDetails d;
    EXPECT_THROW(cube_decision_nply_with_details(b, money(), none, 3, kFilter, threads, d, nullptr),
                 std::logic_error);
  }
}

// Three checkers each on the 1-point: doubles end the game at once, and
// the side on roll after a miss wins for sure (and cashes when it can). No
// line lasts beyond three moves, so every depth from three on gives the
// same exact values: the player wins 6/36 at once and 30/36 x 30/36 after
// the opponent's miss. Undoubled: 6/36 x 1 + 30/36 x (6/36 x -1 + 30/36 x
// 1) = 13/18. Doubled and taken (the opponent holds the cube, no cash):
// twice 6/36 x 1 + 30/36 x (6/36 x -1 + 30/36 x 1) per unit, 2 x 13/18 =
// 13/9, more than a pass: double, pass.
TEST(CubeDetailsExact, ShortRaceAtEveryDepth) {
  const BearoffDB& db = generated_db();
  const BearoffStrategy exact(std::make_shared<PubEval>(PubEval::WeightSource::TESAURO), &db);
  const Board b = board_of({{1, 3}}, {{24, 3}});
  for (int plies = 3; plies <= 8; ++plies) {
    const Decided run = decide(b, money(CubeOwner::CENTERED, true, true), exact, plies);
    EXPECT_NEAR(run.decision.equity_nd, 13.0f / 18.0f, 1e-6f) << plies;
    EXPECT_NEAR(run.decision.equity_dt, 13.0f / 9.0f, 2e-6f) << plies;
    EXPECT_TRUE(run.decision.should_double);
    EXPECT_FALSE(run.decision.should_take);
    EXPECT_EQ(run.decision.optimal_equity, 1.0f);
    for (std::size_t a = 0; a < 21; ++a) {
      const bool doubles = ALL_DICE_ROLLS[a].die1 == ALL_DICE_ROLLS[a].die2;
      EXPECT_EQ(run.details.nd[a].game_over, doubles);
      EXPECT_NEAR(run.details.nd[a].cubeful_equity, doubles ? 1.0f : 2.0f / 3.0f, 1e-6f);
      EXPECT_NEAR(run.details.dt[a].cubeful_equity, doubles ? 2.0f : 4.0f / 3.0f, 2e-6f);
    }
    if (plies == 3) continue;
    // Deeper results are the same bit for bit.
    EXPECT_TRUE(same(run, decide(b, money(CubeOwner::CENTERED, true, true), exact, 3))) << plies;
  }
}

// Deeper than the fixed capacity of 64 states: seven plies carry 128 states
// to their leaves, eight carry 256 (more than a table entry holds).
TEST(CubeDetailsCapacity, DeepSearchesAreSizedToTheirStates) {
  const BearoffDB& db = generated_db();
  const BearoffStrategy exact(std::make_shared<PubEval>(PubEval::WeightSource::TESAURO), &db);
  const Board b = board_of({{6, 1}, {5, 1}}, {{19, 1}, {20, 1}});
  for (const int plies : {7, 8}) {
    const Decided run = decide(b, money(CubeOwner::CENTERED, false, false), exact, plies);
    EXPECT_NEAR(run.decision.equity_nd, weighted(run.details.nd), 2e-6);
    EXPECT_NEAR(run.decision.equity_dt, weighted(run.details.dt), 2e-6);
    EXPECT_GE(run.decision.equity_nd, -1.0f);
    EXPECT_LE(run.decision.equity_nd, 1.0f);
  }
  EXPECT_EQ(CubefulNodeCache::local().stride(), CubefulNodeCache::MAX_STATES);
}

TEST(CubeDetailsCounters, CountTheRecursionsNodes) {
  const Board b = random_positions(1, 43u)[0];
  reset_cubeful_counters();
  decide(b, money(), five(), 3);
  CubefulCounters c = get_cubeful_counters();
  // Three plies: the recursion only values the positions after the replies.
  EXPECT_EQ(c.internal_count, 0);
  EXPECT_EQ(c.move_gen_count, 0);
  EXPECT_GT(c.leaf_count, 300);
  EXPECT_LE(c.leaf_count + c.cache_hit_count, 21 * 21);

  reset_cubeful_counters();
  decide(b, money(), five(), 4);
  c = get_cubeful_counters();
  EXPECT_GT(c.internal_count, 300);
  EXPECT_EQ(c.move_gen_count, 21 * c.internal_count);  // every internal node expands its 21 rolls
  EXPECT_GT(c.total_candidates, c.move_gen_count);
  EXPECT_GT(c.leaf_count, c.internal_count);
  EXPECT_GT(c.cache_hit_count, 0);  // the same position reached by different roll orders

  // The other cube decisions count nothing.
  reset_cubeful_counters();
  cube_decision_nply(b, money(), five(), 3, kFilter, 1, nullptr);
  c = get_cubeful_counters();
  EXPECT_EQ(c.leaf_count + c.internal_count + c.cache_hit_count + c.move_gen_count + c.total_candidates, 0);
}
