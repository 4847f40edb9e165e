// What the TD trainers print and write at their checkpoints: banners,
// progress lines, history files, best-weights files and their rules; the
// checks made before a run starts; the cap on a game's length; the output
// format each run gives back; and files replaced only once fully written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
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
#include "engine/board/movegen.h"
#include "engine/eval/nn_strategy.h"
#include "engine/play/benchmark.h"
#include "engine/play/games.h"
#include "engine/io/explained_error.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_train.h"
#include "tests/support/forked_child.h"
#include "tests/support/td_support.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
using tamrel::testing::CaptureCout;
using tamrel::testing::file_bytes;
using tamrel::testing::free_scenario;
using tamrel::testing::kPlanNames;
using tamrel::testing::set_plan_hidden;
using tamrel::testing::short_run;
using tamrel::testing::TempDir;
using tamrel::testing::thrown_message;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The progress lines of a run's output.
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(text))
    if (line.rfind("Game ", 0) == 0) lines.push_back(line);
  return lines;
}

void expect_matches(const std::string& line, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << "line:    [" << line << "]\npattern: " << pattern;
}

// Scenarios from random positions whose ranked answers are the legal moves
// in an arbitrary order, so scores vary with the network.
Scenarios varied_scenarios() {
  Scenarios out;
  std::mt19937 rng(5);
  Board b = starting_board();
  for (int k = 0; k < 40; ++k) {
    const int d1 = draw_die(rng), d2 = draw_die(rng);
    const std::vector<Board> moves = possible_boards(b, d1, d2);
    if (moves.size() > 2) {
      BenchmarkScenario s;
      s.start_board = b;
      s.die1 = d1;
      s.die2 = d2;
      for (std::size_t i = 0; i < moves.size(); ++i) {
        s.ranked_boards.push_back(flip(moves[i]));
        s.ranked_errors.push_back(0.01 * static_cast<double>(i));
      }
      out.push_back(s);
    }
    const Board next = flip(moves[moves.size() / 2]);
    b = check_game_over(moves[moves.size() / 2]) != 0 ? starting_board() : next;
  }
  return out;
}

class TdCheckpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_escape_tables(); }
  TempDir dir;
};

}  // namespace

TEST_F(TdCheckpoints, SingleNetworkLinesHistoryAndScore) {
  const Scenarios scenarios = varied_scenarios();
  ASSERT_GT(scenarios.size(), 10u);
  auto c = short_run<TDTrainConfig>(dir, "s", 25);
  c.n_hidden = 6;
  c.benchmark_interval = 10;
  c.scenarios = &scenarios;
  CaptureCout out;
  const TDTrainResult r = td_train(c);

  const std::vector<std::string> lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 4u) << out.str();
  const std::string score = "  contact=\\d+\\.\\d\\d";
  const std::string outcomes = "  out: s=\\d+\\.\\d% g=\\d+\\.\\d% b=\\d+\\.\\d%";
  expect_matches(lines[0], "Game      0" + score + "  time=\\d+\\.\\ds");
  expect_matches(lines[1], "Game     10" + score + outcomes + "  time=\\d+\\.\\ds");
  expect_matches(lines[2], "Game     20" + score + outcomes + "  time=\\d+\\.\\ds");
  expect_matches(lines[3], "Game     25" + score + outcomes + "  time=\\d+\\.\\ds  \\(final\\)");
  // The final line covers the last five games: each share a multiple of 20.
  expect_matches(lines[3], ".*out: s=(0|20|40|60|80|100)\\.0% g=(0|20|40|60|80|100)\\.0% b=(0|20|40|60|80|100)\\.0%.*");

  // The last score is that of the final weights.
  const NNStrategy final_net(dir.path("s.weights"), 6, 196);
  const double expected = score_benchmarks(final_net, scenarios, 1).score();
  EXPECT_DOUBLE_EQ(r.history.back().contact_score, expected);
  char shown[64];
  std::snprintf(shown, sizeof shown, "  contact=%.2f  out:", expected);
  EXPECT_NE(lines[3].find(shown), std::string::npos);

  const std::vector<std::string> history = lines_of(file_bytes(dir.path("s.history.csv")));
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0], "game,contact_score,elapsed_seconds");
  for (std::size_t i = 0; i < 4; ++i) {
    std::ostringstream expect_line;
    expect_line << r.history[i].game_number << ',' << r.history[i].contact_score << ','
                << r.history[i].elapsed_seconds;
    EXPECT_EQ(history[i + 1], expect_line.str());
  }
  EXPECT_EQ(file_bytes(dir.path("s.history.csv")).back(), '\n');
}

TEST_F(TdCheckpoints, WithoutScenariosTheScoreIsMinusOneEverywhere) {
  auto c = short_run<TDTrainConfig>(dir, "n", 3);
  c.n_hidden = 3;
  c.benchmark_interval = 2;
  const Scenarios none;
  c.scenarios = &none;  // empty counts as missing
  CaptureCout out;
  td_train(c);
  EXPECT_EQ(file_bytes(dir.path("n.history.csv")).substr(0, 40), "game,contact_score,elapsed_seconds\n0,-1,");
  for (const std::string& line : lines_of(out.str())) EXPECT_NE(line.find("  contact=-1.00  "), std::string::npos);
}

TEST_F(TdCheckpoints, MultiBannerAndLines) {
  auto c = short_run<MultiTDTrainConfig>(dir, "m", 4);
  c.n_hidden_contact = 4;
  c.n_hidden_crashed = 3;
  c.n_hidden_race = 2;
  c.alpha = 0.05f;
  c.seed = 4294967295u;
  c.benchmark_interval = 3;
  CaptureCout out;
  td_train_multi(c);
  const std::vector<std::string> lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 11u) << out.str();
  const std::vector<std::string> banner = {"=== Multi-Network TD Training ===",
                                           "  Contact: 4 hidden, 244 inputs",
                                           "  Crashed: 3 hidden, 244 inputs",
                                           "  Race:    2 hidden, 196 inputs",
                                           "  Alpha:   0.05",
                                           "  Games:   4",
                                           "  Seed:    4294967295",
                                           ""};
  for (std::size_t i = 0; i < banner.size(); ++i) EXPECT_EQ(lines[i], banner[i]);
  expect_matches(lines[8], "Game      0  contact=-1\\.00  upd%: c=0 x=0 r=0  time=\\d+\\.\\ds");
  expect_matches(lines[9],
                 "Game      3  contact=-1\\.00  upd%: c=\\d+ x=\\d+ r=\\d+  out: s=[0-9.]+% g=[0-9.]+% b=[0-9.]+%"
                 "  time=\\d+\\.\\ds");
  expect_matches(lines[10], "Game      4  contact=-1\\.00  upd%: .* out: s=.*  \\(final\\)");
}

TEST_F(TdCheckpoints, GamePlanBestFilesComeFromTheFirstCheckpointAfterGameZeroOnly) {
  const Scenarios free = free_scenario();
  auto c = short_run<GamePlanTDTrainConfig>(dir, "short", 4);
  set_plan_hidden(c, {3, 3, 3, 3, 3});
  c.benchmark_interval = 4;
  c.attacking_benchmark = &free;
  c.race_benchmark = &free;
  CaptureCout out;
  td_train_gameplan(c);
  c.n_games = 10;
  c.model_name = "long";
  const TDTrainResult r = td_train_gameplan(c);

  // The attacking score stays 0: written at game 4, never again.
  for (const char* plan : kPlanNames)
    EXPECT_EQ(file_bytes(dir.path(std::string("long_") + plan + ".weights.best")),
              file_bytes(dir.path(std::string("short_") + plan + ".weights")));
  ASSERT_EQ(r.history.size(), 4u);
  for (const TrainingHistoryEntry& e : r.history) EXPECT_EQ(e.contact_score, 0.0);

  const std::string text = out.str();
  const std::vector<std::string> lines = lines_of(text.substr(text.rfind("\n\n") + 2));
  ASSERT_EQ(lines.size(), 5u) << text;
  expect_matches(lines[0],
                 "Game       0  pr=-1\\.00  atk=0\\.00  prm=-1\\.00  anc=-1\\.00  race=0\\.00"
                 "  upd%: pr=0 r=0 a=0 p=0 n=0"
                 "  time=\\d+\\.\\ds");
  expect_matches(lines[1],
                 "Game       4  pr=-1\\.00  atk=0\\.00 .* upd%: pr=\\d+ r=\\d+ a=\\d+ p=\\d+ n=\\d+  out: .*");
  EXPECT_EQ(lines[2], "  ** New best (atk=0.0)");
  expect_matches(lines[3], "Game       8 .*");
  expect_matches(lines[4], "Game      10 .*  \\(final\\)");
}

TEST_F(TdCheckpoints, GamePlanBannerAndNoBestFilesWithoutAnAttackingSet) {
  const Scenarios free = free_scenario();
  auto c = short_run<GamePlanTDTrainConfig>(dir, "g", 3);
  set_plan_hidden(c, {2, 3, 4, 5, 6});
  c.alpha = 0.25f;
  c.benchmark_interval = 1;
  c.priming_benchmark = &free;
  CaptureCout out;
  const TDTrainResult r = td_train_gameplan(c);
  const std::vector<std::string> lines = lines_of(out.str());
  const std::vector<std::string> banner = {"=== Game Plan TD Training (5-NN) ===",
                                           "  PureRace:  2 hidden, 196 inputs",
                                           "  Racing:    3 hidden, 244 inputs",
                                           "  Attacking: 4 hidden, 244 inputs",
                                           "  Priming:   5 hidden, 244 inputs",
                                           "  Anchoring: 6 hidden, 244 inputs",
                                           "  Alpha:     0.25",
                                           "  Games:     3",
                                           "  Seed:      42",
                                           ""};
  ASSERT_EQ(lines.size(), banner.size() + 4);
  for (std::size_t i = 0; i < banner.size(); ++i) EXPECT_EQ(lines[i], banner[i]);
  for (const TrainingHistoryEntry& e : r.history) EXPECT_EQ(e.contact_score, -1.0);
  EXPECT_FALSE(std::filesystem::exists(dir.path("g_attacking.weights.best")));
  EXPECT_NE(lines.back().find("  atk=-1.00  prm=0.00  "), std::string::npos);
}

TEST_F(TdCheckpoints, PairBannerSharingLinesLeftAlignedGamesAndBestAverage) {
  const Scenarios free = free_scenario();
  auto c = short_run<GamePlanPairTDTrainConfig>(dir, "p", 6);
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) c.hidden_sizes[static_cast<std::size_t>(i)] = i + 1;
  c.alpha = 0.125f;
  c.benchmark_interval = 2;
  c.canonical_map[7] = 6;
  c.benchmarks[0] = &free;
  c.benchmarks[7] = &free;  // shared: never scored
  CaptureCout out;
  const TDTrainResult r = td_train_gameplan_pair(c);

  const std::vector<std::string> lines = lines_of(out.str());
  ASSERT_GE(lines.size(), 27u);
  EXPECT_EQ(lines[0], "=== Game Plan Pair TD Training (17-NN) ===");
  EXPECT_EQ(lines[1], "  purerace    : 1 hidden, 196 inputs");
  EXPECT_EQ(lines[7], "  att_att     : 7 hidden, 244 inputs");
  EXPECT_EQ(lines[17], "  anch_anch   : 17 hidden, 244 inputs");
  EXPECT_EQ(lines[18], "  Alpha:     0.125");
  EXPECT_EQ(lines[19], "  Games:     6");
  EXPECT_EQ(lines[20], "  Seed:      42");
  EXPECT_EQ(lines[21], "");
  EXPECT_EQ(lines[22], "  NN sharing:");
  EXPECT_EQ(lines[23], "    att_prim -> att_att");
  EXPECT_EQ(lines[24], "");
  expect_matches(lines[25], "Game 0        pr=0\\.00  upd%:  time=\\d+\\.\\ds");
  expect_matches(lines[26], "Game 2        pr=0\\.00  upd%:( [a-z]{2}=\\d+)+  out: .*");
  EXPECT_EQ(lines[27], "  ** New best (contact_avg=0.0)");
  expect_matches(lines.back(), "Game 6        pr=0\\.00 .*  \\(final\\)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ** New best (contact_avg=0.0)"), 1);

  for (const TrainingHistoryEntry& e : r.history) EXPECT_EQ(e.contact_score, 0.0);
  EXPECT_TRUE(std::filesystem::exists(dir.path("p_att_att.weights.best")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("p_att_prim.weights")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("p_att_prim.weights.best")));
}

TEST_F(TdCheckpoints, FixedStartBannerBenchScoreAndTerminalRows) {
  // The opponent has borne off everything: each game ends on the first move
  // with a gammon loss for the mover, whose target is the -2 row.
  Board start{};
  start[13] = 15;
  const Board won = [] {
    Board b{};
    b[20] = -10;  // the positive side has borne off all its checkers
    return b;
  }();
  const std::vector<BenchPosition> bench = {{won, 1.0f}};
  auto c = short_run<TirvoTDTrainConfig>(dir, "t", 5);
  c.n_hidden = 3;
  c.alpha = 0.5f;
  c.benchmark_interval = 2;
  c.start_board = start;
  c.bench = &bench;
  CaptureCout out;
  const TDTrainResult r = td_train_tirvo(c);
  const std::vector<std::string> lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 11u) << out.str();
  EXPECT_EQ(lines[0], "=== Vevezovuror TD Training (single 244-input NN) ===");
  EXPECT_EQ(lines[1], "  Hidden:  3, 244 inputs");
  EXPECT_EQ(lines[2], "  Alpha:   0.5");
  EXPECT_EQ(lines[3], "  Games:   5");
  EXPECT_EQ(lines[4], "  Seed:    42");
  EXPECT_EQ(lines[5], "");
  expect_matches(lines[6], "Game       0  bg=0\\.00  time=\\d+\\.\\ds");
  expect_matches(lines[7], "Game       2  bg=0\\.00  out: s=0\\.0% g=100\\.0% b=0\\.0%  time=\\d+\\.\\ds");
  EXPECT_EQ(lines[8], "  ** New best (bg=0.00)");
  expect_matches(lines[9], "Game       4  bg=0\\.00  out: s=0\\.0% g=100\\.0% b=0\\.0%  time=\\d+\\.\\ds");
  expect_matches(lines[10],
                 "Game       5  bg=0\\.00  out: s=0\\.0% g=100\\.0% b=0\\.0%  time=\\d+\\.\\ds  \\(final\\)");
  for (const TrainingHistoryEntry& e : r.history) EXPECT_EQ(e.contact_score, 0.0);

  // Every update pulled the start position towards a gammon win of the side
  // that did not move: its win and gammon outputs rose.
  NeuralNetwork fresh(3, 244, 0.1f, 42), trained(3, 244, 0.1f, 0);
  ASSERT_TRUE(trained.load_weights(dir.path("t.weights")));
  const std::array<float, 244> x = compute_extended_contact_inputs(flip(start));
  EXPECT_GT(trained.forward(x.data())[0], fresh.forward(x.data())[0]);
  EXPECT_GT(trained.forward(x.data())[1], fresh.forward(x.data())[1]);
  EXPECT_LT(trained.forward(x.data())[3], fresh.forward(x.data())[3]);

  c.resume_from = dir.path("t.weights");
  c.bench = nullptr;
  c.n_games = 0;
  c.model_name = "t2";
  CaptureCout out2;
  td_train_tirvo(c);
  const std::vector<std::string> lines2 = lines_of(out2.str());
  EXPECT_EQ(lines2[5], "  Resume:  " + dir.path("t.weights"));
  expect_matches(lines2[7], "Game       0  bg=-1\\.00  time=\\d+\\.\\ds  \\(final\\)");
  EXPECT_EQ(file_bytes(dir.path("t2.weights")), file_bytes(dir.path("t.weights")));
}

TEST_F(TdCheckpoints, RefusedConfigurationsPrintAndWriteNothing) {
  CaptureCout out;
  const auto expect_refused = [&](auto train, const auto& config, const std::string& words) {
    const std::string message = thrown_message<std::invalid_argument>([&] { train(config); });
    EXPECT_NE(message.find(words), std::string::npos) << message << "\nexpected: " << words;
  };
  TDTrainConfig one;
  one.models_dir = dir.root();
  one.benchmark_interval = 0;
  expect_refused(td_train, one, "benchmark_interval must be at least 1, got 0");
  one.benchmark_interval = 1;
  one.n_hidden = 0;
  expect_refused(td_train, one, "n_hidden must be at least 1");
  one.n_hidden = 2;
  one.models_dir = dir.path("missing");
  expect_refused(td_train, one, "models_dir is not an existing directory: " + dir.path("missing"));
  std::ofstream(dir.path("a_file")) << "x";
  one.models_dir = dir.path("a_file");
  expect_refused(td_train, one, "models_dir is not an existing directory");

  MultiTDTrainConfig multi;
  multi.models_dir = dir.root();
  multi.benchmark_interval = -5;
  expect_refused(td_train_multi, multi, "benchmark_interval");
  multi.benchmark_interval = 1;
  multi.alpha = std::numeric_limits<float>::quiet_NaN();
  expect_refused(td_train_multi, multi, "alpha must be a finite number");
  multi.alpha = 0.1f;
  multi.eps = std::numeric_limits<float>::infinity();
  expect_refused(td_train_multi, multi, "eps must be a finite number");
  multi.eps = 0.1f;
  multi.resume_race = std::string("race\0weights", 12);
  expect_refused(td_train_multi, multi, "path must not contain a NUL character");
  multi.resume_race.clear();
  multi.model_name = std::string("m\0", 2);
  expect_refused(td_train_multi, multi, "path must not contain a NUL character");
  GamePlanTDTrainConfig plan;
  plan.models_dir = dir.root();
  plan.benchmark_interval = 0;
  expect_refused(td_train_gameplan, plan, "benchmark_interval");

  GamePlanPairTDTrainConfig pair;
  pair.models_dir = dir.root();
  for (auto& h : pair.hidden_sizes) h = 2;
  pair.canonical_map[0] = 1;
  expect_refused(td_train_gameplan_pair, pair, "canonical_map entry 0 must be 0, got 1");
  pair.canonical_map[0] = 0;
  for (const auto& [index, value] : std::vector<std::pair<int, int>>{{5, 6}, {3, 0}, {16, 17}, {1, -1}}) {
    auto bad = pair;
    bad.canonical_map[static_cast<std::size_t>(index)] = value;
    expect_refused(td_train_gameplan_pair, bad,
                   "canonical_map entry " + std::to_string(index) + " must be between 1 and " + std::to_string(index));
  }
  auto shared = pair;
  shared.canonical_map[9] = 5;
  shared.hidden_sizes[9] = 0;  // unused: index 9 has no network of its own
  shared.hidden_sizes[16] = 0;
  expect_refused(td_train_gameplan_pair, shared, "hidden size of anch_anch must be at least 1");

  TirvoTDTrainConfig fixed;
  fixed.models_dir = dir.root();
  fixed.start_board[6] = 6;  // 16 checkers
  expect_refused(td_train_tirvo, fixed, "start_board has more than 15 checkers on a side");
  fixed.start_board = starting_board();
  fixed.start_board[0] = -1;
  expect_refused(td_train_tirvo, fixed, "start_board has a negative bar count");
  fixed.start_board = starting_board();
  Board crowded = starting_board();
  crowded[12] = -6;
  const std::vector<BenchPosition> bench = {{starting_board(), 0.0f}, {crowded, 0.0f}};
  fixed.bench = &bench;
  expect_refused(td_train_tirvo, fixed, "bench board 1 has more than 15 checkers on a side");

  EXPECT_EQ(out.str(), "");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.root()))
    files += entry.path().filename() != "a_file";
  EXPECT_EQ(files, 0u);
}

// A checkpoint file that no save could write would only be skipped at every
// checkpoint, so a run would train for nothing: it is refused before the
// first game (after the banner of a regime that prints one), with the
// failed save's text and the reason beside it. Best files count only when
// the run writes them.
TEST_F(TdCheckpoints, UnwritableCheckpointFilesAreRefusedBeforeTheRun) {
  CaptureCout out;
  const auto expect_refused = [&](auto train, const auto& config, const std::string& message,
                                  const std::string& reason) {
    try {
      train(config);
      ADD_FAILURE() << "not refused: " << message;
    } catch (const ExplainedError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.reason(), reason);
    }
  };
  std::filesystem::create_directory(dir.path("taken.weights"));
  std::filesystem::create_directory(dir.path("plans_racing.weights.best"));
  std::filesystem::create_directory(dir.path("pairs.history.csv"));
  std::filesystem::create_directory(dir.path("fixed.weights.best"));
  std::filesystem::create_directory(dir.path("multi_race.weights"));

  auto one = short_run<TDTrainConfig>(dir, "taken", 3);
  one.n_hidden = 2;
  expect_refused(td_train, one, "Failed to save weights: " + dir.path("taken.weights"), "it is a directory");
  one.model_name = "missing/run";
  expect_refused(td_train, one, "Failed to save weights: " + dir.path("missing/run.weights"),
                 "its directory " + dir.path("missing") + " does not exist");
  EXPECT_EQ(out.str(), "");  // td_train prints no banner

  auto multi = short_run<MultiTDTrainConfig>(dir, "multi", 3);
  expect_refused(td_train_multi, multi, "Failed to save weights: " + dir.path("multi_race.weights"),
                 "it is a directory");

  const Scenarios scenarios = free_scenario();
  auto plan = short_run<GamePlanTDTrainConfig>(dir, "plans", 2);
  set_plan_hidden(plan, {2, 2, 2, 2, 2});
  plan.attacking_benchmark = &scenarios;
  expect_refused(td_train_gameplan, plan, "Failed to save weights: " + dir.path("plans_racing.weights.best"),
                 "it is a directory");

  auto pair = short_run<GamePlanPairTDTrainConfig>(dir, "pairs", 2);
  for (auto& h : pair.hidden_sizes) h = 2;
  expect_refused(td_train_gameplan_pair, pair, "Failed to save history: " + dir.path("pairs.history.csv"),
                 "it is a directory");

  auto fixed = short_run<TirvoTDTrainConfig>(dir, "fixed", 2);
  fixed.n_hidden = 2;
  const std::vector<BenchPosition> bench = {{starting_board(), 0.0f}};
  fixed.bench = &bench;
  expect_refused(td_train_tirvo, fixed, "Failed to save weights: " + dir.path("fixed.weights.best"),
                 "it is a directory");
  EXPECT_EQ(progress_lines(out.str()), std::vector<std::string>{});

  // Without a set to judge by (or a game after game 0) no best file is
  // written, so the directory in its place is no reason to refuse.
  plan.attacking_benchmark = nullptr;
  td_train_gameplan(plan);
  fixed.bench = nullptr;
  td_train_tirvo(fixed);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path("plans_racing.weights")));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path("fixed.weights")));
}

// A weights or best-weights file is rewritten at every checkpoint and read
// back by the next run: a path that names a device or a pipe cannot keep it
// (/dev/full or a pipe no one reads fails every save, /dev/null keeps
// nothing), so it is refused before the first game too, as a link to one
// is. A history file may go there: its saves are not reported.
TEST_F(TdCheckpoints, WeightsFilesThatCannotKeepANetworkAreRefusedBeforeTheRun) {
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/full", dir.path("full.weights"));
  fs::create_symlink("/dev/null", dir.path("plans_priming.weights.best"));
  ASSERT_EQ(::mkfifo(dir.path("multi_crashed.weights").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.path("fixed.weights.best").c_str(), 0600), 0);
  const auto expect_refused = [&](const std::function<void()>& train, const std::string& file,
                                  const std::string& reason) {
    SCOPED_TRACE(file);
    try {
      train();
      ADD_FAILURE() << "not refused";
    } catch (const ExplainedError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to save weights: " + dir.path(file));
      EXPECT_EQ(e.reason(), reason);
    }
  };
  CaptureCout out;
  auto one = short_run<TDTrainConfig>(dir, "full", 3);
  one.n_hidden = 2;
  expect_refused([&] { td_train(one); }, "full.weights", "it is a character device");
  auto multi = short_run<MultiTDTrainConfig>(dir, "multi", 3);
  multi.n_hidden_contact = multi.n_hidden_crashed = multi.n_hidden_race = 2;
  expect_refused([&] { td_train_multi(multi); }, "multi_crashed.weights", "it is a pipe");
  const Scenarios scenarios = free_scenario();
  auto plan = short_run<GamePlanTDTrainConfig>(dir, "plans", 2);
  set_plan_hidden(plan, {2, 2, 2, 2, 2});
  plan.attacking_benchmark = &scenarios;
  expect_refused([&] { td_train_gameplan(plan); }, "plans_priming.weights.best", "it is a character device");
  auto fixed = short_run<TirvoTDTrainConfig>(dir, "fixed", 2);
  fixed.n_hidden = 2;
  const std::vector<BenchPosition> bench = {{starting_board(), 0.0f}};
  fixed.bench = &bench;
  expect_refused([&] { td_train_tirvo(fixed); }, "fixed.weights.best", "it is a pipe");
  EXPECT_EQ(progress_lines(out.str()), std::vector<std::string>{});

  fs::create_symlink("/dev/null", dir.path("kept.history.csv"));
  auto kept = short_run<TDTrainConfig>(dir, "kept", 3);
  kept.n_hidden = 2;
  EXPECT_EQ(td_train(kept).games_played, 3);
  EXPECT_TRUE(fs::is_regular_file(dir.path("kept.weights")));
  EXPECT_TRUE(fs::is_symlink(dir.path("kept.history.csv")));
}

// A run loads its resume files before it checks its checkpoint files: a
// resume file that does not load is what the run reports, also when no save
// could write those files; once its resume files load, the files are still
// refused before the first game.
TEST_F(TdCheckpoints, ResumeFilesLoadBeforeTheCheckpointFilesAreChecked) {
  const std::string missing = dir.path("missing.weights");
  const std::string race_file = dir.path("196.weights"), contact_file = dir.path("244.weights");
  ASSERT_TRUE(NeuralNetwork(2, TESAURO_INPUTS, 0.1f, 1u).save_weights(race_file));
  ASSERT_TRUE(NeuralNetwork(2, EXTENDED_INPUTS, 0.1f, 1u).save_weights(contact_file));
  const std::string model = "no_such_dir/run";

  auto one = short_run<TDTrainConfig>(dir, model, 3);
  one.n_hidden = 2;
  auto multi = short_run<MultiTDTrainConfig>(dir, model, 3);
  multi.n_hidden_contact = multi.n_hidden_crashed = multi.n_hidden_race = 2;
  auto plan = short_run<GamePlanTDTrainConfig>(dir, model, 3);
  set_plan_hidden(plan, {2, 2, 2, 2, 2});
  auto pair = short_run<GamePlanPairTDTrainConfig>(dir, model, 3);
  for (auto& h : pair.hidden_sizes) h = 2;
  auto fixed = short_run<TirvoTDTrainConfig>(dir, model, 3);
  fixed.n_hidden = 2;

  struct Case {
    const char* trainer;
    std::function<void(const std::string&)> run_resumed_from;
    std::string load_error;  // followed by the path
    std::string loads;       // a file of the network's sizes
  };
  const std::vector<Case> cases = {
      {"td_train", [&](const std::string& p) { auto c = one; c.resume_from = p; td_train(c); },
       "Failed to load weights: ", race_file},
      {"td_train_multi", [&](const std::string& p) { auto c = multi; c.resume_race = p; td_train_multi(c); },
       "Failed to load race weights: ", race_file},
      {"td_train_gameplan", [&](const std::string& p) { auto c = plan; c.resume_priming = p; td_train_gameplan(c); },
       "Failed to load priming weights: ", contact_file},
      {"td_train_gameplan_pair",
       [&](const std::string& p) { auto c = pair; c.resume_paths[2] = p; td_train_gameplan_pair(c); },
       "Failed to load race_att weights: ", contact_file},
      {"td_train_tirvo", [&](const std::string& p) { auto c = fixed; c.resume_from = p; td_train_tirvo(c); },
       "Failed to load weights: ", contact_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trainer);
    CaptureCout out;
    try {
      c.run_resumed_from(missing);
      ADD_FAILURE() << "a missing resume file was not reported";
    } catch (const ExplainedError& e) {
      EXPECT_EQ(std::string(e.what()), c.load_error + missing);
      EXPECT_EQ(e.reason(), "no such file");
    }
    try {
      c.run_resumed_from(c.loads);
      ADD_FAILURE() << "checkpoint files no save could write were not refused";
    } catch (const ExplainedError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to save weights: " + dir.path(model), 0), 0u) << e.what();
      EXPECT_EQ(e.reason(), "its directory " + dir.path("no_such_dir") + " does not exist");
    }
    EXPECT_EQ(progress_lines(out.str()), std::vector<std::string>{});
  }
}

TEST_F(TdCheckpoints, AGameThatCannotEndStopsAtTheCap) {
  // Each side has a checker on the bar against the other's closed board:
  // nobody can ever move.
  Board stuck{};
  stuck[25] = 1;
  stuck[0] = 1;
  for (int p = 1; p <= 6; ++p) stuck[p] = 2;
  for (int p = 19; p <= 24; ++p) stuck[p] = -2;
  auto c = short_run<TirvoTDTrainConfig>(dir, "td_tirvo", 1);
  c.n_hidden = 2;
  c.start_board = stuck;
  CaptureCout out;
  const std::string message = thrown_message<std::runtime_error>([&] { td_train_tirvo(c); });
  EXPECT_NE(message.find("did not end within 10000 moves"), std::string::npos) << message;
}

TEST_F(TdCheckpoints, ResumeFailuresNameTheNetworkAfterTheEarlierOnesLoaded) {
  CaptureCout out;
  auto src = short_run<GamePlanTDTrainConfig>(dir, "src", 0);
  set_plan_hidden(src, {3, 3, 3, 3, 3});
  td_train_gameplan(src);
  const std::string text_before = out.str();

  GamePlanTDTrainConfig c = src;
  c.model_name = "dst";
  c.resume_racing = dir.path("src_racing.weights");
  c.resume_priming = dir.path("src_purerace.weights");  // 196 inputs: refused
  c.resume_anchoring = dir.path("missing.weights");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train_gameplan(c); }),
            "Failed to load priming weights: " + dir.path("src_purerace.weights"));
  EXPECT_NE(out.str().find("  Resumed racing from: " + dir.path("src_racing.weights") + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path("dst_racing.weights")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("dst.history.csv")));

  MultiTDTrainConfig multi;
  multi.models_dir = dir.root();
  multi.resume_contact = dir.path("src_purerace.weights");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train_multi(multi); }),
            "Failed to load contact weights: " + dir.path("src_purerace.weights"));

  GamePlanPairTDTrainConfig pair;
  pair.models_dir = dir.root();
  for (auto& h : pair.hidden_sizes) h = 3;
  pair.resume_paths[2] = dir.path("nothing");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train_gameplan_pair(pair); }),
            "Failed to load race_att weights: " + dir.path("nothing"));

  TDTrainConfig one;
  one.models_dir = dir.root();
  one.resume_from = dir.path("nothing");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train(one); }),
            "Failed to load weights: " + dir.path("nothing"));
  EXPECT_FALSE(std::filesystem::exists(dir.path("td_test.weights")));
}

TEST_F(TdCheckpoints, EachRunGivesTheStreamItsFormatBack) {
  CaptureCout out;
  std::cout << std::left << std::scientific << std::setprecision(3) << std::setfill('*');
  const std::ios_base::fmtflags flags = std::cout.flags();

  auto one = short_run<TDTrainConfig>(dir, "td_test", 0);
  one.n_hidden = 2;
  td_train(one);
  // The run starts from the stream's format: the field of the game number
  // is padded on the right.
  expect_matches(lines_of(out.str()).back(), "Game 0\\*\\*\\*\\*\\*  contact=-1\\.00  time=\\d+\\.\\ds  \\(final\\)");
  EXPECT_EQ(std::cout.flags(), flags);
  EXPECT_EQ(std::cout.precision(), 3);
  EXPECT_EQ(std::cout.fill(), '*');
  std::cout.flags(std::ios_base::fmtflags{});
  std::cout << std::right << std::setprecision(6) << std::setfill(' ');
  std::cout.flags(std::ios_base::dec | std::ios_base::skipws);

  // A later run prints as in a fresh process: alpha 0.05 stays 0.05.
  td_train(one);
  auto multi = short_run<MultiTDTrainConfig>(dir, "td_multi", 0);
  multi.alpha = 0.05f;
  multi.n_hidden_contact = multi.n_hidden_crashed = multi.n_hidden_race = 2;
  td_train_multi(multi);
  EXPECT_NE(out.str().find("\n  Alpha:   0.05\n"), std::string::npos) << out.str();
  auto pair = short_run<GamePlanPairTDTrainConfig>(dir, "td_s7", 0);
  for (auto& h : pair.hidden_sizes) h = 2;
  td_train_gameplan_pair(pair);
  EXPECT_FALSE(std::cout.flags() & std::ios_base::left);
  td_train(one);
  expect_matches(lines_of(out.str()).back(), "Game      0  contact=-1\\.00  time=\\d+\\.\\ds  \\(final\\)");
}

// Run alone under the thread sanitizer, this is also the first read of
// std::cout's format in the process, which writes its fill character: the
// runs' consoles must read it under their lock.
TEST_F(TdCheckpoints, RunsOnSeveralThreadsPrintWholeLines) {
  CaptureCout out;
  std::vector<std::thread> runs;
  for (int k = 0; k < 3; ++k)
    runs.emplace_back([&, k] {
      auto c = short_run<MultiTDTrainConfig>(dir, "r" + std::to_string(k), 12);
      c.n_hidden_contact = c.n_hidden_crashed = c.n_hidden_race = 2;
      c.benchmark_interval = 1;
      td_train_multi(c);
    });
  for (std::thread& t : runs) t.join();
  const std::vector<std::string> lines = lines_of(out.str());
  EXPECT_EQ(lines.size(), 3u * (8 + 13));
  for (const std::string& line : lines)
    if (line.rfind("Game ", 0) == 0)
      expect_matches(line,
                     "Game +\\d+  contact=-1\\.00  upd%: c=\\d+ x=\\d+ r=\\d+"
                     "(  out: s=[0-9.]+% g=[0-9.]+% b=[0-9.]+%)?  time=\\d+\\.\\ds(  \\(final\\))?");
}

TEST_F(TdCheckpoints, FilesAreReplacedOnlyWhenTheNewOneIsComplete) {
  // The weights cannot be written in full (a file-size limit below their
  // size): the old weights stay as they were, and the run ends at that
  // first checkpoint with the failed save's error, before its history. A
  // caller's file at the classic temporary name is never touched.
  std::ofstream(dir.path("k.weights")) << "previous weights";
  std::ofstream(dir.path("k.weights.tmp")) << "caller's";
  auto c = short_run<TDTrainConfig>(dir, "k", 3);
  c.n_hidden = 2;
  c.benchmark_interval = 1;
  CaptureCout out;
  {
    tamrel::testing::FileSizeLimit limit(1000);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { td_train(c); }),
              "Failed to save weights: " + dir.path("k.weights"));
  }
  EXPECT_EQ(progress_lines(out.str()).size(), 1u);
  EXPECT_EQ(file_bytes(dir.path("k.weights")), "previous weights");
  EXPECT_FALSE(std::filesystem::exists(dir.path("k.history.csv")));

  // A normal run replaces its files and leaves no temporary file behind.
  td_train(c);
  EXPECT_NE(file_bytes(dir.path("k.weights")), "previous weights");
  EXPECT_EQ(file_bytes(dir.path("k.weights.tmp")), "caller's");
  for (const auto& entry : std::filesystem::directory_iterator(dir.root())) {
    if (entry.path().filename() == "k.weights.tmp") continue;
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(TdCheckpointFiles, AHistoryThatCouldOnlyBeWrittenInPlaceIsRefusedBeforeTheFirstGame) {
  // The run's history is the user's link to their own file in a directory
  // that refuses new files: it could only be written in place, before the
  // switch is ready, so a kill before the ready line (or a first rename that
  // fails) left a history naming a checkpoint whose networks never switched
  // in. It is refused as a weights file is. Run as an ordinary user in a
  // child: root may create files in any directory.
  constexpr uid_t kNobody = 65534;
  const int status = tamrel::testing::in_forked_child([] {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 100;
    std::string templ = (std::filesystem::temp_directory_path() / "tamrel_history_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 101;
    const std::filesystem::path d = templ, closed = d / "closed";
    std::filesystem::create_directory(closed);
    std::ofstream(closed / "h.csv") << "kept";
    std::filesystem::create_symlink(closed / "h.csv", d / "run.history.csv");
    ::chmod(closed.c_str(), 0555);
    TDTrainConfig c;
    c.n_games = 1;
    c.n_hidden = 2;
    c.models_dir = d.string();
    c.model_name = "run";
    int failed = 1;
    try {
      CaptureCout out;
      td_train(c);
    } catch (const ExplainedError& e) {
      failed = std::string(e.what()) != "Failed to save history: " + (d / "run.history.csv").string() ? 2
               : e.reason() != "its directory " + closed.string() +
                                   " refuses new files, so a failed save would destroy the last checkpoint"
                   ? 3
               : file_bytes((closed / "h.csv").string()) != "kept" ? 4
               : std::distance(std::filesystem::directory_iterator(d), std::filesystem::directory_iterator()) != 2
                   ? 5
                   : 0;
    }
    ::chmod(closed.c_str(), 0755);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return failed;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TdCheckpoints, EveryFileOfACheckpointHoldsItsOwnNetwork) {
  // Best files hold the networks of the weights files, each imaged once;
  // one whose network is no weights file's gets that network's own image,
  // never an empty file.
  const NeuralNetwork a(2, TESAURO_INPUTS, 0.1f, 1), b(3, TESAURO_INPUTS, 0.1f, 2);
  const std::string a_weights = dir.path("r.weights"), a_best = dir.path("r.weights.best"),
                    b_best = dir.path("r_race.weights.best");
  bool best_saved = false;
  training::save_checkpoint_files({{&a, &a_weights}}, {{&a, &a_best}, {&b, &b_best}}, dir.path("r.history.csv"), {},
                                  dir.path("r.switch"), best_saved);
  EXPECT_TRUE(best_saved);
  EXPECT_EQ(file_bytes(a_weights), a.weights_image());
  EXPECT_EQ(file_bytes(a_best), a.weights_image());
  EXPECT_EQ(file_bytes(b_best), b.weights_image());
  EXPECT_NE(b.weights_image(), a.weights_image());
  // A file the run's record could not name after damage is refused outright.
  const std::string stray = dir.path("stray.weights");
  EXPECT_THROW(training::save_checkpoint_files({{&a, &stray}}, {}, dir.path("r.history.csv"), {},
                                               dir.path("r.switch"), best_saved),
               std::logic_error);
  EXPECT_FALSE(std::filesystem::exists(stray));
}
