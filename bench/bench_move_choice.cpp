// One-ply move choices per second of every network strategy, each beside a
// plain reference scan in the same run: candidate by candidate, each encoded
// on its own and given a single-position pass (for the one-network strategy:
// an input block allocated and zeroed per call, and one batch pass). The
// strategies score their candidates as blocks of rows. Both give the same
// choice; the checksums must agree.
//
// Then where the time of a five-network choice goes: move generation,
// classification of the pre-move board, encoding, network passes, and the
// rest (scan, finished-game tests), each measured alone over the same
// choices, one board at a time and as rows. Heap allocations per choice
// come from bench/alloc_counter.h. The race flag and network of each choice
// are found before timing, so the encoding and the passes are timed alone.
//
// Seeded positions of random play, one seeded roll each; 128 hidden units
// (the 196-input one-network strategy also at 120, as it is usually built);
// random weights: speed does not depend on their values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_machine.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/nn/network.h"

using namespace tamrel;

namespace {

constexpr int kHidden = 128;

struct Choice {
  Board pre;
  int d1, d2;
  std::vector<Board> candidates;
};

struct Rate {
  double per_second;
  double allocations;  // per choice
  long long checksum;
};

// Best of three runs of at least min_seconds each over all choices.
Rate measure(const std::vector<Choice>& choices, const std::function<long long(const Choice&)>& fn,
             double min_seconds = 0.4) {
  Rate r{0.0, 0.0, 0};
  for (const Choice& c : choices) r.checksum += fn(c);  // warm-up, and the checksum
  for (int run = 0; run < 3; ++run) {
    const long long allocs0 = bench::allocations();
    long long done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0.0;
    long long sink = 0;
    do {
      for (const Choice& c : choices) sink += fn(c);
      done += static_cast<long long>(choices.size());
      secs = bench::seconds_since(t0);
    } while (secs < min_seconds);
    if (sink == -1) std::printf(" ");
    r.per_second = std::max(r.per_second, static_cast<double>(done) / secs);
    r.allocations = static_cast<double>(bench::allocations() - allocs0) / static_cast<double>(done);
  }
  return r;
}

void line(const char* name, const Rate& r, const Rate* reference = nullptr) {
  std::printf("  %-46s %10.0f /s  %6.2f allocs", name, r.per_second, r.allocations);
  if (reference) std::printf("  %5.2fx", r.per_second / reference->per_second);
  std::printf("\n");
}

// The reference scan, then the strategy's own choice with its speed-up.
void pair_lines(const char* name, const char* reference_name, const Rate& reference, const Rate& strategy) {
  std::printf("%s\n", name);
  line(reference_name, reference);
  line("the strategy: blocks of rows", strategy, &reference);
  if (reference.checksum != strategy.checksum)
    std::printf("  CHOICES DIFFER: %lld vs %lld\n", reference.checksum, strategy.checksum);
}

constexpr const char* kSinglePasses = "single passes, candidate by candidate";

using NetPtr = std::shared_ptr<NeuralNetwork>;
NetPtr net(int n_inputs, unsigned seed, int hidden = kHidden) {
  return std::make_shared<NeuralNetwork>(hidden, n_inputs, 0.1f, seed);
}

void encode_one(const Board& b, bool race, float* x) {
  if (race)
    compute_tesauro_inputs(b, x);
  else
    compute_extended_contact_inputs(b, x);
}

// The reference scan: finished games by their code, each other candidate
// encoded alone and given one single-position pass, first maximum in
// candidate order.
template <class NetOf>
int candidate_by_candidate(const std::vector<Board>& candidates, NetOf&& net_of) {
  if (candidates.size() < 2) return 0;
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    double e = code;
    if (code == 0) {
      const auto [nn, race] = net_of(candidates[i]);
      alignas(32) float x[EXTENDED_INPUTS];
      encode_one(candidates[i], race, x);
      e = probs_equity(keep_raw_values(nn->forward(x)));
    }
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

// The one-network reference: an input block allocated and zeroed per call,
// finished games first, one batch pass.
int one_network_allocated_block(const NeuralNetwork& nn, const std::vector<Board>& candidates) {
  const std::size_t n = candidates.size();
  if (n < 2) return 0;
  const std::size_t width = static_cast<std::size_t>(nn.n_inputs());
  std::vector<float> inputs(n * width, 0.0f);
  std::vector<int> rows_of(n);
  std::vector<Probs> out(n);
  double best = -1e30;
  int index = 0, rows = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int code = check_game_over(candidates[i]);
    if (code != 0) {
      if (code > best) {
        best = code;
        index = static_cast<int>(i);
      }
      continue;
    }
    encode_one(candidates[i], width != EXTENDED_INPUTS, inputs.data() + static_cast<std::size_t>(rows) * width);
    rows_of[static_cast<std::size_t>(rows++)] = static_cast<int>(i);
  }
  if (rows > 0) nn.forward_batch(inputs.data(), out.data(), rows);
  for (int r = 0; r < rows; ++r) {
    const double e = probs_equity(keep_raw_values(out[static_cast<std::size_t>(r)]));
    if (e > best) {
      best = e;
      index = rows_of[static_cast<std::size_t>(r)];
    }
  }
  return index;
}

}  // namespace

int main() {
  const auto positions = bench::seeded_positions(4000);
  const auto rolls = bench::seeded_rolls(positions.size());
  std::vector<Choice> choices;
  std::size_t total = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    choices.push_back({positions[i], rolls[i].first, rolls[i].second,
                       possible_boards(positions[i], rolls[i].first, rolls[i].second)});
    total += choices.back().candidates.size();
  }
  const double per_choice = static_cast<double>(total) / static_cast<double>(choices.size());
  std::printf("%zu choices, %.1f candidates per choice; hidden units %d; load average %.2f\n\n", choices.size(),
              per_choice, kHidden, bench::load_average());
  const double cpu0 = bench::process_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();

  // Step 1. The strategies.
  const NNStrategy nn196(net(TESAURO_INPUTS, 1, 120));
  const NNStrategy nn244(net(EXTENDED_INPUTS, 2));
  const MultiNNStrategy multi(net(EXTENDED_INPUTS, 3), net(EXTENDED_INPUTS, 4), net(TESAURO_INPUTS, 5));
  const bench::PlanStrategies plans(kHidden, "/tmp/tamrel_bench_move_choice_");
  const GamePlanStrategy& five = plans.five;
  const GamePlanPairStrategy& pair = plans.pair;
  const BackgameAwarePairStrategy& backgame = plans.backgame;

  std::printf("one-ply move choices (candidates generated beforehand)\n");
  constexpr const char* kAllocatedBlock = "one batch pass, block allocated per call";
  pair_lines("NNStrategy 196x120", kAllocatedBlock,
             measure(choices, [&](const Choice& c) { return one_network_allocated_block(*nn196.nn, c.candidates); }),
             measure(choices, [&](const Choice& c) { return nn196.best_move_index(c.candidates, c.pre); }));
  pair_lines("NNStrategy 244x128", kAllocatedBlock,
             measure(choices, [&](const Choice& c) { return one_network_allocated_block(*nn244.nn, c.candidates); }),
             measure(choices, [&](const Choice& c) { return nn244.best_move_index(c.candidates, c.pre); }));
  pair_lines("MultiNNStrategy 244/244/196 x128", kSinglePasses,
             measure(choices,
                     [&](const Choice& c) {
                       return candidate_by_candidate(c.candidates, [&](const Board& b) {
                         const PosType t = position_type(b);
                         return std::make_pair(multi.select_nn(t), t == PosType::RACE);
                       });
                     }),
             measure(choices, [&](const Choice& c) { return multi.best_move_index(c.candidates, c.pre); }));
  pair_lines("GamePlanStrategy (5 networks)", kSinglePasses,
             measure(choices,
                     [&](const Choice& c) {
                       const GamePlan plan = classify_game_plan(c.pre);
                       const auto chosen = std::make_pair(five.select_nn(plan), plan == PLAN_PURERACE);
                       return candidate_by_candidate(c.candidates, [&](const Board&) { return chosen; });
                     }),
             measure(choices, [&](const Choice& c) { return five.best_move_index(c.candidates, c.pre); }));
  pair_lines("GamePlanPairStrategy (17 networks)", kSinglePasses,
             measure(choices,
                     [&](const Choice& c) {
                       const int i = pair.select_nn_idx(c.pre);
                       const auto chosen = std::make_pair(pair.networks[static_cast<std::size_t>(i)].get(), i == 0);
                       return candidate_by_candidate(c.candidates, [&](const Board&) { return chosen; });
                     }),
             measure(choices, [&](const Choice& c) { return pair.best_move_index(c.candidates, c.pre); }));
  {
    // Blended backgames have no single network; the reference is the
    // strategy's own single-position scoring, candidate by candidate.
    const Rate reference = measure(choices, [&](const Choice& c) {
      if (c.candidates.size() < 2) return 0;
      const int i = backgame.select_nn_idx(c.pre);
      double best = -1e30;
      int index = 0;
      for (std::size_t k = 0; k < c.candidates.size(); ++k) {
        const int code = check_game_over(c.candidates[k]);
        const double e = code != 0 ? code : backgame.evaluate_with_nn(c.candidates[k], i);
        if (e > best) {
          best = e;
          index = static_cast<int>(k);
        }
      }
      return index;
    });
    pair_lines("BackgameAwarePairStrategy (21 networks)", "own single-position scoring, one by one",
               reference,
               measure(choices, [&](const Choice& c) { return backgame.best_move_index(c.candidates, c.pre); }));
  }

  // Step 2. Where a five-network choice goes, part by part.
  std::printf("\nparts of a five-network choice, per choice (%.1f candidates)\n", per_choice);
  std::vector<Board> scratch;
  const Rate movegen = measure(choices, [&](const Choice& c) {
    possible_boards(c.pre, c.d1, c.d2, scratch);
    return static_cast<long long>(scratch.size());
  });
  const Rate classify = measure(choices, [&](const Choice& c) { return classify_game_plan(c.pre); });
  const Rate finished = measure(choices, [&](const Choice& c) {
    long long s = 0;
    for (const Board& b : c.candidates) s += check_game_over(b);
    return s;
  });
  // The race flag and network of each choice, found before timing as the
  // classification is timed above on its own.
  std::vector<char> race_of(choices.size());
  std::vector<const NeuralNetwork*> net_of(choices.size());
  for (std::size_t k = 0; k < choices.size(); ++k) {
    const GamePlan plan = classify_game_plan(choices[k].pre);
    race_of[k] = plan == PLAN_PURERACE;
    net_of[k] = five.select_nn(plan);
  }
  auto index_of = [&](const Choice& c) { return static_cast<std::size_t>(&c - choices.data()); };
  std::vector<float> rows(static_cast<std::size_t>(EXTENDED_INPUTS) * 600);
  std::vector<const Board*> pointers(600);
  const Rate encode_alone = measure(choices, [&](const Choice& c) {
    const bool race = race_of[index_of(c)];
    for (std::size_t i = 0; i < c.candidates.size(); ++i) encode_one(c.candidates[i], race, rows.data());
    return static_cast<long long>(rows[100] > 0.5f);
  });
  const Rate encode_rows = measure(choices, [&](const Choice& c) {
    for (std::size_t i = 0; i < c.candidates.size(); ++i) pointers[i] = &c.candidates[i];
    compute_inputs_rows(pointers.data(), static_cast<int>(c.candidates.size()),
                        race_of[index_of(c)] ? TESAURO_INPUTS : EXTENDED_INPUTS, rows.data());
    return static_cast<long long>(rows[100] > 0.5f);
  });
  // The passes over rows encoded beforehand (the network of the plan).
  std::vector<std::vector<float>> encoded(choices.size());
  for (std::size_t k = 0; k < choices.size(); ++k) {
    const Choice& c = choices[k];
    const int width = race_of[k] ? TESAURO_INPUTS : EXTENDED_INPUTS;
    encoded[k].resize(c.candidates.size() * static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < c.candidates.size(); ++i) pointers[i] = &c.candidates[i];
    compute_inputs_rows(pointers.data(), static_cast<int>(c.candidates.size()), width, encoded[k].data());
  }
  std::vector<Probs> out(600);
  const Rate passes_alone = measure(choices, [&](const Choice& c) {
    const std::size_t k = index_of(c);
    const NeuralNetwork& nn = *net_of[k];
    long long s = 0;
    for (std::size_t i = 0; i < c.candidates.size(); ++i)
      s += nn.forward(encoded[k].data() + i * static_cast<std::size_t>(nn.n_inputs()))[0] > 0.5f;
    return s;
  });
  const Rate passes_batch = measure(choices, [&](const Choice& c) {
    const std::size_t k = index_of(c);
    net_of[k]->forward_batch(encoded[k].data(), out.data(), static_cast<int>(c.candidates.size()));
    return static_cast<long long>(out[0][0] > 0.5f);
  });
  const Rate whole_single = measure(choices, [&](const Choice& c) {
    possible_boards(c.pre, c.d1, c.d2, scratch);
    const GamePlan plan = classify_game_plan(c.pre);
    const auto chosen = std::make_pair(five.select_nn(plan), plan == PLAN_PURERACE);
    return candidate_by_candidate(scratch, [&](const Board&) { return chosen; });
  });
  const Rate whole_rows = measure(choices, [&](const Choice& c) {
    possible_boards(c.pre, c.d1, c.d2, scratch);
    return five.best_move_index(scratch, c.pre);
  });
  line("move generation", movegen);
  line("classification of the pre-move board", classify);
  line("finished-game tests", finished);
  line("encoding, one board at a time", encode_alone);
  line("encoding, rows", encode_rows, &encode_alone);
  line("network passes, one per candidate", passes_alone);
  line("network passes, batch", passes_batch, &passes_alone);
  line("whole choice with move generation, one by one", whole_single);
  line("whole choice with move generation, rows", whole_rows, &whole_single);
  auto us = [](const Rate& r) { return 1e6 / r.per_second; };
  const double fixed = us(movegen) + us(classify) + us(finished);
  const double rest_single = us(whole_single) - fixed - us(encode_alone) - us(passes_alone);
  const double rest_rows = us(whole_rows) - fixed - us(encode_rows) - us(passes_batch);
  std::printf("\n  microseconds per choice         single    rows\n");
  std::printf("  move generation                 %6.2f  %6.2f\n", us(movegen), us(movegen));
  std::printf("  classification + finished tests %6.2f  %6.2f\n", us(classify) + us(finished),
              us(classify) + us(finished));
  std::printf("  encoding                        %6.2f  %6.2f\n", us(encode_alone), us(encode_rows));
  std::printf("  network passes                  %6.2f  %6.2f\n", us(passes_alone), us(passes_batch));
  std::printf("  the rest                        %6.2f  %6.2f\n", rest_single, rest_rows);
  std::printf("  whole choice                    %6.2f  %6.2f\n", us(whole_single), us(whole_rows));
  std::printf("  (single: candidate by candidate, single passes; rows: the strategy's blocks of rows)\n");

  const double wall = bench::seconds_since(wall0);
  std::printf("\nload average %.2f at end; CPU %.1f s over %.1f s wall; peak memory %.0f MB\n", bench::load_average(),
              bench::process_cpu_seconds() - cpu0, wall, bench::peak_rss_mb());
  return 0;
}
