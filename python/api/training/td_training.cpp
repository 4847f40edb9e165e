// Python face of TD self-play training. Each function fills its regime's
// configuration, runs the trainer's configuration checks (so a call refused
// there prints and writes nothing), then trains: td_train with the
// interpreter lock held for the whole run (HeldLockCall), once its resume
// file has been read without it, the others with it released around the
// trainer only (WithoutLock). No thread thus waits on a file while it keeps
// the lock. The trainer loads its resume files and only then checks its
// checkpoint files, so a resume file that does not load is reported first.
// Scenario sets are read in place, held open for reading (and alive) until
// the trainer returns.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"
#include "python/api/training/training_api.h"

namespace tamrel::py_api {

namespace {

using SetPtr = std::shared_ptr<ScenarioSet>;

// The sets a training call reads: each stays alive and refuses add and
// reserve until the call returns. A set with no scenarios means no
// benchmark; the others are checked before training starts.
class HeldScenarios {
 public:
  // A null set holds nothing. Any other set is guarded and kept alive here, even an empty one,
  // until this HeldScenarios is destroyed at the end of the training call. Only a non-empty set is
  // validated and returned. If validation throws, the set is already held, and it is released as
  // the caller's HeldScenarios unwinds.
  const Scenarios* hold(SetPtr set) {
    if (!set) return nullptr;
    // A deque keeps references to its earlier guards valid on emplace_back. The guard is made
    // before the set is stored, so a set is never kept without its guard.
    guards_.emplace_back(*set);
    sets_.push_back(std::move(set));
    // The set is read through sets_.back() because `set` is empty once it has been moved from.
    const Scenarios& scenarios = sets_.back()->scenarios;
    if (scenarios.empty()) return nullptr;
    validate_scenarios(scenarios);
    return &scenarios;
  }

 private:
  // Declared before guards_, so the sets are destroyed after the guards, as members are destroyed
  // in reverse order of declaration.
  std::vector<SetPtr> sets_;
  std::deque<ScenarioReadGuard> guards_;  // destroyed before the sets they read
};

// The file names a run builds from; the engine would refuse them too, with
// a message that names no argument.
void check_names(const std::string& models_dir, const std::string& model_name) {
  // Each path is checked under its own keyword name, so the error says which argument was refused.
  check_path(models_dir, "models_dir");
  check_path(model_name, "model_name");
}

// The settings every regime takes, as the keywords give them.
template <class Config>
Config run_settings(std::int32_t n_games, float alpha, float eps, std::uint32_t seed, std::int32_t benchmark_interval,
                    const std::string& model_name, const std::string& models_dir) {
  // The settings every regime shares. Fields specific to a regime keep their defaults until the
  // binding fills them in.
  Config c;
  c.n_games = n_games;
  c.alpha = alpha;
  c.eps = eps;
  c.seed = seed;
  c.benchmark_interval = benchmark_interval;
  c.model_name = model_name;
  c.models_dir = models_dir;
  return c;
}

// The configuration is validated while the lock is still held, so a refused call throws before the
// trainer runs. The lock is released only around train itself. release's destructor takes the lock
// back and may raise after train returns, in which case the result is dropped.
template <class Config, class Train>
TDTrainResult train_unlocked(const Config& config, Train train) {
  validate_config(config);
  WithoutLock release(Work::LONG);
  return train(config);
}

}  // namespace

// m is unused. The entry's fields are exposed read-only.
void bind_training_history_entry(py::module_& /*m*/, TrainingHistoryEntryClass& cls) {
  cls.def_readonly("game_number", &TrainingHistoryEntry::game_number)
      .def_readonly("contact_score", &TrainingHistoryEntry::contact_score)
      .def_readonly("elapsed_seconds", &TrainingHistoryEntry::elapsed_seconds);
}

// The result's fields are read-only attributes.
void bind_td_training(py::module_& m, TDTrainResultClass& cls) {
  cls.def_readonly("games_played", &TDTrainResult::games_played)
      .def_readonly("total_seconds", &TDTrainResult::total_seconds)
      .def_readonly("history", &TDTrainResult::history);

  m.def(
      "td_train",
      [](std::int32_t n_games, float alpha, std::int32_t n_hidden, float eps, std::uint32_t seed,
         std::int32_t benchmark_interval, const std::string& model_name, const std::string& models_dir,
         const std::string& resume_from, SetPtr scenarios) {
        // td_train alone holds the lock for its whole run. The other four regimes go through
        // train_unlocked.
        auto c =
            run_settings<TDTrainConfig>(n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
        c.n_hidden = n_hidden;
        c.resume_from = resume_from;
        // The order of refusals is names, then the resume path, then the scenario set.
        // Configuration checks come last, and all of them run before any file is read.
        check_names(models_dir, model_name);
        check_path(resume_from, "resume_from");
        HeldScenarios held;
        // c.scenarios points into a set held by `held`. That set stays alive and guarded until
        // this lambda returns, which is after td_train.
        c.scenarios = held.hold(std::move(scenarios));
        // Validated here rather than in train_unlocked, because td_train reads its resume file
        // first, before the run that keeps the lock.
        validate_config(c);
        // What a killed run left is settled and the resume file read first
        // without the lock, as loads are (a pipe, a slow disk or another
        // process's switch may keep them waiting); the lock then stays held
        // for the whole run, and Ctrl-C still stops it between games.
        FileBytes resume;
        {
          // Only the file read runs without the lock. Its WithoutLock takes the lock back before
          // `resume` is handed to the trainer.
          WithoutLock release(Work::LONG);
          resume = read_resume_file(c);
        }
        // The trainer reads the bytes through this pointer. `resume` is a local that outlives
        // td_train(c), since both end with this lambda.
        c.resume_bytes = &resume;
        // The lock is held from here until td_train returns.
        HeldLockCall call(Work::LONG);
        return td_train(c);
      },
      py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden") = 120, py::arg("eps") = 0.1f,
      py::arg("seed") = 42u, py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_test",
      py::arg("models_dir") = "models", py::arg("resume_from") = "", py::arg("scenarios") = py::none(),
      "Run TD(0) self-play training");

  m.def(
      "td_train_tirvo",
      [](std::int32_t n_games, float alpha, std::int32_t n_hidden, float eps, std::uint32_t seed,
         std::int32_t benchmark_interval, const std::string& model_name, const std::string& models_dir,
         const std::string& resume_from, const std::vector<int>& start_board,
         const std::vector<std::vector<int>>& bench_boards, const std::vector<float>& bench_targets) {
        auto c =
            run_settings<TirvoTDTrainConfig>(n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
        c.n_hidden = n_hidden;
        c.resume_from = resume_from;
        // The start board is converted before the size check, so its errors come first.
        c.start_board = to_board(start_board);
        // Boards and targets are paired by index, so both lists must have the same length.
        if (bench_boards.size() != bench_targets.size())
          throw std::runtime_error("td_train_tirvo: bench_boards and bench_targets size mismatch");
        std::vector<BenchPosition> bench;
        bench.reserve(bench_boards.size());
        for (std::size_t i = 0; i < bench_boards.size(); ++i)
          bench.emplace_back(to_board(bench_boards[i]), bench_targets[i]);
        // An empty bench list leaves c.bench at its default, and the pointer never refers to an
        // empty vector.
        if (!bench.empty()) c.bench = &bench;
        // The path checks follow the board conversions. validate_config runs later, inside
        // train_unlocked.
        check_names(models_dir, model_name);
        check_path(resume_from, "resume_from");
        // No scenario set is held here: the benchmark is the local `bench`, which outlives the
        // call.
        return train_unlocked(c, td_train_tirvo);
      },
      py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden") = 400, py::arg("eps") = 0.1f,
      py::arg("seed") = 42u, py::arg("benchmark_interval") = 10000, py::arg("model_name") = "td_tirvo",
      py::arg("models_dir") = "models", py::arg("resume_from") = "", py::arg("start_board"),
      py::arg("bench_boards"), py::arg("bench_targets"),
      "Run single-NN (244-input) TD self-play from a fixed start position (Vevezovuror: positive player always on "
      "roll, opening doubles allowed)");

  m.def(
      "td_train_multi",
      [](std::int32_t n_games, float alpha, std::int32_t n_hidden_contact, std::int32_t n_hidden_crashed,
         std::int32_t n_hidden_race, float eps, std::uint32_t seed, std::int32_t benchmark_interval,
         const std::string& model_name, const std::string& models_dir, const std::string& resume_contact,
         const std::string& resume_crashed, const std::string& resume_race, SetPtr contact_benchmark) {
        auto c =
            run_settings<MultiTDTrainConfig>(n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
        // The three hidden sizes and the three resume files are filled per network.
        c.n_hidden_contact = n_hidden_contact;
        c.n_hidden_crashed = n_hidden_crashed;
        c.n_hidden_race = n_hidden_race;
        c.resume_contact = resume_contact;
        c.resume_crashed = resume_crashed;
        c.resume_race = resume_race;
        check_names(models_dir, model_name);
        // Each resume file is checked under its own keyword.
        check_path(resume_contact, "resume_contact");
        check_path(resume_crashed, "resume_crashed");
        check_path(resume_race, "resume_race");
        HeldScenarios held;
        // A None or empty set leaves contact_benchmark null.
        c.contact_benchmark = held.hold(std::move(contact_benchmark));
        return train_unlocked(c, td_train_multi);
      },
      py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden_contact") = 120,
      py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80, py::arg("eps") = 0.1f, py::arg("seed") = 42u,
      py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_multi", py::arg("models_dir") = "models",
      py::arg("resume_contact") = "", py::arg("resume_crashed") = "", py::arg("resume_race") = "",
      py::arg("contact_benchmark") = py::none(),
      "Run multi-network TD(0) self-play training (contact+crashed 214-input, race 196-input)");
}

void bind_game_plan_training(py::module_& m) {
  m.def(
      "td_train_gameplan",
      [](std::int32_t n_games, float alpha, std::int32_t h_purerace, std::int32_t h_racing, std::int32_t h_attacking,
         std::int32_t h_priming, std::int32_t h_anchoring, float eps, std::uint32_t seed,
         std::int32_t benchmark_interval, const std::string& model_name, const std::string& models_dir,
         const std::string& r_purerace, const std::string& r_racing, const std::string& r_attacking,
         const std::string& r_priming, const std::string& r_anchoring, SetPtr purerace_benchmark,
         SetPtr attacking_benchmark, SetPtr priming_benchmark, SetPtr anchoring_benchmark, SetPtr race_benchmark) {
        auto c =
            run_settings<GamePlanTDTrainConfig>(n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
        // Five networks, each with its own hidden size and resume file.
        c.n_hidden_purerace = h_purerace;
        c.n_hidden_racing = h_racing;
        c.n_hidden_attacking = h_attacking;
        c.n_hidden_priming = h_priming;
        c.n_hidden_anchoring = h_anchoring;
        c.resume_purerace = r_purerace;
        c.resume_racing = r_racing;
        c.resume_attacking = r_attacking;
        c.resume_priming = r_priming;
        c.resume_anchoring = r_anchoring;
        check_names(models_dir, model_name);
        // The error names the keyword (resume_purerace), not the parameter name (r_purerace).
        check_path(r_purerace, "resume_purerace");
        check_path(r_racing, "resume_racing");
        check_path(r_attacking, "resume_attacking");
        check_path(r_priming, "resume_priming");
        check_path(r_anchoring, "resume_anchoring");
        HeldScenarios held;
        // The sets are held and validated in this order, and the first invalid set throws. There
        // is no benchmark for racing, while race_benchmark is separate from purerace_benchmark.
        c.purerace_benchmark = held.hold(std::move(purerace_benchmark));
        c.attacking_benchmark = held.hold(std::move(attacking_benchmark));
        c.priming_benchmark = held.hold(std::move(priming_benchmark));
        c.anchoring_benchmark = held.hold(std::move(anchoring_benchmark));
        c.race_benchmark = held.hold(std::move(race_benchmark));
        return train_unlocked(c, td_train_gameplan);
      },
      py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden_purerace") = 80,
      py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120, py::arg("n_hidden_priming") = 120,
      py::arg("n_hidden_anchoring") = 120, py::arg("eps") = 0.1f, py::arg("seed") = 42u,
      py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_gameplan", py::arg("models_dir") = "models",
      py::arg("resume_purerace") = "", py::arg("resume_racing") = "", py::arg("resume_attacking") = "",
      py::arg("resume_priming") = "", py::arg("resume_anchoring") = "", py::arg("purerace_benchmark") = py::none(),
      py::arg("attacking_benchmark") = py::none(), py::arg("priming_benchmark") = py::none(),
      py::arg("anchoring_benchmark") = py::none(), py::arg("race_benchmark") = py::none(),
      "Run 5-network game plan TD(0) self-play training");
}

void bind_pair_training(py::module_& m) {
  m.def(
      "td_train_gameplan_pair",
      [](std::int32_t n_games, float alpha, const std::vector<std::int32_t>& hidden_sizes, float eps,
         std::uint32_t seed, std::int32_t benchmark_interval, const std::string& model_name,
         const std::string& models_dir, const std::vector<std::string>& resume_paths, const py::list& benchmarks,
         const std::vector<std::int32_t>& canonical_map) {
        // The number of networks in a pair configuration. Every per-network array here is indexed
        // by 0 to kNets - 1.
        constexpr std::size_t kNets = NUM_GAME_PLAN_PAIRS;
        // hidden_sizes must have exactly kNets entries, since no default is kept for any network.
        if (hidden_sizes.size() != kNets)
          throw std::runtime_error("hidden_sizes must have " + std::to_string(kNets) + " elements");
        auto c = run_settings<GamePlanPairTDTrainConfig>(n_games, alpha, eps, seed, benchmark_interval, model_name,
                                                         models_dir);
        for (std::size_t i = 0; i < kNets; ++i) c.hidden_sizes[i] = hidden_sizes[i];
        // A shorter resume_paths leaves the later networks at their default, and entries beyond
        // kNets are ignored.
        for (std::size_t i = 0; i < kNets && i < resume_paths.size(); ++i) c.resume_paths[i] = resume_paths[i];
        // An empty canonical_map keeps the configuration's default. Otherwise it must give all
        // kNets entries.
        if (!canonical_map.empty()) {
          if (canonical_map.size() != kNets)
            throw std::runtime_error("canonical_map must have " + std::to_string(kNets) + " elements");
          for (std::size_t i = 0; i < kNets; ++i) c.canonical_map[i] = canonical_map[i];
        }
        HeldScenarios held;
        // Entries beyond kNets are ignored, and None entries leave that network without a
        // benchmark. py::cast throws for an entry that is not a ScenarioSet, before any later
        // entry is held.
        for (std::size_t i = 0; i < kNets && i < benchmarks.size(); ++i) {
          const py::object entry = benchmarks[i];
          if (!entry.is_none()) c.benchmarks[i] = held.hold(py::cast<SetPtr>(entry));
        }
        check_names(models_dir, model_name);
        // Every entry of c.resume_paths is checked, defaults included, all under one keyword.
        // Unlike the other regimes, these name and path checks come after the benchmark sets have
        // been validated.
        for (const std::string& path : c.resume_paths) check_path(path, "resume_paths");
        return train_unlocked(c, td_train_gameplan_pair);
      },
      py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("hidden_sizes"), py::arg("eps") = 0.1f,
      py::arg("seed") = 42u, py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_s7",
      py::arg("models_dir") = "models", py::arg("resume_paths") = std::vector<std::string>{},
      py::arg("benchmarks") = py::list(), py::arg("canonical_map") = std::vector<std::int32_t>{},
      "Run 17-network game plan pair TD(0) self-play training");
}

}  // namespace tamrel::py_api
