// The linear evaluator: its scores against a dot product of inputs built
// here point by point, its built-in weights, and its finished-game values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "engine/eval/pubeval.h"
#include "engine/eval/pubeval_weights.h"
#include "tests/support/bits.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::bits;

namespace {

using Inputs = std::array<double, 122>;

// The 122 inputs from their definition: five per point from the mover's
// 24-point down to its 1-point (opponent blot, own blot, own point made,
// exactly three, half the checkers beyond three), then half the opponent's
// bar and the share of the mover's checkers already off.
Inputs reference_inputs(const Board& b) {
  Inputs x{};
  int group = 0;
  for (int point = 24; point >= 1; --point, ++group) {
    const int n = b[point];
    double* g = &x[static_cast<std::size_t>(5 * group)];
    g[0] = n == -1 ? 1.0 : 0.0;
    g[1] = n == 1 ? 1.0 : 0.0;
    g[2] = n >= 2 ? 1.0 : 0.0;
    g[3] = n == 3 ? 1.0 : 0.0;
    g[4] = n > 3 ? 0.5 * (n - 3) : 0.0;
  }
  int mine = b[25];
  for (int point = 1; point <= 24; ++point) mine += std::max(b[point], 0);
  x[120] = 0.5 * b[0];
  x[121] = (15 - mine) / 15.0;
  return x;
}

double dot(const Inputs& x, const double* w) {
  double s = 0.0;
  for (std::size_t i = 0; i < 122; ++i) s += x[i] * w[i];
  return s;
}

// Post-move boards of seeded random play, races and contact alike: two
// candidates of a random roll from each position.
std::vector<Board> random_candidates(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Board> out;
  for (const Board& pre : tamrel::testing::random_positions((count + 1) / 2, seed)) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    const std::vector<Board> c = possible_boards(pre, d1, d2);
    for (int k = 0; k < 2; ++k) out.push_back(c[rng() % c.size()]);
  }
  return out;
}

}  // namespace

TEST(PubEval, ScoresAreTheDotProductOfTheInputsWithTheChosenVector) {
  const PubEval tesauro(PubEval::WeightSource::TESAURO);
  const PubEval listnet(PubEval::WeightSource::LISTNET);
  int races = 0, scored = 0;
  for (const Board& b : random_candidates(600, 77)) {
    if (player_borne_off(b) == 15 || opponent_borne_off(b) == 15) continue;
    const Inputs x = reference_inputs(b);
    double got[122];
    tesauro.compute_inputs(b, got);
    for (int i = 0; i < 122; ++i) ASSERT_EQ(got[i], x[static_cast<std::size_t>(i)]) << "input " << i;
    for (const PubEval* pe : {&tesauro, &listnet}) {
      EXPECT_NEAR(pe->evaluate(b, true), dot(x, pe->race_weights), 1e-12);
      EXPECT_NEAR(pe->evaluate(b, false), dot(x, pe->contact_weights), 1e-12);
    }
    races += is_race(b);
    ++scored;
  }
  EXPECT_GT(scored, 500);
  EXPECT_GT(races, 30);
}

// The score adds only the terms that are not zero, taken from a table by
// each point's checker count; every bit must be the dense dot product's in
// input order, on boards of play and on boards with tall stacks, checkers
// on the bar and off, and more checkers than a game has.
TEST(PubEval, ScoresHaveEveryBitOfTheDenseDotProduct) {
  std::vector<Board> boards = random_candidates(600, 91);
  Board tall{};
  tall[24] = 9;
  tall[13] = 4;
  tall[6] = 2;
  tall[3] = -14;
  tall[0] = 1;
  boards.push_back(tall);
  Board off{};
  off[5] = 3;
  off[1] = 7;
  off[20] = -2;
  off[0] = 3;
  off[22] = -6;
  boards.push_back(off);
  boards.push_back(flip(off));
  // More checkers on a point than a game has: the score is still the dot
  // product of the inputs.
  Board crowded{};
  crowded[6] = 20;
  crowded[19] = -17;
  crowded[2] = -1;
  boards.push_back(crowded);
  boards.push_back(flip(crowded));
  for (const PubEval::WeightSource source : {PubEval::WeightSource::TESAURO, PubEval::WeightSource::LISTNET}) {
    const PubEval pe(source);
    for (const Board& b : boards) {
      if (player_borne_off(b) == 15 || opponent_borne_off(b) == 15) continue;
      const Inputs x = reference_inputs(b);
      EXPECT_EQ(bits(pe.evaluate(b, true)), bits(dot(x, pe.race_weights)));
      EXPECT_EQ(bits(pe.evaluate(b, false)), bits(dot(x, pe.contact_weights)));
    }
  }
}

TEST(PubEval, WeightSourcesSelectTheirVectors) {
  const PubEval t(PubEval::WeightSource::TESAURO);
  const PubEval l(PubEval::WeightSource::LISTNET);
  const PubEval other(static_cast<PubEval::WeightSource>(7));  // any non-zero value
  for (int i = 0; i < 122; ++i) {
    EXPECT_EQ(t.race_weights[i], pubeval_weights::TESAURO_RACE[i]);
    EXPECT_EQ(t.contact_weights[i], pubeval_weights::TESAURO_CONTACT[i]);
    EXPECT_EQ(l.race_weights[i], pubeval_weights::LISTNET_RACE[i]);
    EXPECT_EQ(l.contact_weights[i], pubeval_weights::LISTNET_CONTACT[i]);
    EXPECT_EQ(other.race_weights[i], l.race_weights[i]);
    EXPECT_EQ(other.contact_weights[i], l.contact_weights[i]);
  }
  const PubEval copy(l);
  for (int i = 0; i < 122; ++i) EXPECT_EQ(copy.contact_weights[i], l.contact_weights[i]);
}

struct Listed {
  const char* name;
  const double* w;
  std::array<double, 7> entries;  // 0..4, 120, 121
};

class PubEvalListedEntries : public ::testing::TestWithParam<Listed> {};

TEST_P(PubEvalListedEntries, Match) {
  const Listed& c = GetParam();
  const int at[7] = {0, 1, 2, 3, 4, 120, 121};
  for (int k = 0; k < 7; ++k)
    EXPECT_EQ(c.w[at[k]], c.entries[static_cast<std::size_t>(k)]) << c.name << "[" << at[k] << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PubEvalListedEntries,
    ::testing::Values(
        Listed{"tesauro race", pubeval_weights::TESAURO_RACE,
               {0.0, -0.17160, 0.27010, 0.29906, -0.08471, 0.0, 3.42040}},
        Listed{"tesauro contact", pubeval_weights::TESAURO_CONTACT,
               {0.25696, -0.66937, -1.66135, -2.02487, -2.53398, 5.62596, -2.75800}},
        Listed{"listnet race", pubeval_weights::LISTNET_RACE, {-0.06, 0.06, 0.094, -0.037, 0.039, 0.05, 0.683018}},
        Listed{"listnet contact", pubeval_weights::LISTNET_CONTACT,
               {0.012447, -0.151818, -0.29747, -0.186109, -0.73623, 0.3855, -0.742681}}));

TEST(PubEval, TesauroRaceIgnoresOpponentBlotsAndTheBar) {
  for (int k = 0; k < 24; ++k) EXPECT_EQ(pubeval_weights::TESAURO_RACE[5 * k], 0.0) << k;
  EXPECT_EQ(pubeval_weights::TESAURO_RACE[120], 0.0);
}

TEST(PubEval, InputsOfHandPlacedCheckers) {
  // Points 3, 5, 8, 10, 14, 17 hold 1, -1, 2, 3, 5, -4.
  Board b{};
  b[3] = 1;
  b[5] = -1;
  b[8] = 2;
  b[10] = 3;
  b[14] = 5;
  b[17] = -4;
  b[0] = 2;  // two opponent checkers on the bar
  double x[122];
  PubEval().compute_inputs(b, x);
  auto group = [&](int point) {
    const double* g = x + 5 * (24 - point);
    return std::array<double, 5>{g[0], g[1], g[2], g[3], g[4]};
  };
  EXPECT_EQ(group(3), (std::array<double, 5>{0, 1, 0, 0, 0}));
  EXPECT_EQ(group(5), (std::array<double, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(group(8), (std::array<double, 5>{0, 0, 1, 0, 0}));
  EXPECT_EQ(group(10), (std::array<double, 5>{0, 0, 1, 1, 0}));
  EXPECT_EQ(group(14), (std::array<double, 5>{0, 0, 1, 0, 1.0}));
  EXPECT_EQ(group(17), (std::array<double, 5>{0, 0, 0, 0, 0}));
  EXPECT_EQ(x[120], 1.0);
  // 1 + 2 + 3 + 5 = 11 own checkers on the board: 4 off.
  EXPECT_DOUBLE_EQ(x[121], 4.0 / 15.0);
  int nonzero = 0;
  for (double v : x) nonzero += v != 0.0;
  EXPECT_EQ(nonzero, 1 + 1 + 1 + 2 + 2 + 2);

  Board six_off{};
  six_off[1] = 9;
  six_off[24] = -15;
  PubEval().compute_inputs(six_off, x);
  EXPECT_DOUBLE_EQ(x[121], 0.4);
}

TEST(PubEval, FinishedGamesAndTheirNearMisses) {
  const PubEval pe;
  Board won{};
  won[3] = -2;   // opponent still in the mover's home board...
  won[0] = 1;    // ...and on the bar
  won[20] = -12;
  EXPECT_EQ(pe.evaluate(won, false), 2.0);  // a backgammon counts as a gammon here
  EXPECT_EQ(pe.evaluate(won, true), 2.0);
  won[20] = -11;  // the opponent has borne one off
  EXPECT_EQ(pe.evaluate(won, false), 1.0);

  Board lost{};
  lost[22] = 15;  // mover off none, opponent all off
  EXPECT_EQ(pe.evaluate(lost, false), -2.0);
  lost[22] = 14;
  EXPECT_EQ(pe.evaluate(lost, true), -1.0);
}

TEST(PubEval, RaceFlagChoosesTheVectorWhateverTheBoard) {
  const PubEval pe;
  const Board start = starting_board();  // contact
  const Inputs x = reference_inputs(start);
  EXPECT_NEAR(pe.evaluate(start, true), dot(x, pe.race_weights), 1e-12);
  EXPECT_NEAR(pe.evaluate(start, false), dot(x, pe.contact_weights), 1e-12);
  EXPECT_NE(pe.evaluate(start, true), pe.evaluate(start, false));
}

TEST(PubEval, DefaultsReadTheScore) {
  const PubEval pe;
  int checked = 0;
  std::vector<Board> c;
  for (const Board& b : random_candidates(200, 5)) {
    if (player_borne_off(b) == 15 || opponent_borne_off(b) == 15) continue;
    const double s = pe.evaluate(b, false);
    const double w = std::min(std::max((s + 1.0) * 0.5, 0.0), 1.0);
    EXPECT_EQ(pe.evaluate_probs(b, false), (Probs{static_cast<float>(w), 0.f, 0.f, 0.f, 0.f}));
    c.push_back(b);
    ++checked;
  }
  EXPECT_GT(checked, 150);
  // best_move_index: the first candidate of highest score.
  c.resize(40);
  c.push_back(c[7]);
  std::vector<double> scores;
  for (const Board& b : c) scores.push_back(pe.evaluate(b, false));
  const int want = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  EXPECT_EQ(pe.best_move_index(c, false), want);
  EXPECT_LT(want, 40);
}

// A few of the fitted LISTNET entries, so that a change of the vectors is a
// deliberate one (the fitting script rewrites them all at once).
TEST(PubEval, FittedListnetEntries) {
  EXPECT_EQ(pubeval_weights::LISTNET_RACE[5], -0.425558);
  EXPECT_EQ(pubeval_weights::LISTNET_RACE[12], -1.155757);
  EXPECT_EQ(pubeval_weights::LISTNET_RACE[119], -1.005388);
  EXPECT_EQ(pubeval_weights::LISTNET_CONTACT[5], -0.110165);
  EXPECT_EQ(pubeval_weights::LISTNET_CONTACT[60], -0.27176);
  EXPECT_EQ(pubeval_weights::LISTNET_CONTACT[119], -0.20475);
  // Fitted entries differ from the TESAURO ones; an opponent blot in a race
  // carries a value in LISTNET (TESAURO's race vector ignores it).
  int same = 0;
  for (int i = 5; i < 120; ++i) {
    same += pubeval_weights::LISTNET_RACE[i] == pubeval_weights::TESAURO_RACE[i];
    same += pubeval_weights::LISTNET_CONTACT[i] == pubeval_weights::TESAURO_CONTACT[i];
  }
  EXPECT_LE(same, 4);  // only race entries whose input no candidate list of the fit sets
  EXPECT_NE(pubeval_weights::LISTNET_RACE[25], 0.0);
}

struct Choice {
  const char* name;
  Board pre;
  int d1, d2;
  Board listnet;  // the play of the LISTNET vectors
  Board tesauro;  // the play of the TESAURO vectors
};

class PubEvalChoices : public ::testing::TestWithParam<Choice> {};

// Where the two sets differ, the game-plan networks' 2-ply search prefers
// the LISTNET play.
TEST_P(PubEvalChoices, BestPlay) {
  const Choice& c = GetParam();
  const std::vector<Board> moves = possible_boards(c.pre, c.d1, c.d2);
  const PubEval listnet(PubEval::WeightSource::LISTNET), tesauro(PubEval::WeightSource::TESAURO);
  EXPECT_EQ(moves[static_cast<std::size_t>(listnet.best_move_index(moves, c.pre))], c.listnet);
  EXPECT_EQ(moves[static_cast<std::size_t>(tesauro.best_move_index(moves, c.pre))], c.tesauro);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, PubEvalChoices,
    ::testing::Values(
        // Opening rolls: both sets make the standard points.
        Choice{"opening 3-1", starting_board(), 3, 1,  // 8/5 6/5
               {0, -2, 0, 0, 0, 2, 4, 0, 2, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0},
               {0, -2, 0, 0, 0, 2, 4, 0, 2, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0}},
        Choice{"opening 4-2", starting_board(), 4, 2,  // 8/4 6/4
               {0, -2, 0, 0, 2, 0, 4, 0, 2, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0},
               {0, -2, 0, 0, 2, 0, 4, 0, 2, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0}},
        Choice{"opening 6-1", starting_board(), 6, 1,  // 13/7 8/7
               {0, -2, 0, 0, 0, 0, 5, 2, 2, 0, 0, 0, -5, 4, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0},
               {0, -2, 0, 0, 0, 0, 5, 2, 2, 0, 0, 0, -5, 4, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0}},
        // Blitz, one opponent checker on the bar: LISTNET closes the board
        // with 7/1* 4/1*, TESAURO plays 14/11 14/8.
        Choice{"blitz 6-3", {1, -1, 2, 2, 3, 2, 2, 2, 0, 0, 0, 0, -2, 0, 2, 0, 0, -3, 0, -3, -1, -2, -2, 0, 0, 0}, 6, 3,
               {2, 2, 2, 2, 2, 2, 2, 1, 0, 0, 0, 0, -2, 0, 2, 0, 0, -3, 0, -3, -1, -2, -2, 0, 0, 0},
               {1, -1, 2, 2, 3, 2, 2, 2, 1, 0, 0, 1, -2, 0, 0, 0, 0, -3, 0, -3, -1, -2, -2, 0, 0, 0}},
        // Bearing in against a blot on the 1-point: LISTNET hits (8/1*),
        // TESAURO bears one off (8/4 3/off).
        Choice{"hit 4-3", {0, -1, 2, 3, 2, 4, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -6, -6, 0}, 4, 3,
               {1, 1, 2, 3, 2, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -6, -6, 0},
               {0, -1, 2, 2, 3, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -6, -6, 0}},
        // Races: 6/4 6/off against 6/2 4/off; 16/10 7/5 against 10/4 7/5.
        Choice{"race 2-2", {0, 2, 0, 2, 1, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -2, -2, -5, -2, 0}, 2, 2,
               {0, 2, 0, 2, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -2, -2, -5, -2, 0},
               {0, 2, 1, 2, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -2, -2, -5, -2, 0}},
        Choice{"race 6-2", {0, 0, 2, 0, 2, 4, 2, 3, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -4, -2, -1, 0}, 6, 2,
               {0, 0, 2, 0, 2, 5, 2, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -4, -2, -1, 0},
               {0, 0, 2, 0, 3, 5, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -4, -2, -1, 0}}),
    [](const ::testing::TestParamInfo<Choice>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });
