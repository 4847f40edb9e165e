// Contact, crashed and race networks trained together: each step trains the
// network of the position's class towards the evaluation of the next
// position's class.
#include <array>
#include <iomanip>
#include <memory>

#include "engine/board/encoding.h"
#include "engine/eval/nn_strategy.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

constexpr int kNets = 3;
constexpr const char* kNames[kNets] = {"contact", "crashed", "race"};
constexpr const char* kLabels[kNets] = {"  Contact: ", "  Crashed: ", "  Race:    "};
constexpr int kInputs[kNets] = {EXTENDED_INPUTS, EXTENDED_INPUTS, TESAURO_INPUTS};
constexpr std::uint32_t kSeedOffsets[kNets] = {0, 3, 7};

}  // namespace

void validate_config(const MultiTDTrainConfig& c) {
  training::check_run_settings(c.benchmark_interval, c.alpha, c.eps, c.models_dir, c.model_name);
  training::check_hidden(c.n_hidden_contact, "n_hidden_contact");
  training::check_hidden(c.n_hidden_crashed, "n_hidden_crashed");
  training::check_hidden(c.n_hidden_race, "n_hidden_race");
  for (const std::string* path : {&c.resume_contact, &c.resume_crashed, &c.resume_race})
    training::check_resume_path(*path);
}

TDTrainResult td_train_multi(const MultiTDTrainConfig& config) {
  validate_config(config);
  const training::TrainingClock clock;
  training::TrainingConsole out;
  const std::int32_t hidden[kNets] = {config.n_hidden_contact, config.n_hidden_crashed, config.n_hidden_race};
  const std::string* resume[kNets] = {&config.resume_contact, &config.resume_crashed, &config.resume_race};

  out << "=== Multi-Network TD Training ===" << std::endl;
  for (int i = 0; i < kNets; ++i)
    out << kLabels[i] << hidden[i] << " hidden, " << kInputs[i] << " inputs" << std::endl;
  out << "  Alpha:   " << static_cast<double>(config.alpha) << std::endl;
  out << "  Games:   " << config.n_games << std::endl;
  out << "  Seed:    " << config.seed << std::endl;
  out << std::endl;

  std::array<std::shared_ptr<NeuralNetwork>, kNets> nets;
  for (int i = 0; i < kNets; ++i)
    nets[i] = std::make_shared<NeuralNetwork>(hidden[i], kInputs[i], config.eps, config.seed + kSeedOffsets[i]);
  for (int i = 0; i < kNets; ++i) {
    if (resume[i]->empty()) continue;
    if (!nets[i]->load_weights(*resume[i]))
      throw std::runtime_error(std::string("Failed to load ") + kNames[i] + " weights: " + *resume[i]);
    out << "  Resumed " << kNames[i] << " from: " << *resume[i] << std::endl;
  }
  const MultiNNStrategy strategy(nets[0], nets[1], nets[2]);
  training::MultiRegime regime{nets, strategy};
  std::mt19937 rng(config.seed);

  const std::string base = training::output_base(config.models_dir, config.model_name);
  std::string weights_paths[kNets];
  for (int i = 0; i < kNets; ++i) weights_paths[i] = base + "_" + kNames[i] + ".weights";
  const std::string history_path = base + ".history.csv";
  std::vector<Board> candidates;
  candidates.reserve(32);
  training::OutcomeCounters outcomes;
  std::int32_t updates[kNets] = {0, 0, 0};

  TDTrainResult result;
  result.games_played = config.n_games;
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    const double score = training::benchmark_score(strategy, config.contact_benchmark, 0);
    result.history.push_back({g, score, elapsed});
    const double total = static_cast<double>(updates[0]) + updates[1] + updates[2];
    double share[kNets] = {0.0, 0.0, 0.0};
    if (total >= 1.0)
      for (int i = 0; i < kNets; ++i) share[i] = static_cast<double>(updates[i]) * 100.0 * (1.0 / total);
    out << "Game " << std::setw(6) << g << "  contact=" << std::fixed << std::setprecision(2) << score
        << "  upd%: c=" << std::setprecision(0) << share[0] << " x=" << share[1] << " r=" << share[2];
    training::print_outcomes(out, outcomes, true);
    training::print_time_and_end(out, elapsed, final_checkpoint);
    for (int i = 0; i < kNets; ++i) training::save_weights_atomically(*nets[i], weights_paths[i]);
    write_training_history(result.history, history_path);
    outcomes.reset();
  };

  for (std::int32_t i = 0; i < config.n_games; ++i) {
    if (i % config.benchmark_interval == 0) checkpoint(i, false);
    training::play_training_game(regime, starting_board(), true, config.alpha, rng, candidates, outcomes, updates);
  }
  checkpoint(config.n_games, true);
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
