// Network strategies: which network and encoding evaluate which board, the
// finished-game conventions, the batch move choice with its tie rule, and
// construction from files and from networks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/nn/network.h"
#include "engine/eval/nn_strategy.h"
#include "tests/support/errors.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::Decision;
using tamrel::testing::finished_boards;
using tamrel::testing::home_board;
using tamrel::testing::random_decisions;
using tamrel::testing::thrown_message;

namespace {

using Net = std::shared_ptr<NeuralNetwork>;

// Builds a shared network of the given hidden and input sizes from a seed. Tests give each network
// its own seed, so networks of one shape still answer differently; the crashed-versus-contact
// check at 164 depends on that.
Net make_net(int n_hidden, int n_inputs, unsigned seed) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

// Reference answers that encode the board directly and run the network. Strategy results are
// compared to these with exact equality, so any extra transform inside a strategy would show up as
// a failure.
Probs forward196(const NeuralNetwork& nn, const Board& b) { return nn.forward(compute_tesauro_inputs(b).data()); }
Probs forward244(const NeuralNetwork& nn, const Board& b) {
  return nn.forward(compute_extended_contact_inputs(b).data());
}

// Unfinished post-move boards of each position type, from random games.
std::map<PosType, std::vector<Board>> boards_by_type() {
  // Collects post-move candidates from 3000 random decisions drawn with seed 99, grouped by the
  // position type each one reports.
  std::map<PosType, std::vector<Board>> by;
  for (const auto& d : random_decisions(3000, 99))
    for (const Board& c : d.candidates) {
      // Finished games are left out because strategies answer them from the game-over code rather
      // than the network, which the finished-game test checks separately.
      if (check_game_over(c) != 0) continue;
      auto& v = by[position_type(c)];
      // At most 40 boards per type keeps every test that loops over these groups small; the type
      // test needs at least 10 per type.
      if (v.size() < 40) v.push_back(c);
    }
  return by;
}

// The choice rule of the one-network strategy, from the single-position
// evaluations: finished games first, then the network candidates, each
// group in candidate order, a strictly greater value replacing the best.
int terminal_first_choice(const Strategy& s, const std::vector<Board>& c) {
  // Zero or one candidate gives index 0, which matches what best_move_index returns for those
  // lists.
  if (c.size() < 2) return 0;
  // A sentinel far below any equity, so the first evaluated candidate always becomes the best.
  double best = -1e30;
  int index = 0;
  // Pass 0 scores only finished games and pass 1 only unfinished ones. Because only a strictly
  // greater value replaces the best, a network equity equal to a finished game's value never
  // displaces it. For {a, won} with both at 1.0, pass 0 sets index 1, and in pass 1 a's 1.0 is not
  // greater, so the result stays 1.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < c.size(); ++i) {
      const bool finished = check_game_over(c[i]) != 0;
      if (finished != (pass == 0)) continue;
      // The flag passed here does not matter, since the flag test shows it changes no evaluation.
      const double e = s.evaluate(c[i], false);
      if (e > best) {
        best = e;
        index = static_cast<int>(i);
      }
    }
  return index;
}

// The multi-network rule: candidates in plain order. max_element returns the first of equal
// maxima, so a tie goes to the lowest index whether or not that candidate is a finished game.
int first_max_choice(const Strategy& s, const std::vector<Board>& c) {
  if (c.size() < 2) return 0;
  std::vector<double> v;
  for (const Board& b : c) v.push_back(s.evaluate(b, true));
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// A network whose every answer is a plain win, probabilities (1, 0, 0, 0, 0)
// and an equity of exactly 1.0: saturated output biases, zero weights.
Net certain_win_net(int n_inputs) {
  // Four hidden units. Each output owns five consecutive weights, four hidden weights then its
  // bias at j == 4 (index o*5+4). With the hidden weights zeroed, every output depends only on its
  // bias.
  Net nn = make_net(4, n_inputs, 1);
  float* out = nn->mutable_output_weights();
  for (int o = 0; o < 5; ++o)
    for (int j = 0; j <= 4; ++j) out[o * 5 + j] = j < 4 ? 0.f : (o == 0 ? 100.f : -100.f);
  return nn;
}

// Owns a fresh, uniquely named directory for one test; the destructor deletes it with everything
// written inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, which is why it gets the string's
    // writable buffer and why path_ is read from templ afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "tamrel_nn_XXXXXX").string();
    // A failure to create the directory aborts the test through the exception instead of writing
    // into an unknown path.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Position types and the choice of network

TEST(PositionType, RaceBeforeCrashedBeforeContact) {
  const auto by = boards_by_type();
  // All three position types must turn up among the random candidates, or the per-type loops below
  // would skip a type silently.
  ASSERT_EQ(by.size(), 3u);
  for (const auto& [type, boards] : by) {
    EXPECT_GE(boards.size(), 10u);
    for (const Board& b : boards) {
      // Checks the precedence: race first, then crashed, and contact only when neither test holds.
      if (is_race(b))
        EXPECT_EQ(type, PosType::RACE);
      else if (is_crashed(b))
        EXPECT_EQ(type, PosType::CRASHED);
      else
        EXPECT_EQ(type, PosType::CONTACT);
    }
  }
  // A race that would pass the crashed test is a race.
  Board b{};
  b[1] = 10;
  b[2] = 5;
  b[20] = -15;
  // Asserts that the hand-built board really is a race, so the precedence check that follows is
  // meaningful.
  ASSERT_TRUE(is_race(b));
  EXPECT_EQ(position_type(b), PosType::RACE);
}

TEST(NNStrategy, EncodingFollowsTheNetworksInputCount) {
  // The input count alone picks the encoding: 196 inputs use the Tesauro inputs and 244 use the
  // extended contact inputs.
  const Net n196 = make_net(6, 196, 3), n244 = make_net(6, 244, 4);
  const NNStrategy s196(n196), s244(n244);
  for (const auto& [type, boards] : boards_by_type())
    for (const Board& b : boards) {
      EXPECT_EQ(s196.evaluate_probs(b, false), forward196(*n196, b));
      EXPECT_EQ(s244.evaluate_probs(b, true), forward244(*n244, b));
      // The equity comes from the raw network probabilities through keep_raw_values and
      // probs_equity, not from a separate path.
      EXPECT_EQ(s244.evaluate(b, false), probs_equity(keep_raw_values(forward244(*n244, b))));
    }
}

TEST(MultiNNStrategy, EachPositionTypeGoesToItsNetworkAndEncoding) {
  const Net contact = make_net(5, 244, 10), crashed = make_net(5, 244, 11), race = make_net(5, 196, 12);
  const MultiNNStrategy three(contact, crashed, race);
  // With no crashed network, crashed positions must fall back to the contact network, as the
  // CRASHED case checks.
  const MultiNNStrategy two(contact, nullptr, race);
  for (const auto& [type, boards] : boards_by_type())
    for (const Board& b : boards) {
      // Both flag values must give the same probabilities; routing depends only on the position
      // type.
      for (bool flag : {false, true}) {
        switch (type) {
          case PosType::RACE:
            EXPECT_EQ(three.evaluate_probs(b, flag), forward196(*race, b));
            EXPECT_EQ(two.evaluate_probs(b, flag), forward196(*race, b));
            break;
          case PosType::CRASHED:
            EXPECT_EQ(three.evaluate_probs(b, flag), forward244(*crashed, b));
            EXPECT_EQ(two.evaluate_probs(b, flag), forward244(*contact, b));
            // Makes sure the two networks really differ on this board, so the fallback check above
            // cannot pass by coincidence.
            EXPECT_NE(forward244(*crashed, b), forward244(*contact, b));
            break;
          case PosType::CONTACT:
            EXPECT_EQ(three.evaluate_probs(b, flag), forward244(*contact, b));
            EXPECT_EQ(two.evaluate_probs(b, flag), forward244(*contact, b));
            break;
        }
      }
      EXPECT_EQ(three.evaluate(b, false), probs_equity(keep_raw_values(three.probs_with_nn(b, type))));
      EXPECT_EQ(three.evaluate_with_nn(b, type), probs_equity(keep_raw_values(three.probs_with_nn(b, type))));
    }
}

TEST(MultiNNStrategy, SelectNetwork) {
  const Net contact = make_net(3, 244, 1), crashed = make_net(3, 244, 2), race = make_net(3, 196, 3);
  const MultiNNStrategy three(contact, crashed, race), two(contact, nullptr, race);
  EXPECT_EQ(three.select_nn(PosType::CONTACT), contact.get());
  EXPECT_EQ(three.select_nn(PosType::CRASHED), crashed.get());
  EXPECT_EQ(three.select_nn(PosType::RACE), race.get());
  // A type value outside the known ones falls back to the contact network.
  EXPECT_EQ(three.select_nn(static_cast<PosType>(9)), contact.get());
  EXPECT_EQ(two.select_nn(PosType::CRASHED), contact.get());
  // probs_with_nn asks the network even when the game is over.
  const Board done = finished_boards().at(2);
  // Unlike evaluate_probs, probs_with_nn skips the game-over shortcut and always runs the selected
  // network.
  EXPECT_EQ(three.probs_with_nn(done, PosType::RACE), forward196(*race, done));
  EXPECT_EQ(three.probs_with_nn(done, PosType::CRASHED), forward244(*crashed, done));
}

TEST(MultiNNStrategy, ARaceAfterAContactMoveUsesTheRaceNetwork) {
  const Net contact = make_net(5, 244, 20), race = make_net(5, 196, 21);
  const MultiNNStrategy s(contact, nullptr, race);
  int seen = 0;
  for (const auto& d : random_decisions(3000, 31)) {
    // Keeps only non-race pre-move boards, so each case tested is a contact move that produced a
    // race.
    if (is_race(d.pre)) continue;
    for (const Board& c : d.candidates)
      if (is_race(c) && check_game_over(c) == 0) {
        // Routing follows the candidate's own type, not the pre-move board passed as the second
        // argument.
        EXPECT_EQ(s.evaluate_probs(c, d.pre), forward196(*race, c));
        EXPECT_EQ(s.evaluate(c, false), probs_equity(keep_raw_values(forward196(*race, c))));
        ++seen;
      }
  }
  // Guards against the filter leaving nothing, which would make the loop prove nothing.
  EXPECT_GT(seen, 0);
}

TEST(NetworkStrategies, TheRaceFlagAndThePreMoveBoardChangeNothing) {
  const NNStrategy one(make_net(5, 244, 40));
  const MultiNNStrategy three(make_net(5, 244, 41), make_net(5, 244, 42), make_net(5, 196, 43));
  // race_pre is an all-race home board and contact_pre is the opening position, so both kinds of
  // pre-move board are tried.
  const Board race_pre = home_board({3, 3, 3, 3, 3}, {3, 3, 3, 3, 3});
  const Board contact_pre = starting_board();
  for (const Strategy* s : {static_cast<const Strategy*>(&one), static_cast<const Strategy*>(&three)})
    for (const auto& [type, boards] : boards_by_type())
      for (const Board& b : boards) {
        EXPECT_EQ(s->evaluate(b, true), s->evaluate(b, false));
        EXPECT_EQ(s->evaluate_probs(b, race_pre), s->evaluate_probs(b, false));
        EXPECT_EQ(s->evaluate_probs(b, contact_pre), s->evaluate_probs(b, true));
      }
}

TEST(NetworkStrategies, FinishedGamesAreAnsweredByTheirCode) {
  const NNStrategy one(make_net(5, 196, 50));
  const MultiNNStrategy three(make_net(5, 244, 51), make_net(5, 244, 52), make_net(5, 196, 53));
  // Expected probability vectors for each game-over code; evaluate returns the code itself as a
  // double, e.g. code -2 gives -2.0.
  const std::map<int, Probs> expected = {
      {1, {1, 0, 0, 0, 0}},  {2, {1, 1, 0, 0, 0}},  {3, {1, 1, 1, 0, 0}},
      {-1, {0, 0, 0, 0, 0}}, {-2, {0, 0, 0, 1, 0}}, {-3, {0, 0, 0, 1, 1}},
  };
  for (const auto& [code, b] : finished_boards())
    for (const Strategy* s : {static_cast<const Strategy*>(&one), static_cast<const Strategy*>(&three)}) {
      EXPECT_EQ(s->evaluate(b, false), static_cast<double>(code));
      EXPECT_EQ(s->evaluate_probs(b, true), expected.at(code));
    }
}

// ---------------------------------------------------------------------------
// Move choice

TEST(NetworkStrategies, BestMoveIndexAgreesWithSinglePositionScores) {
  const NNStrategy s196(make_net(8, 196, 60)), s244(make_net(8, 244, 61));
  const MultiNNStrategy three(make_net(8, 244, 62), make_net(8, 244, 63), make_net(8, 196, 64));
  const auto finished = finished_boards();
  std::mt19937 rng(3);
  int long_lists = 0, short_lists = 0;
  for (const auto& d : random_decisions(400, 65)) {
    std::vector<Board> c = d.candidates;
    // Slip finished games in now and then.
    if (rng() % 3 == 0) {
      const auto it = std::next(finished.begin(), static_cast<long>(rng() % finished.size()));
      c.insert(c.begin() + static_cast<long>(rng() % (c.size() + 1)), it->second);
    }
    (c.size() > 32 ? long_lists : short_lists) += 1;
    // The one-network strategies are called with both overloads, a flag and a pre-move board, and
    // must follow the finished-first rule. The multi-network strategy must follow the plain
    // first-maximum rule.
    EXPECT_EQ(s196.best_move_index(c, false), terminal_first_choice(s196, c));
    EXPECT_EQ(s244.best_move_index(c, d.pre), terminal_first_choice(s244, c));
    EXPECT_EQ(three.best_move_index(c, true), first_max_choice(three, c));
  }
  EXPECT_GT(long_lists, 10);
  EXPECT_GT(short_lists, 100);
}

TEST(NetworkStrategies, AFinishedGameWinsTiesOnlyInTheOneNetworkStrategy) {
  // A: a network equity of exactly 1.0; B: a single win, also 1.0.
  const NNStrategy one(certain_win_net(196));
  const MultiNNStrategy three(certain_win_net(244), nullptr, certain_win_net(196));
  const Board a1 = starting_board();
  const Board a2 = home_board({3, 3, 3, 3, 3}, {3, 3, 3, 3, 3});
  const Board b = finished_boards().at(1);
  ASSERT_EQ(one.evaluate(a1, false), 1.0);
  ASSERT_EQ(three.evaluate(a1, false), 1.0);
  ASSERT_EQ(three.evaluate(a2, false), 1.0);
  // Worked cases: in {a1, b} the one-network choice is 1, the finished game; in {a2, b, a1} it is
  // again 1. The multi-network choice is index 0 in every list because all values tie at 1.0.
  const std::vector<std::vector<Board>> lists = {{a1, b}, {b, a1}, {a1, a2, b}, {a2, b, a1}};
  const int finished_at[] = {1, 0, 2, 1};
  const int lowest[] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < lists.size(); ++k) {
    EXPECT_EQ(one.best_move_index(lists[k], false), finished_at[k]) << k;
    EXPECT_EQ(three.best_move_index(lists[k], false), lowest[k]) << k;
  }
}

TEST(NetworkStrategies, EmptyAndSingleCandidateLists) {
  const NNStrategy one(make_net(4, 196, 70));
  const MultiNNStrategy three(make_net(4, 244, 71), nullptr, make_net(4, 196, 72));
  const Board start = starting_board();
  for (const Strategy* s : {static_cast<const Strategy*>(&one), static_cast<const Strategy*>(&three)}) {
    // An empty list also yields 0, not an error, so callers must check for emptiness before using
    // the index.
    EXPECT_EQ(s->best_move_index(std::vector<Board>{}, false), 0);
    EXPECT_EQ(s->best_move_index(std::vector<Board>{start}, start), 0);
  }
}

// The sequential answers are computed first. Four threads then repeat every choice on the same
// const strategies; each thread writes only its own mismatch slot, so no counter is shared between
// threads.
TEST(NetworkStrategies, ConcurrentChoicesEqualSequentialOnes) {
  const NNStrategy one(make_net(16, 244, 80));
  const MultiNNStrategy three(make_net(16, 244, 81), make_net(16, 244, 82), make_net(16, 196, 83));
  const auto decisions = random_decisions(300, 84);
  std::vector<int> want_one, want_three;
  for (const auto& d : decisions) {
    want_one.push_back(one.best_move_index(d.candidates, d.pre));
    want_three.push_back(three.best_move_index(d.candidates, d.pre));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < decisions.size(); ++i) {
        // The bool comparison adds 0 or 1 to the thread's mismatch count.
        mismatches[t] += one.best_move_index(decisions[i].candidates, decisions[i].pre) != want_one[i];
        mismatches[t] += three.best_move_index(decisions[i].candidates, decisions[i].pre) != want_three[i];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Construction

TEST(NetworkStrategyFiles, LoadedStrategiesEvaluateLikeTheirNetworks) {
  TempDir dir;
  // The crashed network has 7 hidden units so that the six-argument constructor must use each
  // file's own hidden count.
  const Net contact = make_net(6, 244, 90), crashed = make_net(7, 244, 91), race = make_net(6, 196, 92);
  ASSERT_TRUE(contact->save_weights(dir.file("contact.w")));
  ASSERT_TRUE(crashed->save_weights(dir.file("crashed.w")));
  ASSERT_TRUE(race->save_weights(dir.file("race.w")));
  const NNStrategy one(dir.file("race.w"), 6, 196);
  EXPECT_EQ(one.nn->n_hidden(), 6);
  // The two-file constructor takes one hidden count for both files and leaves crashed_nn null.
  const MultiNNStrategy two(dir.file("contact.w"), dir.file("race.w"), 6);
  EXPECT_EQ(two.crashed_nn, nullptr);
  const MultiNNStrategy three(dir.file("contact.w"), dir.file("crashed.w"), dir.file("race.w"), 6, 7, 6);
  const MultiNNStrategy reference(contact, crashed, race);
  for (const auto& [type, boards] : boards_by_type())
    for (const Board& b : boards) {
      EXPECT_EQ(three.evaluate_probs(b, false), reference.evaluate_probs(b, false));
      if (type != PosType::CRASHED) {
        EXPECT_EQ(two.evaluate_probs(b, false), reference.evaluate_probs(b, false));
      } else {
        // Crashed positions go to the contact network, matching the fallback of the network
        // constructor.
        EXPECT_EQ(two.evaluate_probs(b, false), forward244(*contact, b));
      }
      EXPECT_EQ(one.evaluate_probs(b, false), forward196(*race, b));
    }
}

TEST(NetworkStrategyFiles, FailedLoadsNameTheFileInLoadingOrder) {
  TempDir dir;
  ASSERT_TRUE(make_net(6, 244, 1)->save_weights(dir.file("c6.w")));
  ASSERT_TRUE(make_net(6, 196, 2)->save_weights(dir.file("r6.w")));
  const std::string missing = dir.file("missing.w"), also = dir.file("also_missing.w");

  EXPECT_EQ(thrown_message<std::runtime_error>([&] { NNStrategy(missing, 6, 196); }),
            "Failed to load weights from: " + missing);
  // A file of another shape is a failed load too.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { NNStrategy(dir.file("r6.w"), 80, 196); }),
            "Failed to load weights from: " + dir.file("r6.w"));
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { NNStrategy(dir.file("c6.w"), 6, 196); }),
            "Failed to load weights from: " + dir.file("c6.w"));

  // The messages name the network role and the path, and the files load in the order contact,
  // crashed, race.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { MultiNNStrategy(missing, dir.file("r6.w"), 6); }),
            "Failed to load contact weights from: " + missing);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { MultiNNStrategy(dir.file("c6.w"), missing, 6); }),
            "Failed to load race weights from: " + missing);
  // Crashed fails after contact loaded and before race is opened.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { MultiNNStrategy(dir.file("c6.w"), missing, also, 6); }),
            "Failed to load crashed weights from: " + missing);
  // When several files are missing, only the first in loading order is reported.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { MultiNNStrategy(missing, also, dir.file("r6.w"), 6); }),
            "Failed to load contact weights from: " + missing);
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { MultiNNStrategy(dir.file("c6.w"), dir.file("c6.w"), missing, 6, 6, 6); }),
            "Failed to load race weights from: " + missing);
  // A hidden count of 5 for the crashed file, saved with 6, fails before race is loaded.
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { MultiNNStrategy(dir.file("c6.w"), dir.file("c6.w"), dir.file("r6.w"), 6, 5, 6); }),
            "Failed to load crashed weights from: " + dir.file("c6.w"));
}

TEST(NetworkStrategyConstruction, MissingNetworksAndUnsupportedInputCountsAreRefused) {
  // A null network, or any input count other than 196 or 244, is refused with invalid_argument.
  EXPECT_THROW(NNStrategy{Net{}}, std::invalid_argument);
  EXPECT_THROW(NNStrategy(make_net(4, 100, 1)), std::invalid_argument);
  EXPECT_THROW(NNStrategy(make_net(4, 245, 1)), std::invalid_argument);
  EXPECT_NO_THROW(NNStrategy(make_net(4, 196, 1)));
  EXPECT_NO_THROW(NNStrategy(make_net(4, 244, 1)));
  // Checked before any file is read.
  EXPECT_THROW(NNStrategy("/nonexistent/file.w", 4, 100), std::invalid_argument);

  const Net c = make_net(4, 244, 1), r = make_net(4, 196, 2);
  EXPECT_NO_THROW(MultiNNStrategy(c, nullptr, r));
  // One network may serve as both contact and crashed.
  EXPECT_NO_THROW(MultiNNStrategy(c, c, r));
  EXPECT_THROW(MultiNNStrategy(nullptr, c, r), std::invalid_argument);
  EXPECT_THROW(MultiNNStrategy(c, c, nullptr), std::invalid_argument);
  // Contact and crashed networks must take 244 inputs and the race network 196; swapping them is
  // refused.
  EXPECT_THROW(MultiNNStrategy(r, nullptr, r), std::invalid_argument);
  EXPECT_THROW(MultiNNStrategy(c, r, r), std::invalid_argument);
  EXPECT_THROW(MultiNNStrategy(c, nullptr, c), std::invalid_argument);
}

TEST(NetworkStrategyConstruction, NetworksAreSharedNotCopied) {
  const Net n = make_net(4, 196, 5);
  const NNStrategy s(n);
  // The strategy holds the very same pointer it was given.
  EXPECT_EQ(s.nn, n);
  const Board start = starting_board();
  const Probs before = s.evaluate_probs(start, false);
  // Changing the caller's network changes the strategy's answers, which shows the strategy
  // evaluates through the shared network with no copy of its own.
  n->mutable_output_weights()[4] += 1.0f;  // output 0's bias
  EXPECT_NE(s.evaluate_probs(start, false), before);
  EXPECT_EQ(s.evaluate_probs(start, false), forward196(*n, start));
}
