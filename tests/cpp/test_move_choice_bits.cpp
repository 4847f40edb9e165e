// The network strategies' move choices and candidate scans score the
// candidates of a roll a block at a time (rows encoded together, one batch
// pass per network). Here every index, equity and probability they give is
// compared bit for bit with a plain candidate-by-candidate transcription of
// the same rules: each candidate encoded on its own, one single-position
// pass each (or the save-base / from-base passes of the batch operations),
// compared in candidate order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/strategy.h"
#include "engine/nn/network.h"
#include "tests/support/bits.h"
#include "tests/support/random_play.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using tamrel::testing::bits;
using tamrel::testing::board_of;
using tamrel::testing::Decision;
using tamrel::testing::same_bits;

namespace {

using NetPtr = std::shared_ptr<NeuralNetwork>;

NetPtr make_net(int n_inputs, std::uint32_t seed, int n_hidden) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.2f, seed);
}

// ---------------------------------------------------------------------------
// Plain references.

Probs ref_forward(const NeuralNetwork& nn, bool race_encoding, const Board& b) {
  float x[EXTENDED_INPUTS];
  if (race_encoding)
    compute_tesauro_inputs(b, x);
  else
    compute_extended_contact_inputs(b, x);
  return nn.forward(x);
}

struct Scan {
  int index = 0;
  std::vector<double> equities;
  std::vector<Probs> probs;
};

// Candidate by candidate: finished games by their code, the others by
// probs_of(candidate); the first maximum from a running best of -1e30.
template <class ProbsOf>
Scan ref_scan(const std::vector<Board>& candidates, ProbsOf&& probs_of) {
  Scan s;
  double best = -1e30;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    const Probs p = code != 0 ? terminal_probs(code) : probs_of(candidates[i]);
    const double e = code != 0 ? static_cast<double>(code) : probs_equity(keep_raw_values(p));
    s.equities.push_back(e);
    s.probs.push_back(p);
    if (e > best) {
      best = e;
      s.index = static_cast<int>(i);
    }
  }
  return s;
}

// The batch operations: finished games first, then the others in order, the
// first through forward_save_base and every further one from its base.
Scan ref_incremental(const std::vector<Board>& candidates, const NeuralNetwork& nn, bool race_encoding) {
  Scan s;
  s.equities.resize(candidates.size());
  s.probs.resize(candidates.size());
  double best = -1e30;
  auto consider = [&](std::size_t i, const Probs& p, double e) {
    s.equities[i] = e;
    s.probs[i] = p;
    if (e > best) {
      best = e;
      s.index = static_cast<int>(i);
    }
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    if (code != 0) consider(i, terminal_probs(code), static_cast<double>(code));
  }
  std::vector<float> sums(static_cast<std::size_t>(nn.n_hidden())), base(static_cast<std::size_t>(nn.n_inputs()));
  bool first = true;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (check_game_over(candidates[i]) != 0) continue;
    float x[EXTENDED_INPUTS];
    if (race_encoding)
      compute_tesauro_inputs(candidates[i], x);
    else
      compute_extended_contact_inputs(candidates[i], x);
    const Probs p = first ? nn.forward_save_base(x, sums.data(), base.data())
                          : nn.forward_from_base(x, sums.data(), base.data());
    first = false;
    consider(i, p, probs_equity(keep_raw_values(p)));
  }
  return s;
}

void expect_same_equities(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "candidate " << i;
}

void expect_same_probs(const Probs& got, const Probs& want) { ASSERT_TRUE(same_bits(got, want)); }

// The choices and the scan of one decision against the references: the
// choice for its pre-move board, the scan's index and every equity, and the
// choice for each race flag (`by_flag`: the flag and its reference scan).
void check_choices(const Strategy& s, const Decision& d, const Scan& want,
                   std::initializer_list<std::pair<bool, const Scan*>> by_flag) {
  const auto& c = d.candidates;
  ASSERT_EQ(s.best_move_index(c, d.pre), c.size() < 2 ? 0 : want.index);
  std::vector<double> eq(c.size());
  ASSERT_EQ(s.evaluate_candidates_equity(c, d.pre, eq.data()), c.empty() ? -1 : want.index);
  expect_same_equities(eq, want.equities);
  for (const auto& [flag, scan] : by_flag)
    ASSERT_EQ(s.best_move_index(c, flag), c.size() < 2 ? 0 : scan->index) << "race flag " << flag;
}

// The three batch operations against the reference, every array given and
// every array left out.
void check_batch_operations(const Strategy& s, const Decision& d, const Scan& want) {
  const auto& c = d.candidates;
  const std::size_t n = c.size();
  std::vector<double> eq(n, -9.0), eq2(n, -9.0), eq3(n, -9.0);
  std::vector<Probs> probs(n), probs2(n);
  Probs best{};
  ASSERT_EQ(s.batch_evaluate_candidates_equity(c, d.pre, eq.data()), want.index);
  expect_same_equities(eq, want.equities);
  ASSERT_EQ(s.batch_evaluate_candidates_equity_probs(c, d.pre, eq2.data(), probs.data()), want.index);
  expect_same_equities(eq2, want.equities);
  ASSERT_EQ(s.batch_evaluate_candidates_equity_probs(c, d.pre, nullptr, probs2.data()), want.index);
  ASSERT_EQ(s.batch_evaluate_candidates_best_prob(c, d.pre, eq3.data(), &best), want.index);
  expect_same_equities(eq3, want.equities);
  for (std::size_t i = 0; i < n; ++i) {
    expect_same_probs(probs[i], want.probs[i]);
    expect_same_probs(probs2[i], want.probs[i]);
  }
  expect_same_probs(best, want.probs[static_cast<std::size_t>(want.index)]);
}

// ---------------------------------------------------------------------------
// Decisions: random play with a random roll; doubles from open positions
// (lists of more than one block); bear-offs whose candidates finish the
// game among others that do not; hand-built backgames.

std::vector<Decision> all_decisions() {
  std::vector<Decision> out = tamrel::testing::random_decisions(300, 91u);
  std::mt19937 rng(92u);
  for (const Board& pre : tamrel::testing::random_positions(120, 93u)) {
    const int d = 1 + static_cast<int>(rng() % 6);
    out.push_back({pre, possible_boards(pre, d, d)});
  }
  // Bear-offs of two to four checkers against a full opponent: the rolls
  // whose candidates finish the game or not.
  for (int k = 0; k < 60; ++k) {
    Board pre = board_of({}, {{19, 5}, {20, 5}, {13, 5}});
    for (int left = 2 + static_cast<int>(rng() % 3); left > 0; --left) pre[1 + rng() % 6] += 1;
    for (int d1 = 1; d1 <= 6; ++d1)
      for (int d2 = 1; d2 <= d1; ++d2) {
        Decision d{pre, possible_boards(pre, d1, d2)};
        bool finished = false, open = false;
        for (const Board& c : d.candidates) (check_game_over(c) != 0 ? finished : open) = true;
        if (finished && open) out.push_back(std::move(d));
      }
  }
  for (int d1 = 1; d1 <= 6; ++d1)
    for (int d2 = 1; d2 <= d1; ++d2) out.push_back({starting_board(), possible_boards(starting_board(), d1, d2)});
  // Anchoring side to move behind in the race against a racing opponent:
  // the backgame networks and their blends.
  const std::initializer_list<std::pair<int, int>> racing = {{12, 8}, {19, 6}, {15, 1}};
  for (const Board& pre : {board_of({{20, 2}, {21, 2}, {22, 2}, {13, 5}, {8, 2}, {3, 2}}, racing),
                           board_of({{20, 2}, {21, 2}, {22, 1}, {23, 1}, {24, 1}, {6, 7}, {7, 1}}, racing),
                           board_of({{20, 2}, {21, 2}, {13, 5}, {8, 3}, {3, 3}}, racing)})
    for (const Board& side : {pre, flip(pre)})
      for (int d1 = 1; d1 <= 6; ++d1)
        for (int d2 = 1; d2 <= d1; ++d2) out.push_back({side, possible_boards(side, d1, d2)});
  return out;
}

const std::vector<Decision>& decisions() {
  static const std::vector<Decision> d = all_decisions();
  return d;
}

// A width that the batch kernels share between rows (128) and one that is
// not a multiple of eight.
constexpr int kWide = 128;
constexpr int kNarrow = 13;

}  // namespace

TEST(MoveChoiceBits, DecisionsCoverLongListsAndFinishedCandidates) {
  int long_lists = 0, with_finished = 0;
  for (const Decision& d : decisions()) {
    long_lists += d.candidates.size() > 64;
    bool finished = false, open = false;
    for (const Board& c : d.candidates) (check_game_over(c) != 0 ? finished : open) = true;
    with_finished += finished && open;
  }
  EXPECT_GT(long_lists, 20);
  EXPECT_GT(with_finished, 10);
}

TEST(MoveChoiceBits, OneNetworkStrategyAsCandidateByCandidate) {
  for (const int n_inputs : {TESAURO_INPUTS, EXTENDED_INPUTS}) {
    const NNStrategy s(make_net(n_inputs, 11u + n_inputs, kWide));
    const bool race = n_inputs == TESAURO_INPUTS;
    for (const Decision& d : decisions()) {
      const auto& c = d.candidates;
      // Finished games are compared first, then every other in order.
      double best = -1e30;
      int want = 0;
      for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < c.size(); ++i) {
          const int code = check_game_over(c[i]);
          if ((code != 0) != (pass == 0)) continue;
          const double e = code != 0 ? code : probs_equity(keep_raw_values(ref_forward(*s.nn, race, c[i])));
          if (e > best) {
            best = e;
            want = static_cast<int>(i);
          }
        }
      if (c.size() < 2) want = 0;
      ASSERT_EQ(s.best_move_index(c, d.pre), want);
      ASSERT_EQ(s.best_move_index(c, true), want);
    }
  }
}

TEST(MoveChoiceBits, ThreeNetworkStrategyAsCandidateByCandidate) {
  const NetPtr contact = make_net(EXTENDED_INPUTS, 21u, kWide);
  const NetPtr crashed = make_net(EXTENDED_INPUTS, 22u, kNarrow);
  const NetPtr race = make_net(TESAURO_INPUTS, 23u, kWide);
  for (const NetPtr& crashed_or_none : {crashed, NetPtr()}) {
    const MultiNNStrategy s(contact, crashed_or_none, race);
    for (const Decision& d : decisions()) {
      const Scan want = ref_scan(d.candidates, [&](const Board& b) {
        const PosType t = position_type(b);
        return ref_forward(*s.select_nn(t), t == PosType::RACE, b);
      });
      ASSERT_EQ(s.best_move_index(d.candidates, d.pre), d.candidates.size() < 2 ? 0 : want.index);
    }
  }
}

TEST(MoveChoiceBits, FivePlanStrategyAsCandidateByCandidate) {
  std::array<NetPtr, 5> nets;
  for (int p = 0; p < 5; ++p)
    nets[static_cast<std::size_t>(p)] =
        make_net(p == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 30u + p, p % 2 == 0 ? kWide : kNarrow);
  const GamePlanStrategy s(nets[0], nets[1], nets[2], nets[3], nets[4]);
  for (const Decision& d : decisions()) {
    const auto& c = d.candidates;
    const GamePlan plan = classify_game_plan(d.pre);
    const NeuralNetwork& nn = *s.select_nn(plan);
    const bool race = plan == PLAN_PURERACE;
    const Scan want = ref_scan(c, [&](const Board& b) { return ref_forward(nn, race, b); });
    // A race flag picks the pure-race network, no flag the attacking one.
    const Scan race_flag =
        ref_scan(c, [&](const Board& b) { return ref_forward(*s.select_nn(PLAN_PURERACE), true, b); });
    const Scan contact_flag =
        ref_scan(c, [&](const Board& b) { return ref_forward(*s.select_nn(PLAN_ATTACKING), false, b); });
    ASSERT_NO_FATAL_FAILURE(check_choices(s, d, want, {{true, &race_flag}, {false, &contact_flag}}));
    if (c.size() >= 2) {
      ASSERT_NO_FATAL_FAILURE(check_batch_operations(s, d, ref_incremental(c, nn, race)));
    }
  }
}

TEST(MoveChoiceBits, PairStrategyAsCandidateByCandidate) {
  // Networks shared between indexes, as the array constructor allows.
  std::array<NetPtr, GamePlanPairStrategy::NUM_NETWORKS> nets;
  nets[0] = make_net(TESAURO_INPUTS, 40u, kWide);
  for (int i = 1; i < GamePlanPairStrategy::NUM_NETWORKS; ++i)
    nets[static_cast<std::size_t>(i)] = i <= 6 ? make_net(EXTENDED_INPUTS, 40u + i, i % 2 ? kWide : kNarrow)
                                               : nets[static_cast<std::size_t>(1 + i % 6)];
  const GamePlanPairStrategy s(nets);
  for (const Decision& d : decisions()) {
    const auto& c = d.candidates;
    const int index = s.select_nn_idx(d.pre);
    const NeuralNetwork& nn = *s.networks[static_cast<std::size_t>(index)];
    const Scan want = ref_scan(c, [&](const Board& b) { return ref_forward(nn, index == 0, b); });
    const Scan att = ref_scan(c, [&](const Board& b) { return ref_forward(*s.networks[6], false, b); });
    ASSERT_NO_FATAL_FAILURE(check_choices(s, d, want, {{false, &att}}));
    if (c.size() >= 2) {
      ASSERT_NO_FATAL_FAILURE(check_batch_operations(s, d, ref_incremental(c, nn, index == 0)));
    }
  }
}

TEST(MoveChoiceBits, BackgameStrategyAsCandidateByCandidate) {
  std::vector<std::string> paths;
  std::vector<int> sizes;
  for (int i = 0; i < 21; ++i) {
    const int hidden = i % 3 == 0 ? kNarrow : kWide;
    const NetPtr nn = make_net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 60u + i, hidden);
    paths.push_back(tamrel::testing::test_temp_path("choice_bits_" + std::to_string(i)));
    sizes.push_back(hidden);
    ASSERT_TRUE(nn->save_weights(paths.back()));
  }
  const BackgameAwarePairStrategy s(paths, sizes);
  for (const std::string& p : paths) std::remove(p.c_str());
  int blended = 0;
  for (const Decision& d : decisions()) {
    const auto& c = d.candidates;
    const int index = s.select_nn_idx(d.pre);
    const bool blend = index >= BackgameAwarePairStrategy::OWN_BLEND;
    blended += blend && c.size() >= 2;
    // The blend: both networks on one encoding, then the weighted sum.
    const Scan want = ref_scan(c, [&](const Board& b) {
      if (!blend) return ref_forward(*s.networks[static_cast<std::size_t>(index)], index == 0, b);
      const bool own = index == BackgameAwarePairStrategy::OWN_BLEND;
      const Probs a = ref_forward(*s.networks[own ? 17 : 18], false, b);
      const Probs p = ref_forward(*s.networks[own ? 19 : 20], false, b);
      const auto pips = pip_counts(b);
      const float w = BackgameAwarePairStrategy::partner_weight(BackgameAwarePairStrategy::backgame_anchors(b, own),
                                                                own ? pips.first : pips.second);
      Probs r;
      for (int k = 0; k < 5; ++k) r[k] = std::fma(1.0f - w, a[k], w * p[k]);
      return r;
    });
    const Scan race = ref_scan(c, [&](const Board& b) { return ref_forward(*s.networks[0], true, b); });
    ASSERT_NO_FATAL_FAILURE(check_choices(s, d, want, {{true, &race}}));
    if (c.size() < 2) continue;
    // Blended lists are scored in candidate order.
    const Scan batch_want = blend ? want : ref_incremental(c, *s.networks[static_cast<std::size_t>(index)], index == 0);
    ASSERT_NO_FATAL_FAILURE(check_batch_operations(s, d, batch_want));
  }
  EXPECT_GT(blended, 20);
}

// The cubeful defaults keep their arrays on the stack up to a size and on
// the heap beyond it; both give the plain computation's choices.
TEST(MoveChoiceBits, CubefulDefaultsAsThePlainComputation) {
  const NNStrategy s(make_net(EXTENDED_INPUTS, 70u, kNarrow));
  CubeInfo money;
  CubeInfo owned(2, CubeOwner::PLAYER);
  owned.away1 = 3;
  owned.away2 = 5;
  const CubeInfo cubes[2] = {money, owned};
  for (const Decision& d : decisions()) {
    const auto& c = d.candidates;
    std::vector<PossibleProbs> probs(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
      const int code = check_game_over(c[i]);
      probs[i] = without_impossible_gammons(c[i], code != 0 ? terminal_probs(code) : s.evaluate_probs(c[i], d.pre));
    }
    int results[2] = {-1, -1};
    s.best_move_index_cubeful_multi(c, d.pre, cubes, 2, 0.68f, results);
    for (int k = 0; k < 2; ++k) {
      std::vector<float> cf(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) cf[i] = cl2cf(probs[i], cubes[k], 0.68f);
      const int want = c.empty() ? 0 : cubeful_choice(probs, cf.data());
      ASSERT_EQ(results[k], want);
      ASSERT_EQ(s.best_move_index_cubeful(c, d.pre, cubes[k], 0.68f), want);
    }
  }
}
