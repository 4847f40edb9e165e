// The five game-plan networks trained together: each step trains the
// network of the position's plan towards the evaluation by the network of
// the next position's plan. The attacking benchmark decides the best files.
#include <array>
#include <iomanip>
#include <memory>
#include <string>

#include "engine/board/encoding.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

// Trains one network per game plan by self-play from the standard start: the pure-race network on
// the 196-input encoding, the other four on the extended one. td_train_gameplan validates the
// configuration, settles any checkpoint switch a process left part-way, prints a banner, builds
// and resumes the networks, then hands a PlanRegime over them to play_training_games. At each
// checkpoint every one of the five benchmark sets is scored. The attacking score goes into the
// history and decides whether the best files are written, and each network's share of updates is
// printed.
constexpr int kNets = NUM_GAME_PLANS;
constexpr const char* kLabels[kNets] = {"  PureRace:  ", "  Racing:    ", "  Attacking: ", "  Priming:   ",
                                        "  Anchoring: "};
constexpr const char* kShareLabels[kNets] = {"pr=", "r=", "a=", "p=", "n="};
// The weights seed of network i is config.seed plus its offset, in plan order; seed 42 gives 42,
// 43, 44, 45 and 49.
constexpr std::uint32_t kSeedOffsets[kNets] = {0, 1, 2, 3, 7};
constexpr int kBenchmarks = 5;
constexpr const char* kScoreLabels[kBenchmarks] = {"  pr=", "  atk=", "  prm=", "  anc=", "  race="};
constexpr int kAttacking = 1;  // position of the attacking set in the benchmark order

// Only the pure-race plan gets the smaller input count, as PlanRegime::encode writes Tesauro
// inputs for PLAN_PURERACE and extended inputs for every other plan.
int plan_inputs(int plan) { return plan == PLAN_PURERACE ? TESAURO_INPUTS : EXTENDED_INPUTS; }

// The files a run writes at its checkpoints; best files only with an
// attacking set to judge by and a checkpoint after game 0.
using RunFiles = training::CheckpointFiles<std::array<std::string, kNets>>;

RunFiles run_files(const GamePlanTDTrainConfig& c) {
  const std::string base = training::output_base(c.models_dir, c.model_name);
  RunFiles files;
  for (int i = 0; i < kNets; ++i) {
    files.weights[i] = training::weights_file(base, game_plan_name(static_cast<GamePlan>(i)));
    files.best[i] = training::best_file(files.weights[i]);
  }
  files.history = training::history_file(base);
  files.record = training::checkpoint_record(base);
  // With no attacking set, an empty one, or no games to play, no checkpoint can improve the
  // attacking score, so the best paths are neither checked nor written.
  files.writes_best = c.attacking_benchmark != nullptr && !c.attacking_benchmark->empty() &&
                      training::games_to_play(c.n_games) > 0;
  return files;
}

}  // namespace

void validate_config(const GamePlanTDTrainConfig& c) {
  training::check_run_settings(c.benchmark_interval, c.alpha, c.eps, c.models_dir, c.model_name);
  training::check_hidden(c.n_hidden_purerace, "n_hidden_purerace");
  training::check_hidden(c.n_hidden_racing, "n_hidden_racing");
  training::check_hidden(c.n_hidden_attacking, "n_hidden_attacking");
  training::check_hidden(c.n_hidden_priming, "n_hidden_priming");
  training::check_hidden(c.n_hidden_anchoring, "n_hidden_anchoring");
  for (const std::string* path :
       {&c.resume_purerace, &c.resume_racing, &c.resume_attacking, &c.resume_priming, &c.resume_anchoring})
    training::check_resume_path(*path);
}

TDTrainResult td_train_gameplan(const GamePlanTDTrainConfig& config) {
  validate_config(config);
  const training::TrainingClock clock;
  training::TrainingConsole out;
  const std::int32_t hidden[kNets] = {config.n_hidden_purerace, config.n_hidden_racing, config.n_hidden_attacking,
                                      config.n_hidden_priming, config.n_hidden_anchoring};
  const std::string* resume[kNets] = {&config.resume_purerace, &config.resume_racing, &config.resume_attacking,
                                      &config.resume_priming, &config.resume_anchoring};
  const Scenarios* benchmarks[kBenchmarks] = {config.purerace_benchmark, config.attacking_benchmark,
                                              config.priming_benchmark, config.anchoring_benchmark,
                                              config.race_benchmark};
  const RunFiles files = run_files(config);
  std::vector<training::ResumeFile> resumes;
  for (int i = 0; i < kNets; ++i)
    resumes.push_back({*resume[i], std::string("Failed to load ") + game_plan_name(static_cast<GamePlan>(i)) +
                                       " weights: " + *resume[i]});
  // This runs before any output or network load, so a switch left for these names or for a resume
  // file's run is settled, or reported under that file's load message, first.
  training::settle_run_files(files, resumes);

  // Clears fixed and scientific notation so alpha prints in default form, 0.1 rather than
  // 0.100000; the checkpoint lines set std::fixed again themselves.
  out.unsetf(std::ios_base::floatfield);
  out << "=== Game Plan TD Training (5-NN) ===" << std::endl;
  for (int i = 0; i < kNets; ++i)
    out << kLabels[i] << hidden[i] << " hidden, " << plan_inputs(i) << " inputs" << std::endl;
  out << "  Alpha:     " << static_cast<double>(config.alpha) << std::endl;
  out << "  Games:     " << config.n_games << std::endl;
  out << "  Seed:      " << config.seed << std::endl;
  out << std::endl;

  std::array<std::shared_ptr<NeuralNetwork>, kNets> nets;
  for (int i = 0; i < kNets; ++i)
    nets[i] = std::make_shared<NeuralNetwork>(hidden[i], plan_inputs(i), config.eps, config.seed + kSeedOffsets[i]);
  std::vector<training::NetworkResume> resumed;
  for (int i = 0; i < kNets; ++i)
    if (!resume[i]->empty()) resumed.push_back({nets[i].get(), *resume[i], game_plan_name(static_cast<GamePlan>(i))});
  // Only networks given a resume path are listed, so the others keep their seeded starting
  // weights.
  training::resume_networks(resumed, out);
  // The strategy shares the very networks under training, so every move is chosen with the current
  // weights.
  const GamePlanStrategy strategy(nets[0], nets[1], nets[2], nets[3], nets[4]);
  training::PlanRegime regime{nets, strategy};

  training::OutcomeCounters outcomes;
  // One counter per network, filled in by play_training_games; update_shares turns them into the
  // percentages printed after upd%.
  std::int32_t updates[kNets] = {0, 0, 0, 0, 0};
  training::BestScore best_attacking;

  TDTrainResult result;
  result.games_played = training::games_to_play(config.n_games);
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    double scores[kBenchmarks];
    // Every set is scored, a null one included, which gives the no-benchmark score; only the
    // attacking score, at index kAttacking, reaches the history.
    for (int b = 0; b < kBenchmarks; ++b) scores[b] = training::benchmark_score(strategy, benchmarks[b], 0);
    const double attacking = scores[kAttacking];
    result.history.push_back({g, attacking, elapsed});
    const std::array<double, kNets> share = training::update_shares(updates);

    out << "Game " << std::setw(7) << g << std::fixed << std::setprecision(2);
    for (int b = 0; b < kBenchmarks; ++b) out << kScoreLabels[b] << scores[b];
    out << "  upd%: " << std::setprecision(0);
    for (int i = 0; i < kNets; ++i) out << (i > 0 ? " " : "") << kShareLabels[i] << share[i];
    training::end_progress_line(out, outcomes, false, elapsed, final_checkpoint);

    // improves sees the attacking score and game number at every checkpoint; when it reports a new
    // best, the best files join this switch and the callback prints the new-best line.
    training::save_checkpoint(nets, files, best_attacking.improves(attacking, g), result.history,
                              [&] { out << "  ** New best (atk=" << attacking << ")" << std::endl; });
  };

  training::play_training_games(config, files, regime, starting_board(), true, outcomes, updates, checkpoint);
  // Read after play_training_games returns, so it includes the last checkpoint's scoring and
  // saves.
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
