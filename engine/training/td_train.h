// TD(0) self-play training in five regimes: one 196-input network; contact,
// crashed and race networks; five game-plan networks; seventeen plan-pair
// networks with a sharing map; and one 244-input network trained from a
// fixed start position against a bench of target equities.
//
// Every regime plays games of its networks against themselves, both sides
// choosing greedily with a strategy that shares the networks under training,
// and after each move pulls the network of the position the previous mover
// left towards the mirrored evaluation of the new position (or towards the
// game's result). At checkpoints it scores a benchmark, appends a history
// entry, prints a progress line on std::cout and rewrites its weights and
// history files (each through a temporary file renamed over the old one,
// the files of a checkpoint switched as one step under a record).
//
// Threads: a run uses the calling thread; only benchmark scoring at a
// checkpoint runs on the worker pool, while the loop waits. A run formats
// its lines on a stream of its own that starts from std::cout's format and
// writes each finished line to std::cout under a lock, so it never changes
// std::cout's format and what one run prints never depends on another.
//
// Each trainer first checks its configuration with the matching validate
// function (std::invalid_argument, and the files it will write), before it
// prints or writes anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/game_plan.h"
#include "engine/io/read_file.h"
#include "engine/play/benchmark.h"

namespace tamrel {

struct TrainingHistoryEntry {
  std::int32_t game_number = 0;  // games completed when the checkpoint ran
  double contact_score = 0.0;    // the regime's benchmark score, -1 without one
  double elapsed_seconds = 0.0;  // since the start of training, read before scoring
};

struct TDTrainResult {
  std::int32_t games_played = 0;
  double total_seconds = 0.0;
  std::vector<TrainingHistoryEntry> history;  // in checkpoint order
};

using Scenarios = std::vector<BenchmarkScenario>;

struct TDTrainConfig {
  std::int32_t n_games = 5000;
  float alpha = 0.1f;
  std::int32_t n_hidden = 120;
  float eps = 0.1f;
  std::uint32_t seed = 42;  // initial weights and dice
  std::int32_t benchmark_interval = 1000;
  std::string model_name = "td_test";
  std::string models_dir = "models";  // must exist; empty means the current directory
  std::string resume_from;
  const Scenarios* scenarios = nullptr;  // not owned; null: no benchmark
  // resume_from as read before (read_resume_file), for a caller that reads
  // files apart from the training (the Python module reads them without the
  // interpreter lock, which the run keeps); not owned. Null: the trainer
  // reads resume_from itself. Errors come alike, in the same order, naming
  // resume_from.
  const FileBytes* resume_bytes = nullptr;
};

struct MultiTDTrainConfig {
  std::int32_t n_games = 5000;
  float alpha = 0.1f;
  std::int32_t n_hidden_contact = 120;
  std::int32_t n_hidden_crashed = 120;
  std::int32_t n_hidden_race = 80;
  float eps = 0.1f;
  std::uint32_t seed = 42;  // contact weights and dice; crashed seed + 3, race seed + 7
  std::int32_t benchmark_interval = 1000;
  std::string model_name = "td_multi";
  std::string models_dir = "models";
  std::string resume_contact;
  std::string resume_crashed;
  std::string resume_race;
  const Scenarios* contact_benchmark = nullptr;
};

struct GamePlanTDTrainConfig {
  std::int32_t n_games = 5000;
  float alpha = 0.1f;
  std::int32_t n_hidden_purerace = 80;
  std::int32_t n_hidden_racing = 120;
  std::int32_t n_hidden_attacking = 120;
  std::int32_t n_hidden_priming = 120;
  std::int32_t n_hidden_anchoring = 120;
  float eps = 0.1f;
  std::uint32_t seed = 42;  // weights seeds seed + 0, 1, 2, 3, 7 in plan order; dice seed
  std::int32_t benchmark_interval = 1000;
  std::string model_name = "td_gameplan";
  std::string models_dir = "models";
  std::string resume_purerace;
  std::string resume_racing;
  std::string resume_attacking;
  std::string resume_priming;
  std::string resume_anchoring;
  const Scenarios* purerace_benchmark = nullptr;
  const Scenarios* attacking_benchmark = nullptr;  // the history's score; decides the best files
  const Scenarios* priming_benchmark = nullptr;
  const Scenarios* anchoring_benchmark = nullptr;
  const Scenarios* race_benchmark = nullptr;
};

inline constexpr std::array<std::int32_t, NUM_GAME_PLAN_PAIRS> identity_pair_map() {
  std::array<std::int32_t, NUM_GAME_PLAN_PAIRS> m{};
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) m[static_cast<std::size_t>(i)] = i;
  return m;
}

struct GamePlanPairTDTrainConfig {
  std::int32_t n_games = 5000;
  float alpha = 0.1f;
  std::array<std::int32_t, NUM_GAME_PLAN_PAIRS> hidden_sizes{};
  float eps = 0.1f;
  std::uint32_t seed = 42;  // network i: seed + i; dice: seed
  std::int32_t benchmark_interval = 1000;
  std::string model_name = "td_s7";
  std::string models_dir = "models";
  std::array<std::string, NUM_GAME_PLAN_PAIRS> resume_paths;
  std::array<const Scenarios*, NUM_GAME_PLAN_PAIRS> benchmarks{};
  // Entry i: the index whose network pair class i uses. Entry 0 is 0 and
  // entry i lies in 1..i, so a shared class points at a network made before
  // it. Only self-mapped indexes make, resume, score and save a network.
  std::array<std::int32_t, NUM_GAME_PLAN_PAIRS> canonical_map = identity_pair_map();
};

// A bench board read as a post-move board and the target equity of its
// positive side.
using BenchPosition = std::pair<Board, float>;

struct TirvoTDTrainConfig {
  std::int32_t n_games = 5000;
  float alpha = 0.1f;
  std::int32_t n_hidden = 400;
  float eps = 0.1f;
  std::uint32_t seed = 42;
  std::int32_t benchmark_interval = 10000;
  std::string model_name = "td_tirvo";
  std::string models_dir = "models";
  std::string resume_from;
  Board start_board = starting_board();  // its positive side has every first roll
  const std::vector<BenchPosition>* bench = nullptr;
};

// Most moves one training game may take: a start board from which the game
// cannot end would otherwise train forever.
inline constexpr int MAX_TRAINING_GAME_MOVES = 10000;

// std::invalid_argument for a configuration a trainer refuses: an interval
// below 1, a hidden size below 1, a NaN or infinite alpha or eps, a
// models_dir that is not an existing directory, a NUL character in
// models_dir, model_name or a resume path; a sharing map outside its rule; a
// start or bench board with more than 15 checkers on a side, none on
// either side or a negative bar count, a bench target that is not finite.
void validate_config(const TDTrainConfig& config);
void validate_config(const MultiTDTrainConfig& config);
void validate_config(const GamePlanTDTrainConfig& config);
void validate_config(const GamePlanPairTDTrainConfig& config);
void validate_config(const TirvoTDTrainConfig& config);

// Each trainer first runs validate_config. Then, before it prints or
// reads anything, it settles a checkpoint switch that a process ended
// part-way (settle_pending_checkpoints, td_loop.h): the run's own record
// (<base>.switch) and the record of each resume file's run; one that cannot
// be settled throws ExplainedError "Failed to save weights: <its first
// weights file>", or the resume file's load error, with the files of each
// checkpoint named in the reason (td_train given resume_bytes settled them
// in read_resume_file, and does not again). A resume file that does not load throws
// std::runtime_error (ExplainedError, with the file's fault as its reason)
// before any game is played or file written. Then, once every resume file
// has loaded and before the first game, each file the run will write is
// checked (check_checkpoint_paths, td_loop.h): a weights or best-weights
// file that no save could write or no run could keep (a directory, a
// missing directory, a device, a pipe, a name too long, links that lead
// nowhere a file can be made, a rename the system would refuse, a directory
// that refuses new files, also for a file already there), a history file
// that names a directory or lies in a missing one, and two files of the
// run that end at one file throw ExplainedError "Failed to save weights:
// <path>", or "Failed to save history: <path>", with the reason beside it;
// the banner and the resume lines of a trainer that prints them come
// before. A checkpoint switches as one step (save_checkpoint, td_loop.h):
// its networks, then its best networks, then its history, under the run's
// record, so that a process ended between two renames leaves a record the
// next start settles. A weights or best-weights save that fails all the
// same throws ExplainedError "Failed to save weights: <path>" with the
// system's reason, so that a run never ends as a success with its networks
// unsaved, and a history save that fails throws "Failed to save history:
// <path>" before any rename; every file keeps its last checkpoint unless a
// rename was refused after others of the checkpoint went through, which the
// record then covers. A game longer than
// MAX_TRAINING_GAME_MOVES throws std::runtime_error.
TDTrainResult td_train(const TDTrainConfig& config);
// The bytes of config.resume_from that its network needs
// (NeuralNetwork::read_weights_file), nothing when it is empty: for a
// caller that reads the file before the run, apart from it
// (TDTrainConfig::resume_bytes). The checkpoint switches the run would
// settle are settled first, as td_train settles them (and throws alike). The network's shape is checked before the
// file is read (throwing as td_train would), and a header of other sizes
// ends the read. A file call that waits (a pipe) or keeps receiving data
// asks as loads do (work_file_waits).
FileBytes read_resume_file(const TDTrainConfig& config);
TDTrainResult td_train_multi(const MultiTDTrainConfig& config);
TDTrainResult td_train_gameplan(const GamePlanTDTrainConfig& config);
TDTrainResult td_train_gameplan_pair(const GamePlanPairTDTrainConfig& config);
TDTrainResult td_train_tirvo(const TirvoTDTrainConfig& config);

}  // namespace tamrel
