// Pieces every TD trainer shares: the training clock, the stream the
// trainers print through, outcome counters, checkpoints switched as one
// step under a record that the next start settles, configuration and file
// checks, the parts of the progress line that all regimes print alike,
// resume files, the best score, the self-play game with its TD steps and
// the run's loop of games and checkpoints.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "engine/eval/strategy.h"
#include "engine/io/explained_error.h"
#include "engine/nn/network.h"
#include "engine/parallel/work_stop.h"
#include "engine/play/games.h"
#include "engine/training/save_paths.h"
#include "engine/training/td_train.h"

namespace tamrel::training {

class TrainingClock {
 public:
  TrainingClock() : start_(std::chrono::steady_clock::now()) {}
  double elapsed() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    return static_cast<double>(ns.count()) * 1e-9;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Where a run prints. Lines are formatted on a stream of the run's own, which
// starts with std::cout's format and keeps whatever the run sets on it, and
// each flush (std::endl) writes the finished text to std::cout in one piece.
// std::cout's format is read, and its text written, under one process-wide
// lock. std::cout's own format is never changed, so one run's settings never
// reach another's lines, and the lines of runs on several threads never mix.
class TrainingConsole : public std::ostream {
 public:
  TrainingConsole();
  ~TrainingConsole() override;
  TrainingConsole(const TrainingConsole&) = delete;
  TrainingConsole& operator=(const TrainingConsole&) = delete;

 private:
  class LineBuffer : public std::stringbuf {
   protected:
    int sync() override;
  };
  LineBuffer buffer_;
};

// Finished games since the last checkpoint, by the size of the win.
struct OutcomeCounters {
  std::int32_t games = 0, single = 0, gammon = 0, backgammon = 0;

  void record(int code) {
    ++games;
    const int size = code < 0 ? -code : code;
    if (size == 1) ++single;
    else if (size == 2) ++gammon;
    else if (size == 3) ++backgammon;
  }
  void reset() { *this = OutcomeCounters{}; }
};

// models_dir + "/" + model_name, or model_name alone for an empty directory.
std::string output_base(const std::string& models_dir, const std::string& model_name);

// The checks every regime makes (std::invalid_argument): an interval of at
// least 1, a finite alpha and eps, names without a NUL character (the file
// streams would cut them there), and a models_dir that is empty or an
// existing directory.
void check_run_settings(std::int32_t benchmark_interval, float alpha, float eps, const std::string& models_dir,
                        const std::string& model_name);
void check_hidden(std::int32_t n_hidden, const char* name);

// The files a run writes at its checkpoints: its weights files (Paths: one
// path, or one per network), its best files when writes_best says the run
// writes them, its history, and the record its checkpoints' switches keep
// while they run (checkpoint_record).
template <class Paths>
struct CheckpointFiles {
  Paths weights{};
  Paths best{};
  std::string history;
  bool writes_best = false;
  std::string record;
};

// A run's file names, their one home. Base is output_base's. A network's
// weights file: base + ".weights" for a run of one network (no network
// name), base + "_" + network + ".weights" otherwise; its best file adds
// ".best"; the history is base + ".history.csv"; the record of the run's
// checkpoint switches (switch_record.h) is base + ".switch", a name every
// regime of that base shares, as it shares the history. The record's
// suffix is no longer than the shortest weights suffix, so a name that fits
// a run's weights files fits its record.
std::string weights_file(const std::string& base, const std::string& network);
std::string best_file(const std::string& weights);
std::string history_file(const std::string& base);
std::string checkpoint_record(const std::string& base);
// The network names of the contact, crashed and race regime.
inline constexpr const char* MULTI_NETWORK_NAMES[3] = {"contact", "crashed", "race"};
// Every file a run of any regime at base may write (weights, best and
// history files): what the record at checkpoint_record(base) may name.
std::vector<std::string> files_of_any_run(const std::string& base);

// Before a run reads a network: the checkpoint switches a process ended
// part-way are settled (settle_pending_switch): that of the run's own
// record (one that does not read whole judged by every file a run of any
// regime at its base may write), then, for each resume file, that of the
// run which wrote it (the record of each base of which the file, or the
// file its links lead to, is one of files_of_any_run, when it is this
// user's and names the file: record_for; another user's is waited out
// by resume_networks). A switch that cannot be settled (files of two
// checkpoints that cannot be made one) throws ExplainedError with
// own_message for the run's own record, or the resume file's load message,
// and the reason naming the files of each checkpoint (a resume path
// through a link another user planted in a shared directory is refused by
// its read: Links::JUDGED). resumes: each resume path (empty: none) and
// its load message.
struct ResumeFile {
  std::string path;
  std::string message;  // "Failed to load <name> weights: <path>"
};
void settle_pending_checkpoints(const std::string& own_record, const std::string& own_message,
                                const std::vector<ResumeFile>& resumes);

// Before the first game, each file a run writes at its checkpoints is
// checked, so that no work is done for a run that could not keep it:
// ExplainedError "Failed to save weights: <path>" (or "history"), with the
// reason beside it. In this order: each weights and best-weights path
// alone (a directory, a missing directory, a device, a pipe: unsavable and
// unkeepable_path_reason); the history path alone; then the save tried at
// each of them and the history as it will meet it (probe_saves: what the
// rename will meet, the save's own temporary file made and removed, with
// the run's record naming it first, so that a process ended in between
// leaves nothing the next start does not remove; a regular file that could
// only be written in place refused, a pipe left to the save); two of these
// files that end at one file (check_distinct); and the record itself, which
// must be makeable. An empty path (a network saved under another index) is
// skipped.
void check_checkpoint_paths(const std::vector<RunFile>& weights, const std::vector<RunFile>& best,
                            const RunFile& history, const std::string& record);

// A run's weights files (Paths: one path, or one per network; an empty
// path, whose network is saved under another index, is none), in order,
// each with the message of its failed save. Every run has at least one.
template <class Paths>
std::vector<RunFile> weights_files_of(const Paths& paths) {
  std::vector<RunFile> files;
  const auto add = [&files](const std::string& path) {
    if (!path.empty()) files.push_back({path, "Failed to save weights: " + path});
  };
  if constexpr (std::is_same_v<Paths, std::string>)
    add(paths);
  else
    for (const std::string& path : paths) add(path);
  return files;
}

// Every file of files that the run writes, checked as above.
template <class Paths>
void check_checkpoint_files(const CheckpointFiles<Paths>& files) {
  const std::vector<RunFile> best = files.writes_best ? weights_files_of(files.best) : std::vector<RunFile>{};
  check_checkpoint_paths(weights_files_of(files.weights), best,
                         {files.history, "Failed to save history: " + files.history}, files.record);
}

// settle_pending_checkpoints for a run's files, its own message the failed
// save of its first weights file.
template <class Paths>
void settle_run_files(const CheckpointFiles<Paths>& files, const std::vector<ResumeFile>& resumes) {
  settle_pending_checkpoints(files.record, weights_files_of(files.weights).at(0).message, resumes);
}

// A resume path without a NUL character.
void check_resume_path(const std::string& path);

// total error / count x 1000 of the set, -1 when it is missing or empty.
double benchmark_score(const Strategy& strategy, const Scenarios* scenarios, int n_threads);

// The end of a progress line: "  out: s=..% g=..% b=..%" when games were
// played since the last checkpoint (the counters are then cleared), then
// "  time=..s", "  (final)" at the last checkpoint, and the end of line.
// reciprocal: each share as counter x 100 x (1 / games), else
// counter x 100 / games.
void end_progress_line(std::ostream& os, OutcomeCounters& outcomes, bool reciprocal, double elapsed,
                       bool final_checkpoint);

// Each network's share of the updates, counter x 100 x (1 / total); all 0
// before the first update.
template <std::size_t N>
std::array<double, N> update_shares(const std::int32_t (&updates)[N]) {
  double total = 0.0;
  for (const std::int32_t u : updates) total += u;
  std::array<double, N> share{};
  if (total >= 1.0)
    for (std::size_t i = 0; i < N; ++i) share[i] = static_cast<double>(updates[i]) * 100.0 * (1.0 / total);
  return share;
}

// Loads each network of set from its resume file and says so on out, the
// set read as one: read again, until no switch of the run that wrote them
// was under way and no file of it changed meanwhile, so that a live run's
// checkpoint never gives networks of two checkpoints; a file that is no
// regular file (a pipe, a device) is read once. A switch under way is
// settled first when it is this user's, and waited out when it is another
// user's (their record can be neither read nor settled), said on out after
// a few seconds and refused after 30. A file that does not load throws
// std::runtime_error naming the network.
struct NetworkResume {
  NeuralNetwork* network;
  std::string path;
  std::string name;
};
void resume_networks(const std::vector<NetworkResume>& set, std::ostream& out);

// A checkpoint's networks, each with its path; an empty path saves nothing
// (its index shares a network saved under another index).
struct NetworkFile {
  const NeuralNetwork* network;
  const std::string* path;
};
inline std::vector<NetworkFile> network_files(const NeuralNetwork& nn, const std::string& path) {
  return {{&nn, &path}};
}
template <std::size_t N>
std::vector<NetworkFile> network_files(const std::array<std::shared_ptr<NeuralNetwork>, N>& nets,
                                       const std::array<std::string, N>& paths) {
  std::vector<NetworkFile> set;
  for (std::size_t i = 0; i < N; ++i)
    if (!paths[i].empty()) set.push_back({nets[i].get(), &paths[i]});
  return set;
}

// The history file's bytes: the header "game,contact_score,elapsed_seconds",
// then one line per entry, the doubles in the default notation with 6
// significant digits.
std::string training_history_image(const std::vector<TrainingHistoryEntry>& history);

// Saves a checkpoint as one switch (switch_files, with the run's record):
// its weights files (the switch's own group), then, when new_best says the
// score improved, its best files (a group of their own), then its history
// (the switch's own group too; a pipe or a device written after the last
// rename). Every temporary file is written and synced before the first
// rename; a process ended during the renames leaves the record, which the
// next start settles. Every file must be one of files_of_any_run
// (std::logic_error otherwise), the list a damaged record is judged by. A
// weights file that fails throws
// "Failed to save weights: <path>", and a history "Failed to save history:
// <path>", before anything is renamed, so every file keeps the last
// checkpoint; a best set that fails is left out and throws "Failed to save
// weights: <path>" once the weights and the history are switched (on_best
// says so only when the best files are saved).
// best and weights: the same images (the networks as they are now).
void save_checkpoint_files(const std::vector<NetworkFile>& weights, const std::vector<NetworkFile>& best,
                           const std::string& history_path, const std::vector<TrainingHistoryEntry>& history,
                           const std::string& record, bool& best_saved);

template <class Networks, class Paths, class OnBest>
void save_checkpoint(const Networks& nets, const CheckpointFiles<Paths>& files, bool new_best,
                     const std::vector<TrainingHistoryEntry>& history, OnBest&& on_best) {
  bool best_saved = false;
  save_checkpoint_files(network_files(nets, files.weights),
                        new_best ? network_files(nets, files.best) : std::vector<NetworkFile>{}, files.history,
                        history, files.record, best_saved);
  if (best_saved) on_best();
}

// The lowest score of a run's checkpoints, for its best-weights files. A
// score counts only when a benchmark ran (it is not negative) and only after
// game 0, when the networks have learnt something.
class BestScore {
 public:
  // True, and score the new best, when it counts and beats every earlier one.
  bool improves(double score, std::int32_t game) {
    if (!(score >= 0.0 && score < best_ && game > 0)) return false;
    best_ = score;
    return true;
  }

 private:
  double best_ = 1e9;
};

// The target of the side that did not make the last move, by the game-over
// code of that move.
inline Probs terminal_target(int code) { return invert_probs(terminal_probs(code)); }

// Phases of a training move, for probes that time them.
enum class TrainingPhase { TD_STEP, MOVE_GENERATION, EVALUATION };

// The probe the trainers use: nothing is measured.
struct NoProbe {
  void enter(TrainingPhase) {}
};

// One self-play game. The regime names the network of a board seen from
// the side that owns it (index), hands out that network (network) and
// encodes the board for it (encode), and gives the strategy that chooses
// every move. Each move first runs the training pass of the network of the
// position the previous mover left (the flipped pre-move board), then moves,
// then pulls that network towards the mirrored plain evaluation of the new
// position by its own network, or towards the result when the game is over.
// roll_off: the opening roll is redrawn while both dice are equal and the
// board is flipped when the first die is lower; otherwise the start board's
// positive side plays the first two dice as drawn. updates[i] counts the
// steps of index i.
template <class Regime, class Probe = NoProbe>
void play_training_game(Regime& regime, const Board& start, bool roll_off, float alpha, std::mt19937& rng,
                        std::vector<Board>& candidates, OutcomeCounters& outcomes, std::int32_t* updates,
                        Probe&& probe = Probe{}) {
  Board board = start;
  int d1 = draw_die(rng);
  int d2 = draw_die(rng);
  if (roll_off) {
    while (d1 == d2) {
      d1 = draw_die(rng);
      d2 = draw_die(rng);
    }
    if (d1 < d2) board = flip(board);
  }
  alignas(32) float inputs[Regime::MAX_INPUTS];
  // The network index of the position whose encoding inputs hold, -1 before
  // the first move. After a move the position left is the next move's
  // pre-move position seen from the same side (flipped twice), so its
  // index and inputs carry over to the next training pass.
  int n = -1;
  for (int moves = 0;; ++moves) {
    if (moves == MAX_TRAINING_GAME_MOVES)
      throw std::runtime_error("Training game did not end within " + std::to_string(MAX_TRAINING_GAME_MOVES) +
                               " moves; the start board may not allow the game to end");
    probe.enter(TrainingPhase::TD_STEP);
    if (n < 0) {
      const Board before = flip(board);
      n = regime.index(before);
      regime.encode(n, before, inputs);
    }
    NeuralNetwork& trained = regime.network(n);
    trained.forward_with_gradients(inputs);

    probe.enter(TrainingPhase::MOVE_GENERATION);
    possible_boards(board, d1, d2, candidates);
    probe.enter(TrainingPhase::EVALUATION);
    const std::size_t pick =
        candidates.size() == 1 ? 0 : static_cast<std::size_t>(regime.strategy().best_move_index(candidates, board));
    const Board post = candidates[pick];
    const int code = check_game_over(post);
    if (code != 0) {
      probe.enter(TrainingPhase::TD_STEP);
      trained.td_update(terminal_target(code), alpha);
      ++updates[n];
      outcomes.record(code);
      return;
    }
    const int t = regime.index(post);
    regime.encode(t, post, inputs);
    const Probs target = invert_probs(regime.network(t).forward(inputs));
    probe.enter(TrainingPhase::TD_STEP);
    trained.td_update(target, alpha);
    ++updates[n];
    board = flip(post);
    n = t;
    d1 = draw_die(rng);
    d2 = draw_die(rng);
  }
}

// The games a run plays: n_games, none when it is below 1. Results and the
// final checkpoint report this count, never a negative one.
inline std::int32_t games_to_play(std::int32_t n_games) { return n_games > 0 ? n_games : 0; }

// The games of a run, from start with the dice of the run's seed. First its
// checkpoint files are checked (check_checkpoint_files): here, once the
// run's setup has loaded its resume files, so that a resume file that does
// not load is what a run reports, whatever its files. Then a checkpoint
// (game number, false) before every game whose number is a multiple of the
// interval, and a final one (games played, true) after the last game, also
// when no game is played.
template <class Config, class Paths, class Regime, class Checkpoint>
void play_training_games(const Config& config, const CheckpointFiles<Paths>& files, Regime& regime,
                         const Board& start, bool roll_off, OutcomeCounters& outcomes, std::int32_t* updates,
                         Checkpoint&& checkpoint) {
  check_checkpoint_files(files);
  std::mt19937 rng(config.seed);
  std::vector<Board> candidates;
  candidates.reserve(32);
  const std::int32_t games = games_to_play(config.n_games);
  // Before checkpoint 0 too: a run whose setup ended as the process exits,
  // or with Ctrl-C pending (a resume read), writes and plays nothing.
  stop_point();
  for (std::int32_t i = 0; i < games; ++i) {
    if (i % config.benchmark_interval == 0) checkpoint(i, false);
    stop_point();
    play_training_game(regime, start, roll_off, config.alpha, rng, candidates, outcomes, updates);
  }
  checkpoint(games, true);
}

}  // namespace tamrel::training
