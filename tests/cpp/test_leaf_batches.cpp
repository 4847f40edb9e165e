// Batched leaf scoring against single-candidate scoring, bit for bit: the
// network strategies' many-board passes against their one-board
// evaluations, and the searches and rollouts over a network strategy
// against the same search over a wrapper that hides the strategy's class
// (so that every leaf is asked of it one position at a time).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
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
#include "engine/eval/batch_leaves.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/plan_scoring.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/cube_details.h"
#include "engine/search/cubeful.h"
#include "engine/search/cubeful_multi.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/multiply_strategy.h"
#include "engine/search/thread_state.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/bits.h"
#include "tests/support/cube_compare.h"
#include "tests/support/cube_states.h"
#include "tests/support/random_play.h"
#include "tests/support/rollout_compare.h"
#include "tests/support/rollout_configs.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using tamrel::testing::bits;
using tamrel::testing::generated_db;
using tamrel::testing::same;
using tamrel::testing::same_bits;

namespace {

// Returns false at the first NaN or infinite component. The row checks need this as well as
// same_bits, because two rows that are both NaN in the same bits would still match each other.
bool finite(const Probs& p) {
  for (float v : p)
    if (!std::isfinite(v)) return false;
  return true;
}

// The constructor takes the hidden size before the input count, the reverse of this helper's
// argument order. The 0.3f and the seed are passed on unchanged.
std::shared_ptr<NeuralNetwork> net(int n_inputs, std::uint32_t seed, int n_hidden) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

// Builds a strategy from five networks seeded seed to seed+4. The first network takes
// TESAURO_INPUTS and the other four take EXTENDED_INPUTS.
std::shared_ptr<GamePlanStrategy> five_networks(int n_hidden, std::uint32_t seed) {
  return std::make_shared<GamePlanStrategy>(net(TESAURO_INPUTS, seed, n_hidden), net(EXTENDED_INPUTS, seed + 1, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 2, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 3, n_hidden),
                                            net(EXTENDED_INPUTS, seed + 4, n_hidden));
}

// Builds one network per pair-strategy slot, seeded seed+i. Slot 0 takes TESAURO_INPUTS and every
// other slot takes EXTENDED_INPUTS.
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
  // Each network is written to a temporary weight file named by seed and index, and the strategy
  // is built from those paths. Every entry of the hidden-size list is the same n_hidden.
  std::vector<std::string> paths;
  for (int i = 0; i < 21; ++i) {
    const auto nn = net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, seed + static_cast<std::uint32_t>(i), n_hidden);
    paths.push_back(
        tamrel::testing::test_temp_path("leaf_bg" + std::to_string(seed) + "_" + std::to_string(i) + ".w"));
    // A failed write throws at once, so the strategy is never built from a missing file.
    if (!nn->save_weights(paths.back())) throw std::runtime_error("cannot write " + paths.back());
  }
  return std::make_shared<BackgameAwarePairStrategy>(paths, std::vector<int>(21, n_hidden));
}

// Post-move boards of seeded play, every candidate of a random roll from
// each position, finished games left out; and deep backgames of either side
// with their candidates, so that the backgame networks and blends are met.
std::vector<Board> leaf_boards(int positions, std::uint32_t seed) {
  // The boards come from random_decisions with the caller's count and seed. The tests below call
  // random_decisions again with the same arguments to inspect those same rolls.
  std::vector<Board> out;
  for (const auto& d : tamrel::testing::random_decisions(positions, seed))
    for (const Board& c : d.candidates)
      if (check_game_over(c) == 0) out.push_back(c);
  // This deep position is also used in search_positions and in the backgame test, which asserts
  // that it selects a blend (index above 20).
  const Board deep = tamrel::testing::board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                                               {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}});
  const Board two = tamrel::testing::board_of({{24, 2}, {22, 2}, {13, 4}, {8, 4}, {6, 3}},
                                              {{17, 2}, {18, 2}, {19, 3}, {20, 3}, {21, 3}, {23, 2}});
  // Each position goes in with its flip, so both sides' versions are scored. Each is followed by
  // every unfinished candidate of every entry in ALL_DICE_ROLLS.
  for (const Board& x : {deep, flip(deep), two, flip(two)}) {
    out.push_back(x);
    for (const DiceRoll& r : ALL_DICE_ROLLS)
      for (const Board& c : possible_boards(x, r.die1, r.die2))
        if (check_game_over(c) == 0) out.push_back(c);
  }
  return out;
}

// The pointers address elements of the caller's vector. They stay valid only while that vector
// lives and is not resized.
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
  // One NetworkRows is reused across all slices. Any state a batch call leaves behind in it would
  // therefore show up as a mismatch in a later slice.
  const auto p = pointers(boards);
  NetworkRows rows;
  std::size_t at = 0;
  // len runs 1, 2, …, 40 and then wraps to 1, since 40 % 40 + 1 = 1. Slices are taken back to back
  // until the boards run out.
  for (int len = 1; at < boards.size(); len = len % 40 + 1) {
    // The last slice is clipped to what remains. For example, with 5 boards left and len 12, n is
    // 5.
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), boards.size() - at));
    std::vector<Probs> out(static_cast<std::size_t>(n));
    batch(p.data() + at, n, out.data(), rows);
    for (int i = 0; i < n; ++i) {
      const Board& b = boards[at + static_cast<std::size_t>(i)];
      const Probs want = single(b);
      // ASSERT stops at the first mismatch. The message carries the board's index in the whole
      // list, not its index within the slice.
      ASSERT_TRUE(same_bits(out[static_cast<std::size_t>(i)], want)) << "board " << at + static_cast<std::size_t>(i);
      ASSERT_TRUE(finite(out[static_cast<std::size_t>(i)])) << "board " << at + static_cast<std::size_t>(i);
    }
    at += static_cast<std::size_t>(n);
  }
}

// How many slices of the candidates of one roll meet more than one network.
template <class Index>
int mixed_rolls(const std::vector<tamrel::testing::Decision>& ds, Index&& index) {
  // Each decision adds at most one, whatever the number of distinct indexes among its candidates.
  int mixed = 0;
  for (const auto& d : ds) {
    bool two = false;
    // Every candidate is compared with the first one. A decision with indexes {2, 2, 5} counts
    // once, and one with {2, 2, 2} counts zero.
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
  // The parameter is the hidden size of all five networks. The seed 40 is fixed, so every instance
  // builds the same weights apart from their size.
  const auto s = five_networks(GetParam(), 40u);
  const BatchLeaves* leaves = s->batch_leaves();
  // This is an ASSERT so that a null pointer stops the test before it is dereferenced below.
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(60, 3u);
  // The count of more than five rolls whose candidates meet several plan networks shows that the
  // batches really do mix networks within one roll.
  EXPECT_GT(mixed_rolls(tamrel::testing::random_decisions(60, 3u),
                        [](const Board& c) { return classify_game_plan(c); }),
            5);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  // Six different pre-move boards are used. Each one fixes a single network for the whole list, so
  // each yields its own full pass.
  for (const Board& pre : tamrel::testing::random_positions(6, 8u))
    expect_rows_match(
        boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->by_pre_move(b, n, pre, o, r); },
        [&](const Board& b) { return s->evaluate_probs(b, pre); });
}

INSTANTIATE_TEST_SUITE_P(HiddenSizes, FiveNetworkRows, ::testing::Values(1, 3, 17, 128));

TEST(PairNetworkRows, MatchTheSingleBoardEvaluation) {
  // Hidden size 5 and seed 60 are used. This pair strategy has every slot filled.
  const auto s = std::make_shared<GamePlanPairStrategy>(pair_networks(5, 60u));
  const BatchLeaves* leaves = s->batch_leaves();
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(60, 4u);
  // For the pair strategy, the network a board meets is select_nn_idx, not classify_game_plan.
  EXPECT_GT(mixed_rolls(tamrel::testing::random_decisions(60, 4u), [&](const Board& c) { return s->select_nn_idx(c); }),
            5);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  // One pre-move board suffices here, against six in the five-network test.
  const Board pre = tamrel::testing::random_positions(1, 9u)[0];
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->by_pre_move(b, n, pre, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, pre); });
}

TEST(BackgameNetworkRows, MatchTheSingleBoardEvaluationBlendsIncluded) {
  // This is a hybrid strategy loaded from 21 weight files, each with hidden size 4.
  const auto s = backgame_networks(4, 80u);
  const BatchLeaves* leaves = s->batch_leaves();
  ASSERT_TRUE(leaves);
  const std::vector<Board> boards = leaf_boards(40, 5u);
  int blends = 0, backgames = 0;
  for (const Board& b : boards) {
    const int i = s->select_nn_idx(b);
    // Indexes above 20 are counted as blends and 17 or 18 as backgames. Both counts must be
    // non-zero, or the test would not cover those paths.
    blends += i > 20;
    backgames += i == 17 || i == 18;
  }
  EXPECT_GT(blends, 0);
  EXPECT_GT(backgames, 0);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->own_class(b, n, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, is_race(b)); });
  // A blended pre-move board: every board by the blend.
  const Board deep = tamrel::testing::board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                                               {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}});
  // This guard makes sure the by_pre_move pass below really scores every board through a blend.
  ASSERT_GT(s->select_nn_idx(deep), 20);
  expect_rows_match(
      boards, [&](const Board* const* b, int n, Probs* o, NetworkRows& r) { leaves->by_pre_move(b, n, deep, o, r); },
      [&](const Board& b) { return s->evaluate_probs(b, deep); });
}

// A pair strategy built with a gap reports the missing network as its
// single evaluation does; other networks' boards are scored meanwhile.
TEST(PairNetworkRows, AMissingNetworkRaisesTheStrategysError) {
  auto nets = pair_networks(3, 90u);
  // The ATT_ATT slot is emptied, and the strategy is built with that gap.
  nets[GamePlanPairStrategy::ATT_ATT].reset();
  const GamePlanPairStrategy s(nets);
  const std::vector<Board> boards = leaf_boards(30, 6u);
  const Board* gap = nullptr;
  // This keeps the last board that selects the emptied slot. Any such board will do.
  for (const Board& b : boards)
    if (s.select_nn_idx(b) == GamePlanPairStrategy::ATT_ATT) gap = &b;
  ASSERT_NE(gap, nullptr);
  std::string single;
  // The single evaluation's error text is captured, and the batch calls must reproduce it exactly.
  try {
    s.evaluate_probs(*gap, false);
  } catch (const std::runtime_error& e) {
    single = e.what();
  }
  // If the single evaluation did not throw, the string stays empty and the comparison would be
  // meaningless, so the test stops here.
  ASSERT_FALSE(single.empty());
  const auto p = pointers(boards);
  std::vector<Probs> out(boards.size());
  NetworkRows rows;
  try {
    // The whole list is passed, so boards of the other networks share the call with the failing
    // one.
    s.batch_leaves()->own_class(p.data(), static_cast<int>(p.size()), out.data(), rows);
    // This is reached only if own_class returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), single);
  }
  // The cube recursion's pass over a roll's moves reports it the same way.
  try {
    s.probs_incremental_rows(p.data(), static_cast<int>(p.size()), out.data(), rows);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), single);
  }
}

// The plan-pair strategies' pass over a roll's moves (the cube recursion's
// scoring of them) against the batch operations' incremental scan: each
// network's boards, in their order, carry exactly the bits the scan gives
// them as one roll's candidates; a blend's boards the bits of their single
// evaluation. Slices of every length from 1 to 40 meet groups of one board
// and groups spread through a slice.
namespace {

template <class Pair, class NetworkAt>
void expect_roll_pass_matches_the_scan(const Pair& s, NetworkAt&& network_at, const std::vector<Board>& boards) {
  const auto p = pointers(boards);
  NetworkRows rows;
  int groups_of_two_or_more = 0;
  std::size_t at = 0;
  for (int len = 1; at < boards.size(); len = len % 40 + 1) {
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), boards.size() - at));
    std::vector<Probs> out(static_cast<std::size_t>(n));
    // The same NetworkRows serves both passes and every slice.
    s.probs_incremental_rows(p.data() + at, n, out.data(), rows);
    std::vector<Probs> roll(static_cast<std::size_t>(n));
    s.batch_leaves()->roll_pass(p.data() + at, n, roll.data(), rows);
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      // A board already placed in an earlier group is skipped, so each board is checked exactly
      // once.
      if (seen[static_cast<std::size_t>(i)]) continue;
      const int index = s.select_nn_idx(*p[at + static_cast<std::size_t>(i)]);
      std::vector<Board> group;
      std::vector<int> where;
      // The scan starts at i and gathers every unseen board with the same index. For slice indexes
      // [2, 5, 2], the groups are {0, 2} for network 2 and {1} for network 5.
      for (int j = i; j < n; ++j)
        if (!seen[static_cast<std::size_t>(j)] && s.select_nn_idx(*p[at + static_cast<std::size_t>(j)]) == index) {
          seen[static_cast<std::size_t>(j)] = 1;
          group.push_back(*p[at + static_cast<std::size_t>(j)]);
          where.push_back(j);
        }
      // Counts groups of more than one board, where the incremental scan carries work from one
      // board to the next.
      groups_of_two_or_more += group.size() > 1;
      std::vector<Probs> want(group.size());
      // network_at returns null for an index without its own network object. Those boards get
      // their reference from probs_with_nn one at a time.
      if (const NeuralNetwork* nn = network_at(index)) {
        // The index == 0 flag goes with slot 0, the network built on TESAURO_INPUTS in
        // pair_networks. The EQUITY_PROBS kind writes only the probabilities, into want.
        plan_scoring::incremental_batch(group, {nn, index == 0},
                                        {plan_scoring::BatchKind::EQUITY_PROBS, nullptr, want.data(), nullptr});
      } else {
        for (std::size_t k = 0; k < group.size(); ++k) want[k] = s.probs_with_nn(group[k], index);
      }
      for (std::size_t k = 0; k < group.size(); ++k) {
        // where maps a group member back to its slot in the slice, so both outputs are read at the
        // board's own position.
        const auto slot = static_cast<std::size_t>(where[k]);
        ASSERT_TRUE(same_bits(out[slot], want[k])) << "board " << at + slot << " network " << index;
        ASSERT_TRUE(same_bits(roll[slot], want[k])) << "board " << at + slot << " network " << index;
      }
    }
    at += static_cast<std::size_t>(n);
  }
  // More than 20 multi-board groups over the run make sure the incremental path was exercised, not
  // only single-board groups.
  EXPECT_GT(groups_of_two_or_more, 20);
}

}  // namespace

TEST(PairRollPass, GivesTheBatchScanBitsNetworkByNetwork) {
  const auto s = std::make_shared<GamePlanPairStrategy>(pair_networks(5, 61u));
  // The roll pass must exist here, or the comparison below would test nothing.
  ASSERT_TRUE(s->batch_leaves()->has_roll_pass());
  expect_roll_pass_matches_the_scan(
      *s, [&](int i) { return s->networks[static_cast<std::size_t>(i)].get(); }, leaf_boards(60, 14u));
}

TEST(PairRollPass, BackgameBlendsIncluded) {
  const auto s = backgame_networks(4, 81u);
  ASSERT_TRUE(s->batch_leaves()->has_roll_pass());
  const std::vector<Board> boards = leaf_boards(40, 15u);
  int blends = 0;
  for (const Board& b : boards) blends += s->select_nn_idx(b) > 20;
  EXPECT_GT(blends, 0);
  expect_roll_pass_matches_the_scan(
      *s,
      [&](int i) {
        // Indexes past the loaded networks are the blends. They get null, so their reference is
        // the single evaluation.
        return i < static_cast<int>(s->networks.size()) ? s->networks[static_cast<std::size_t>(i)].get() : nullptr;
      },
      boards);
}

TEST(PairRollPass, TheFiveNetworkStrategyKeepsNone) {
  // The five-network strategy has batch leaves but no roll pass.
  EXPECT_FALSE(five_networks(3, 2u)->batch_leaves()->has_roll_pass());
}

TEST(BatchLeaves, OtherStrategiesAreNotBatched) {
  const PubEval linear;
  // Neither the linear evaluator nor a bearoff wrapper offers batch_leaves. Yet the LeafScorer
  // test below finds bearoff-wrapped strategies batched, so the scorer reaches the wrapped network
  // through the wrapper.
  EXPECT_EQ(linear.batch_leaves(), nullptr);
  const auto five = five_networks(3, 1u);
  const BearoffStrategy wrapped(five, &generated_db());
  EXPECT_EQ(wrapped.batch_leaves(), nullptr);
}

// ---------------------------------------------------------------------------
// The search's leaf scorer: bearoff wrappers, then the network batches

TEST(LeafScorer, BearoffWrappedStrategiesMatchTheirEvaluation) {
  const auto five = five_networks(5, 70u);
  const auto inner = std::make_shared<BearoffStrategy>(five, &generated_db());
  // The wrapper is two levels deep: a bearoff strategy around a bearoff strategy around the
  // networks.
  const BearoffStrategy outer(inner, &generated_db());
  // Contact positions, races and bear-offs of both sides.
  std::vector<Board> boards = leaf_boards(30, 7u);
  std::mt19937 rng(11);
  for (int k = 0; k < 200; ++k) {
    // Two random database indexes make a bear-off board. Boards already finished are dropped.
    const Board b = tamrel::testing::bearoff_board(rng() % 54264u, rng() % 54264u);
    if (check_game_over(b) == 0) boards.push_back(b);
  }
  // Only the races among 200 random positions are added.
  for (const Board& b : tamrel::testing::random_positions(200, 12u))
    if (is_race(b)) boards.push_back(b);
  const auto p = pointers(boards);
  ThreadState& ts = ThreadState::local();
  // The outer and the inner wrapper are each scored on their own.
  for (const Strategy* s : {static_cast<const Strategy*>(&outer), static_cast<const Strategy*>(inner.get())}) {
    const LeafScorer scorer(*s);
    // The scorer reports batched for a bearoff wrapper even though the wrapper's own batch_leaves
    // is null.
    EXPECT_TRUE(scorer.batched());
    std::vector<Probs> own(boards.size()), pre(boards.size());
    scorer.own_class(ts, p.data(), static_cast<int>(p.size()), own.data());
    const Board pre_move = tamrel::testing::random_positions(1, 13u)[0];
    scorer.by_pre_move(ts, p.data(), static_cast<int>(p.size()), pre_move, pre.data());
    // Counts boards the database covers. More than 100 shows that the bearoff path, not only the
    // network path, is compared.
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
// Searches and rollouts: a network strategy against itself behind a wrapper
// that forwards every operation but hides the strategy's kind, so that the
// search asks it for each leaf alone. Every result must carry the same bits.

namespace {

// Wraps a strategy and forwards each listed virtual call to it. batch_leaves is not among the
// forwarded calls.
class Hidden : public Strategy {
 public:
  explicit Hidden(std::shared_ptr<const Strategy> s) : s_(std::move(s)) {}
  double evaluate(const Board& b, bool race) const override { return s_->evaluate(b, race); }
  Probs evaluate_probs(const Board& b, bool race) const override { return s_->evaluate_probs(b, race); }
  Probs evaluate_probs(const Board& b, const Board& pre) const override { return s_->evaluate_probs(b, pre); }
  int best_move_index(const std::vector<Board>& c, bool race) const override { return s_->best_move_index(c, race); }
  int best_move_index(const std::vector<Board>& c, const Board& pre) const override {
    return s_->best_move_index(c, pre);
  }
  int best_move_index_cubeful(const std::vector<Board>& c, const Board& pre, const CubeInfo& cube,
                              float x) const override {
    return s_->best_move_index_cubeful(c, pre, cube, x);
  }
  void best_move_index_cubeful_multi(const std::vector<Board>& c, const Board& pre, const CubeInfo* cubes, int n,
                                     float x, int* out) const override {
    s_->best_move_index_cubeful_multi(c, pre, cubes, n, x, out);
  }
  int evaluate_candidates_equity(const std::vector<Board>& c, const Board& pre, double* eq) const override {
    return s_->evaluate_candidates_equity(c, pre, eq);
  }
  int batch_evaluate_candidates_equity(const std::vector<Board>& c, const Board& pre, double* eq) const override {
    return s_->batch_evaluate_candidates_equity(c, pre, eq);
  }
  int batch_evaluate_candidates_equity_probs(const std::vector<Board>& c, const Board& pre, double* eq,
                                             Probs* p) const override {
    return s_->batch_evaluate_candidates_equity_probs(c, pre, eq, p);
  }
  int batch_evaluate_candidates_best_prob(const std::vector<Board>& c, const Board& pre, double* eq,
                                          Probs* best) const override {
    return s_->batch_evaluate_candidates_best_prob(c, pre, eq, best);
  }

 private:
  std::shared_ptr<const Strategy> s_;
};

// Contact positions of play, races and bear-ins, and a backgame.
std::vector<Board> search_positions() {
  // The list holds four random play positions, then the races found among 400 more.
  std::vector<Board> out = tamrel::testing::random_positions(4, 31u);
  int races = 0;
  // The post-increment stops at three races: the fourth race sees races == 3 and is skipped.
  for (const Board& b : tamrel::testing::random_positions(400, 32u))
    if (is_race(b) && races++ < 3) out.push_back(b);
  out.push_back(tamrel::testing::board_of({{24, 2}, {22, 2}, {21, 2}, {13, 3}, {8, 3}, {6, 3}},
                                          {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 2}, {10, 1}}));
  // This position adds a second side's heavy home board against a back game.
  out.push_back(tamrel::testing::board_of({{1, 3}, {2, 3}, {3, 3}, {5, 2}, {6, 2}}, {{24, 4}, {23, 3}, {21, 3}, {19, 2}}));
  return out;
}

std::vector<CubeInfo> cube_states() {
  // The cube's max_cube_value is 1, so at value 1 it can never be turned.
  CubeInfo dead(1, CubeOwner::CENTERED);
  dead.max_cube_value = 1;
  // The four states are money centered, money owned with the two extra flags, the dead cube, and a
  // match cube.
  return {tamrel::testing::money(), tamrel::testing::money(CubeOwner::PLAYER, true, true), dead,
          tamrel::testing::match_cube(3, 5, 1, CubeOwner::CENTERED)};
}

void expect_same(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  // Sizes are checked first, so a length difference fails plainly instead of inside same_bits.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(same_bits(a, b)) << what;
}

// Every value the cubeful entry points give for the positions and states.
std::vector<float> cubeful_values(const Strategy& s, int plies, const Strategy* filter, bool deep) {
  // The order is fixed per position: one value per cube state, then the probabilities, then three
  // equities for each of the two decisions. Because of this, two runs line up element by element.
  std::vector<float> out;
  const std::vector<CubeInfo> states = cube_states();
  for (const Board& b : search_positions()) {
    std::vector<float> v(states.size());
    PossibleProbs p{};
    // The 5 and 0.08f filter is the same in both runs. Only the strategy differs between the two
    // sides of a comparison.
    cubeful_equity_nply_multi(b, states.data(), static_cast<int>(states.size()), s, plies, v.data(),
                              MoveFilter{5, 0.08f}, 1, filter, false, &p, deep);
    out.insert(out.end(), v.begin(), v.end());
    out.insert(out.end(), p.probs().begin(), p.probs().end());
    std::vector<CubeDecision> d(2);
    // Passing 2 decides the cube only for the first two states of the list.
    cube_decision_nply_multi(b, states.data(), 2, s, plies, d.data(), MoveFilter{5, 0.08f}, 1, filter, deep,
                             DecisionUse::REPORTED);
    for (const CubeDecision& x : d) out.insert(out.end(), {x.equity_nd, x.equity_dt, x.optimal_equity});
  }
  return out;
}

}  // namespace

TEST(BatchedSearches, CubefulRecursionGivesTheBitsOfLeavesAskedOneByOne) {
  const auto five = five_networks(5, 110u);
  const Hidden hidden(five);
  const PubEval screen;
  // Plies 2 and 3 are run with deep off and on, so there are four screened runs.
  for (const int plies : {2, 3})
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(std::to_string(plies) + " plies, deep " + std::to_string(deep));
      expect_same(cubeful_values(*five, plies, &screen, deep), cubeful_values(hidden, plies, &screen, deep), "screened");
      // The run without the PubEval screen is made only at two plies.
      if (plies == 2)
        expect_same(cubeful_values(*five, plies, nullptr, deep), cubeful_values(hidden, plies, nullptr, deep),
                    "unscreened");
    }
}

TEST(BatchedSearches, BearoffWrappedStrategiesToo) {
  const auto five = five_networks(5, 120u);
  const BearoffStrategy batched(five, &generated_db());
  // Both wrappers share the same networks. Only the second hides them behind Hidden.
  const BearoffStrategy plain(std::make_shared<Hidden>(five), &generated_db());
  expect_same(cubeful_values(batched, 2, nullptr, true), cubeful_values(plain, 2, nullptr, true), "2 plies");
}

TEST(BatchedSearches, MultiPlyRoadsAndChoicesGiveTheSameBits) {
  const auto five = five_networks(5, 130u);
  const auto hidden = std::make_shared<Hidden>(five);
  const auto filter = five_networks(3, 140u);
  const std::vector<CubeInfo> states = cube_states();
  for (const int plies : {2, 3}) {
    // The cubeless tree, and the search's own recursion (a filter strategy).
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::to_string(plies) + " plies, own recursion " + std::to_string(own));
      // With own true, both searches get the same three-unit filter strategy. With own false, both
      // get none.
      MultiPlyStrategy a(five, own ? filter : nullptr, plies, MOVE_FILTER_TINY, false, false, 1);
      MultiPlyStrategy b(hidden, own ? filter : nullptr, plies, MOVE_FILTER_TINY, false, false, 1);
      // The chained assignment gives a and b the very same PubEval object as prescreen.
      a.prescreen_strategy = b.prescreen_strategy = std::make_shared<PubEval>();
      // Six decisions are used at two plies and two at three.
      for (const auto& d : tamrel::testing::random_decisions(plies == 2 ? 6 : 2, 41u)) {
        // At most the first three candidates of each decision are evaluated.
        for (std::size_t i = 0; i < d.candidates.size() && i < 3; ++i)
          EXPECT_TRUE(same_bits(a.evaluate_probs(d.candidates[i], d.pre), b.evaluate_probs(d.candidates[i], d.pre)));
        EXPECT_EQ(a.best_move_index(d.candidates, d.pre), b.best_move_index(d.candidates, d.pre));
        if (plies == 2) {
          std::vector<int> ra(states.size()), rb(states.size());
          // The cubeful multi-state move choice runs only at two plies, with the same 0.68f and
          // states for both.
          a.best_move_index_cubeful_multi(d.candidates, d.pre, states.data(), static_cast<int>(states.size()), 0.68f,
                                          ra.data());
          b.best_move_index_cubeful_multi(d.candidates, d.pre, states.data(), static_cast<int>(states.size()), 0.68f,
                                          rb.data());
          EXPECT_EQ(ra, rb);
        }
      }
    }
  }
}

// The multi-state recursion and the decision with details, over strategies
// whose moves are chosen with their own evaluation (plan-pair strategies,
// and a five-network strategy given without its plan pass).
TEST(BatchedSearches, MultiStateRecursionAndDetailsGiveTheSameBits) {
  const auto pair = std::make_shared<GamePlanPairStrategy>(pair_networks(4, 150u));
  const auto five = five_networks(4, 160u);
  const PubEval screen;
  const CubeInfo c = tamrel::testing::money();
  // The four roots are c, c, the doubled-and-taken state seen from the other side, and c. Roots 1
  // and 3 are then changed to cube_value -1.
  std::array<CubeInfo, 4> roots = {c, c, seen_from_other_side(doubled_and_taken(c)), c};
  roots[1].cube_value = -1;
  roots[3].cube_value = -1;
  for (const std::shared_ptr<const Strategy>& s : {std::shared_ptr<const Strategy>(pair),
                                                   std::shared_ptr<const Strategy>(five)}) {
    const Hidden hidden(s);
    for (const Board& b : search_positions()) {
      for (const int plies : {1, 2, 3}) {
        std::array<float, 4> va{}, vb{};
        PossibleProbs pa{}, pb{};
        // Each call takes a new generation from next_node_cache_generation.
        cubeful_recursive_multi(b, roots.data(), 4, *s, nullptr, plies, 1, false, va.data(), &screen, &pa,
                                next_node_cache_generation());
        cubeful_recursive_multi(b, roots.data(), 4, hidden, nullptr, plies, 1, false, vb.data(), &screen, &pb,
                                next_node_cache_generation());
        EXPECT_TRUE(same_bits(va, vb)) << plies;
        EXPECT_TRUE(same_bits(pa, pb)) << plies;
      }
    }
  }
  // The decisions with details are compared only for the pair strategy.
  const Hidden hidden_pair(pair);
  for (const Board& b : search_positions())
    for (const int plies : {2, 3}) {
      TwoPlyDetails da, db;
      const CubeDecision a = cube_decision_nply_with_details(b, c, *pair, plies, MoveFilter{5, 0.08f}, 1, da, &screen);
      const CubeDecision d = cube_decision_nply_with_details(b, c, hidden_pair, plies, MoveFilter{5, 0.08f}, 1, db,
                                                             &screen);
      EXPECT_TRUE(same(a, d)) << plies;
      EXPECT_TRUE(same(da, db)) << plies;
      // The probabilities by their bits too (same() compares their values).
      ASSERT_EQ(da.nd.size(), 21u);
      ASSERT_EQ(da.dt.size(), 21u);
      for (int k = 0; k < 21; ++k)
        for (const auto* lists : {&da.nd, &da.dt}) {
          const auto& x = (*lists)[static_cast<std::size_t>(k)];
          const auto& y = (lists == &da.nd ? db.nd : db.dt)[static_cast<std::size_t>(k)];
          EXPECT_TRUE(same_bits(x.probs, y.probs));
          // Counts must agree before the opponent-roll probabilities are compared pair by pair.
          ASSERT_EQ(x.opponent_rolls.size(), y.opponent_rolls.size());
          for (std::size_t r = 0; r < x.opponent_rolls.size(); ++r)
            EXPECT_TRUE(same_bits(x.opponent_rolls[r].probs, y.opponent_rolls[r].probs));
        }
    }
}

// ---------------------------------------------------------------------------
// Rollouts: cubeful trial moves by a network strategy in batches, and the
// first- and second-move caches filled on first use

namespace {

RolloutConfig rollout_config(int trials, int depth, int threads) {
  // The seed is fixed at 77, so two strategies built from the same arguments start their trials
  // from the same seed.
  RolloutConfig c = tamrel::testing::rollout_cfg(trials, depth, threads);
  c.seed = 77;
  return c;
}

}  // namespace

TEST(BatchedRollouts, CubefulTrialMovesGiveTheBitsOfMovesAskedOneByOne) {
  const auto five = five_networks(4, 170u);
  const auto hidden = std::make_shared<Hidden>(five);
  // This is the third of three random positions from seed 51.
  const Board b = tamrel::testing::random_positions(3, 51u)[2];
  for (const CubeInfo& c : {tamrel::testing::money(), tamrel::testing::match_cube(4, 3, 1, CubeOwner::CENTERED)}) {
    // Both rollouts are built afresh for each cube state, with the same configuration.
    const RolloutStrategy a(five, rollout_config(10, 6, 1));
    const RolloutStrategy d(hidden, rollout_config(10, 6, 1));
    EXPECT_TRUE(same(a.cubeful_cube_decision(b, c, {}), d.cubeful_cube_decision(b, c, {})));
  }
}

// Rollouts of a five-network strategy on one and on four threads: plain,
// truncated after the first move (no second-move entry is read), with fewer
// trials than rolls (most slots never read), and cube decisions (the caches
// filled with the trials' cube states), plain and batched.
TEST(BatchedRollouts, OneAndFourThreadsGiveTheSameBits) {
  const auto five = five_networks(4, 180u);
  const Board b = tamrel::testing::random_positions(2, 52u)[1];
  // Trials and depth vary per case: 12 trials at depth 0, 5 at 1, 7 at 4, and 40 at 3.
  for (const auto& [trials, depth] : {std::pair{12, 0}, {5, 1}, {7, 4}, {40, 3}}) {
    SCOPED_TRACE(std::to_string(trials) + " trials, depth " + std::to_string(depth));
    const RolloutStrategy one(five, rollout_config(trials, depth, 1));
    const RolloutStrategy four(five, rollout_config(trials, depth, 4));
    EXPECT_TRUE(same(one.rollout_position(b, {}), four.rollout_position(b, {})));
    const CubeInfo c = tamrel::testing::money();
    // The cube decisions roll out the flipped board, both plain and batched.
    EXPECT_TRUE(same(one.cubeful_cube_decision(flip(b), c, {}),
                                      four.cubeful_cube_decision(flip(b), c, {})));
    EXPECT_TRUE(same(one.cubeful_cube_decision_batched(flip(b), c, {}),
                                      four.cubeful_cube_decision_batched(flip(b), c, {})));
  }
}

// Trials given empty caches (which they fill as they go) against trials
// given caches filled before any trial: every trial the same.
TEST(BatchedRollouts, CachesFilledOnFirstUseHoldWhatAFillBeforehandHolds) {
  const auto five = five_networks(4, 190u);
  // The 30 trials here match the 30 dice-table rows read in the loop below.
  const RolloutStrategy s(five, rollout_config(30, 5, 1));
  const Board board = tamrel::testing::random_positions(2, 53u)[0];
  s.rollout_position(board, {});  // builds the dice table
  // Two pairs of caches are made: one filled before any trial, one left empty for the trials to
  // fill.
  auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
  auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
  s.prefill_move0_cache(flip(board), *m0, 1, nullptr, nullptr, 0);
  // The second-move cache is filled from the first-move cache, so the two calls must come in this
  // order.
  s.prefill_move1_cache(*m0, *m1, 1, nullptr, nullptr, 0);
  auto lazy0 = std::make_unique<RolloutStrategy::Move0Cache>();
  auto lazy1 = std::make_unique<RolloutStrategy::Move1Cache>();
  // Each trial t uses row t of the dice table for both runs, so the two differ only in their
  // caches.
  for (int t = 0; t < 30; ++t) {
    const auto& row = s.dice_table[static_cast<std::size_t>(t)];
    const TrialResult filled =
        s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()), m0.get(), m1.get());
    // The same trial uses the caches that start empty and fill as trials reach them.
    const TrialResult lazy = s.run_trial_unified(board, true, nullptr, 0, row.data(), static_cast<int>(row.size()),
                                                 lazy0.get(), lazy1.get());
    // Equities are compared by their bits, not by value.
    ASSERT_EQ(bits(filled.equity), bits(lazy.equity)) << t;
    ASSERT_TRUE(same_bits(filled.probs, lazy.probs)) << t;
  }
  int filled_slots = 0;
  // Slots whose state reads 2 are counted as filled. There must be some, but fewer than all 21.
  for (int q = 0; q < 21; ++q) filled_slots += lazy1->state[q].load() == 2;
  EXPECT_GT(filled_slots, 0);
  EXPECT_LT(filled_slots, 21);
}
