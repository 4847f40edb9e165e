// Probabilities that passed the impossible-outcome rule (PossibleProbs): who
// may make them, what the conversions to an equity accept, and the facts
// about the rule that let a finished game's result, a bear-off's database
// row and a search node's average of its rolls count as passed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/random_play.h"

using namespace tamrel;

namespace {

// Whether a conversion can be called with probabilities of type P.
template <class P, class = void>
struct cl2cf_takes : std::false_type {};
template <class P>
struct cl2cf_takes<P, std::void_t<decltype(cl2cf(std::declval<P>(), CubeInfo{}, 0.0f))>> : std::true_type {};
template <class P, class = void>
struct decision_takes : std::false_type {};
template <class P>
struct decision_takes<P, std::void_t<decltype(cube_decision_1ply(std::declval<P>(), CubeInfo{}, 0.0f))>>
    : std::true_type {};
template <class P, class = void>
struct mwc_takes : std::false_type {};
template <class P>
struct mwc_takes<P, std::void_t<decltype(cubeless_mwc(std::declval<P>(), 3, 5, 1, false))>> : std::true_type {};
template <class P, class = void>
struct sum_takes : std::false_type {};
template <class P>
struct sum_takes<P, std::void_t<decltype(outcome_equity(std::declval<P>())), decltype(probs_equity(std::declval<P>())),
                                decltype(reported_equity_f(std::declval<P>()))>> : std::true_type {};

// Probabilities for the rule to remove from: every outcome at once (the
// rule then removes all a board rules out) and a spread of values.
std::vector<Probs> probe_probs() { return {{1.f, 1.f, 1.f, 1.f, 1.f}, {0.5f, 0.25f, 0.125f, 0.375f, 0.0625f}}; }

// Seeded games to their end: every position met (from the side to move)
// and every finished board with its result.
struct Games {
  std::vector<Board> positions;
  std::vector<std::pair<Board, int>> finished;
};

Games play_games(int games, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Games g;
  std::vector<Board> moves;
  for (int n = 0; n < games; ++n) {
    Board b = starting_board();
    for (;;) {
      g.positions.push_back(b);
      possible_boards(b, 1 + static_cast<int>(rng() % 6), 1 + static_cast<int>(rng() % 6), moves);
      const Board after = moves[rng() % moves.size()];
      if (const int code = check_game_over(after)) {
        g.finished.push_back({after, code});
        g.finished.push_back({flip(after), check_game_over(flip(after))});
        break;
      }
      b = flip(after);
    }
  }
  return g;
}

}  // namespace

// The conversions take only probabilities that passed the rule; plain ones
// must come through the rule or keep_raw_values, by name. The type is the
// Probs it holds, at no cost.
TEST(PossibleProbs, OnlyTheRuleAndItsNamedDoorsMakeThem) {
  static_assert(!std::is_constructible_v<PossibleProbs, Probs>);
  static_assert(!std::is_convertible_v<Probs, PossibleProbs>);
  static_assert(std::is_convertible_v<PossibleProbs, const Probs&>);
  static_assert(std::is_trivially_copyable_v<PossibleProbs>);
  static_assert(std::is_trivially_default_constructible_v<PossibleProbs>);
  static_assert(sizeof(PossibleProbs) == sizeof(Probs));
  static_assert(cl2cf_takes<PossibleProbs>::value && !cl2cf_takes<Probs>::value);
  static_assert(decision_takes<PossibleProbs>::value && !decision_takes<Probs>::value);
  static_assert(mwc_takes<PossibleProbs>::value && !mwc_takes<Probs>::value);
  static_assert(sum_takes<PossibleProbs>::value && !sum_takes<Probs>::value);
  const Probs p{0.5f, 0.25f, 0.125f, 0.375f, 0.0625f};
  EXPECT_EQ(keep_raw_values(p).probs(), p);
  EXPECT_EQ(invert_probs(keep_raw_values(p)).probs(), invert_probs(p));
  EXPECT_EQ(PossibleProbs{}.probs(), (Probs{}));
}

// A finished game's result is the truth, which rules out what the board
// rules out: the rule leaves it as it is, from either side.
TEST(PossibleProbs, AFinishedGamesResultPassesTheRuleUnchanged) {
  const Games g = play_games(300, 5u);
  int codes[7] = {};
  for (const auto& [board, code] : g.finished) {
    ++codes[code + 3];
    EXPECT_EQ(without_impossible_gammons(board, terminal_probs(code)), terminal_probs(code)) << code;
  }
  for (const auto& [code, board] : tamrel::testing::finished_boards())
    EXPECT_EQ(without_impossible_gammons(board, terminal_probs(code)), terminal_probs(code)) << code;
  for (int code : {-3, -2, -1, 1, 2, 3}) EXPECT_GT(codes[code + 3], 0) << code;
}

// What a board rules out stays ruled out whatever is played: probabilities
// that passed the rule at a roll's child pass it unchanged at the board the
// roll was made from. A search node's average of its rolls (and a
// rollout's mean of its trials) is therefore unchanged by the rule at the
// node, which the searches apply there as everywhere a value is made. A
// condition added to the rule must keep this.
TEST(PossibleProbs, WhatABoardRulesOutStaysRuledOutAfterAnyMove) {
  const Games g = play_games(60, 9u);
  const std::vector<Probs> probes = probe_probs();
  std::vector<Board> moves;
  int ruled_out = 0;
  for (std::size_t i = 0; i < g.positions.size(); i += 5) {
    const Board& b = g.positions[i];
    for (const DiceRoll& r : ALL_DICE_ROLLS) {
      possible_boards(b, r.die1, r.die2, moves);
      if (moves.empty()) moves.push_back(b);
      for (const Board& m : moves) {
        if (check_game_over(m) != 0) continue;
        const Board child = flip(m);
        for (const Probs& x : probes) {
          const PossibleProbs at_child = without_impossible_gammons(child, x);
          const PossibleProbs seen_here = invert_probs(at_child);
          ASSERT_EQ(without_impossible_gammons(b, seen_here), seen_here);
          ruled_out += without_impossible_gammons(b, x) != keep_raw_values(x);
        }
      }
    }
  }
  EXPECT_GT(ruled_out, 1000);
}

// The database's rows leave out what a bear-off rules out (no backgammons,
// no gammon of a side that has borne off), so its exact probabilities pass
// the rule unchanged, before and after the move.
TEST(PossibleProbs, TheDatabasesRowsPassTheRuleUnchanged) {
  const BearoffDB& db = tamrel::testing::generated_db();
  std::mt19937 rng(23);
  int gammons = 0;
  for (int k = 0; k < 4000; ++k) {
    const Board b = tamrel::testing::bearoff_board(rng() % 54264u, rng() % 54264u);
    if (check_game_over(b) != 0 || !db.is_bearoff(b)) continue;
    for (const bool post_move : {true, false}) {
      const Probs p = db.lookup_probs(b, post_move);
      gammons += p[1] > 0.0f || p[3] > 0.0f;
      EXPECT_EQ(without_impossible_gammons(b, p).probs(), p) << k;
    }
  }
  EXPECT_GT(gammons, 0);
}
