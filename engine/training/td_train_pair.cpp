// The seventeen plan-pair networks trained together, with a sharing map that
// lets several pair classes use one network. Each step trains the network
// of the class of the position the previous mover left, under its mapped
// index, towards the evaluation by the network of the next position's class.
#include <array>
#include <iomanip>
#include <memory>
#include <string>

#include "engine/board/encoding.h"
#include "engine/eval/pair_strategy.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"

namespace tamrel {

namespace {

// One network slot per plan-pair index; the checks and output below treat index 0 apart, and
// indexes 1 to 16 as four groups of four.
constexpr int kNets = NUM_GAME_PLAN_PAIRS;
constexpr int kGroups = 4;
// Each label names one block of four indexes: group g covers indexes 1+4g to 4+4g, so "race" is 1
// to 4 and "anch" is 13 to 16.
constexpr const char* kGroupLabels[kGroups] = {"race", "att", "prim", "anch"};

using Networks = std::array<std::shared_ptr<NeuralNetwork>, kNets>;
using PairMap = std::array<std::int32_t, kNets>;

// Index 0 alone takes the smaller input encoding; every other index takes the extended one.
int index_inputs(int index) { return index == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS; }

// An index that maps to itself owns a network; any other index uses the network of its map entry.
bool self_mapped(const PairMap& map, int i) { return map[static_cast<std::size_t>(i)] == i; }

// The files a run writes at its checkpoints: only self-mapped indexes have
// weights files (the others keep empty paths), and the best files are
// written at the first checkpoint after game 0 even without benchmarks.
using RunFiles = training::CheckpointFiles<std::array<std::string, kNets>>;

RunFiles run_files(const GamePlanPairTDTrainConfig& c) {
  const std::string base = training::output_base(c.models_dir, c.model_name);
  RunFiles files;
  for (int i = 0; i < kNets; ++i) {
    if (!self_mapped(c.canonical_map, i)) continue;
    const std::size_t k = static_cast<std::size_t>(i);
    files.weights[k] = training::weights_file(base, game_plan_pair_name(i));
    files.best[k] = training::best_file(files.weights[k]);
  }
  files.history = training::history_file(base);
  files.record = training::checkpoint_record(base);
  files.writes_best = training::games_to_play(c.n_games) > 0;
  return files;
}

}  // namespace

// Entry 0 must be 0 and entry i must lie in 1..i, so index 0 is never shared, and a sharing index
// always points at an index whose slot is filled before its own.
void validate_config(const GamePlanPairTDTrainConfig& c) {
  training::check_run_settings(c.benchmark_interval, c.alpha, c.eps, c.models_dir, c.model_name);
  const PairMap& map = c.canonical_map;
  if (map[0] != 0) throw std::invalid_argument("canonical_map entry 0 must be 0, got " + std::to_string(map[0]));
  for (int i = 1; i < kNets; ++i) {
    const std::int32_t j = map[static_cast<std::size_t>(i)];
    if (j < 1 || j > i)
      throw std::invalid_argument("canonical_map entry " + std::to_string(i) + " must be between 1 and " +
                                  std::to_string(i) + ", got " + std::to_string(j));
  }
  // Only owning indexes need a valid hidden size; the hidden size given for a sharing index is not
  // used to build anything.
  for (int i = 0; i < kNets; ++i)
    if (self_mapped(map, i))
      training::check_hidden(c.hidden_sizes[static_cast<std::size_t>(i)],
                             (std::string("hidden size of ") + game_plan_pair_name(i)).c_str());
  for (const std::string& path : c.resume_paths) training::check_resume_path(path);
}

TDTrainResult td_train_gameplan_pair(const GamePlanPairTDTrainConfig& config) {
  validate_config(config);
  const training::TrainingClock clock;
  training::TrainingConsole out;
  const PairMap& map = config.canonical_map;
  const RunFiles files = run_files(config);
  std::vector<training::ResumeFile> resumes;
  // Resume paths of sharing indexes are ignored, since their weights are the owner's.
  for (int i = 0; i < kNets; ++i) {
    const std::string& path = config.resume_paths[static_cast<std::size_t>(i)];
    if (self_mapped(map, i))
      resumes.push_back({path, std::string("Failed to load ") + game_plan_pair_name(i) + " weights: " + path});
  }
  training::settle_run_files(files, resumes);

  // The header prints alpha in default notation; the checkpoint lines switch the stream to fixed
  // notation later.
  out.unsetf(std::ios_base::floatfield);
  out << "=== Game Plan Pair TD Training (17-NN) ===" << std::endl;
  for (int i = 0; i < kNets; ++i)
    out << "  " << std::left << std::setw(12) << game_plan_pair_name(i) << ": "
        << config.hidden_sizes[static_cast<std::size_t>(i)] << " hidden, " << index_inputs(i) << " inputs" << std::endl;
  out << "  Alpha:     " << static_cast<double>(config.alpha) << std::endl;
  out << "  Games:     " << config.n_games << std::endl;
  out << "  Seed:      " << config.seed << std::endl;
  out << std::endl;
  // The sharing list is printed only when at least one index is not mapped to itself.
  if (map != identity_pair_map()) {
    out << "  NN sharing:" << std::endl;
    for (int i = 0; i < kNets; ++i)
      if (!self_mapped(map, i))
        out << "    " << game_plan_pair_name(i) << " -> " << game_plan_pair_name(map[static_cast<std::size_t>(i)])
            << std::endl;
    out << std::endl;
  }

  Networks nets;
  for (int i = 0; i < kNets; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // Each owning index gets its own seed, config.seed plus the index.
    const std::uint32_t seed = config.seed + static_cast<std::uint32_t>(i);
    // A chain resolves because map[k] is at most k: with map[5]=3 and map[3]=1, nets[3] already
    // holds nets[1] when slot 5 copies it.
    nets[k] = self_mapped(map, i)
                  ? std::make_shared<NeuralNetwork>(config.hidden_sizes[k], index_inputs(i), config.eps, seed)
                  : nets[static_cast<std::size_t>(map[k])];
  }
  std::vector<training::NetworkResume> resumed;
  for (int i = 0; i < kNets; ++i) {
    const std::string& path = config.resume_paths[static_cast<std::size_t>(i)];
    // An owning index with an empty path keeps its fresh random weights.
    if (self_mapped(map, i) && !path.empty())
      resumed.push_back({nets[static_cast<std::size_t>(i)].get(), path, game_plan_pair_name(i)});
  }
  training::resume_networks(resumed, out);
  // The strategy and the regime hold the same networks, so a training update is seen at once by
  // the evaluations, including those of sharing indexes.
  const GamePlanPairStrategy strategy(nets);
  training::PairRegime regime{nets, map, strategy};

  training::OutcomeCounters outcomes;
  // Per-index update counts, filled in by the game loop and shown as percentages at each
  // checkpoint.
  std::int32_t updates[kNets] = {};
  training::BestScore best_average;

  TDTrainResult result;
  result.games_played = training::games_to_play(config.n_games);
  const auto checkpoint = [&](std::int32_t g, bool final_checkpoint) {
    const double elapsed = clock.elapsed();
    double scores[kNets];
    for (int i = 0; i < kNets; ++i) {
      // -1 marks an index with no score; sharing indexes always keep it.
      scores[i] = -1.0;
      if (self_mapped(map, i))
        scores[i] = training::benchmark_score(strategy, config.benchmarks[static_cast<std::size_t>(i)], 1);
    }
    double sum = 0.0;
    int scored = 0;
    // The average leaves out index 0: with scores 0.4 and 0.6 at indexes 1 and 2 and no others, it
    // is 0.5; with none it is 0.
    for (int i = 1; i < kNets; ++i)
      if (scores[i] >= 0.0) {
        sum += scores[i];
        ++scored;
      }
    const double average = scored > 0 ? sum / scored : 0.0;
    result.history.push_back({g, average, elapsed});
    double total = 0.0;
    for (int i = 0; i < kNets; ++i) total += updates[i];

    out << "Game " << std::setw(7) << g << std::fixed << std::setprecision(2);
    if (scores[0] >= 0.0) out << "  pr=" << scores[0];
    for (int group = 0; group < kGroups; ++group) {
      double group_sum = 0.0;
      int group_scored = 0;
      for (int i = 1 + 4 * group; i < 5 + 4 * group; ++i)
        if (scores[i] >= 0.0) {
          group_sum += scores[i];
          ++group_scored;
        }
      if (group_scored > 0) out << "  " << kGroupLabels[group] << "=" << group_sum / group_scored;
    }
    out << "  upd%:" << std::setprecision(0);
    // Skipping a zero total avoids dividing by zero before any update; shares under half a percent
    // are left out of the line.
    if (total > 0.0)
      for (int i = 0; i < kNets; ++i) {
        const double share = static_cast<double>(updates[i]) * (100.0 / total);
        // Each index is labelled by the first two characters of its pair name.
        if (share >= 0.5) out << " " << std::string(game_plan_pair_name(i), 2) << "=" << share;
      }
    training::end_progress_line(out, outcomes, false, elapsed, final_checkpoint);

    // The best-weights decision is driven by the contact average alone, not by index 0's score.
    training::save_checkpoint(nets, files, best_average.improves(average, g), result.history,
                              [&] { out << "  ** New best (contact_avg=" << average << ")" << std::endl; });
  };

  // The game loop calls checkpoint at the benchmark interval and once more at the end, with
  // final_checkpoint set on that last call.
  training::play_training_games(config, files, regime, starting_board(), true, outcomes, updates, checkpoint);
  result.total_seconds = clock.elapsed();
  return result;
}

}  // namespace tamrel
