// TD self-play trainers against a replay written from the training rules:
// every regime's weights after a few games must equal, byte for byte, those
// of networks built with the regime's seeds and trained by the replay (the
// dice drawn from the seed, the opening roll-off or the fixed start, the
// training pass on the position the previous mover left, the mirrored
// target from the next position's network, the terminal table). Also: fresh
// networks with no games, runs that repeat, resumption, and the update
// shares the progress lines report.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/escapes.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/io/explained_error.h"
#include "engine/parallel/work_stop.h"
#include "engine/play/games.h"
#include "engine/training/td_train.h"
#include "tests/support/td_support.h"

using namespace tamrel;
using tamrel::testing::CaptureCout;
using tamrel::testing::file_bytes;
using tamrel::testing::kPlanNames;
using tamrel::testing::plan_index_inputs;
using tamrel::testing::set_plan_hidden;
using tamrel::testing::short_run;
using tamrel::testing::TempDir;

namespace {

using NetPtr = std::shared_ptr<NeuralNetwork>;

// The target of the side that did not make the last move, by the code of
// that move, as the rules list it.
Probs terminal_target(int code) {
  switch (code) {
    case 1: return {0, 0, 0, 0, 0};
    case 2: return {0, 0, 0, 1, 0};
    case 3: return {0, 0, 0, 1, 1};
    case -1: return {1, 0, 0, 0, 0};
    case -2: return {1, 1, 0, 0, 0};
    default: return {1, 1, 1, 0, 0};
  }
}

std::vector<float> encode(const Board& b, int n_inputs) {
  std::vector<float> x(static_cast<std::size_t>(n_inputs));
  if (n_inputs == TESAURO_INPUTS)
    compute_tesauro_inputs(b, x.data());
  else
    compute_extended_contact_inputs(b, x.data());
  return x;
}

// A regime as the rules describe it: the network index of a board seen
// from its owner, the networks by index, the strategy that moves.
struct Replay {
  std::vector<NetPtr> nets;
  std::function<int(const Board&)> index;
  std::shared_ptr<const Strategy> strategy;
  std::vector<int> updates;
  int games = 0;

  void game(const Board& start, bool roll_off, float alpha, std::mt19937& rng) {
    int d1 = draw_die(rng), d2 = draw_die(rng);
    Board board = start;
    if (roll_off) {
      while (d1 == d2) {
        d1 = draw_die(rng);
        d2 = draw_die(rng);
      }
      if (d1 < d2) board = flip(board);
    }
    for (;;) {
      const Board left = flip(board);  // what the previous mover left, from its side
      const int n = index(left);
      NeuralNetwork& trained = *nets[static_cast<std::size_t>(n)];
      trained.forward_with_gradients(encode(left, trained.n_inputs()).data());
      const std::vector<Board> moves = possible_boards(board, d1, d2);
      const int pick = moves.size() == 1 ? 0 : strategy->best_move_index(moves, board);
      const Board post = moves[static_cast<std::size_t>(pick)];
      const int code = check_game_over(post);
      Probs target;
      if (code == 0) {
        const NeuralNetwork& next = *nets[static_cast<std::size_t>(index(post))];
        const Probs p = next.forward(encode(post, next.n_inputs()).data());
        target = {1.0f - p[0], p[3], p[4], p[1], p[2]};
      } else {
        target = terminal_target(code);
      }
      trained.td_update(target, alpha);
      ++updates[static_cast<std::size_t>(n)];
      if (code != 0) {
        ++games;
        return;
      }
      board = flip(post);
      d1 = draw_die(rng);
      d2 = draw_die(rng);
    }
  }

  void run(int n_games, std::uint32_t seed, const Board& start, bool roll_off, float alpha) {
    updates.assign(nets.size(), 0);
    std::mt19937 rng(seed);
    for (int g = 0; g < n_games; ++g) game(start, roll_off, alpha, rng);
  }
};

// One network for every position, choosing with its own plain strategy.
Replay one_network_replay(int n_hidden, int n_inputs, float eps, std::uint32_t seed) {
  Replay replay;
  replay.nets = {std::make_shared<NeuralNetwork>(n_hidden, n_inputs, eps, seed)};
  replay.index = [](const Board&) { return 0; };
  replay.strategy = std::make_shared<NNStrategy>(replay.nets[0]);
  return replay;
}

void expect_file_is(const std::string& path, const NeuralNetwork& nn, const TempDir& dir) {
  const std::string expected = dir.path("expected.weights");
  ASSERT_TRUE(nn.save_weights(expected));
  EXPECT_EQ(file_bytes(path), file_bytes(expected)) << path;
}

std::string fresh_bytes(int n_hidden, int n_inputs, float eps, std::uint32_t seed, const TempDir& dir) {
  const std::string path = dir.path("fresh.weights");
  NeuralNetwork(n_hidden, n_inputs, eps, seed).save_weights(path);
  return file_bytes(path);
}

int plan_index(const Board& b) { return static_cast<int>(classify_game_plan(b)); }

class TdTrain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_escape_tables(); }
  TempDir dir;
};

}  // namespace

TEST_F(TdTrain, SingleNetworkMatchesTheReplay) {
  auto c = short_run<TDTrainConfig>(dir, "one", 12);
  c.n_hidden = 6;
  c.seed = 7;
  c.alpha = 0.2f;
  c.benchmark_interval = 5;
  CaptureCout out;
  const TDTrainResult r = td_train(c);

  Replay replay = one_network_replay(6, TESAURO_INPUTS, 0.1f, 7u);
  replay.run(12, 7, starting_board(), true, 0.2f);
  expect_file_is(dir.path("one.weights"), *replay.nets[0], dir);

  EXPECT_EQ(r.games_played, 12);
  ASSERT_EQ(r.history.size(), 4u);
  const int games[] = {0, 5, 10, 12};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.history[static_cast<std::size_t>(i)].game_number, games[i]);
    EXPECT_EQ(r.history[static_cast<std::size_t>(i)].contact_score, -1.0);
  }
  EXPECT_GE(r.total_seconds, r.history.back().elapsed_seconds);
}

TEST_F(TdTrain, ContactCrashedRaceMatchTheReplayAndItsUpdateShares) {
  auto c = short_run<MultiTDTrainConfig>(dir, "m", 10);
  c.n_hidden_contact = 5;
  c.n_hidden_crashed = 4;
  c.n_hidden_race = 3;
  c.eps = 0.2f;
  c.seed = 100;
  c.benchmark_interval = 100;
  CaptureCout out;
  td_train_multi(c);

  Replay replay;
  replay.nets = {std::make_shared<NeuralNetwork>(5, EXTENDED_INPUTS, 0.2f, 100u),
                 std::make_shared<NeuralNetwork>(4, EXTENDED_INPUTS, 0.2f, 103u),
                 std::make_shared<NeuralNetwork>(3, TESAURO_INPUTS, 0.2f, 107u)};
  replay.index = [](const Board& b) { return is_race(b) ? 2 : is_crashed(b) ? 1 : 0; };
  replay.strategy = std::make_shared<MultiNNStrategy>(replay.nets[0], replay.nets[1], replay.nets[2]);
  replay.run(10, 100, starting_board(), true, 0.1f);
  expect_file_is(dir.path("m_contact.weights"), *replay.nets[0], dir);
  expect_file_is(dir.path("m_crashed.weights"), *replay.nets[1], dir);
  expect_file_is(dir.path("m_race.weights"), *replay.nets[2], dir);

  // The final line's shares are of every update of the run.
  const double total = replay.updates[0] + replay.updates[1] + replay.updates[2];
  ASSERT_GT(replay.updates[2], 0);  // ten games reach a race
  char expected[128];
  std::snprintf(expected, sizeof expected, "  upd%%: c=%.0f x=%.0f r=%.0f  out:", replay.updates[0] * 100 * (1 / total),
                replay.updates[1] * 100 * (1 / total), replay.updates[2] * 100 * (1 / total));
  const std::string text = out.str();
  const std::string last = text.substr(text.rfind("Game "));
  EXPECT_NE(last.find(expected), std::string::npos) << last << expected;
}

TEST_F(TdTrain, GamePlanNetworksMatchTheReplay) {
  auto c = short_run<GamePlanTDTrainConfig>(dir, "gp", 8);
  set_plan_hidden(c, {3, 4, 5, 6, 7});
  c.seed = 4000000000u;  // the seed sums wrap in 32 bits
  CaptureCout out;
  td_train_gameplan(c);

  Replay replay;
  const int hidden[5] = {3, 4, 5, 6, 7};
  const std::uint32_t offset[5] = {0, 1, 2, 3, 7};
  for (int i = 0; i < 5; ++i)
    replay.nets.push_back(
        std::make_shared<NeuralNetwork>(hidden[i], plan_index_inputs(i), 0.1f, 4000000000u + offset[i]));
  replay.index = plan_index;
  replay.strategy = std::make_shared<GamePlanStrategy>(replay.nets[0], replay.nets[1], replay.nets[2], replay.nets[3],
                                                      replay.nets[4]);
  replay.run(8, 4000000000u, starting_board(), true, 0.1f);
  for (std::size_t i = 0; i < kPlanNames.size(); ++i)
    expect_file_is(dir.path(std::string("gp_") + kPlanNames[i] + ".weights"), *replay.nets[i], dir);
}

TEST_F(TdTrain, PlanPairsWithSharingMatchTheReplay) {
  auto c = short_run<GamePlanPairTDTrainConfig>(dir, "pp", 8);
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) c.hidden_sizes[static_cast<std::size_t>(i)] = 3 + i % 4;
  c.seed = 9;
  // att_prim shares att_att; prim_prim names prim_att, which names prim_race
  // (a chain: the network of prim_race, counted and encoded under prim_att).
  c.canonical_map[7] = 6;
  c.canonical_map[10] = 9;
  c.canonical_map[11] = 10;
  CaptureCout out;
  td_train_gameplan_pair(c);

  Replay replay;
  replay.nets.resize(NUM_GAME_PLAN_PAIRS);
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    replay.nets[k] = c.canonical_map[k] == i ? std::make_shared<NeuralNetwork>(c.hidden_sizes[k], plan_index_inputs(i),
                                                                               0.1f, 9u + static_cast<std::uint32_t>(i))
                                             : replay.nets[static_cast<std::size_t>(c.canonical_map[k])];
  }
  replay.index = [&](const Board& b) {
    const int own = plan_index(b);
    if (own == 0) return 0;
    const int opp = std::max(1, plan_index(flip(b)));
    return c.canonical_map[static_cast<std::size_t>(4 * own + opp - 4)];
  };
  std::array<NetPtr, NUM_GAME_PLAN_PAIRS> shares;
  std::copy(replay.nets.begin(), replay.nets.end(), shares.begin());
  replay.strategy = std::make_shared<GamePlanPairStrategy>(shares);
  replay.run(8, 9, starting_board(), true, 0.1f);

  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) {
    const std::string path = dir.path(std::string("pp_") + game_plan_pair_name(i) + ".weights");
    if (c.canonical_map[static_cast<std::size_t>(i)] == i)
      expect_file_is(path, *replay.nets[static_cast<std::size_t>(i)], dir);
    else
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  EXPECT_EQ(replay.updates[7], 0);
  EXPECT_EQ(replay.updates[11], 0);

  // The shares of the final line: indexes at 0.5 % or more, by code.
  long total = 0;
  for (int u : replay.updates) total += u;
  std::string shares_text = "  upd%:";
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) {
    const double share = replay.updates[static_cast<std::size_t>(i)] * (100.0 / static_cast<double>(total));
    if (share < 0.5) continue;
    char item[32];
    std::snprintf(item, sizeof item, " %.2s=%.0f", game_plan_pair_name(i), share);
    shares_text += item;
  }
  const std::string text = out.str();
  EXPECT_NE(text.substr(text.rfind("Game ")).find(shares_text + "  out:"), std::string::npos) << shares_text;
}

TEST_F(TdTrain, FixedStartMatchesTheReplayWithoutRollOff) {
  // A race in which the positive side is a few pips behind; it plays the
  // first two draws as they come, so pick a seed that opens with a double,
  // which the standard start would redraw.
  Board start{};
  start[1] = 3, start[2] = 3, start[3] = 3, start[4] = 3, start[5] = 3;
  start[24] = -4, start[23] = -4, start[22] = -4, start[21] = -3;
  std::uint32_t seed = 0;
  for (;; ++seed) {
    std::mt19937 rng(seed);
    if (draw_die(rng) == draw_die(rng)) break;
  }
  auto c = short_run<TirvoTDTrainConfig>(dir, "fx", 15);
  c.n_hidden = 5;
  c.seed = seed;
  c.start_board = start;
  CaptureCout out;
  td_train_tirvo(c);

  Replay replay = one_network_replay(5, EXTENDED_INPUTS, 0.1f, seed);
  replay.run(15, seed, start, false, 0.1f);
  expect_file_is(dir.path("fx.weights"), *replay.nets[0], dir);
}

TEST_F(TdTrain, NoGamesWriteFreshNetworksWithEachRegimesSeeds) {
  CaptureCout out;
  auto one = short_run<TDTrainConfig>(dir, "a", 0);
  one.n_hidden = 7;
  one.eps = 0.3f;
  one.seed = 11;
  const TDTrainResult r = td_train(one);
  EXPECT_EQ(file_bytes(dir.path("a.weights")), fresh_bytes(7, TESAURO_INPUTS, 0.3f, 11, dir));
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].game_number, 0);
  EXPECT_EQ(r.games_played, 0);

  auto multi = short_run<MultiTDTrainConfig>(dir, "b", 0);
  multi.n_hidden_contact = 3;
  multi.n_hidden_crashed = 4;
  multi.n_hidden_race = 5;
  td_train_multi(multi);
  EXPECT_EQ(file_bytes(dir.path("b_contact.weights")), fresh_bytes(3, EXTENDED_INPUTS, 0.1f, 42, dir));
  EXPECT_EQ(file_bytes(dir.path("b_crashed.weights")), fresh_bytes(4, EXTENDED_INPUTS, 0.1f, 45, dir));
  EXPECT_EQ(file_bytes(dir.path("b_race.weights")), fresh_bytes(5, TESAURO_INPUTS, 0.1f, 49, dir));

  auto plan = short_run<GamePlanTDTrainConfig>(dir, "c", -3);  // below 1: no game, only the final checkpoint
  set_plan_hidden(plan, {2, 3, 4, 5, 6});
  const TDTrainResult rp = td_train_gameplan(plan);
  // What was done is reported: no game, never a negative count.
  EXPECT_EQ(rp.games_played, 0);
  ASSERT_EQ(rp.history.size(), 1u);
  EXPECT_EQ(rp.history[0].game_number, 0);
  const std::uint32_t seeds[5] = {42, 43, 44, 45, 49};
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir.path(std::string("c_") + kPlanNames[static_cast<std::size_t>(i)] + ".weights");
    EXPECT_EQ(file_bytes(path), fresh_bytes(2 + i, plan_index_inputs(i), 0.1f, seeds[i], dir));
    EXPECT_FALSE(std::filesystem::exists(path + ".best"));
  }

  auto pair = short_run<GamePlanPairTDTrainConfig>(dir, "d", 0);
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) pair.hidden_sizes[static_cast<std::size_t>(i)] = 2 + i;
  td_train_gameplan_pair(pair);
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) {
    const std::string path = dir.path(std::string("d_") + game_plan_pair_name(i) + ".weights");
    EXPECT_EQ(file_bytes(path),
              fresh_bytes(2 + i, plan_index_inputs(i), 0.1f, 42u + static_cast<std::uint32_t>(i), dir));
  }

  auto fixed = short_run<TirvoTDTrainConfig>(dir, "e", 0);
  fixed.n_hidden = 9;
  fixed.seed = 5;
  td_train_tirvo(fixed);
  EXPECT_EQ(file_bytes(dir.path("e.weights")), fresh_bytes(9, EXTENDED_INPUTS, 0.1f, 5, dir));
  EXPECT_FALSE(std::filesystem::exists(dir.path("e.weights.best")));
}

TEST_F(TdTrain, TheSameSeedRepeatsWeightsAndHistory) {
  const auto run = [&](const std::string& name) {
    auto c = short_run<GamePlanTDTrainConfig>(dir, name, 6);
    set_plan_hidden(c, {4, 4, 4, 4, 4});
    c.benchmark_interval = 2;
    CaptureCout out;
    return td_train_gameplan(c);
  };
  const TDTrainResult a = run("x"), b = run("y");
  for (const char* plan : kPlanNames)
    EXPECT_EQ(file_bytes(dir.path(std::string("x_") + plan + ".weights")),
              file_bytes(dir.path(std::string("y_") + plan + ".weights")));
  ASSERT_EQ(a.history.size(), b.history.size());
  for (std::size_t i = 0; i < a.history.size(); ++i) {
    EXPECT_EQ(a.history[i].game_number, b.history[i].game_number);
    EXPECT_EQ(a.history[i].contact_score, b.history[i].contact_score);
  }
}

TEST_F(TdTrain, ResumingFromTheFreshFileRepeatsTheRunAndResumingWithAnotherSeedOnlyChangesTheDice) {
  CaptureCout out;
  auto c = short_run<TDTrainConfig>(dir, "fresh", 0);
  c.n_hidden = 5;
  td_train(c);

  c.n_games = 9;
  c.model_name = "plain";
  td_train(c);
  c.model_name = "resumed";
  c.resume_from = dir.path("fresh.weights");
  td_train(c);
  EXPECT_EQ(file_bytes(dir.path("plain.weights")), file_bytes(dir.path("resumed.weights")));

  // Resumed weights with seed 1: the seed now only seeds the dice.
  c.model_name = "other_dice";
  c.seed = 1;
  td_train(c);
  Replay replay = one_network_replay(5, TESAURO_INPUTS, 0.1f, 42u);
  replay.run(9, 1, starting_board(), true, 0.1f);
  expect_file_is(dir.path("other_dice.weights"), *replay.nets[0], dir);
}

// A caller that reads the resume file before the run (the Python module,
// without the interpreter lock) hands its bytes over: the run is the one that
// reads the file itself, and a file that did not read fails alike, naming
// resume_from. Nothing is read when the bytes are given.
TEST_F(TdTrain, ResumeBytesReadBeforeTheRunResumeAsTheFileDoes) {
  CaptureCout out;
  auto c = short_run<TDTrainConfig>(dir, "start", 0);
  c.n_hidden = 4;
  c.seed = 9;
  td_train(c);
  c.seed = 42;
  c.n_games = 6;
  c.resume_from = dir.path("start.weights");
  c.model_name = "read_here";
  td_train(c);
  const FileBytes bytes = read_resume_file(c);
  ASSERT_TRUE(bytes.read());
  std::filesystem::remove(c.resume_from);
  c.model_name = "read_before";
  c.resume_bytes = &bytes;
  td_train(c);
  EXPECT_EQ(file_bytes(dir.path("read_before.weights")), file_bytes(dir.path("read_here.weights")));

  const FileBytes missing = read_resume_file(c);
  EXPECT_EQ(missing.fault, "no such file");
  c.resume_bytes = &missing;
  try {
    td_train(c);
    ADD_FAILURE() << "a resume file that did not read was taken";
  } catch (const ExplainedError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load weights: " + c.resume_from);
    EXPECT_EQ(e.reason(), "no such file");
  }
  EXPECT_TRUE(read_resume_file(short_run<TDTrainConfig>(dir, "none", 0)).bytes.empty());
}

TEST_F(TdTrain, ResumingOneNetworkOfSeveralLoadsOnlyThatOneAndSaysSo) {
  CaptureCout out;
  auto c = short_run<GamePlanPairTDTrainConfig>(dir, "src", 0);
  for (auto& h : c.hidden_sizes) h = 3;
  c.seed = 1000;
  td_train_gameplan_pair(c);

  c.model_name = "dst";
  c.seed = 42;
  c.canonical_map[4] = 3;
  c.resume_paths[2] = dir.path("src_race_att.weights");
  c.resume_paths[4] = dir.path("no_such_file.weights");  // a shared index: ignored
  td_train_gameplan_pair(c);
  EXPECT_EQ(file_bytes(dir.path("dst_race_att.weights")), file_bytes(dir.path("src_race_att.weights")));
  EXPECT_EQ(file_bytes(dir.path("dst_race_race.weights")), fresh_bytes(3, EXTENDED_INPUTS, 0.1f, 43, dir));
  const std::string text = out.str();
  EXPECT_NE(text.find("  Resumed race_att from: " + dir.path("src_race_att.weights") + "\n"), std::string::npos);
  EXPECT_EQ(text.find("Resumed race_anch"), std::string::npos);
}

// A run whose setup ends as the process exits (a resume file that came
// late) starts nothing: the stop question comes before checkpoint 0, which
// would write the weights and the history.
TEST_F(TdTrain, ARunWhoseSetupEndsAsTheProcessExitsWritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Another thread stops the work, as the exit handlers do.
        std::thread([] { stop_all_work(); }).join();
        auto c = short_run<TDTrainConfig>(dir, "late", 5);
        c.n_hidden = 2;
        bool stopped = false;
        try {
          CaptureCout out;
          td_train(c);
        } catch (const WorkStopped&) {
          stopped = true;
        }
        const bool wrote = std::filesystem::exists(dir.path("late.weights")) ||
                           std::filesystem::exists(dir.path("late.history.csv"));
        std::_Exit(stopped && !wrote ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
