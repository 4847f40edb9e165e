// The bearoff wrapper: exact answers from the database when the whole
// question lies inside it, the wrapped evaluator's answers (with the very
// same arguments) everywhere else, and the wrapped evaluator's identity.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "tests/support/bearoff_fixture.h"
#include "tests/support/random_play.h"
#include "engine/bearoff/bearoff_strategy.h"
#include "engine/board/board.h"
#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube.h"
#include "engine/eval/pubeval.h"
#include "engine/eval/strategy.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/multiply_strategy.h"

using namespace tamrel;
using tamrel::testing::generated_db;
using tamrel::testing::home_board;

namespace {

Board random_bearoff(std::mt19937& rng, int min_mine) {
  Board b{};
  const int mine = min_mine + static_cast<int>(rng() % (16 - min_mine));
  const int theirs = 1 + static_cast<int>(rng() % 15);
  for (int i = 0; i < mine; ++i) ++b[1 + rng() % 6];
  for (int i = 0; i < theirs; ++i) --b[24 - rng() % 6];
  return b;
}

// Pre-move positions with their candidate lists, from random games: contact,
// race and bear-off positions alike.
struct Decision {
  Board pre;
  std::vector<Board> candidates;
};

std::vector<Decision> random_game_decisions(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Decision> out;
  Board b = starting_board();
  while (static_cast<int>(out.size()) < count) {
    const int d1 = 1 + static_cast<int>(rng() % 6), d2 = 1 + static_cast<int>(rng() % 6);
    std::vector<Board> c = possible_boards(b, d1, d2);
    out.push_back({b, c});
    b = c[rng() % c.size()];
    b = check_game_over(b) != 0 ? starting_board() : flip(b);
  }
  return out;
}

// Answers that tell the caller which operation ran and with what.
class RecordingStrategy : public Strategy {
 public:
  double evaluate(const Board& board, bool race) const override {
    last_board = board;
    last_race = race;
    return race ? 0.25 : -0.25;
  }
  Probs evaluate_probs(const Board& board, bool race) const override {
    last_board = board;
    last_race = race;
    return {race ? 0.125f : 0.375f, 0.f, 0.f, 0.f, 0.f};
  }
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override {
    last_board = board;
    last_pre = pre_move;
    return {0.625f, 0.f, 0.f, 0.f, 0.f};
  }
  int best_move_index(const std::vector<Board>& c, bool race) const override {
    last_count = c.size();
    return race ? 101 : 100;
  }
  int best_move_index(const std::vector<Board>& c, const Board& pre_move) const override {
    last_count = c.size();
    last_pre = pre_move;
    return 200;
  }
  int best_move_index_cubeful(const std::vector<Board>&, const Board&, const CubeInfo&, float) const override {
    ++cubeful_calls;
    return 300;
  }
  void best_move_index_cubeful_multi(const std::vector<Board>& c, const Board& pre_move, const CubeInfo* cubes, int n,
                                     float x, int* results) const override {
    last_count = c.size();
    last_pre = pre_move;
    last_cubes = cubes;
    last_n = n;
    last_x = x;
    for (int k = 0; k < n; ++k) results[k] = 400 + k;
  }

  mutable Board last_board{};
  mutable Board last_pre{};
  mutable bool last_race = false;
  mutable std::size_t last_count = 0;
  mutable const CubeInfo* last_cubes = nullptr;
  mutable int last_n = -1;
  mutable float last_x = 0.f;
  mutable int cubeful_calls = 0;
};

double exact_equity(const BearoffDB& db, const Board& b) {
  const Probs p = db.lookup_probs(b, true);
  return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4];
}

std::vector<CubeInfo> cube_states() {
  std::vector<CubeInfo> cubes(4);
  cubes[1] = CubeInfo(2, CubeOwner::PLAYER);
  cubes[2] = CubeInfo(4, CubeOwner::OPPONENT);
  cubes[3].away1 = 3;
  cubes[3].away2 = 5;
  return cubes;
}

}  // namespace

TEST(BearoffStrategy, RefusesMissingBaseOrDatabase) {
  BearoffDB db;
  EXPECT_THROW(BearoffStrategy(nullptr, &db), std::invalid_argument);
  EXPECT_THROW(BearoffStrategy(std::make_shared<PubEval>(), nullptr), std::invalid_argument);
}

TEST(BearoffStrategy, ASharedDatabaseLivesAsLongAsAnythingThatUsesIt) {
  // Given a share, a wrapper, a search (and the wrappers it makes) and a
  // rollout (and its inner evaluators) keep the database; a plain pointer
  // stays the caller's to keep.
  auto db = std::make_shared<BearoffDB>();
  db->generate();
  const std::weak_ptr<const BearoffDB> alive = db;
  auto pubeval = std::make_shared<PubEval>();
  auto wrapper = std::make_shared<BearoffStrategy>(pubeval, std::shared_ptr<const BearoffDB>(db));
  auto search = std::make_shared<MultiPlyStrategy>(pubeval, 2, MoveFilter{5, 0.08f}, false, false, 1);
  search->set_bearoff_db(db);
  RolloutConfig config;
  config.n_trials = 4;
  auto rollout = std::make_shared<RolloutStrategy>(pubeval, config);
  rollout->set_bearoff_db(db);
  const BearoffStrategy plain(pubeval, db.get());
  db.reset();
  EXPECT_FALSE(alive.expired());
  wrapper.reset();
  EXPECT_FALSE(alive.expired());
  search.reset();
  EXPECT_FALSE(alive.expired());
  rollout.reset();
  EXPECT_TRUE(alive.expired());
}

TEST(BearoffStrategy, ReportsTheIdentityOfTheInnermostEvaluator) {
  BearoffDB empty;
  auto pubeval = std::make_shared<PubEval>();
  const std::uint64_t id = pubeval->eval_identity();
  auto inner = std::make_shared<BearoffStrategy>(pubeval, &generated_db());
  BearoffStrategy outer(inner, &empty);
  EXPECT_EQ(inner->eval_identity(), id);
  EXPECT_EQ(outer.eval_identity(), id);
  // Each wrapper still drew an identity of its own, which is never reported.
  PubEval next;
  EXPECT_EQ(next.eval_identity(), id + 3);
}

TEST(BearoffStrategy, HandWorkedExactAnswer) {
  // Mover's last checker on point 1 against a lone checker on the opponent's
  // 6 point: the opponent rolls first and bears off with 27 of 36 rolls.
  const BearoffDB& db = generated_db();
  BearoffStrategy s(std::make_shared<PubEval>(), &db);
  const Board b = home_board({1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1});
  const double win = 1.0 - 49151.0 / 65535.0;
  EXPECT_NEAR(s.evaluate_probs(b, true)[0], win, 1e-6);
  EXPECT_NEAR(s.evaluate(b, false), 2.0 * win - 1.0, 1e-6);
}

TEST(BearoffStrategy, ExactInBearoffsAndTheBaseElsewhere) {
  const BearoffDB& db = generated_db();
  auto pubeval = std::make_shared<PubEval>();
  BearoffStrategy s(pubeval, &db);
  int exact = 0, deferred = 0;
  for (const Decision& d : random_game_decisions(3000, 11)) {
    const bool race = is_race(d.pre);
    for (const Board& c : d.candidates) {
      if (db.is_bearoff(c)) {
        ++exact;
        const Probs p = db.lookup_probs(c, true);
        EXPECT_EQ(s.evaluate_probs(c, race), p);
        EXPECT_EQ(s.evaluate_probs(c, d.pre), p);
        EXPECT_NEAR(s.evaluate(c, race), exact_equity(db, c), 1e-12);
      } else {
        ++deferred;
        EXPECT_EQ(s.evaluate(c, race), pubeval->evaluate(c, race));
        EXPECT_EQ(s.evaluate_probs(c, race), pubeval->evaluate_probs(c, race));
        EXPECT_EQ(s.evaluate_probs(c, d.pre), pubeval->evaluate_probs(c, d.pre));
      }
    }
  }
  // The sample reaches both sides of the domain boundary.
  EXPECT_GT(exact, 100);
  EXPECT_GT(deferred, 10000);
}

TEST(BearoffStrategy, MixedCandidateListsGoToTheBase) {
  const BearoffDB& db = generated_db();
  auto pubeval = std::make_shared<PubEval>();
  BearoffStrategy s(pubeval, &db);
  int mixed = 0;
  for (const Decision& d : random_game_decisions(3000, 12)) {
    bool all = true, any = false;
    for (const Board& c : d.candidates) {
      all = all && db.is_bearoff(c);
      any = any || db.is_bearoff(c);
    }
    if (all) continue;
    mixed += any;
    EXPECT_EQ(s.best_move_index(d.candidates, d.pre), pubeval->best_move_index(d.candidates, d.pre));
    EXPECT_EQ(s.best_move_index(d.candidates, false), pubeval->best_move_index(d.candidates, false));
  }
  // Lists where a single candidate keeps a checker outside the home board.
  EXPECT_GT(mixed, 0);
}

TEST(BearoffStrategy, DefersWithTheSameArguments) {
  const BearoffDB& db = generated_db();
  auto rec = std::make_shared<RecordingStrategy>();
  BearoffStrategy s(rec, &db);
  const Board pre = starting_board();
  const std::vector<Board> candidates = possible_boards(pre, 3, 1);
  const Board& c = candidates[1];

  EXPECT_EQ(s.evaluate(c, true), 0.25);
  EXPECT_EQ(rec->last_board, c);
  EXPECT_EQ(s.evaluate_probs(c, false)[0], 0.375f);
  EXPECT_FALSE(rec->last_race);
  EXPECT_EQ(s.evaluate_probs(c, pre)[0], 0.625f);
  EXPECT_EQ(rec->last_pre, pre);
  EXPECT_EQ(s.best_move_index(candidates, true), 101);
  EXPECT_EQ(rec->last_count, candidates.size());
  EXPECT_EQ(s.best_move_index(candidates, pre), 200);

  // The cubeful choice goes to the base's multi-state operation, one state.
  const std::vector<CubeInfo> cubes = cube_states();
  EXPECT_EQ(s.best_move_index_cubeful(candidates, pre, cubes[1], 0.5f), 400);
  ASSERT_EQ(rec->last_n, 1);
  ASSERT_NE(rec->last_cubes, nullptr);
  EXPECT_EQ(rec->last_x, 0.5f);
  EXPECT_EQ(rec->last_cubes->cube_value, 2);
  int results[4] = {-1, -1, -1, -1};
  s.best_move_index_cubeful_multi(candidates, pre, cubes.data(), 4, 0.7f, results);
  EXPECT_EQ(rec->last_cubes, cubes.data());
  EXPECT_EQ(rec->last_n, 4);
  EXPECT_EQ(results[3], 403);
  EXPECT_EQ(rec->cubeful_calls, 0);
}

TEST(BearoffStrategy, EmptyCandidateLists) {
  const BearoffDB& db = generated_db();
  auto rec = std::make_shared<RecordingStrategy>();
  BearoffStrategy s(rec, &db);
  const std::vector<Board> none;
  const Board pre = home_board({2, 2, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0});
  EXPECT_EQ(s.best_move_index(none, true), 101);
  EXPECT_EQ(s.best_move_index(none, pre), 200);
  rec->last_n = -1;
  EXPECT_EQ(s.best_move_index_cubeful(none, pre, CubeInfo(), 0.7f), 0);
  int results[2] = {-7, -7};
  const std::vector<CubeInfo> cubes = cube_states();
  s.best_move_index_cubeful_multi(none, pre, cubes.data(), 2, 0.7f, results);
  EXPECT_EQ(results[0], -7);
  EXPECT_EQ(results[1], -7);
  EXPECT_EQ(rec->last_n, -1);  // the base was not asked either
}

TEST(BearoffStrategy, UnloadedDatabaseBehavesLikeTheBase) {
  BearoffDB empty;
  auto rec = std::make_shared<RecordingStrategy>();
  BearoffStrategy s(rec, &empty);
  const Board b = home_board({1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1});
  EXPECT_EQ(s.eval_identity(), rec->eval_identity());
  EXPECT_EQ(s.evaluate(b, true), 0.25);
  EXPECT_EQ(s.evaluate_probs(b, b)[0], 0.625f);
  EXPECT_EQ(s.best_move_index({b, b}, false), 100);
  int result = -1;
  CubeInfo cube;
  s.best_move_index_cubeful_multi({b, b}, b, &cube, 1, 0.7f, &result);
  EXPECT_EQ(result, 400);
}

TEST(BearoffStrategy, CubelessChoiceInBearoffs) {
  const BearoffDB& db = generated_db();
  auto rec = std::make_shared<RecordingStrategy>();
  BearoffStrategy s(rec, &db);
  std::mt19937 rng(3);
  std::vector<Board> c;
  int differs_from_first = 0;
  for (int it = 0; it < 3000; ++it) {
    const Board pre = random_bearoff(rng, 1);
    const DiceRoll& r = ALL_DICE_ROLLS[rng() % 21];
    possible_boards(pre, r.die1, r.die2, c);
    const int chosen = s.best_move_index(c, pre);
    ASSERT_EQ(s.best_move_index(c, is_race(pre)), chosen);
    // The chosen play is the first of the best exact equities...
    for (int i = 0; i < static_cast<int>(c.size()); ++i) {
      if (i < chosen) {
        EXPECT_LT(exact_equity(db, c[i]), exact_equity(db, c[chosen]));
      } else {
        EXPECT_LE(exact_equity(db, c[i]), exact_equity(db, c[chosen]));
      }
    }
    // ...and the candidate-list default, reaching the exact probabilities
    // through the virtual table, agrees.
    EXPECT_EQ(s.evaluate_candidates_equity(c, pre, nullptr), chosen);
    differs_from_first += chosen != 0;
  }
  EXPECT_EQ(rec->last_count, 0u);  // the base never saw a list
  EXPECT_GT(differs_from_first, 200);  // not just the first play every time
}

TEST(BearoffStrategy, FinishingAndTiedCandidates) {
  const BearoffDB& db = generated_db();
  BearoffStrategy s(std::make_shared<RecordingStrategy>(), &db);
  const Board keep = home_board({0, 1, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0});
  const Board done_single = home_board({0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0});
  const Board done_gammon = home_board({0, 0, 0, 0, 0, 0}, {0, 0, 15, 0, 0, 0});
  EXPECT_EQ(s.evaluate(done_single, false), 1.0);
  EXPECT_EQ(s.evaluate(done_gammon, false), 2.0);
  EXPECT_EQ(s.best_move_index({keep, done_single}, false), 1);
  // Equal exact equities: the first wins.
  EXPECT_EQ(s.best_move_index({keep, done_single, done_single}, false), 1);
  EXPECT_EQ(s.best_move_index({done_single, keep, done_single}, false), 0);
}

TEST(BearoffStrategy, CubefulChoiceInBearoffs) {
  const BearoffDB& db = generated_db();
  auto rec = std::make_shared<RecordingStrategy>();
  BearoffStrategy s(rec, &db);
  const std::vector<CubeInfo> cubes = cube_states();
  const int n = static_cast<int>(cubes.size());
  std::mt19937 rng(4);
  std::vector<Board> c;
  for (int it = 0; it < 2000; ++it) {
    const Board pre = random_bearoff(rng, 1);
    const DiceRoll& r = ALL_DICE_ROLLS[rng() % 21];
    possible_boards(pre, r.die1, r.die2, c);
    std::vector<int> results(cubes.size(), -1);
    s.best_move_index_cubeful_multi(c, pre, cubes.data(), n, 0.68f, results.data());
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(s.best_move_index_cubeful(c, pre, cubes[k], 0.68f), results[k]);
      // The first candidate of the highest cubeful equity of the exact
      // probabilities, taken as they are (the rule leaves them so).
      const float best = cl2cf(keep_raw_values(db.lookup_probs(c[results[k]], true)), cubes[k], 0.68f);
      for (int i = 0; i < static_cast<int>(c.size()); ++i) {
        const float e = cl2cf(keep_raw_values(db.lookup_probs(c[i], true)), cubes[k], 0.68f);
        if (i < results[k]) {
          EXPECT_LT(e, best);
        } else {
          EXPECT_LE(e, best);
        }
      }
    }
  }
  EXPECT_EQ(rec->last_n, -1);  // never deferred
  EXPECT_EQ(rec->cubeful_calls, 0);
}

TEST(BearoffStrategy, CubefulTiesGoToTheFirstCandidate) {
  // The first two plays of 4-4 here are sure wins with equal gammon chances:
  // their cubeful equities are equal in single precision, while their win
  // chances differ in the last place. The wrapper keeps the first play, where
  // the near-tie rule of the defaults would pick the higher cubeless equity.
  const BearoffDB& db = generated_db();
  BearoffStrategy s(std::make_shared<RecordingStrategy>(), &db);
  const Board pre = home_board({0, 0, 1, 3, 1, 1}, {1, 2, 6, 0, 4, 2});
  const std::vector<Board> c = possible_boards(pre, 4, 4);
  ASSERT_GE(c.size(), 2u);
  const CubeInfo cube;
  std::vector<PossibleProbs> probs;
  std::vector<float> cubeful;
  for (const Board& b : c) {
    probs.push_back(keep_raw_values(db.lookup_probs(b, true)));
    cubeful.push_back(cl2cf(probs.back(), cube, 0.68f));
  }
  ASSERT_EQ(cubeful[0], cubeful[1]);
  const int by_band = cubeful_choice(probs, cubeful.data());
  ASSERT_NE(by_band, 0);
  EXPECT_EQ(s.best_move_index_cubeful(c, pre, cube, 0.68f), 0);
}
