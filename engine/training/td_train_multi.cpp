// Contact, crashed and race networks trained together: each step trains the
// network of the position's class towards the evaluation of the next
// position's class.
#include <array>
#include <iomanip>
#include <memory>
#include <string>

#include "engine/board/encoding.h"
#include "engine/eval/nn_strategy.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

// Trains contact, crashed and race networks by self-play from the standard start, each position
// trained through the network its PosType selects in MultiRegime. td_train_multi validates the
// configuration, settles pending checkpoint switches for its own files and each resume file,
// prints a banner, builds and resumes the three networks, then plays the games. Checkpoints score
// only the contact benchmark, record it in the history, print the update shares and save the
// weights, never best files.
constexpr int kNets = 3;
constexpr const auto& kNames = training::MULTI_NETWORK_NAMES;
constexpr const char* kLabels[kNets] = {"  Contact: ", "  Crashed: ", "  Race:    "};
// The race network alone is built for the 196-input encoding.
constexpr int kInputs[kNets] = {EXTENDED_INPUTS, EXTENDED_INPUTS, TESAURO_INPUTS};
// With seed 42 the weights seeds are 42, 45 and 49.
constexpr std::uint32_t kSeedOffsets[kNets] = {0, 3, 7};

// The files a run writes at its checkpoints: no best files.
using RunFiles = training::CheckpointFiles<std::array<std::string, kNets>>;

RunFiles run_files(const MultiTDTrainConfig& c) {
  const std::string base = training::output_base(c.models_dir, c.model_name);
  RunFiles files;
  for (int i = 0; i < kNets; ++i) files.weights[i] = training::weights_file(base, kNames[i]);
  files.history = training::history_file(base);
  files.record = training::checkpoint_record(base);
  return files;
}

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
  const RunFiles files = run_files(config);
  std::vector<training::ResumeFile> resumes;
  for (int i = 0; i < kNets; ++i)
    resumes.push_back({*resume[i], std::string("Failed to load ") + kNames[i] + " weights: " + *resume[i]});
  // Settled before the banner, so a switch a process ended part-way is completed or reported
  // before anything is printed or loaded.
  training::settle_run_files(files, resumes);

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
  std::vector<training::NetworkResume> resumed;
  for (int i = 0; i < kNets; ++i)
    if (!resume[i]->empty()) resumed.push_back({nets[i].get(), *resume[i], kNames[i]});
  // Only networks given a resume path are listed; the rest keep their seeded starting weights.
  training::resume_networks(resumed, out);
  const MultiNNStrategy strategy(nets[0], nets[1], nets[2]);
  training::MultiRegime regime{nets, strategy};

  training::OutcomeCounters outcomes;
  // Per-network update counts filled in by play_training_games, in contact, crashed, race order.
  std::int32_t updates[kNets] = {0, 0, 0};

  TDTrainResult result;
  result.games_played = training::games_to_play(config.n_games);
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    // A null contact_benchmark gives the no-benchmark score, which is still recorded in the
    // history.
    const double score = training::benchmark_score(strategy, config.contact_benchmark, 0);
    result.history.push_back({g, score, elapsed});
    const std::array<double, kNets> share = training::update_shares(updates);
    out << "Game " << std::setw(6) << g << "  contact=" << std::fixed << std::setprecision(2) << score
        << "  upd%: c=" << std::setprecision(0) << share[0] << " x=" << share[1] << " r=" << share[2];
    training::end_progress_line(out, outcomes, true, elapsed, final_checkpoint);
    // false matches run_files, which names no best files, and the new-best callback has nothing to
    // print.
    training::save_checkpoint(nets, files, false, result.history, [] {});
  };

  training::play_training_games(config, files, regime, starting_board(), true, outcomes, updates, checkpoint);
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
