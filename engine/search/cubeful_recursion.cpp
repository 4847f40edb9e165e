// The cubeful N-ply recursion. All cube states of one call ride on one game
// tree: at every roll the move is chosen once, by the node's first state,
// and every state is carried down. A node with n states gives its children
// 2n (for each state its no-double and its double/take continuation); the
// buffers are sized from these counts, so any depth works.
#include "engine/search/cubeful_recursion.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "engine/board/dice_rolls.h"
#include "engine/board/movegen.h"
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/eval/pubeval.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cubeful_cache.h"
#include "engine/search/move_filter.h"
#include "engine/search/ranking.h"
#include "engine/search/position_cache.h"
#include "engine/search/thread_state.h"

namespace tamrel::cubeful_detail {

namespace {

// Dead-cube nodes enter the rollout's shared position table under their node
// key with these bits flipped, keys of their own beside the multi-ply
// search's.
constexpr std::uint64_t kSharedTableKeyFlip = 0x9e3779b97f4a7c15ULL;

// What the roll steps of one node share (read by pool strands; each strand
// brings its own thread's state).
struct RollCtx {
  const Board* board;
  bool board_race;
  int plies;
  const EvalCtx* ctx;
  const CubeInfo* cubes;  // the node's own states; the first chooses the moves
  const CubeInfo* child;  // 2n states, from the opponent's side
  int n_child;
  bool child_parallel;
  const Strategy* prescreen;
  int threshold;
  int keep;
  float* rows;
  Probs* prob_rows;
  // Rolls of fewer pips leave no board on which a move's outcomes can be
  // ruled out (pips_before_outcomes_ruled_out), so their survivors are
  // compared as evaluated.
  int trim_pips;
};

int read_env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  return static_cast<int>(std::strtol(v, nullptr, 10));
}

// The pre-screen of last resort below the root: built on first need, shared
// by every thread (evaluation is const), destroyed at exit.
const Strategy& fallback_prescreen() {
  static const PubEval evaluator(PubEval::WeightSource::TESAURO);
  return evaluator;
}

// Finished survivors get their rows in f.probs (sized to the survivors);
// the others are listed in f.pending.
void pending_survivors(const std::vector<Board>& cands, CubeRollFrame& f) {
  const std::size_t ns = f.survivors.size();
  f.probs.resize(ns);
  f.pending.clear();
  for (std::size_t k = 0; k < ns; ++k) {
    const Board& c = cands[static_cast<std::size_t>(f.survivors[k])];
    const int code = check_game_over(c);
    if (code != 0)
      f.probs[k] = terminal_probs(code);
    else
      f.pending.push_back(static_cast<int>(k));
  }
}

// Probabilities of every survivor from the mover's side: finished games by
// their result, the others as the scorer scores a roll's moves (bear-offs
// from the databases behind the wrappers, the rest by the evaluator's roll
// pass, in batches or one candidate at a time: an evaluator that may itself
// search runs on frames above this one).
void score_survivors(ThreadState& ts, const EvalCtx& ctx, const std::vector<Board>& cands, CubeRollFrame& f) {
  pending_survivors(cands, f);
  if (f.pending.empty()) return;
  const std::size_t np = f.pending.size();
  f.boards.resize(np);
  f.scored.resize(np);
  for (std::size_t j = 0; j < np; ++j)
    f.boards[j] = &cands[static_cast<std::size_t>(f.survivors[static_cast<std::size_t>(f.pending[j])])];
  ctx.scorer.roll_moves(ts, f.boards.data(), static_cast<int>(np), f.scored.data());
  for (std::size_t j = 0; j < np; ++j) f.probs[static_cast<std::size_t>(f.pending[j])] = f.scored[j];
}

// The child of a roll after the move (or the pass) that leaves child_board
// for the opponent: a 1-ply leaf on q (the mover's probabilities of the
// position) when two plies are left, otherwise the recursion.
void child_node(ThreadState& ts, const RollCtx& rc, const Board& child_board, const Probs& q, float* values,
                PossibleProbs* probs) {
  cubeful_leaf_values(ts, child_board, rc.child, rc.n_child, false, q, values, probs);
}

void child_recursion(ThreadState& ts, const RollCtx& rc, const Board& child_board, float* values,
                     PossibleProbs* probs) {
  cubeful_eval_recursive(ts, child_board, rc.child, rc.n_child, *rc.ctx, rc.plies - 1, false, values, probs,
                         rc.child_parallel);
}

// Step 1 of a roll: its legal moves in f.candidates and the pre-screen's
// survivors in f.survivors (indices into the moves, in the ranking's order;
// every move in generation order when the roll is not screened; none when
// there is no legal move).
void roll_survivors(const RollCtx& rc, const DiceRoll& roll, CubeRollFrame& f) {
  std::vector<Board>& cands = f.candidates;
  cands.clear();
  possible_boards_unsorted(*rc.board, roll.die1, roll.die2, cands);
  std::vector<int>& survivors = f.survivors;
  survivors.clear();
  const std::size_t count = cands.size();
  if (rc.prescreen && static_cast<long long>(count) > static_cast<long long>(rc.threshold)) {
    auto& ranked = f.ranked;
    const std::size_t keep = std::min(count, static_cast<std::size_t>(rc.keep));
    rank_for_prescreen(cands, *rc.prescreen, rc.board_race, keep, ranked);
    for (std::size_t i = 0; i < keep; ++i) survivors.push_back(ranked[i].second);
  } else {
    for (std::size_t i = 0; i < count; ++i) survivors.push_back(static_cast<int>(i));
  }
}

// The position a roll's leaf needs probabilities of when it is not chosen
// among survivors: with two plies left, the lone surviving move (unless it
// ends the game) or, without a legal move, the node's own position; null
// otherwise. The mover's probabilities of it serve as the leaf's.
const Board* lone_leaf(const RollCtx& rc, const CubeRollFrame& f) {
  if (rc.plies > 2 || f.survivors.size() > 1) return nullptr;
  if (f.candidates.empty()) return rc.board;
  const Board& c = f.candidates[static_cast<std::size_t>(f.survivors[0])];
  return check_game_over(c) != 0 ? nullptr : &c;
}

// Step 3 of a roll: the move (by the node's first state among the scored
// survivors, else the lone one) and its child, into the roll's rows. q_lone
// holds the probabilities of the lone_leaf position when there is one.
void roll_result(ThreadState& ts, const RollCtx& rc, int r, CubeRollFrame& f, const Probs& q_lone) {
  const DiceRoll& roll = ALL_DICE_ROLLS[static_cast<std::size_t>(r)];
  const float w = static_cast<float>(roll.weight);
  const int m = rc.n_child;
  float* row = rc.rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(m);
  PossibleProbs cp{};
  const std::vector<Board>& cands = f.candidates;
  const std::vector<int>& survivors = f.survivors;

  if (cands.empty()) {
    // No legal move: the opponent rolls in the same position.
    const Board child_board = flip(*rc.board);
    if (rc.plies <= 2)
      child_node(ts, rc, child_board, q_lone, row, &cp);
    else
      child_recursion(ts, rc, child_board, row, &cp);
  } else {
    // A lone survivor is played without evaluating it.
    int pick = 0;
    const bool scored = survivors.size() > 1;
    if (scored) {
      const std::size_t ns = survivors.size();
      f.possible.resize(ns);
      f.cubeful.resize(ns);
      // A dead cube's value is cubeless: no efficiency to work out. The
      // outcomes a move rules out go first (the leaf would remove them
      // too), so that no move is chosen for a gammon it cannot lose; a
      // roll too short to reach a board where the rule changes anything
      // skips it.
      const bool dead = rc.cubes[0].is_dead();
      const int pips = roll.die1 == roll.die2 ? 4 * roll.die1 : roll.die1 + roll.die2;
      for (std::size_t k = 0; k < ns; ++k) {
        const Board& c = cands[static_cast<std::size_t>(survivors[k])];
        f.possible[k] = without_impossible_gammons(c, f.probs[k], pips, rc.trim_pips);
        const float x = dead ? 0.0f : cube_efficiency(f.possible[k], c, is_race(c));
        f.cubeful[k] = cl2cf(f.possible[k], rc.cubes[0], x);
      }
      pick = cubeful_choice(f.possible, f.cubeful.data());
    }
    const Board chosen = cands[static_cast<std::size_t>(survivors[static_cast<std::size_t>(pick)])];
    const int code = check_game_over(chosen);
    if (code != 0) {
      cp = invert_probs(terminal_probs(code));
      for (int k = 0; k < m; ++k) row[k] = outcome_value(cp, rc.child[k]);
    } else {
      const Board child_board = flip(chosen);
      if (rc.plies <= 2)
        // The probabilities that chose the move serve again at the leaf.
        child_node(ts, rc, child_board, scored ? f.possible[static_cast<std::size_t>(pick)].probs() : q_lone, row,
                   &cp);
      else
        child_recursion(ts, rc, child_board, row, &cp);
    }
  }

  for (int k = 0; k < m; ++k) row[k] = w * row[k];
  Probs& pr = rc.prob_rows[r];
  for (int j = 0; j < 5; ++j) pr[static_cast<std::size_t>(j)] = w * cp[static_cast<std::size_t>(j)];
}

// One roll on its own: its moves, the scores it needs, its result.
void cubeful_roll_step(ThreadState& ts, const RollCtx& rc, int r) {
  FrameLease<CubeRollFrame> f(ts.roll_frames);
  roll_survivors(rc, ALL_DICE_ROLLS[static_cast<std::size_t>(r)], *f);
  Probs q_lone{0.f, 0.f, 0.f, 0.f, 0.f};
  if (f->survivors.size() > 1)
    score_survivors(ts, *rc.ctx, f->candidates, *f);
  else if (const Board* b = lone_leaf(rc, *f))
    q_lone = rc.ctx->strategy->evaluate_probs(*b, is_race(*b));
  roll_result(ts, rc, r, *f, q_lone);
}

// The 21 rolls of a node whose children are 1-ply leaves, for an evaluator
// scored in batches: every roll's moves first, then one batch of every
// position the rolls need (each roll's unfinished survivors when two or
// more remain, its lone_leaf position otherwise), then each roll's result.
// Larger batches fill the encoders' lanes and the networks' row blocks; the
// rows are exactly those the rolls would score one by one.
void leaf_level_rolls(ThreadState& ts, const RollCtx& rc) {
  FrameLease<LeafRollsFrame> f(ts.leaf_roll_frames);
  std::vector<const Board*>& boards = f->boards;
  boards.clear();
  for (int r = 0; r < 21; ++r) {
    CubeRollFrame& rf = f->rolls[static_cast<std::size_t>(r)];
    roll_survivors(rc, ALL_DICE_ROLLS[static_cast<std::size_t>(r)], rf);
    f->first[static_cast<std::size_t>(r)] = static_cast<int>(boards.size());
    if (rf.survivors.size() > 1) {
      pending_survivors(rf.candidates, rf);
      for (const int k : rf.pending)
        boards.push_back(&rf.candidates[static_cast<std::size_t>(rf.survivors[static_cast<std::size_t>(k)])]);
    } else if (const Board* b = lone_leaf(rc, rf)) {
      boards.push_back(b);
    }
  }
  f->probs.resize(boards.size());
  rc.ctx->scorer.own_class(ts, boards.data(), static_cast<int>(boards.size()), f->probs.data());
  for (int r = 0; r < 21; ++r) {
    CubeRollFrame& rf = f->rolls[static_cast<std::size_t>(r)];
    const Probs* p = f->probs.data() + f->first[static_cast<std::size_t>(r)];
    Probs q_lone{0.f, 0.f, 0.f, 0.f, 0.f};
    if (rf.survivors.size() > 1) {
      for (std::size_t j = 0; j < rf.pending.size(); ++j) rf.probs[static_cast<std::size_t>(rf.pending[j])] = p[j];
    } else if (lone_leaf(rc, rf)) {
      q_lone = p[0];
    }
    roll_result(ts, rc, r, rf, q_lone);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

EvalCtx make_ctx(const Strategy& strategy, const Strategy* filter_strategy, int root_plies, int n_threads,
                 bool deep_prescreen) {
  EvalCtx c;
  c.strategy = &strategy;
  c.filter_strategy = filter_strategy;
  c.root_plies = root_plies;
  c.n_threads = n_threads;
  c.deep_prescreen = deep_prescreen;
  c.identity = strategy.eval_identity();
  c.scorer = LeafScorer(strategy);
  for (const BearoffDB* db : c.scorer.databases())
    c.database_word = cubeful_database_word(c.database_word, db->content_id());
  return c;
}

const DeepPrescreenSettings& deep_prescreen_settings() {
  // Read once; a keep count below 1 (zero, negative, or text that is not a
  // number) would leave a pre-screened roll without a move, so it is 1.
  static const DeepPrescreenSettings settings = [] {
    DeepPrescreenSettings s;
    s.threshold = read_env_int("TAMREL_CUBEFUL_DEEP_THRESHOLD", DEEP_PRESCREEN_DEFAULT.above);
    const int keep = read_env_int("TAMREL_CUBEFUL_DEEP_KEEP", DEEP_PRESCREEN_DEFAULT.keep);
    s.keep = keep < 1 ? 1 : keep;
    return s;
  }();
  return settings;
}

float outcome_value(const PossibleProbs& p, const CubeInfo& t) {
  if (is_absent(t)) return 0.0f;
  if (is_match_state(t)) return cubeless_mwc(p, t.away1, t.away2, t.cube_value, t.is_crawford);
  if (jacoby_active(t)) return single_game_equity_f(p);
  return cubeless_equity_f(p);
}

void expand_cube_states(const CubeInfo* cubes, int n, bool no_double, CubeInfo* out, bool other_side) {
  for (int i = 0; i < n; ++i) {
    const CubeInfo& s = cubes[i];
    out[2 * i] = other_side ? seen_from_other_side(s) : s;
    CubeInfo& d = out[2 * i + 1];
    if (no_double || is_absent(s) || !may_double(s)) {
      d = s;
      d.cube_value = -1;
      continue;
    }
    d = other_side ? seen_from_other_side(doubled_and_taken(s)) : doubled_and_taken(s);
  }
}

void apply_cube_actions(float* out, int n, const float* values, const CubeInfo* child, const PossibleProbs& p) {
  const float cubeless = cubeless_equity_f(p);
  for (int i = 0; i < n; ++i) {
    const float nd = values[2 * i];
    if (is_absent(child[2 * i + 1])) {
      out[i] = nd;
      continue;
    }
    const CubeInfo& c = child[2 * i];
    out[i] = cube_action(c, nd, taken_double_value(c, values[2 * i + 1]), cubeless, SEARCH_RULE).value();
  }
}

void cubeful_leaf_values(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, bool no_double,
                         const Probs& q, float* out_values, PossibleProbs* out_probs) {
  const PossibleProbs p = without_impossible_gammons(board, invert_probs(q));
  const bool race = is_race(board);
  float x;
  if (n >= 1 && !is_absent(cubes[0]) && cubes[0].cube_x_override >= 0.0f) {
    x = cubes[0].cube_x_override;
  } else {
    x = cube_efficiency(p, board, race);
  }

  LeafScratch& s = ts.leaf;
  const std::size_t m = 2 * static_cast<std::size_t>(n);
  s.states.resize(m);
  s.values.resize(m);
  expand_cube_states(cubes, n, no_double, s.states.data(), false);
  for (std::size_t k = 0; k < m; ++k) {
    const CubeInfo& t = s.states[k];
    float v;
    if (is_absent(t)) {
      v = 0.0f;
    } else if (t.is_dead()) {
      v = is_match_state(t) ? cubeless_mwc(p, t.away1, t.away2, t.cube_value, t.is_crawford) : cubeless_equity_f(p);
    } else {
      const float xt = t.cube_x_override >= 0.0f ? t.cube_x_override : x;
      v = is_match_state(t) ? cl2cf_match(p, t, xt)
                            : cl2cf_money(p, t.owner, xt, jacoby_active(t));
    }
    s.values[k] = v;
  }
  apply_cube_actions(out_values, n, s.values.data(), s.states.data(), p);
  if (out_probs) *out_probs = p;
}

void cubeful_eval_recursive(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, const EvalCtx& ctx,
                            int plies, bool no_double, float* out_values, PossibleProbs* out_probs, bool parallel) {
  // The first state decides money or match play for the whole array.
  const bool money = n < 1 || is_absent(cubes[0]) || !is_match_state(cubes[0]);

  const bool use_cache = n >= 1 && n <= CUBEFUL_CACHE_MAX_STATES && plies >= 2;
  CubefulNodeKey key;
  CubefulEvalCache* cache = nullptr;
  if (use_cache) {
    cache = &ts.cubeful_cache();
    key = cubeful_node_key(board, cubes, n, plies, no_double, ctx.identity, ctx.database_word, ctx.deep_prescreen);
    if (cache->probe(key, board, n, plies, no_double, out_values, out_probs)) return;
  }

  const int code = check_game_over(board);
  if (code != 0) {
    const PossibleProbs p = terminal_probs(code);
    for (int i = 0; i < n; ++i) out_values[i] = outcome_value(p, cubes[i]);
    if (out_probs) *out_probs = p;
    if (use_cache) cache->store(key, board, n, plies, no_double, out_values, p);
    return;
  }

  if (plies < 2) {
    const Probs q = ctx.strategy->evaluate_probs(flip(board), is_race(board));
    cubeful_leaf_values(ts, board, cubes, n, no_double, q, out_values, out_probs);
    return;
  }

  // An internal node about to expand its rolls is where the search stops
  // for an exit or a signal (work_stop.h): every thread of the search meets
  // one within a node's own work, and a cached node costs nothing.
  stop_point();

  // Dead-cube mode: no state can be turned any more, so only the
  // probabilities matter and the threads of a rollout may share them.
  bool dead_mode = !no_double && use_cache;
  for (int i = 0; dead_mode && i < n; ++i)
    if (is_live(cubes[i])) dead_mode = false;
  SharedPosCache* shared = nullptr;
  SharedClaim claim;
  if (dead_mode && (shared = ts.shared_cache) != nullptr) {
    PossibleProbs hit;
    std::size_t claimed_slot = 0;
    switch (shared->lookup(key.key ^ kSharedTableKeyFlip, board, hit, claimed_slot)) {
      case SharedPosCache::Probe::HIT:
        for (int i = 0; i < n; ++i) out_values[i] = outcome_value(hit, cubes[i]);
        if (out_probs) *out_probs = hit;
        cache->store(key, board, n, plies, false, out_values, hit);
        return;
      case SharedPosCache::Probe::CLAIMED: claim.hold(*shared, claimed_slot); break;
      case SharedPosCache::Probe::MISS: break;
    }
  }

  // Each level below doubles the state count; a count this large cannot be
  // reached by a search anyone could wait for.
  if (n > INT_MAX / 4) throw std::length_error("cubeful search: too many cube states at this depth");
  const int m = 2 * n;
  const std::size_t sm = static_cast<std::size_t>(m);
  FrameLease<CubeNodeFrame> node(ts.node_frames);
  node->states.resize(sm);
  node->rows.resize(21 * sm);
  node->values.resize(sm);
  expand_cube_states(cubes, n, no_double, node->states.data(), true);

  const DeepPrescreenSettings& env = deep_prescreen_settings();
  const bool race = is_race(board);
  RollCtx rc;
  rc.board = &board;
  rc.board_race = race;
  rc.plies = plies;
  rc.ctx = &ctx;
  rc.cubes = cubes;
  rc.child = node->states.data();
  rc.n_child = m;
  rc.child_parallel = plies > 3 && parallel && ctx.n_threads > 21;
  if (ctx.deep_prescreen && plies < ctx.root_plies && !race) {
    rc.threshold = env.threshold;
    rc.keep = env.keep;
    rc.prescreen = ctx.filter_strategy ? ctx.filter_strategy : &fallback_prescreen();
  } else {
    rc.threshold = CUBEFUL_PRESCREEN.above;
    rc.keep = CUBEFUL_PRESCREEN.keep;
    rc.prescreen = ctx.filter_strategy;
  }
  rc.rows = node->rows.data();
  rc.prob_rows = node->prob_rows.data();
  rc.trim_pips = pips_before_outcomes_ruled_out(board);

  const int roll_threads = parallel && ctx.n_threads > 1 ? std::min(ctx.n_threads, 21) : 1;
  if (plies == 2 && roll_threads == 1 && ctx.scorer.rolls_in_one_batch())
    leaf_level_rolls(ts, rc);
  else
    for_each_index(ts, 21, roll_threads, [&rc](ThreadState& strand, int r) { cubeful_roll_step(strand, rc, r); });

  // Average over the rolls, in roll order, and turn to this side.
  float* v = node->values.data();
  const float* rows = node->rows.data();
  for (std::size_t k = 0; k < sm; ++k) {
    float s = 0.0f;
    for (std::size_t r = 0; r < 21; ++r) s += rows[r * sm + k];
    v[k] = turned_roll_average(s, money);
  }
  Probs c{0.f, 0.f, 0.f, 0.f, 0.f};
  for (const Probs& pr : node->prob_rows)
    for (std::size_t j = 0; j < 5; ++j) c[j] += pr[j];
  for (std::size_t j = 0; j < 5; ++j) c[j] = c[j] * INV_36_F;
  // Every roll's probabilities passed the rule at their boards, and what a
  // board rules out stays ruled out whatever is played, so the rule finds
  // nothing more to remove here; the average is valued as every valued
  // probability is, through it.
  const PossibleProbs p = without_impossible_gammons(board, invert_probs(c));
  if (out_probs) *out_probs = p;

  CubeInfo* child = node->states.data();
  for (std::size_t k = 0; k < sm; ++k)
    if (!is_absent(child[k])) child[k] = seen_from_other_side(child[k]);
  apply_cube_actions(out_values, n, v, child, p);
  if (dead_mode)
    for (int i = 0; i < n; ++i) out_values[i] = outcome_value(p, cubes[i]);

  if (use_cache) cache->store(key, board, n, plies, no_double, out_values, p);
  if (claim.held()) claim.publish(p);
}

}  // namespace tamrel::cubeful_detail
