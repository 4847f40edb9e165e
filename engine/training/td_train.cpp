// One 196-input network trained from the standard start.
#include <iomanip>
#include <memory>
#include <string>

#include "engine/board/encoding.h"
#include "engine/eval/nn_strategy.h"
#include "engine/training/save_paths.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

// The files a run writes at its checkpoints: no best file.
using RunFiles = training::CheckpointFiles<std::string>;

RunFiles run_files(const TDTrainConfig& c) {
  const std::string base = training::output_base(c.models_dir, c.model_name);
  RunFiles files;
  files.weights = training::weights_file(base, "");
  files.history = training::history_file(base);
  files.record = training::checkpoint_record(base);
  return files;
}

// What a killed run left is settled before the resume file is read.
void settle(const TDTrainConfig& c) {
  training::settle_run_files(run_files(c), {{c.resume_from, "Failed to load weights: " + c.resume_from}});
}

}  // namespace

void validate_config(const TDTrainConfig& c) {
  training::check_run_settings(c.benchmark_interval, c.alpha, c.eps, c.models_dir, c.model_name);
  training::check_hidden(c.n_hidden, "n_hidden");
  training::check_resume_path(c.resume_from);
}

FileBytes read_resume_file(const TDTrainConfig& config) {
  settle(config);
  if (config.resume_from.empty()) return {};
  return NeuralNetwork::read_weights_file(config.resume_from, config.n_hidden, TESAURO_INPUTS, Links::JUDGED);
}

TDTrainResult td_train(const TDTrainConfig& config) {
  validate_config(config);
  // A caller that read the resume file (read_resume_file) settled first.
  // A record made since is another process's switch of these names: the
  // resume bytes are read already, and the check before the first game
  // settles the run's own record as it makes it (HeldRecord::create).
  if (config.resume_bytes == nullptr) settle(config);
  const training::TrainingClock clock;
  training::TrainingConsole out;

  const std::shared_ptr<NeuralNetwork> nn =
      NeuralNetwork::starting(config.n_hidden, TESAURO_INPUTS, config.eps, config.seed, config.resume_from,
                              config.resume_bytes, "Failed to load weights: " + config.resume_from);
  const NNStrategy strategy(nn);
  training::OneNetworkRegime<TESAURO_INPUTS> regime{*nn, strategy};

  const RunFiles files = run_files(config);
  training::OutcomeCounters outcomes;
  std::int32_t updates[1] = {0};

  TDTrainResult result;
  result.games_played = training::games_to_play(config.n_games);
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    const double score = training::benchmark_score(strategy, config.scenarios, 0);
    result.history.push_back({g, score, elapsed});
    out << "Game " << std::setw(6) << g << "  contact=" << std::fixed << std::setprecision(2) << score;
    training::end_progress_line(out, outcomes, false, elapsed, final_checkpoint);
    training::save_checkpoint(*nn, files, false, result.history, [] {});
  };

  training::play_training_games(config, files, regime, starting_board(), true, outcomes, updates, checkpoint);
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
