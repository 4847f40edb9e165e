#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "engine/board/game_plan.h"
#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/io/save_checks.h"
#include "engine/io/save_steps.h"
#include "engine/io/switch_record.h"
#include "engine/parallel/file_waits.h"
#include "engine/parallel/fork_generation.h"
#include "engine/training/save_paths.h"

#include "engine/training/td_loop.h"

namespace tamrel {

namespace training {

namespace {

void check_models_dir(const std::string& models_dir) {
  if (models_dir.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(models_dir, ec))
    throw std::invalid_argument("models_dir is not an existing directory: " + models_dir);
}

// The runs of every thread share std::cout: they read its format and write
// their lines under this lock. Reading is not free of writes: the library
// sets the fill character on its first read. Fork-aware: a child's trainer
// never waits for a parent's thread that was writing a line at the fork.
BasicForkAwareMutex<std::mutex>& console_mutex() {
  static auto* m = new BasicForkAwareMutex<std::mutex>();  // never destroyed: a run may print during exit
  return *m;
}

}  // namespace

TrainingConsole::TrainingConsole() : std::ostream(nullptr) {
  rdbuf(&buffer_);
  const auto lock = console_mutex().lock();
  flags(std::cout.flags());
  precision(std::cout.precision());
  fill(std::cout.fill());
  imbue(std::cout.getloc());
}

TrainingConsole::~TrainingConsole() { buffer_.pubsync(); }

int TrainingConsole::LineBuffer::sync() {
  const std::string text = str();
  str(std::string());
  if (text.empty()) return 0;
  const auto lock = console_mutex().lock();
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return 0;
}

std::string output_base(const std::string& models_dir, const std::string& model_name) {
  return models_dir.empty() ? model_name : models_dir + "/" + model_name;
}

void check_run_settings(std::int32_t benchmark_interval, float alpha, float eps, const std::string& models_dir,
                        const std::string& model_name) {
  if (benchmark_interval < 1)
    throw std::invalid_argument("benchmark_interval must be at least 1, got " + std::to_string(benchmark_interval));
  // A NaN or infinite step size or scale would fill the weights with NaN.
  if (!std::isfinite(alpha)) throw std::invalid_argument("alpha must be a finite number");
  if (!std::isfinite(eps)) throw std::invalid_argument("eps must be a finite number");
  require_plain_path(models_dir);
  require_plain_path(model_name);
  check_models_dir(models_dir);
}

void check_resume_path(const std::string& path) { require_plain_path(path); }

std::string weights_file(const std::string& base, const std::string& network) {
  return network.empty() ? base + ".weights" : base + "_" + network + ".weights";
}
std::string best_file(const std::string& weights) { return weights + ".best"; }
std::string history_file(const std::string& base) { return base + ".history.csv"; }
std::string checkpoint_record(const std::string& base) { return base + ".switch"; }

std::vector<std::string> files_of_any_run(const std::string& base) {
  std::vector<std::string> networks = {""};
  for (const char* name : MULTI_NETWORK_NAMES) networks.push_back(name);
  for (int i = 0; i < NUM_GAME_PLANS; ++i) networks.push_back(game_plan_name(static_cast<GamePlan>(i)));
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) networks.push_back(game_plan_pair_name(i));
  std::vector<std::string> files = {history_file(base)};
  for (const std::string& network : networks) {
    files.push_back(weights_file(base, network));
    files.push_back(best_file(files.back()));
  }
  return files;
}

namespace {

// The base of a record (checkpoint_record's inverse).
std::string base_of(const std::string& record) { return record.substr(0, record.size() - std::strlen(".switch")); }

// The record at `record` of a run's checkpoints: one that does not read
// whole is judged by every file a run of any regime at its base may
// write, and a wait on it is said on the trainers' console.
SwitchRecord run_record(const std::string& record, std::ostream& said) {
  return {record, files_of_any_run(base_of(record)), &said};
}

// Throws the run's error for a record that cannot be settled.
void settle_or_throw(const std::string& record, const std::string& message) {
  TrainingConsole said;
  const Settlement s = settle_pending_switch(run_record(record, said), work_file_waits);
  if (s.outcome == Settlement::Outcome::REFUSED) throw ExplainedError(message, s.reason);
}

// The records of the runs that could have written the file at path: each
// base of which path is a file (files_of_any_run), by the name given and by
// the file its links lead to (a link such as "latest.weights" to a run's
// own file). Bases are the path cut before an underscore or a dot of its
// name: model and network names may hold underscores.
std::vector<std::string> records_of(const std::string& path) {
  std::vector<std::string> records, spellings = {path};
  const std::string file = save_steps::save_target(path).file;
  if (!file.empty() && file != path) spellings.push_back(file);
  for (const std::string& p : spellings) {
    const std::size_t name = p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1;
    for (std::size_t cut = name + 1; cut < p.size(); ++cut) {
      if (p[cut] != '_' && p[cut] != '.') continue;
      const std::vector<std::string> files = files_of_any_run(p.substr(0, cut));
      if (std::find(files.begin(), files.end(), p) != files.end()) records.push_back(checkpoint_record(p.substr(0, cut)));
    }
  }
  return records;
}

// How long a resume waits out a switch of another user's at its files'
// names before it refuses: a switch ends in moments, a record of a killed
// run of theirs never. And how long before it says so.
constexpr std::chrono::seconds kAnotherUsersSwitch{30}, kWaitSaid{3};

// Settles the switches under way of the runs that wrote set's files:
// this user's are waited for (their records are held) and settled; another
// user's, which this run can neither read nor settle, are waited out in
// pauses (RetryPauses, asking the waits), said on out after a few seconds,
// and refused when one outlasts kAnotherUsersSwitch.
void settle_switches_of(const std::vector<NetworkResume>& set, std::ostream& out) {
  RetryPauses pauses(work_file_waits);
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    std::string waited, message;
    for (const NetworkResume& r : set)
      for (const std::string& record : records_of(r.path)) {
        const RecordFor found = record_for(record, r.path, work_file_waits);
        const std::string load_failed = "Failed to load " + r.name + " weights: " + r.path;
        if (found == RecordFor::TO_SETTLE) settle_or_throw(record, load_failed);
        if (found != RecordFor::ANOTHER_USERS || !waited.empty()) continue;
        waited = record;
        message = load_failed;
      }
    if (waited.empty()) return;
    const auto lasted = std::chrono::steady_clock::now() - began;
    if (lasted >= kAnotherUsersSwitch)
      throw ExplainedError(message, "the record " + waited +
                                        " of another user's switch of these files is still there after " +
                                        std::to_string(kAnotherUsersSwitch.count()) +
                                        " seconds, and a run settles only records its own user made");
    if (pauses.pause() != 0)
      throw ExplainedError(message, "the wait for another user's switch recorded in " + waited + " was given up");
    if (!told && lasted >= kWaitSaid) {
      told = true;
      out << "Waiting for another user's switch of these files (its record is " << waited << ")" << std::endl;
    }
  }
}

}  // namespace

void settle_pending_checkpoints(const std::string& own_record, const std::string& own_message,
                                const std::vector<ResumeFile>& resumes) {
  settle_or_throw(own_record, own_message);
  for (const ResumeFile& resume : resumes) {
    if (resume.path.empty()) continue;
    for (const std::string& record : records_of(resume.path))
      if (record_for(record, resume.path, work_file_waits) == RecordFor::TO_SETTLE)
        settle_or_throw(record, resume.message);
  }
}

namespace {

// What says a file was replaced: its identity and, for a regular file, its
// times. A pipe or a device is read once: it gives its bytes once, and no
// switch replaces one.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0, ctime = 0;
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
  }
};

// Each resume file's stamp, or nothing when a switch of its run is under
// way (a record naming it is at the name of a run that could have written
// it).
std::optional<std::vector<Stamp>> stamps_of(const std::vector<NetworkResume>& set) {
  std::vector<Stamp> stamps;
  for (const NetworkResume& r : set) {
    for (const std::string& record : records_of(r.path))
      if (record_for(record, r.path, work_file_waits) != RecordFor::NONE) return std::nullopt;
    const save_steps::SaveTarget t = save_steps::save_target(r.path);
    if (!t.exists) return std::vector<Stamp>{};
    const struct stat& st = t.old;
    const auto nanoseconds = [](const timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; };
    stamps.push_back(S_ISREG(st.st_mode)
                         ? Stamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)}
                         : Stamp{st.st_dev, st.st_ino});
  }
  return stamps;
}

}  // namespace

void resume_networks(const std::vector<NetworkResume>& set, std::ostream& out) {
  // A live run switching these files between two reads would give networks
  // of two checkpoints: the set is read again until no switch was under way
  // before or after the reads and no file changed in between (a switch's
  // renames happen only while its record is there). A switch under way is
  // settled or waited out before each read.
  std::vector<bool> read_once(set.size(), false);
  for (bool first = true;; first = false) {
    settle_switches_of(set, out);
    const auto before = stamps_of(set);
    for (std::size_t i = 0; i < set.size(); ++i) {
      const NetworkResume& r = set[i];
      if (read_once[i]) continue;
      r.network->load_weights_or_throw(r.path, "Failed to load " + r.name + " weights: " + r.path);
      if (first) out << "  Resumed " << r.name << " from: " << r.path << std::endl;
      const save_steps::SaveTarget t = save_steps::save_target(r.path);
      read_once[i] = t.exists && !S_ISREG(t.old.st_mode);
    }
    const auto after = stamps_of(set);
    if (before && after && *before == *after) return;
    stop_point();
  }
}

void check_checkpoint_paths(const std::vector<RunFile>& weights, const std::vector<RunFile>& best,
                            const RunFile& history, const std::string& record) {
  std::vector<RunFile> all = weights;
  all.insert(all.end(), best.begin(), best.end());
  for (const RunFile& f : all) {
    std::string reason = unkeepable_path_reason(f.path, WeightsFile::REGULAR_ONLY);
    if (!reason.empty()) throw ExplainedError(f.message, std::move(reason));
  }
  check_savable(history.path, history.message);
  // The history too: a regular history that could only be written in place
  // would run ahead of a switch cut short (a pipe or a device it writes
  // after the renames, and the probe leaves alone).
  all.push_back(history);
  std::vector<std::string> paths;
  for (const RunFile& f : all) paths.push_back(f.path);
  TrainingConsole said;
  const SaveFailure tried =
      probe_saves(paths, InPlace::NEVER_A_REGULAR_FILE, run_record(record, said), work_file_waits);
  if (tried && tried.step != SaveFailure::Step::RECORD)
    throw ExplainedError(all[tried.file].message, weights_save_reason(tried));
  check_distinct(all);
  if (tried) throw ExplainedError(all.front().message, weights_save_reason(tried));
}

std::string training_history_image(const std::vector<TrainingHistoryEntry>& history) {
  std::ostringstream f;
  f << "game,contact_score,elapsed_seconds\n";
  for (const TrainingHistoryEntry& e : history)
    f << e.game_number << ',' << e.contact_score << ',' << e.elapsed_seconds << '\n';
  return f.str();
}

void save_checkpoint_files(const std::vector<NetworkFile>& weights, const std::vector<NetworkFile>& best,
                           const std::string& history_path, const std::vector<TrainingHistoryEntry>& history,
                           const std::string& record, bool& best_saved) {
  // The history switches with the networks (a history that cannot be
  // written fails the checkpoint before any rename); the best networks may
  // be left out.
  constexpr int kSwitched = 0, kBest = 1;
  // One image per network, each made once: the best files hold the
  // weights files' networks. Room for every file's is kept first, so that
  // no view taken of an image moves.
  std::vector<const NeuralNetwork*> imaged;
  std::vector<std::string> images;
  images.reserve(weights.size() + best.size());
  const auto image_of = [&](const NeuralNetwork* nn) -> std::string_view {
    const auto at = std::find(imaged.begin(), imaged.end(), nn);
    if (at != imaged.end()) return images[static_cast<std::size_t>(at - imaged.begin())];
    imaged.push_back(nn);
    images.push_back(nn->weights_image());
    return images.back();
  };
  const std::string history_bytes = training_history_image(history);
  std::vector<SwitchFile> files;
  for (const NetworkFile& w : weights) files.push_back({*w.path, image_of(w.network), kSwitched});
  for (const NetworkFile& b : best) files.push_back({*b.path, image_of(b.network), kBest});
  const std::size_t history_at = files.size();
  files.push_back({history_path, history_bytes, kSwitched});
  // A damaged record is judged by files_of_any_run: a file the switch
  // makes that it does not name would be a checkpoint behind after one.
  const std::vector<std::string> named = files_of_any_run(base_of(record));
  for (const SwitchFile& f : files)
    if (std::find(named.begin(), named.end(), f.path) == named.end())
      throw std::logic_error(f.path + " is no file of the run whose record is " + record);

  TrainingConsole said;
  const SwitchOutcome out = switch_files(run_record(record, said), files, work_file_waits);
  if (out.failure) {
    if (out.failure.step != SaveFailure::Step::RECORD && out.failure.file == history_at)
      throw ExplainedError("Failed to save history: " + history_path, out.failure.reason());
    const std::string& path = out.failure.step == SaveFailure::Step::RECORD ? files.front().path
                                                                             : files[out.failure.file].path;
    throw ExplainedError("Failed to save weights: " + path, weights_save_reason(out.failure));
  }
  const SaveFailure best_failure = best.empty() ? SaveFailure{} : out.left_out[kBest];
  if (best_failure) throw ExplainedError("Failed to save weights: " + files[best_failure.file].path,
                                         weights_save_reason(best_failure));
  best_saved = !best.empty();
}

void check_hidden(std::int32_t n_hidden, const char* name) {
  if (n_hidden < 1)
    throw std::invalid_argument(std::string(name) + " must be at least 1, got " + std::to_string(n_hidden));
}

double benchmark_score(const Strategy& strategy, const Scenarios* scenarios, int n_threads) {
  if (scenarios == nullptr || scenarios->empty()) return -1.0;
  return score_benchmarks(strategy, *scenarios, n_threads).score();
}

void end_progress_line(std::ostream& os, OutcomeCounters& outcomes, bool reciprocal, double elapsed,
                       bool final_checkpoint) {
  if (outcomes.games > 0) {
    const double games = outcomes.games;
    const auto share = [&](std::int32_t c) {
      return reciprocal ? static_cast<double>(c) * 100.0 * (1.0 / games) : static_cast<double>(c) * 100.0 / games;
    };
    os << "  out: s=" << std::fixed << std::setprecision(1) << share(outcomes.single)
       << "% g=" << share(outcomes.gammon) << "% b=" << share(outcomes.backgammon) << "%";
  }
  outcomes.reset();
  os << "  time=" << std::fixed << std::setprecision(1) << elapsed << "s";
  if (final_checkpoint) os << "  (final)";
  os << std::endl;
}

}  // namespace training

}  // namespace tamrel
