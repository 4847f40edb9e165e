#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <system_error>

#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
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

void check_weights_file(const std::string& path) {
  check_keepable(path, "Failed to save weights: " + path, WeightsFile::REGULAR_ONLY);
}

void check_history_file(const std::string& path) { check_savable(path, "Failed to save history: " + path); }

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
  replace_file(
      path,
      [&](std::ostream& f) {
        f << "game,contact_score,elapsed_seconds\n";
        for (const TrainingHistoryEntry& e : history)
          f << e.game_number << ',' << e.contact_score << ',' << e.elapsed_seconds << '\n';
        return !f.fail();
      },
      work_file_waits);
}

}  // namespace tamrel
