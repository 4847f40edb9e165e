// Cube conversions and 1-ply cube decisions per second, money and match,
// over seeded outcome probabilities and cube states.
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"

using namespace tamrel;

namespace {

// Seeded probabilities, converted as given (no board to rule by).
std::vector<PossibleProbs> seeded_probs(std::size_t n, std::uint32_t seed = 777u) {
  // The fixed seed gives the same probability sets every run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<PossibleProbs> out(n);
  for (PossibleProbs& kept : out) {
    Probs p;
    // Each value is bounded by the one it refines. p[1] is at most half of p[0], and p[2] at most
    // a fifth of p[1]. p[3] is at most half of 1 - p[0], and p[4] at most a fifth of p[3]. For
    // example, p[0] = 0.6 with a draw of 0.5 gives p[1] = 0.15.
    p[0] = u(rng);
    p[1] = p[0] * 0.5f * u(rng);
    p[2] = p[1] * 0.2f * u(rng);
    p[3] = (1.0f - p[0]) * 0.5f * u(rng);
    p[4] = p[3] * 0.2f * u(rng);
    kept = keep_raw_values(p);
  }
  return out;
}

std::vector<CubeInfo> cube_states(bool match, std::size_t n, std::uint32_t seed = 99u) {
  std::mt19937 rng(seed);
  std::vector<CubeInfo> out(n);
  for (CubeInfo& c : out) {
    // rng() % 3 yields 0, 1 or 2 as the owner, and 1 << (rng() % 3) gives cube values 1, 2 or 4.
    c.owner = static_cast<CubeOwner>(rng() % 3);
    c.cube_value = 1 << (rng() % 3);
    if (match) {
      c.away1 = 1 + static_cast<int>(rng() % 15);
      c.away2 = 1 + static_cast<int>(rng() % 15);
      // Crawford is set only when one side is 1-away, and then on a coin flip. Away scores run
      // from 1 to 15.
      c.is_crawford = (c.away1 == 1 || c.away2 == 1) && rng() % 2 == 0;
    } else {
      // Money states set only Jacoby and beaver flags; the match fields keep their defaults.
      c.jacoby = rng() % 2 == 0;
      c.beaver = rng() % 2 == 0;
    }
  }
  return out;
}

template <class F>
void run(const char* name, const std::vector<PossibleProbs>& probs, const std::vector<CubeInfo>& cubes, F f) {
  const std::size_t n = probs.size();
  double sink = 0;
  // The untimed warm-up pairs item i with cube state i % 4096. Its results still add into the
  // printed sink.
  for (std::size_t i = 0; i < n; ++i) sink += f(probs[i], cubes[i % cubes.size()]);  // warm-up
  const int reps = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r)
    for (std::size_t i = 0; i < n; ++i) sink += f(probs[i], cubes[(i + r) % cubes.size()]);
  const double secs = bench::seconds_since(t0);
  // 200000 sets times 20 repetitions gives 4,000,000 timed calls per line.
  const double calls = static_cast<double>(n) * reps;
  std::printf("%-28s %12.0f calls/s  (%.0f calls, sink %.3f)\n", name, calls / secs, calls, sink);
}

}  // namespace

int main() {
  const auto probs = seeded_probs(200000);
  const auto money = cube_states(false, 4096);
  const auto match = cube_states(true, 4096);
  std::printf("probability sets: %zu, cube states: %zu money, %zu match\n", probs.size(), money.size(), match.size());

  // Each general cl2cf line runs on the same states as the specific money or match line just
  // before it.
  run("cl2cf_money", probs, money,
      [](const PossibleProbs& p, const CubeInfo& c) { return cl2cf_money(p, c.owner, 0.68f, c.jacoby); });
  run("cl2cf (money)", probs, money, [](const PossibleProbs& p, const CubeInfo& c) { return cl2cf(p, c, 0.68f); });
  run("cl2cf_match", probs, match, [](const PossibleProbs& p, const CubeInfo& c) { return cl2cf_match(p, c, 0.68f); });
  run("cl2cf (match)", probs, match, [](const PossibleProbs& p, const CubeInfo& c) { return cl2cf(p, c, 0.68f); });
  run("get_match_points", probs, match, [](const PossibleProbs& p, const CubeInfo& c) {
    float cp, cpo;
    // The two match-point outputs come back through references, and their sum stands for the
    // call's result.
    get_match_points(c.away1, c.away2, c.cube_value, c.is_crawford, p[1], p[2], p[3], p[4], cp, cpo);
    return cp + cpo;
  });
  run("cubeless_mwc", probs, match, [](const PossibleProbs& p, const CubeInfo& c) {
    return cubeless_mwc(p, c.away1, c.away2, c.cube_value, c.is_crawford);
  });
  run("cube_decision_1ply (money)", probs, money, [](const PossibleProbs& p, const CubeInfo& c) {
    const CubeDecision d = cube_decision_1ply(p, c, 0.68f);
    // should_double adds 0 or 1 to the equity, so the decision itself is used as well.
    return d.optimal_equity + d.should_double;
  });
  run("cube_decision_1ply (match)", probs, match, [](const PossibleProbs& p, const CubeInfo& c) {
    const CubeDecision d = cube_decision_1ply(p, c, 0.68f);
    return d.optimal_equity + d.should_double;
  });
  return 0;
}
