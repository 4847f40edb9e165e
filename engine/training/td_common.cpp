#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <system_error>

#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/io/save_checks.h"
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

std::string checkpoint_record(const std::string& base) { return base + ".switch"; }

namespace {

// Throws the run's error for a record that cannot be settled.
void settle_or_throw(const std::string& record, const std::string& message) {
  const Settlement s = settle_pending_switch(record, work_file_waits);
  if (s.outcome == Settlement::Outcome::REFUSED) throw ExplainedError(message, s.reason);
}

// The records that could name a resume file: the file written by a run of
// base B is B + ".weights", B + "_<network>.weights" or either + ".best",
// so B is the name less those endings, cut at any of its underscores
// (model names may hold underscores, network names too).
std::vector<std::string> records_beside(const std::string& path) {
  std::string stem = path;
  const auto strip = [&](const std::string& end) {
    if (stem.size() > end.size() && stem.compare(stem.size() - end.size(), end.size(), end) == 0) {
      stem.resize(stem.size() - end.size());
      return true;
    }
    return false;
  };
  strip(".best");
  if (!strip(".weights")) return {};
  std::vector<std::string> records = {checkpoint_record(stem)};
  const std::size_t name_start = stem.rfind('/') == std::string::npos ? 0 : stem.rfind('/') + 1;
  for (std::size_t cut = stem.rfind('_'); cut != std::string::npos && cut > name_start; cut = stem.rfind('_', cut - 1))
    records.push_back(checkpoint_record(stem.substr(0, cut)));
  return records;
}

}  // namespace

void settle_pending_checkpoints(const std::string& own_record, const std::string& own_message,
                                const std::vector<ResumeFile>& resumes) {
  settle_or_throw(own_record, own_message);
  for (const ResumeFile& resume : resumes) {
    if (resume.path.empty()) continue;
    // By the name given, and by the file its links lead to (a link such
    // as "latest.weights" to a run's own file).
    std::vector<std::string> records = records_beside(resume.path);
    std::error_code ec;
    const std::string file = std::filesystem::weakly_canonical(resume.path, ec).string();
    if (!ec && file != resume.path)
      for (const std::string& r : records_beside(file)) records.push_back(r);
    for (const std::string& record : records)
      if (record_names(record, resume.path)) settle_or_throw(record, resume.message);
  }
}

void check_checkpoint_paths(const std::vector<RunFile>& weights, const std::vector<RunFile>& best,
                            const RunFile& history, const std::string& record) {
  std::vector<RunFile> kept = weights;
  kept.insert(kept.end(), best.begin(), best.end());
  for (const RunFile& f : kept) {
    std::string reason = unkeepable_path_reason(f.path, WeightsFile::REGULAR_ONLY);
    if (!reason.empty()) throw ExplainedError(f.message, std::move(reason));
  }
  std::vector<std::string> paths;
  for (const RunFile& f : kept) paths.push_back(f.path);
  const SaveFailure tried = probe_saves(paths, InPlace::NEVER_A_REGULAR_FILE, record, work_file_waits);
  if (tried && tried.step != SaveFailure::Step::RECORD)
    throw ExplainedError(kept[tried.file].message, weights_save_reason(tried));
  check_savable(history.path, history.message);
  std::vector<RunFile> all = kept;
  all.push_back(history);
  check_distinct(all);
  if (tried && !kept.empty()) throw ExplainedError(kept.front().message, weights_save_reason(tried));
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
  constexpr int kWeights = 0, kBest = 1, kHistory = 2;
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
  for (const NetworkFile& w : weights) files.push_back({*w.path, image_of(w.network), kWeights});
  for (const NetworkFile& b : best) files.push_back({*b.path, image_of(b.network), kBest});
  files.push_back({history_path, history_bytes, kHistory, InPlace::WHERE_NEEDED});

  const SwitchOutcome out = switch_files(record, files, work_file_waits);
  if (out.failure) {
    const std::string& path = out.failure.step == SaveFailure::Step::RECORD ? files.front().path
                                                                             : files[out.failure.file].path;
    throw ExplainedError("Failed to save weights: " + path, weights_save_reason(out.failure));
  }
  const SaveFailure& best_failure = out.left_out[kBest];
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

void resume_network(NeuralNetwork& nn, const std::string& path, const std::string& name, std::ostream& out) {
  nn.load_weights_or_throw(path, "Failed to load " + name + " weights: " + path);
  out << "  Resumed " << name << " from: " << path << std::endl;
}

}  // namespace training

void write_training_history(const std::vector<TrainingHistoryEntry>& history, const std::string& path) {
  replace_file(path, training::training_history_image(history), work_file_waits);
}

}  // namespace tamrel
