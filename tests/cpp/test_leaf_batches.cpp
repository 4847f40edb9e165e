// Batched leaf scoring against single-candidate scoring, bit for bit: the
// network strategies' many-board passes against their one-board
// evaluations, the linear pre-screen's list scoring against its one-board
// score, and the searches and rollouts over a network strategy against the
// same search over a wrapper that hides the strategy's class (so that every
// leaf is asked of it one position at a time).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/network_leaves.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/ranking.h"
#include "engine/search/thread_state.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/play_strategies.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::generated_db;

namespace {

bool same_bits(const Probs& a, const Probs& b) { return std::memcmp(a.data(), b.data(), sizeof(Probs)) == 0; }

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

bool finite(const Probs& p) {
  for (float v : p)
    if (!std::isfinite(v)) return false;
  return true;
}

std::shared_ptr<NeuralNetwork> net(int n_inputs, std::uint32_t seed, int n_hidden) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

std::shared_ptr<GamePlanStrategy> five_networks(int n_hidden, std::uint32_t seed) {
  return std::make_shared<GamePlanStrategy>(net(TESAURO_INPUTS, seed, n_hidden), net(EXTENDED_INPUTS, seed + 1, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 2, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 3, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 4, n_hidden));
}

std::array<std::shared_ptr<NeuralNetwork>, GamePlanPairStrategy::NUM_NETWORKS> pair_networks(int n_hidden,
                                                                                          std::uint32_t seed) {
  std::array<std::shared_ptr<NeuralNetwork>, GamePlanPairStrategy::NUM_NETWORKS> nets;
  for (int i = 0; i < GamePlanPairStrategy::NUM_NETWORKS; ++i)
    nets[static_cast<std::size_t>(i)] =
        net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, seed + static_cast<std::uint32_t>(i), n_hidden);
  return nets;
}

// A hybrid backgame strategy (21 networks, blends included) from files.
std::shared_ptr<BackgameAwarePairStrategy> backgame_networks(int n_hidden, std::uint32_t seed) {
  std::vector<std::string> paths;
  for (int i = 0; i < 21; ++i) {
    const auto nn = net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, seed + static_cast<std::uint32_t>(i), n_hidden);
    paths.push_back(::testing::TempDir() + "tamrel_leaf_bg" + std::to_string(seed) + "_" + std::to_string(i) + ".w");
    if (!nn->save_weights(paths.back())) throw std::runtime_error("cannot write " + paths.back());
  }
  return std::make_shared<BackgameAwarePairStrategy>(paths, std::vector<int>(21, n_hidden));
}

// Post-move boards of seeded play, every candidate of a random roll from
// each position, finished games left out; and deep backgames of either side
// with their candidates, so that the backgame networks and blends are met.
std::vector<Board> leaf_boards(int positions, std::uint32_t seed) {
  std::vector<Board> out;
  for (const auto& d : tamrel::testing::random_decisions(positions, seed))
    for (const Board& c : d.candidates)
      if (check_game_over(c) == 0) out.push_back(c);
  const Board deep = tamrel::testing::board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                                               {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}});
  const Board two = tamrel::testing::board_of({{24, 2}, {22, 2}, {13, 4}, {8, 4}, {6, 3}},
                                              {{17, 2}, {18, 2}, {19, 3}, {20, 3}, {21, 3}, {23, 2}});
  for (const Board& x : {deep, flip(deep), two, flip(two)}) {
    out.push_back(x);
    for (const DiceRoll& r : ALL_DICE_ROLLS)
      for (const Board& c : possible_boards(x, r.die1, r.die2))
        if (check_game_over(c) == 0) out.push_back(c);
  }
  return out;
}

std::vector<const Board*> pointers(const std::vector<Board>& boards) {
  std::vector<const Board*> p;
  for (const Board& b : boards) p.push_back(&b);
  return p;
}

// Scores the boards in slices of every length from 1 to 40, so that groups
// of one network and batches of every size are met; checks every row
// against the strategy's own evaluation of that board.
template <class Batch, class Single>
void expect_rows_match(const std::vector<Board>& boards, Batch&& batch, Single&& single) {
  const auto p = pointers(boards);
  NetworkRows rows;
  std::size_t at = 0;
  for (int len = 1; at < boards.size(); len = len % 40 + 1) {
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), boards.size() - at));
    std::vector<Probs> out(static_cast<std::size_t>(n));
    batch(p.data() + at, n, out.data(), rows);
    for (int i = 0; i < n; ++i) {
      const Board& b = boards[at + static_cast<std::size_t>(i)];
      const Probs want = single(b);
      ASSERT_TRUE(same_bits(out[static_cast<std::size_t>(i)], want)) << "board " << at + static_cast<std::size_t>(i);
      ASSERT_TRUE(finite(out[static_cast<std::size_t>(i)])) << "board " << at + static_cast<std::size_t>(i);
    }
    at += static_cast<std::size_t>(n);
  }
}

// How many slices of the candidates of one roll meet more than one network.
template <class Index>
int mixed_rolls(const std::vector<tamrel::testing::Decision>& ds, Index&& index) {
  int mixed = 0;
  for (const auto& d : ds) {
    bool two = false;
    for (const Board& c : d.candidates) two = two || index(c) != index(d.candidates[0]);
    mixed += two;
  }
  return mixed;
}

}  // namespace

// ---------------------------------------------------------------------------
// The network strategies' many-board passes

class FiveNetworkRows : public ::testing::TestWithParam<int> {};

// Every board by its own plan's network, and every board by one pre-move
// board's network, as evaluate_probs gives it; hidden sizes from a
// deliberately tiny network to one past a multiple of sixteen.
TEST_P(FiveNetworkRows, MatchTheSingleBoardEvaluation) {
  const auto s = five_networks(GetParam(), 40u);
  const NetworkLeaves leaves = NetworkLeaves::of(s.get());
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(60, 3u);
  EXPECT_GT(mixed_rolls(tamrel::testing::random_decisions(60, 3u),
                        [](const Board& c) { return classify_game_plan(c); }),
            5);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  for (const Board& pre : tamrel::testing::random_positions(6, 8u))
    expect_rows_match(
        boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.by_pre_move(b, n, pre, o, r); },
        [&](const Board& b) { return s->evaluate_probs(b, pre); });
}

INSTANTIATE_TEST_SUITE_P(HiddenSizes, FiveNetworkRows, ::testing::Values(1, 3, 17, 128));

TEST(PairNetworkRows, MatchTheSingleBoardEvaluation) {
  const auto s = std::make_shared<GamePlanPairStrategy>(pair_networks(5, 60u));
  const NetworkLeaves leaves = NetworkLeaves::of(s.get());
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(60, 4u);
  EXPECT_GT(mixed_rolls(tamrel::testing::random_decisions(60, 4u), [&](const Board& c) { return s->select_nn_idx(c); }),
            5);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  const Board pre = tamrel::testing::random_positions(1, 9u)[0];
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.by_pre_move(b, n, pre, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, pre); });
}

TEST(BackgameNetworkRows, MatchTheSingleBoardEvaluationBlendsIncluded) {
  const auto s = backgame_networks(4, 80u);
  const NetworkLeaves leaves = NetworkLeaves::of(s.get());
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(40, 5u);
  int blends = 0, backgames = 0;
  for (const Board& b : boards) {
    const int i = s->select_nn_idx(b);
    blends += i > 20;
    backgames += i == 17 || i == 18;
  }
  EXPECT_GT(blends, 0);
  EXPECT_GT(backgames, 0);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  // A blended pre-move board: every board by the blend.
  const Board deep = tamrel::testing::board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                                               {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}});
  ASSERT_GT(s->select_nn_idx(deep), 20);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves.by_pre_move(b, n, deep, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, deep); });
}

// A pair strategy built with a gap reports the missing network as its
// single evaluation does; other networks' boards are scored meanwhile.
TEST(PairNetworkRows, AMissingNetworkRaisesTheStrategysError) {
  auto nets = pair_networks(3, 90u);
  nets[GamePlanPairStrategy::ATT_ATT].reset();
  const GamePlanPairStrategy s(nets);
  const std::vector<Board> boards = leaf_boards(30, 6u);
  const Board* gap = nullptr;
  for (const Board& b : boards)
    if (s.select_nn_idx(b) == GamePlanPairStrategy::ATT_ATT) gap = &b;
  ASSERT_NE(gap, nullptr);
  std::string single;
  try {
    s.evaluate_probs(*gap, false);
  } catch (const std::runtime_error& e) {
    single = e.what();
  }
  ASSERT_FALSE(single.empty());
  const auto p = pointers(boards);
  std::vector<Probs> out(boards.size());
  NetworkRows rows;
  try {
    NetworkLeaves::of(&s).own_class(p.data(), static_cast<int>(p.size()), out.data(), rows);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), single);
  }
}

TEST(NetworkLeaves, OtherStrategiesAreNotBatched) {
  const PubEval linear;
  EXPECT_FALSE(NetworkLeaves::of(&linear));
  const auto five = five_networks(3, 1u);
  const BearoffStrategy wrapped(five, &generated_db());
  EXPECT_FALSE(NetworkLeaves::of(&wrapped));
  EXPECT_FALSE(NetworkLeaves::of(nullptr));
}

// ---------------------------------------------------------------------------
// The search's leaf scorer: bearoff wrappers, then the network batches

TEST(LeafScorer, BearoffWrappedStrategiesMatchTheirEvaluation) {
  const auto five = five_networks(5, 70u);
  const auto inner = std::make_shared<BearoffStrategy>(five, &generated_db());
  const BearoffStrategy outer(inner, &generated_db());
  // Contact positions, races and bear-offs of both sides.
  std::vector<Board> boards = leaf_boards(30, 7u);
  std::mt19937 rng(11);
  for (int k = 0; k < 200; ++k) {
    const Board b = tamrel::testing::bearoff_board(rng() % 54264u, rng() % 54264u);
    if (check_game_over(b) == 0) boards.push_back(b);
  }
  for (const Board& b : tamrel::testing::random_positions(200, 12u))
    if (is_race(b)) boards.push_back(b);
  const auto p = pointers(boards);
  ThreadState& ts = ThreadState::local();
  for (const Strategy* s : {static_cast<const Strategy*>(&outer), static_cast<const Strategy*>(inner.get())}) {
    const LeafScorer scorer(*s);
    EXPECT_TRUE(scorer.batched());
    std::vector<Probs> own(boards.size()), pre(boards.size());
    scorer.own_class(ts, p.data(), static_cast<int>(p.size()), own.data());
    const Board pre_move = tamrel::testing::random_positions(1, 13u)[0];
    scorer.by_pre_move(ts, p.data(), static_cast<int>(p.size()), pre_move, pre.data());
    int in_db = 0;
    for (std::size_t i = 0; i < boards.size(); ++i) {
      in_db += generated_db().is_bearoff(boards[i]);
      EXPECT_TRUE(same_bits(own[i], s->evaluate_probs(boards[i], is_race(boards[i])))) << i;
      EXPECT_TRUE(same_bits(pre[i], s->evaluate_probs(boards[i], pre_move))) << i;
    }
    EXPECT_GT(in_db, 100);
  }
}

// ---------------------------------------------------------------------------
// The linear pre-screen

TEST(PubEvalLists, EveryScoreIsTheSingleBoardScore) {
  for (const PubEval::WeightSource source : {PubEval::WeightSource::TESAURO, PubEval::WeightSource::LISTNET}) {
    const PubEval pe(source);
    for (const auto& d : tamrel::testing::random_decisions(80, 21u)) {
      // The roll's candidates as generated, reversed, and with a finished
      // game and a repeated board among them.
      std::vector<Board> list = d.candidates;
      list.insert(list.end(), d.candidates.rbegin(), d.candidates.rend());
      list.push_back(tamrel::testing::finished_boards().at(2));
      list.push_back(d.candidates[0]);
      for (const bool race : {false, true}) {
        std::vector<double> out(list.size());
        pe.evaluate_list(list.data(), list.size(), race, out.data());
        for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(bits(out[i]), bits(pe.evaluate(list[i], race))) << i;
      }
    }
    double untouched = 7.0;
    pe.evaluate_list(nullptr, 0, false, &untouched);
    EXPECT_EQ(untouched, 7.0);
  }
}

// The pre-screen ranks with the list scoring for the linear evaluator itself
// and board by board for any other strategy (here a subclass that scores
// the same): the same order.
TEST(PubEvalLists, PrescreenRankingIsTheBoardByBoardRanking) {
  const PubEval pe;
  const tamrel::testing::FailingPubEval same_scores(-1);
  std::vector<std::pair<double, int>> a, b;
  int ranked = 0;
  for (const auto& d : tamrel::testing::random_decisions(120, 22u)) {
    if (d.candidates.size() < 3) continue;
    std::vector<Board> list = d.candidates;
    list.push_back(tamrel::testing::finished_boards().at(1));
    const std::size_t keep = list.size() / 2 + 1;
    rank_for_prescreen(list, pe, is_race(d.pre), keep, a);
    rank_for_prescreen(list, same_scores, is_race(d.pre), keep, b);
    for (std::size_t i = 0; i < keep; ++i) {
      ASSERT_EQ(a[i].second, b[i].second);
      ASSERT_EQ(bits(a[i].first), bits(b[i].first));
    }
    ++ranked;
  }
  EXPECT_GT(ranked, 50);
}
