// One 244-input network trained from a fixed start position: the start
// board's positive side always plays the first roll, doubles included, and
// progress is the mean distance of the network's equities from a bench of
// target equities.
#include <cmath>
#include <iomanip>
#include <memory>
#include <string>

#include "engine/board/encoding.h"
#include "engine/board/escapes.h"
#include "engine/eval/nn_strategy.h"
#include "engine/training/save_paths.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

// Mean |equity - target| over the bench, x 1000; -1 without a bench.
double bench_score(const NNStrategy& strategy, const std::vector<BenchPosition>* bench) {
  if (bench == nullptr || bench->empty()) return -1.0;
  double sum = 0.0;
  for (const BenchPosition& pos : *bench) {
    // The network's own equity, the value it is trained toward: raw.
    const double equity = outcome_equity(keep_raw_values(strategy.evaluate_probs(pos.first, false)));
    sum += std::fabs(equity - static_cast<double>(pos.second));
  }
  return sum / static_cast<double>(bench->size()) * 1000.0;
}

// The files a run writes at its checkpoints; best only with a bench to
// judge by and a checkpoint after game 0.
using RunFiles = training::CheckpointFiles<std::string>;

RunFiles run_files(const TirvoTDTrainConfig& c) {
  const std::string base = training::output_base(c.models_dir, c.model_name);
  const bool judged = c.bench != nullptr && !c.bench->empty() && training::games_to_play(c.n_games) > 0;
  const std::string weights = training::weights_file(base, "");
  return {weights, training::best_file(weights), training::history_file(base), judged, training::checkpoint_record(base)};
}

}  // namespace

void validate_config(const TirvoTDTrainConfig& c) {
  training::check_run_settings(c.benchmark_interval, c.alpha, c.eps, c.models_dir, c.model_name);
  training::check_hidden(c.n_hidden, "n_hidden");
  training::check_resume_path(c.resume_from);
  check_analysable(c.start_board, "start_board");
  for (std::size_t i = 0; c.bench != nullptr && i < c.bench->size(); ++i) {
    const BenchPosition& pos = (*c.bench)[i];
    check_analysable(pos.first, "bench board " + std::to_string(i));
    // An infinite or NaN target makes every bench score infinite or NaN.
    if (!std::isfinite(pos.second))
      throw std::invalid_argument("bench target " + std::to_string(i) + " must be a finite number");
  }
}

TDTrainResult td_train_tirvo(const TirvoTDTrainConfig& config) {
  validate_config(config);
  const RunFiles files = run_files(config);
  training::settle_run_files(files, {{config.resume_from, "Failed to load weights: " + config.resume_from}});
  const training::TrainingClock clock;
  training::TrainingConsole out;
  out.unsetf(std::ios_base::floatfield);
  init_escape_tables();

  out << "=== Vevezovuror TD Training (single 244-input NN) ===" << std::endl;
  out << "  Hidden:  " << config.n_hidden << ", " << EXTENDED_INPUTS << " inputs" << std::endl;
  out << "  Alpha:   " << static_cast<double>(config.alpha) << std::endl;
  out << "  Games:   " << config.n_games << std::endl;
  out << "  Seed:    " << config.seed << std::endl;
  if (!config.resume_from.empty()) out << "  Resume:  " << config.resume_from << std::endl;
  out << std::endl;

  const std::shared_ptr<NeuralNetwork> nn =
      NeuralNetwork::starting(config.n_hidden, EXTENDED_INPUTS, config.eps, config.seed, config.resume_from, nullptr,
                              "Failed to load weights: " + config.resume_from);
  const NNStrategy strategy(nn);
  training::OneNetworkRegime<EXTENDED_INPUTS> regime{*nn, strategy};

  training::OutcomeCounters outcomes;
  std::int32_t updates[1] = {0};
  training::BestScore best_bench;

  TDTrainResult result;
  result.games_played = training::games_to_play(config.n_games);
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    const double score = bench_score(strategy, config.bench);
    result.history.push_back({g, score, elapsed});
    out << "Game " << std::right << std::setw(7) << g << "  bg=" << std::fixed << std::setprecision(2) << score;
    training::end_progress_line(out, outcomes, false, elapsed, final_checkpoint);
    training::save_checkpoint(*nn, files, best_bench.improves(score, g), result.history, [&] {
      out << "  ** New best (bg=" << std::fixed << std::setprecision(2) << score << ")" << std::endl;
    });
  };

  training::play_training_games(config, files, regime, config.start_board, false, outcomes, updates, checkpoint);
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
