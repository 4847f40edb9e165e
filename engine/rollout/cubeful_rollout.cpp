// Cubeful rollouts: a cube decision rolled out on two cube states at once,
// no double and double/take, both carried through the same trials so that
// the dice do not blur their difference; the batched form that adds batches
// of fresh dice until the no-double value is known well enough; and the
// cubeful value of a post-move board, the opponent taking its optimal cube
// action first.
//
// The trials share the first-move caches: each entry is claimed and filled
// on first use by whichever trial needs it, and holds the same content
// whoever fills it, so the thread count never changes a result.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/rollout/decision_action.h"
#include "engine/rollout/rollout_session.h"
#include "engine/rollout/rollout_stats.h"
#include "engine/rollout/trial_chunks.h"

namespace tamrel {

using namespace rollout_detail;

namespace {

// What one trial of a decision leaves: both branch values and the cubeless
// result.
struct DecisionSlot {
  double nd = 0.0;
  double dt = 0.0;
  TrialResult trial;
};

// Sums and sums of squares of the eight values of the trials (ND, DT, the
// trial equity, five probabilities), in double precision and in trial order.
class DecisionMoments {
 public:
  void add(const DecisionSlot& s) {
    push(0, s.nd);
    push(1, s.dt);
    push(2, s.trial.equity);
    for (int k = 0; k < 5; ++k) push(3 + k, static_cast<double>(s.trial.probs[static_cast<std::size_t>(k)]));
    ++count_;
  }

  double nd_se() const {
    double mean, se;
    stats(0, mean, se);
    return se;
  }

  // The decision at `board`, the rolled-out position.
  CubefulRolloutDecision result(const Board& board) const {
    CubefulRolloutDecision r;
    stats(0, r.equity_nd, r.equity_nd_se);
    stats(1, r.equity_dt, r.equity_dt_se);
    stats(2, r.scalar_vr_equity, r.scalar_vr_se);
    r.cubeless_se = r.scalar_vr_se;
    for (int k = 0; k < 5; ++k) {
      double mean, se;
      stats(3 + k, mean, se);
      r.probs[static_cast<std::size_t>(k)] = static_cast<float>(mean);
      r.prob_std_errors[static_cast<std::size_t>(k)] = static_cast<float>(se);
    }
    // The trials' outcomes and luck passed the rule wherever they were
    // played, and what the board rules out stays ruled out in every game
    // from it: the rule finds nothing to remove from the means, but they
    // are valued through it.
    r.cubeless_equity = static_cast<double>(outcome_equity_f(without_impossible_gammons(board, r.probs)));
    // Then the means are held to [0, 1] (variance reduction's luck can
    // carry one past a bound), the equity above staying as estimated.
    r.probs = unit_interval(r.probs);
    return r;
  }

 private:
  void push(int i, double x) { sums_.push(i, x); }
  void stats(int i, double& mean, double& se) const {
    sums_.stats(i, 1.0 / static_cast<double>(count_), mean, se);
  }
  ValueSums<8> sums_;
  std::int64_t count_ = 0;
};

}  // namespace

CubefulRolloutDecision RolloutStrategy::cubeful_cube_decision(const Board& board, const CubeInfo& cube,
                                                              ProgressFn progress) const {
  Session session(*this);
  return cubeful_decision_rollout(board, cube, progress, false);
}

CubefulRolloutDecision RolloutStrategy::cubeful_cube_decision_batched(const Board& board, const CubeInfo& cube,
                                                                      ProgressFn progress) const {
  Session session(*this);
  return cubeful_decision_rollout(board, cube, progress, true);
}

CubefulRolloutDecision RolloutStrategy::cubeful_decision_rollout(const Board& board, const CubeInfo& cube,
                                                                 const ProgressFn& progress, bool batched) const try {
  // The money results are divided by the cube value.
  check_cube_value(cube.cube_value);
  const TrialSettings s = settings_for_rollout(sizeof(DecisionSlot));
  ThreadState& ts = ThreadState::local();
  ts.clear_caches();
  if (!batched) ensure_dice_table(s);
  const int n = s.n_trials;
  const int threads = rollout_thread_count(n);

  // No double: the cube as it is. Double/take: twice the value, owned by
  // the opponent. Both divide money results by the undoubled value.
  CubefulBranch templates[2];
  templates[0].cube = cube;
  templates[0].base_cube_value = cube.cube_value;
  templates[1].cube = doubled_and_taken(cube);
  templates[1].base_cube_value = cube.cube_value;
  // The trials fill the first-move caches with moves chosen for both cube
  // states when they choose their own so: with a live cube and cubeful trial
  // moves (the trials' cube states at the start are these two).
  auto move0 = std::make_unique<Move0Cache>();
  auto move1 = std::make_unique<Move1Cache>();
  SharedPosCache* shared = nullptr;
  if (threads > 1)
    shared = &ensure_shared_cache();
  else if (batched && shared_cache)
    shared_cache->wipe_if_full();

  std::vector<DecisionSlot> slots = trial_slots<DecisionSlot>(n, s.moves);
  auto trial = [&](ThreadState& strand, const DiceTable& table, int t) {
    CubefulBranch branches[2] = {templates[0], templates[1]};
    DecisionSlot& slot = slots[static_cast<std::size_t>(t)];
    slot.trial = run_trial(strand, s, board, false, branches, 2, table[static_cast<std::size_t>(t)].data(), s.moves,
                           move0.get(), move1.get());
    slot.nd = branches[0].value;
    slot.dt = branches[1].value;
  };

  // The trials of one dice table into the slots. A batched decision keeps
  // the first-move caches from batch to batch.
  auto run_trials = [&](const DiceTable& table) {
    run_rollout_trials(*this, ts, threads, n, progress, shared,
                       [&](ThreadState& strand, int t) { trial(strand, table, t); });
  };

  DecisionMoments moments;
  if (!batched) {
    run_trials(dice_table);
    for (const DecisionSlot& slot : slots) moments.add(slot);
    return moments.result(board);
  }

  // Batched: batches of fresh dice over the same caches.
  const int max_batches = std::max(config.max_batches, 1);
  const double target = config.target_se;
  const std::uint32_t seed = config.seed;
  DiceTable table;
  for (int b = 0;; ++b) {
    generate_stratified_dice(n, s.moves, seed + static_cast<std::uint32_t>(b) * 0x9E3779B9u, table);
    run_trials(table);
    for (const DecisionSlot& slot : slots) moments.add(slot);
    if (target <= 0.0 || moments.nd_se() <= target || b + 1 >= max_batches) break;
  }
  return moments.result(board);
} catch (const std::bad_alloc&) {
  release_table_after_memory_failure();
  throw;
}

CubefulRolloutResult RolloutStrategy::cubeful_rollout_position(const Board& board, const CubeInfo& cube,
                                                               ProgressFn progress) const {
  CubefulRolloutResult result;
  if (const int g = check_game_over(board)) {
    // The move ended the game: its value is known without a trial.
    const PossibleProbs exact = terminal_probs(g);
    result.mean_probs = exact;
    result.equity = static_cast<double>(g);
    result.scalar_vr_equity = result.equity;
    if (cube.is_money()) {
      result.cubeful_equity = jacoby_active(cube) ? (g > 0 ? 1.0 : -1.0) : static_cast<double>(g);
    } else {
      const float mwc = cubeless_mwc(exact, cube.away1, cube.away2, cube.cube_value, cube.is_crawford);
      result.cubeful_equity = mwc_to_equity(cube, mwc);
    }
    return result;
  }

  // The opponent is on roll: its cube decision, from its side.
  const CubeInfo o = seen_from_other_side(cube);
  const CubefulRolloutDecision r = cubeful_cube_decision(flip(board), o, std::move(progress));
  const float nd = static_cast<float>(r.equity_nd);
  const float dt = static_cast<float>(r.equity_dt);
  const float s_nd = static_cast<float>(r.equity_nd_se);

  // The game goes on after the move: a too-good trailer plays on. A passed
  // double is worth exactly its value: no error.
  const CubeAction a = cube_action(o, nd, dt, static_cast<float>(r.cubeless_equity), PLAY_ON_RULE);
  const float w = a.value();
  const float sigma = a.doubles ? (a.takes ? taken_double_se(o, a.is_beaver, r) : 0.0f) : s_nd;
  float v = w, s = sigma;
  if (!o.is_money()) {
    v = mwc_to_equity(o, w);
    s = match_se_to_equity_slope_first(o, w, sigma);
  }

  result.cubeful_equity = -static_cast<double>(v);
  result.cubeful_se = static_cast<double>(s);
  result.equity = -r.cubeless_equity;
  result.std_error = r.cubeless_se;
  result.mean_probs = invert_probs(r.probs);
  result.prob_std_errors = invert_prob_errors(r.prob_std_errors);
  result.scalar_vr_equity = -r.scalar_vr_equity;
  result.scalar_vr_se = r.scalar_vr_se;
  return result;
}

}  // namespace tamrel
