// The leaves of every search, rollout and training run: move choices of the
// five-network and single-network strategies at 1, 2 and 3 plies, rollout
// trials played to the end at 1 ply, and TD training games, on networks of
// 128 hidden units trained by this module (bench/make_bench_networks.py).
// Also where a 1-ply choice's time goes: move generation, encoding, network
// passes and the rest.
//
// It uses only long-standing engine interfaces, so the same source builds
// against an older engine; bench/leaf_speed.py runs two builds of it in turn
// and prints each figure beside the other build's.
//
// Usage: bench_leaves NETS_DIR CASE [SECONDS]
//   CASE: choice1 | choice1_nn | choice2 | choice3 | rollout | td_gameplan | td_single | breakdown | all
// Each case prints lines "name: value unit" and a checksum that must agree
// between builds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/nn/network.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/multiply_strategy.h"
#include "engine/training/td_train.h"

using namespace tamrel;
using tamrel::bench::seconds_since;

namespace {

const char* const kPlans[5] = {"purerace", "racing", "attacking", "priming", "anchoring"};
constexpr int kHidden = 128;

std::string g_dir;

std::shared_ptr<GamePlanStrategy> five_networks() {
  std::vector<std::string> paths;
  for (const char* p : kPlans) paths.push_back(g_dir + "/bench_" + p + ".weights");
  return std::make_shared<GamePlanStrategy>(paths, std::vector<int>(5, kHidden));
}

std::shared_ptr<NNStrategy> single_network() {
  return std::make_shared<NNStrategy>(g_dir + "/single.weights", kHidden, TESAURO_INPUTS);
}

// One choice: a pre-move position and its candidates.
struct Choice {
  Board pre;
  std::vector<Board> candidates;
};

// Choices with at least two candidates from the shared seeded positions.
std::vector<Choice> choices(int n, std::uint32_t seed) {
  const std::vector<Board> pre = tamrel::bench::seeded_positions(n * 2, seed);
  const auto rolls = tamrel::bench::seeded_rolls(pre.size(), seed + 1);
  std::vector<Choice> out;
  for (std::size_t i = 0; i < pre.size() && static_cast<int>(out.size()) < n; ++i) {
    Choice c{pre[i], possible_boards(pre[i], rolls[i].first, rolls[i].second)};
    if (c.candidates.size() >= 2) out.push_back(std::move(c));
  }
  return out;
}

// Runs passes over the choices until `seconds` have gone by (at least one
// pass) and returns choices per second. The first pass warms scratch,
// caches and pages and is not timed; sum gets its picked indexes, so the
// checksum does not depend on how many passes the time allowed.
template <class Pick>
double choice_rate(const std::vector<Choice>& cs, double seconds, long long& sum, Pick&& pick) {
  sum = 0;
  for (const Choice& c : cs) sum += pick(c);
  long long done = 0, sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    for (const Choice& c : cs) sink += pick(c);
    done += static_cast<long long>(cs.size());
  } while (seconds_since(t0) < seconds);
  if (sink < 0) std::printf("(impossible)\n");
  return static_cast<double>(done) / seconds_since(t0);
}

void report(const char* name, double value, const char* unit) { std::printf("%s: %.1f %s\n", name, value, unit); }

// One-ply choices of a strategy over the same seeded choices, reported under
// name with the checksum line of key (leaf_speed.py reads both).
void choice1_of(const Strategy& s, const char* name, const char* key, double seconds) {
  const auto cs = choices(2000, 101u);
  long long sum = 0;
  const double r = choice_rate(cs, seconds, sum, [&](const Choice& c) { return s.best_move_index(c.candidates, c.pre); });
  report(name, r, "/s");
  std::printf("checksum %s: %lld\n", key, sum);
}

void choice1(double seconds) { choice1_of(*five_networks(), "five-network 1-ply choices", "choice1", seconds); }

void choice1_nn(double seconds) {
  choice1_of(*single_network(), "single-network 1-ply choices", "choice1_nn", seconds);
}

// A search as the five-network search factory builds it: the TINY filter and
// the linear pre-screen.
void choice_nply(int plies, double seconds) {
  const auto base = five_networks();
  MultiPlyStrategy m(base, plies, MOVE_FILTER_TINY, false, false, 1);
  m.prescreen_strategy = std::make_shared<PubEval>(PubEval::WeightSource::TESAURO);
  const auto cs = choices(plies == 2 ? 200 : 24, 202u);
  long long sum = 0;
  // Every pass starts from empty caches so that a pass never reads what an
  // earlier pass stored.
  double done = 0.0, spent = 0.0;
  for (const Choice& c : cs) sum += m.best_move_index(c.candidates, c.pre);
  long long sink = 0;
  do {
    m.clear_cache();
    const auto t0 = std::chrono::steady_clock::now();
    for (const Choice& c : cs) sink += m.best_move_index(c.candidates, c.pre);
    spent += seconds_since(t0);
    done += static_cast<double>(cs.size());
  } while (spent < seconds);
  char name[64];
  std::snprintf(name, sizeof name, "five-network %d-ply choices", plies);
  report(name, done / spent, "/s");
  std::printf("checksum choice%d: %lld %s\n", plies, sum, sink == sum * static_cast<long long>(done / cs.size()) ? "" : "(passes differ)");
}

void rollout(double seconds) {
  const auto base = five_networks();
  RolloutConfig c;
  c.n_trials = 36;
  c.truncation_depth = 0;
  c.decision_ply = 1;
  c.enable_vr = true;
  c.n_threads = 1;
  const RolloutStrategy r(base, c);
  const auto cs = choices(3, 303u);
  std::vector<Board> posts;
  for (const Choice& ch : cs) posts.push_back(ch.candidates[ch.candidates.size() / 2]);
  r.rollout_position(posts[0], {});  // warm-up: pool, caches, scratch
  double sum = 0.0;
  double trials = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t i = 0;
  do {
    const double e = r.rollout_position(posts[i % posts.size()], {}).equity;
    if (i < posts.size()) sum += e;
    trials += c.n_trials;
    ++i;
  } while (seconds_since(t0) < seconds || i < posts.size());
  report("rollout trials (to the end, 1-ply, variance reduction, 1 thread)", trials / seconds_since(t0), "/s");
  std::printf("checksum rollout: %.17g\n", sum);
}

// TD games; the trainer's progress lines are kept out of the report.
template <class Config, class Train>
void td(const char* name, Config config, Train&& train) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_leaves_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  config.models_dir = dir.string();
  config.benchmark_interval = 1 << 30;
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  TDTrainResult r;
  try {
    r = train(config);
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  const double t = seconds_since(t0);
  std::cout.rdbuf(old);
  std::filesystem::remove_all(dir);
  report(name, r.games_played / t, "games/s");
}

void td_gameplan(double seconds) {
  GamePlanTDTrainConfig c;
  c.n_hidden_purerace = c.n_hidden_racing = c.n_hidden_attacking = c.n_hidden_priming = c.n_hidden_anchoring = kHidden;
  c.n_games = static_cast<int>(60 * seconds);
  c.seed = 5;
  c.model_name = "bench";
  td("td_train_gameplan (five networks of 128 hidden)", c, [](const GamePlanTDTrainConfig& x) { return td_train_gameplan(x); });
}

void td_single(double seconds) {
  TDTrainConfig c;
  c.n_hidden = kHidden;
  c.n_games = static_cast<int>(120 * seconds);
  c.seed = 5;
  c.model_name = "bench";
  td("td_train (one network of 128 hidden)", c, [](const TDTrainConfig& x) { return td_train(x); });
}

// Where a five-network 1-ply choice's time goes, measured stage by stage
// through the public operations: move generation, encoding each candidate,
// the plan network's passes over the encoded candidates, and the whole
// choice; the rest is the choice less encoding and passes.
void breakdown(double seconds) {
  const auto s = five_networks();
  const auto cs = choices(2000, 101u);
  struct Prepared {
    const NeuralNetwork* net;
    int n_inputs;
    std::vector<float> inputs;
    int rows;
  };
  std::vector<Prepared> prep;
  for (const Choice& c : cs) {
    const NeuralNetwork* net = s->select_nn(classify_game_plan(c.pre));
    Prepared p{net, net->n_inputs(), {}, static_cast<int>(c.candidates.size())};
    p.inputs.resize(static_cast<std::size_t>(p.rows) * p.n_inputs);
    prep.push_back(std::move(p));
  }
  long long sink = 0;
  const double per = seconds / 4;
  const double gen = choice_rate(cs, per, sink, [&](const Choice& c) {
    return static_cast<int>(possible_boards(c.pre, 3, 1).size());
  });
  std::size_t k = 0;
  const double enc = choice_rate(cs, per, sink, [&](const Choice& c) {
    Prepared& p = prep[k++ % prep.size()];
    for (int r = 0; r < p.rows; ++r) {
      float* out = p.inputs.data() + static_cast<std::size_t>(r) * p.n_inputs;
      if (p.n_inputs == TESAURO_INPUTS)
        compute_tesauro_inputs(c.candidates[static_cast<std::size_t>(r)], out);
      else
        compute_extended_contact_inputs(c.candidates[static_cast<std::size_t>(r)], out);
    }
    return 0;
  });
  std::vector<Probs> outs(64);
  k = 0;
  const double pass = choice_rate(cs, per, sink, [&](const Choice&) {
    Prepared& p = prep[k++ % prep.size()];
    if (outs.size() < static_cast<std::size_t>(p.rows)) outs.resize(static_cast<std::size_t>(p.rows));
    p.net->forward_batch(p.inputs.data(), outs.data(), p.rows);
    return 0;
  });
  const double all = choice_rate(cs, per, sink, [&](const Choice& c) { return s->best_move_index(c.candidates, c.pre); });
  const double us_all = 1e6 / all, us_enc = 1e6 / enc, us_pass = 1e6 / pass, us_gen = 1e6 / gen;
  std::printf("breakdown of a five-network 1-ply choice (us per choice; %.2f candidates on average)\n",
              [&] {
                double n = 0;
                for (const Choice& c : cs) n += static_cast<double>(c.candidates.size());
                return n / static_cast<double>(cs.size());
              }());
  report("  move generation (one roll, not part of the choice)", us_gen, "us");
  report("  encoding every candidate, one by one", us_enc, "us");
  report("  network passes over the encoded candidates (batch)", us_pass, "us");
  report("  whole choice (best_move_index)", us_all, "us");
  report("  the rest (choice - encoding - passes; negative when the choice shares work)", us_all - us_enc - us_pass,
         "us");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s NETS_DIR CASE [SECONDS]\n  CASE: choice1 choice1_nn choice2 choice3 rollout td_gameplan "
                 "td_single breakdown all\n",
                 argv[0]);
    return 2;
  }
  g_dir = argv[1];
  const std::string what = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  std::printf("load average %.2f\n", tamrel::bench::load_average());
  const auto cpu0 = tamrel::bench::process_cpu_seconds();
  const bool all = what == "all";
  if (all || what == "choice1") choice1(seconds);
  if (all || what == "choice1_nn") choice1_nn(seconds);
  if (all || what == "choice2") choice_nply(2, seconds);
  if (all || what == "choice3") choice_nply(3, seconds);
  if (all || what == "rollout") rollout(seconds);
  if (all || what == "td_gameplan") td_gameplan(seconds);
  if (all || what == "td_single") td_single(seconds);
  if (all || what == "breakdown") breakdown(seconds);
  std::printf("process cpu %.2f s, peak memory %.0f MB\n", tamrel::bench::process_cpu_seconds() - cpu0,
              tamrel::bench::peak_rss_mb());
  return 0;
}
