// Supervised training in the engine: the encoded block (rows, zero padding,
// threads against one thread, sizes that cannot be allocated), the settings
// it refuses, the scoring strategy it builds, when the best-weights file is
// written (scripted benchmark scores), the epoch lines and the caller's
// stream formatting, and the GPU entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/eval/nn_strategy.h"
#include "engine/io/explained_error.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/training/gpu_trainer.h"
#include "engine/training/supervised.h"
#include "tests/support/random_play.h"
#include "tests/support/temp_files.h"

using namespace tamrel;

namespace {

std::vector<std::int32_t> board_rows(const std::vector<Board>& boards) {
  std::vector<std::int32_t> rows;
  for (const Board& b : boards) rows.insert(rows.end(), b.begin(), b.end());
  return rows;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string temp_path(const std::string& name) {
  return tamrel::testing::test_temp_path("supervised_" + name + "_") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Chooses, on its k-th move choice, the candidate that the k-th entry of its
// script names, so a test fixes the benchmark score of every epoch.
class ScriptedChooser : public Strategy {
 public:
  using Strategy::best_move_index;
  explicit ScriptedChooser(std::vector<int> script) : script_(std::move(script)) {}
  int best_move_index(const std::vector<Board>&, const Board&) const override {
    return script_.at(static_cast<std::size_t>(calls_++));
  }
  double evaluate(const Board&, bool) const override { return 0.0; }

 private:
  std::vector<int> script_;
  mutable std::atomic<int> calls_{0};
};

// A small labelled set: random positions with targets from a fixed rule.
struct Data {
  InputBlock inputs;
  std::vector<float> targets;
  int n = 0;
};

Data small_set(int n, int n_inputs) {
  const std::vector<Board> boards = tamrel::testing::random_positions(n, 77u);
  Data d;
  d.n = n;
  d.inputs = encode_training_inputs(board_rows(boards).data(), boards.size(), n_inputs, 1);
  for (const Board& b : boards) {
    const auto [own, opp] = pip_counts(b);
    const float win = own < opp ? 0.7f : 0.3f;
    d.targets.insert(d.targets.end(), {win, 0.1f, 0.0f, 0.1f, 0.0f});
  }
  return d;
}

SupervisedTrainConfig config_for(const Data& d, int n_hidden, int n_inputs) {
  SupervisedTrainConfig cfg;
  cfg.n_hidden = n_hidden;
  cfg.n_inputs = n_inputs;
  cfg.alpha = 0.1f;
  cfg.seed = 5;
  cfg.inputs = d.inputs.data();
  cfg.targets = d.targets.data();
  cfg.n_samples = d.n;
  return cfg;
}

}  // namespace

TEST(SupervisedEncoding, RowsHoldTheirEncodingAndZerosAfterIt) {
  const std::vector<Board> boards = tamrel::testing::random_positions(600, 3u);
  const std::vector<std::int32_t> rows = board_rows(boards);
  for (int n_inputs : {196, 200, 244}) {
    const InputBlock block = encode_training_inputs(rows.data(), boards.size(), n_inputs, 1);
    ASSERT_EQ(block.size(), boards.size() * static_cast<std::size_t>(n_inputs));
    for (std::size_t i = 0; i < boards.size(); i += 37) {
      const float* row = block.data() + i * static_cast<std::size_t>(n_inputs);
      if (n_inputs == 244) {
        const auto want = compute_extended_contact_inputs(boards[i]);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), row)) << i;
      } else {
        const auto want = compute_tesauro_inputs(boards[i]);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), row)) << i;
        for (int j = 196; j < n_inputs; ++j) EXPECT_EQ(row[j], 0.0f) << i << " " << j;
      }
    }
    // Rows are independent: every core gives the same bits as one thread.
    EXPECT_EQ(encode_training_inputs(rows.data(), boards.size(), n_inputs, 0), block) << n_inputs;
  }
  EXPECT_TRUE(encode_training_inputs(nullptr, 0, 196, 0).empty());
  // The block is not zeroed when allocated; a small one that takes over
  // freshly freed memory still pads with zeros.
  for (int round = 0; round < 3; ++round) {
    { const std::vector<float> dirty(200, 7.0f); }
    const InputBlock one = encode_training_inputs(rows.data(), 1, 200, 1);
    for (int j = 196; j < 200; ++j) EXPECT_EQ(one[static_cast<std::size_t>(j)], 0.0f) << j;
  }
}

TEST(SupervisedEncoding, RefusesShortRowsAndBlocksTooLargeBeforeReading) {
  const std::vector<std::int32_t> rows = board_rows({starting_board()});
  EXPECT_THROW(encode_training_inputs(rows.data(), 1, 195, 1), std::invalid_argument);
  EXPECT_THROW(encode_training_inputs(rows.data(), 1, -5, 1), std::invalid_argument);
  // 2^31 - 1 rows of 2^31 - 1 inputs: the 32-bit product would wrap to a
  // small block; in 64 bits it exceeds any array, and no board is read.
  const int max = std::numeric_limits<std::int32_t>::max();
  EXPECT_THROW(encode_training_inputs(nullptr, static_cast<std::size_t>(max), max, 1), std::length_error);
  // A block larger than the machine's memory is refused, not attempted.
  const std::size_t memory = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) *
                             static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  const std::size_t rows_beyond = memory / (244 * sizeof(float)) + 1;
  try {
    encode_training_inputs(nullptr, rows_beyond, 244, 1);
    FAIL() << "a block beyond the machine's memory was allocated";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find("exceed the machine's memory"), std::string::npos) << e.what();
  }
}

TEST(SupervisedSettings, RefusesWhatWouldMisbehave) {
  struct Case {
    int batch_size, print_interval, n_inputs, n_samples;
    bool ok;
  };
  for (const Case& c : {Case{1, 1, 196, 1, true}, Case{512, -3, 244, 10, true}, Case{0, 1, 196, 10, false},
                        Case{-1, 1, 196, 10, false}, Case{1, 0, 196, 10, false}, Case{1, 1, 195, 10, false},
                        Case{1, 1, 200, 10, false}, Case{1, 1, 196, -1, false}, Case{1, 1, 196, 0, false}}) {
    SupervisedTrainConfig cfg;
    cfg.batch_size = c.batch_size;
    cfg.print_interval = c.print_interval;
    cfg.n_inputs = c.n_inputs;
    cfg.n_samples = c.n_samples;
    if (c.ok) {
      SupervisedTrainConfig nul = cfg;
      nul.save_path = std::string("w\0tail", 6);
      EXPECT_THROW(check_supervised_settings(nul), std::invalid_argument);
      nul = cfg;
      nul.weights_path = std::string("w\0tail", 6);
      EXPECT_THROW(check_supervised_settings(nul), std::invalid_argument);
    }
    if (c.ok)
      EXPECT_NO_THROW(check_supervised_settings(cfg));
    else
      EXPECT_THROW(check_supervised_settings(cfg), std::invalid_argument)
          << c.batch_size << " " << c.print_interval << " " << c.n_inputs << " " << c.n_samples;
  }
}

TEST(SupervisedSettings, RefusesNonFiniteStepsAndTargets) {
  Data d = small_set(6, 196);
  SupervisedTrainConfig cfg = config_for(d, 3, 196);
  EXPECT_NO_THROW(check_supervised_settings(cfg));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    SupervisedTrainConfig a = cfg;
    a.alpha = bad;
    EXPECT_THROW(check_supervised_settings(a), std::invalid_argument);
    Data t = d;
    t.targets[5 * 4 + 2] = bad;
    SupervisedTrainConfig b = config_for(t, 3, 196);
    try {
      check_supervised_settings(b);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("targets must hold finite numbers"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("in row 4"), std::string::npos);
    }
    // The run itself refuses it before its first epoch.
    NeuralNetwork nn(3, 196, 0.1f, 1u);
    const std::vector<float> before = nn.hidden_weights();
    ScriptedChooser scorer({});
    std::ostringstream out;
    EXPECT_THROW(supervised_train(b, nn, scorer, 1, out), std::invalid_argument);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(nn.hidden_weights(), before);
  }
}

TEST(SupervisedPreparation, AsksTheStopQuestionAsItChecksAndEncodes) {
  // Inside a call that is interrupted (its caller's code raised), the
  // target check and the encoding stop at their next block, on one thread
  // as on the pool; outside any call they run to their end.
  const std::size_t n = 3 * PREPARED_ROWS_PER_STOP;
  const Data d = small_set(static_cast<int>(n), 196);
  const SupervisedTrainConfig cfg = config_for(d, 3, 196);
  const std::vector<std::int32_t> rows = board_rows(tamrel::testing::random_positions(static_cast<int>(n), 5u));
  EXPECT_NO_THROW(check_supervised_settings(cfg));
  EXPECT_EQ(encode_training_inputs(rows.data(), n, 196, 1).size(), n * 196);
  WorkCall call;
  call.abandon();
  const CallScope scope(call);
  EXPECT_THROW(check_supervised_settings(cfg), WorkInterrupted);
  for (int threads : {1, 4})
    EXPECT_THROW(encode_training_inputs(rows.data(), n, 196, threads), WorkInterrupted) << threads;
}

TEST(SupervisedScorer, SharesTheTrainedNetwork) {
  auto nn196 = std::make_shared<NeuralNetwork>(6, 196, 0.1f, 1u);
  auto s196 = make_supervised_scorer(nn196, 6, 9u);
  auto* single = dynamic_cast<NNStrategy*>(s196.get());
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->nn, nn196);

  auto nn244 = std::make_shared<NeuralNetwork>(6, 244, 0.1f, 1u);
  auto s244 = make_supervised_scorer(nn244, 6, 9u);
  auto* multi = dynamic_cast<MultiNNStrategy*>(s244.get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->contact_nn, nn244);
  EXPECT_EQ(multi->crashed_nn, nullptr);
  // The race network is fresh: the hidden size and seed of the run, 196 inputs.
  const NeuralNetwork fresh(6, 196, 0.1f, 9u);
  EXPECT_EQ(multi->race_nn->hidden_weights(), fresh.hidden_weights());
  EXPECT_EQ(multi->race_nn->output_weights(), fresh.output_weights());
}

TEST(SupervisedTrain, BestWeightsOnlyOnStrictImprovementReportedOrNot) {
  // One scenario whose k-th candidate costs k thousandths: the script's
  // entries are the scores of the epochs, 3 1 1 2 2. Epoch 1 is the best
  // (epoch 2 only equals it) and is not reported.
  const Board start = starting_board();
  const std::vector<Board> moves = possible_boards(start, 3, 1);
  ASSERT_GE(moves.size(), 4u);
  BenchmarkScenario sc;
  sc.start_board = start;
  sc.die1 = 3;
  sc.die2 = 1;
  for (int k = 0; k < 4; ++k) {
    sc.ranked_boards.push_back(flip(moves[static_cast<std::size_t>(k)]));
    sc.ranked_errors.push_back(0.001 * k);
  }
  const std::vector<BenchmarkScenario> scenarios{sc};

  const Data d = small_set(40, 196);
  const std::string path = temp_path("best");
  SupervisedTrainConfig cfg = config_for(d, 4, 196);
  cfg.epochs = 5;
  cfg.print_interval = 100;
  cfg.save_path = path;
  cfg.benchmark_scenarios = &scenarios;
  NeuralNetwork nn(4, 196, 0.1f, cfg.seed);
  ScriptedChooser scorer({3, 1, 1, 2, 2});
  std::ostringstream out;
  const SupervisedTrainResult r = supervised_train(cfg, nn, scorer, 1, out);
  EXPECT_NEAR(r.best_score, 1.0, 1e-9);
  EXPECT_EQ(r.best_epoch, 1);
  EXPECT_EQ(r.epochs_completed, 5);
  EXPECT_EQ(r.weights_path, path);
  EXPECT_EQ(r.best_weights_path, path + ".best");

  // The same training stopped after epoch 1 saved what the best file holds.
  SupervisedTrainConfig two = config_for(d, 4, 196);
  two.epochs = 2;
  two.save_path = temp_path("two");
  NeuralNetwork nn2(4, 196, 0.1f, two.seed);
  ScriptedChooser unused({});
  std::ostringstream out2;
  const SupervisedTrainResult r2 = supervised_train(two, nn2, unused, 1, out2);
  // Without a benchmark no best file is written, nor named.
  EXPECT_EQ(r2.weights_path, two.save_path);
  EXPECT_EQ(r2.best_weights_path, "");
  EXPECT_EQ(file_bytes(path + ".best"), file_bytes(two.save_path));
  EXPECT_NE(file_bytes(path + ".best"), file_bytes(path));
  // Epochs 0 and 4 were reported, with their scripted scores.
  const std::string lines = out.str();
  EXPECT_NE(lines.find("Epoch    0  loss="), std::string::npos);
  EXPECT_NE(lines.find("  score=3.00  time="), std::string::npos);
  EXPECT_NE(lines.find("Epoch    4  loss="), std::string::npos);
  EXPECT_EQ(lines.find("Epoch    1"), std::string::npos);
  for (const std::string& p : {path, path + ".best", two.save_path}) std::remove(p.c_str());
}

TEST(SupervisedTrain, LinesAreFixedFormatAndLeaveTheStreamAsItWas) {
  // All-zero weights answer 0.5 everywhere; with targets 0 and alpha 0 every
  // sample's loss is 5 x 0.25.
  Data d = small_set(8, 196);
  std::fill(d.targets.begin(), d.targets.end(), 0.0f);
  SupervisedTrainConfig cfg = config_for(d, 3, 196);
  cfg.alpha = 0.0f;
  cfg.epochs = 3;
  cfg.print_interval = 2;
  NeuralNetwork nn(3, 196, 0.0f, 1u);
  ScriptedChooser scorer({});
  std::ostringstream out;
  out << std::scientific << std::setprecision(2) << std::setfill('*');
  const auto flags = out.flags();
  const SupervisedTrainResult r = supervised_train(cfg, nn, scorer, 1, out);
  EXPECT_EQ(out.flags(), flags);
  EXPECT_EQ(out.precision(), 2);
  EXPECT_EQ(out.fill(), '*');
  const std::regex lines(
      "Epoch    0  loss=1\\.250000  score=-1\\.00  time=\\d+\\.\\ds\n"
      "Epoch    2  loss=1\\.250000  score=-1\\.00  time=\\d+\\.\\ds\n");
  EXPECT_TRUE(std::regex_match(out.str(), lines)) << out.str();
  EXPECT_EQ(r.best_score, 1e9);
  EXPECT_EQ(r.best_epoch, -1);
  EXPECT_EQ(r.epochs_completed, 3);
  EXPECT_TRUE(r.weights_path.empty() && r.best_weights_path.empty());
}

// A save path that no save could write is refused before the first epoch,
// with the failed save's text and the reason beside it; with a benchmark,
// its ".best" twin too.
TEST(SupervisedTrain, UnwritableWeightsFileIsRefusedBeforeTheFirstEpoch) {
  const Data d = small_set(8, 196);
  SupervisedTrainConfig cfg = config_for(d, 3, 196);
  cfg.epochs = 4;
  const std::string missing = tamrel::testing::test_temp_path("no_such_dir_for_supervised");
  const std::string taken = temp_path("taken");
  std::filesystem::create_directory(taken + ".best");
  const std::vector<BenchmarkScenario> bench = {BenchmarkScenario{}};
  struct Case {
    std::string save_path;
    const std::vector<BenchmarkScenario>* scenarios;
    std::string refused, reason;
  };
  for (const Case& c : {Case{missing + "/w", nullptr, missing + "/w", "its directory " + missing + " does not exist"},
                        Case{taken + ".best", nullptr, taken + ".best", "it is a directory"},
                        Case{taken, &bench, taken + ".best", "it is a directory"}}) {
    cfg.save_path = c.save_path;
    cfg.benchmark_scenarios = c.scenarios;
    NeuralNetwork nn(3, 196, 0.1f, 1u);
    ScriptedChooser scorer({});
    std::ostringstream out;
    try {
      supervised_train(cfg, nn, scorer, 1, out);
      ADD_FAILURE() << "a run that could save nothing started: " << c.save_path;
    } catch (const ExplainedError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to save weights: " + c.refused);
      EXPECT_EQ(e.reason(), c.reason);
    }
    EXPECT_EQ(out.str(), "");
  }
  // Without a benchmark the ".best" twin is never written: no reason to
  // refuse the run.
  cfg.save_path = taken;
  cfg.benchmark_scenarios = nullptr;
  NeuralNetwork nn(3, 196, 0.1f, 1u);
  ScriptedChooser scorer({});
  std::ostringstream out;
  supervised_train(cfg, nn, scorer, 1, out);
  EXPECT_TRUE(std::filesystem::is_regular_file(taken));
  std::filesystem::remove(taken);
  std::filesystem::remove(taken + ".best");
}

// Every save writes a new file and renames it over the old one: a run
// stopped while saving leaves the last complete file. Seen from outside, a
// second name (hard link) of the old file keeps the old bytes, and a file
// at the classic temporary name (a caller's, or left by an older build) is
// never touched.
TEST(SupervisedTrain, WeightsFilesAreReplacedNotRewritten) {
  const Board start = starting_board();
  BenchmarkScenario sc;
  sc.start_board = start;
  sc.die1 = 3;
  sc.die2 = 1;
  for (const Board& m : possible_boards(start, 3, 1)) {
    sc.ranked_boards.push_back(flip(m));
    sc.ranked_errors.push_back(0.001);
  }
  const std::vector<BenchmarkScenario> scenarios{sc};
  const Data d = small_set(20, 196);
  const std::string path = temp_path("replaced");
  for (const std::string& p : {path, path + ".best"}) {
    std::ofstream(p, std::ios::binary) << "old " << p;
    std::remove((p + ".old").c_str());
    ASSERT_EQ(::link(p.c_str(), (p + ".old").c_str()), 0);
    std::ofstream(p + ".tmp", std::ios::binary) << "left by a stopped run";
  }
  SupervisedTrainConfig cfg = config_for(d, 3, 196);
  cfg.epochs = 2;
  cfg.save_path = path;
  cfg.benchmark_scenarios = &scenarios;
  NeuralNetwork nn(3, 196, 0.1f, cfg.seed);
  ScriptedChooser scorer({0, 0});
  std::ostringstream out;
  supervised_train(cfg, nn, scorer, 1, out);
  for (const std::string& p : {path, path + ".best"}) {
    EXPECT_EQ(file_bytes(p + ".old"), "old " + p);
    NeuralNetwork back(3, 196, 0.1f, 99u);
    EXPECT_TRUE(back.load_weights(p)) << p;
    EXPECT_EQ(file_bytes(p + ".tmp"), "left by a stopped run") << p;
    for (const std::string& q : {p, p + ".old", p + ".tmp"}) std::remove(q.c_str());
  }
}

TEST(GpuTrainer, ReportsNoGpuAndTrainsNothing) {
  EXPECT_FALSE(cuda_available());
  const Data d = small_set(8, 196);
  SupervisedTrainConfig cfg = config_for(d, 3, 196);
  cfg.weights_path = temp_path("never_read");
  cfg.save_path = temp_path("never_written");
  const SupervisedTrainResult r = cuda_supervised_train(cfg);
  EXPECT_EQ(r.best_score, 1e9);
  EXPECT_EQ(r.best_epoch, -1);
  EXPECT_EQ(r.epochs_completed, 0);
  EXPECT_EQ(r.total_seconds, 0.0);
  EXPECT_TRUE(r.weights_path.empty() && r.best_weights_path.empty());
  EXPECT_FALSE(std::ifstream(cfg.save_path).good());
}
