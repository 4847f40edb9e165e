// The cube decision with per-roll details. It searches the player's roll and
// the opponent's reply itself, so that it can record them, and hands every
// deeper node to the multi-state recursion. Below the player's move the
// search carries four states, seen by the opponent: the given cube (0) and
// the cube doubled and taken (2), each followed by an absent entry (1, 3):
// the player's cube action at the root is the decision being taken, so the
// search gives the player no further double there.
#include "engine/search/cube_details.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <utility>

#include "engine/board/dice_rolls.h"
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "engine/eval/batch_leaves.h"
#include "engine/parallel/work_stop.h"
#include "engine/search/cubeful_multi.h"
#include "engine/search/cubeful_recursion.h"
#include "engine/search/leaf_scoring.h"
#include "engine/search/thread_state.h"

namespace tamrel {

namespace {

using cubeful_detail::apply_cube_actions;
using cubeful_detail::expand_cube_states;
using cubeful_detail::turned_roll_average;

constexpr int kRootStates = 4;
constexpr int kReplyStates = 8;

using Row = std::array<float, kRootStates>;
using ReplyValues = std::array<std::array<float, kReplyStates>, 21>;

CubeInfo absent_state() {
  CubeInfo c;
  c.cube_value = -1;
  return c;
}

// Cube values of the conversions. Multiples are formed in 64 bits; a match
// cube beyond the int range ends the match either way, so saturating it
// changes no match equity.
int cube_arg(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

float to_equity(float mwc, const CubeInfo& s, std::int64_t cube_value) {
  return mwc2eq(mwc, s.away1, s.away2, cube_arg(cube_value), s.is_crawford);
}

// What every roll step of one decision shares.
struct DetailsCtx {
  const Board* board;
  CubeInfo cube;  // as given
  std::array<CubeInfo, kRootStates> roots;
  const Strategy* strategy;
  const LeafScorer* scorer;  // the strategy's leaves in batches
  const Strategy* batch_chooser;
  const Strategy* filter_strategy;
  int plies;
  int n_threads;
  bool money;
  std::uint64_t generation;
  TwoPlyDetails* details;
  std::array<Row, 21>* rows;
};

// The opponent's cube action in one branch (state i, the opponent's double
// of it k; `branch_values`, `cubeless` and `states` are the opponent's) and
// the player's equities after each reply: `values` per reply, unweighted,
// in the states seen by the player. a_cube, b_cube: the cube values of
// states i and k; c_cube the given one.
void fill_opponent_roll_equities(PlayerRollDetail& detail, const ReplyValues& values, const float* branch_values,
                                 float cubeless, const CubeInfo* states, int i, int k, std::int64_t a_cube,
                                 std::int64_t b_cube, std::int64_t c_cube, const CubeInfo& cube, bool money) {
  bool doubled = false;
  bool passed = false;
  if (states[k].cube_value >= 1) {
    const CubeAction a = cube_action(states[i], branch_values[i], taken_double_value(states[i], branch_values[k]),
                                     cubeless, SEARCH_RULE);
    doubled = a.doubles;
    passed = a.doubles && !a.takes;
  }
  if (passed) {
    detail.opponent_dp = true;
    detail.opponent_rolls.clear();
    return;
  }
  const int state = doubled ? k : i;
  const std::int64_t cube_value = doubled ? b_cube : a_cube;
  // c_cube is below 1 only when every state is absent (all values 0).
  const float ratio = c_cube != 0 ? static_cast<float>(static_cast<double>(cube_value) / static_cast<double>(c_cube))
                                  : 0.0f;
  for (std::size_t r = 0; r < detail.opponent_rolls.size(); ++r) {
    const float v = values[r][static_cast<std::size_t>(state)];
    detail.opponent_rolls[r].cubeful_equity = money ? ratio * v : to_equity(v, cube, cube_value);
  }
}

// The roll's no-double and double/take equities from the opponent's values
// of the root states (the opponent on roll: [0] the given cube, [2] the
// doubled one), and the roll's weighted row.
void record_opponent_values(const Row& v, const DetailsCtx& ctx, float w, PlayerRollDetail& nd, PlayerRollDetail& dt,
                            Row& row) {
  const std::int64_t c = ctx.cube.cube_value;
  if (ctx.money) {
    nd.cubeful_equity = -v[0];
    dt.cubeful_equity = -2.0f * v[2];
  } else {
    nd.cubeful_equity = to_equity(1.0f - v[0], ctx.cube, c);
    dt.cubeful_equity = to_equity(1.0f - v[2], ctx.cube, 2 * c);
  }
  for (std::size_t j = 0; j < kRootStates; ++j) row[j] = w * v[j];
}

void details_roll_step(ThreadState& ts, const DetailsCtx& ctx, int a) {
  // Each of the player's rolls is a node whose own work is the opponent's 21
  // replies: the search stops here for an exit or a signal (work_stop.h), as
  // at the recursion's internal nodes below.
  stop_point();
  const DiceRoll& roll = ALL_DICE_ROLLS[static_cast<std::size_t>(a)];
  const float w = static_cast<float>(roll.weight);
  PlayerRollDetail& nd = ctx.details->nd[static_cast<std::size_t>(a)];
  PlayerRollDetail& dt = ctx.details->dt[static_cast<std::size_t>(a)];
  Row& row = (*ctx.rows)[static_cast<std::size_t>(a)];
  const CubeInfo& cube = ctx.cube;
  const std::int64_t c = cube.cube_value;
  nd.die1 = dt.die1 = roll.die1;
  nd.die2 = dt.die2 = roll.die2;

  // The roll's moves; the recursion below leases frames of its own. When
  // the choice asked the strategy's own evaluation of the moves, the chosen
  // move's probabilities are what its leaf would ask for.
  FrameLease<RollMovesFrame> f(ts.move_frames);
  std::vector<Board>& moves = f->moves;
  bool known = false;
  Probs chosen_probs{};
  const int m = best_move_for_roll(ts, *f, *ctx.board, roll.die1, roll.die2, *ctx.strategy, *ctx.scorer,
                                   ctx.batch_chooser, ctx.filter_strategy, known, chosen_probs);
  const Board after = m >= 0 ? moves[static_cast<std::size_t>(m)] : *ctx.board;
  nd.checkers = dt.checkers = after;

  const int result = m >= 0 ? check_game_over(after) : 0;
  if (result != 0) {
    nd.game_over = dt.game_over = true;
    const PossibleProbs p = terminal_probs(result);
    nd.probs = dt.probs = p;
    if (ctx.money) {
      nd.cubeful_equity = jacoby_active(cube) ? (result > 0 ? 1.0f : -1.0f) : static_cast<float>(result);
      dt.cubeful_equity = 2.0f * static_cast<float>(result);  // the cube has been turned
    } else {
      nd.cubeful_equity =
          to_equity(cubeless_mwc(p, cube.away1, cube.away2, cube_arg(c), cube.is_crawford), cube, c);
      dt.cubeful_equity =
          to_equity(cubeless_mwc(p, cube.away1, cube.away2, cube_arg(2 * c), cube.is_crawford), cube, 2 * c);
    }
    for (int j = 0; j < kRootStates; ++j)
      row[static_cast<std::size_t>(j)] = w * terminal_state_value(result, ctx.roots[static_cast<std::size_t>(j)]);
    return;
  }

  const Board opp = flip(after);
  if (ctx.plies == 2) {
    // The opponent's possible double is inside v (the leaf applies it); no
    // reply is recorded.
    Row v{};
    PossibleProbs q{};
    if (known && m >= 0)
      cubeful_leaf_multi(ts, opp, ctx.roots.data(), kRootStates, chosen_probs, v.data(), &q, ctx.generation);
    else
      cubeful_recursive_multi(ts, opp, ctx.roots.data(), kRootStates, *ctx.strategy, ctx.batch_chooser, 1,
                              ctx.n_threads, false, v.data(), ctx.filter_strategy, &q, ctx.generation);
    nd.probs = dt.probs = invert_probs(q);
    record_opponent_values(v, ctx, w, nd, dt, row);
    return;
  }

  // The opponent's replies. The player's states at the next roll: the given
  // cube and the opponent's double of it, two absent entries, the doubled
  // cube and the opponent's redouble of it, two absent entries.
  std::array<CubeInfo, kReplyStates> states;
  expand_cube_states(ctx.roots.data(), kRootStates, false, states.data(), true);
  // Depths of 1 and below value the positions after the replies as leaves,
  // as depth 3 does.
  const int reply_plies = ctx.plies > 2 ? ctx.plies - 2 : 1;
  nd.opponent_rolls.assign(21, OpponentRollDetail{});
  dt.opponent_rolls.assign(21, OpponentRollDetail{});
  ReplyValues values{};
  std::array<float, kReplyStates> t{};
  Probs psum{0.f, 0.f, 0.f, 0.f, 0.f};
  // Each reply's move, as the player sees the position after it, and (for
  // leaves) the probabilities of the position for the opponent who moved
  // into it, when known.
  RollMovesFrame& replies = *f;
  auto choose_reply = [&](int r) {
    const DiceRoll& reply = ALL_DICE_ROLLS[static_cast<std::size_t>(r)];
    OpponentRollDetail& ond = nd.opponent_rolls[static_cast<std::size_t>(r)];
    OpponentRollDetail& odt = dt.opponent_rolls[static_cast<std::size_t>(r)];
    ond.die1 = odt.die1 = reply.die1;
    ond.die2 = odt.die2 = reply.die2;
    bool known_reply = false;
    Probs reply_probs{};
    const int mr = best_move_for_roll(ts, *f, opp, reply.die1, reply.die2, *ctx.strategy, *ctx.scorer,
                                      ctx.batch_chooser, ctx.filter_strategy, known_reply, reply_probs);
    const Board b = mr >= 0 ? moves[static_cast<std::size_t>(mr)] : opp;
    ond.checkers = odt.checkers = flip(b);
    replies.reply_moves[static_cast<std::size_t>(r)] = b;
    replies.reply_known[static_cast<std::size_t>(r)] = known_reply && mr >= 0;
    replies.reply_probs[static_cast<std::size_t>(r)] = reply_probs;
  };
  auto value_reply = [&](int r) {
    const float u = static_cast<float>(ALL_DICE_ROLLS[static_cast<std::size_t>(r)].weight);
    const Board& b = replies.reply_moves[static_cast<std::size_t>(r)];
    auto& vr = values[static_cast<std::size_t>(r)];
    PossibleProbs p{};
    const int s = check_game_over(b);
    if (s != 0) {
      for (std::size_t j = 0; j < kReplyStates; ++j) vr[j] = terminal_state_value(s, states[j]);
      p = invert_probs(terminal_probs(s));
    } else if (reply_plies == 1 && replies.reply_known[static_cast<std::size_t>(r)]) {
      cubeful_leaf_multi(ts, flip(b), states.data(), kReplyStates, replies.reply_probs[static_cast<std::size_t>(r)],
                         vr.data(), &p, ctx.generation);
    } else {
      cubeful_recursive_multi(ts, flip(b), states.data(), kReplyStates, *ctx.strategy, ctx.batch_chooser,
                              reply_plies, ctx.n_threads, false, vr.data(), ctx.filter_strategy, &p,
                              ctx.generation);
    }
    OpponentRollDetail& ond = nd.opponent_rolls[static_cast<std::size_t>(r)];
    ond.probs = dt.opponent_rolls[static_cast<std::size_t>(r)].probs = p;
    for (std::size_t j = 0; j < kReplyStates; ++j) t[j] += u * vr[j];
    for (std::size_t j = 0; j < 5; ++j) psum[j] += u * p[j];
  };
  if (reply_plies == 1 && ctx.scorer->batched()) {
    // The positions after the replies are leaves of a network strategy:
    // every reply first, then the leaves not known from their choice in
    // one batch, then the values in roll order.
    for (int r = 0; r < 21; ++r) choose_reply(r);
    replies.boards.clear();
    replies.slots.clear();
    for (int r = 0; r < 21; ++r) {
      const Board& b = replies.reply_moves[static_cast<std::size_t>(r)];
      if (replies.reply_known[static_cast<std::size_t>(r)] || check_game_over(b) != 0) continue;
      replies.boards.push_back(&b);
      replies.slots.push_back(r);
    }
    replies.scored.resize(replies.boards.size());
    ctx.scorer->own_class(ts, replies.boards.data(), static_cast<int>(replies.boards.size()), replies.scored.data());
    for (std::size_t j = 0; j < replies.slots.size(); ++j) {
      const std::size_t r = static_cast<std::size_t>(replies.slots[j]);
      replies.reply_probs[r] = replies.scored[j];
      replies.reply_known[r] = true;
    }
    for (int r = 0; r < 21; ++r) value_reply(r);
  } else {
    for (int r = 0; r < 21; ++r) {
      choose_reply(r);
      value_reply(r);
    }
  }
  for (std::size_t j = 0; j < 5; ++j) psum[j] = INV_36_F * psum[j];
  nd.probs = dt.probs = psum;

  // The opponent's values, then its cube action and the player's answer.
  std::array<float, kReplyStates> o;
  for (std::size_t j = 0; j < kReplyStates; ++j) o[j] = turned_roll_average(t[j], ctx.money);
  expand_cube_states(ctx.roots.data(), kRootStates, false, states.data(), false);
  Row o4{};
  // The replies' average as the opponent on roll sees it. The rule finds
  // nothing more to remove (each reply's probabilities passed it, and what
  // a board rules out stays ruled out), but the average is valued, so it
  // passes through it.
  const PossibleProbs opponent = without_impossible_gammons(opp, invert_probs(psum));
  apply_cube_actions(o4.data(), kRootStates, o.data(), states.data(), opponent);

  const float cubeless = cubeless_equity_f(opponent);
  fill_opponent_roll_equities(nd, values, o.data(), cubeless, states.data(), 0, 1, c, 2 * c, c, cube, ctx.money);
  fill_opponent_roll_equities(dt, values, o.data(), cubeless, states.data(), 4, 5, 2 * c, 4 * c, c, cube,
                              ctx.money);
  record_opponent_values(o4, ctx, w, nd, dt, row);
}

}  // namespace

float terminal_state_value(int result, const CubeInfo& state) {
  return cubeful_detail::outcome_value(invert_probs(terminal_probs(result)), state);
}

CubeDecision cube_decision_nply_with_details(const Board& board, const CubeInfo& cube, const Strategy& strategy,
                                             int plies, const MoveFilter& /*filter*/, int n_threads,
                                             TwoPlyDetails& details, const Strategy* filter_strategy) {
  check_search_depth(plies);
  // This decision's own generation: entries of any other decision, running
  // or finished, never match its probes.
  const std::uint64_t generation = next_node_cache_generation();
  const bool money = cube.is_money();
  const bool parallel = n_threads > 1 && plies > 2;

  DetailsCtx ctx;
  ctx.board = &board;
  ctx.cube = cube;
  ctx.roots = {absent_state(), absent_state(), absent_state(), absent_state()};
  if (cube.cube_value >= 1) {
    ctx.roots[0] = seen_from_other_side(cube);
    ctx.roots[2] = seen_from_other_side(doubled_and_taken(cube));
  }
  ctx.strategy = &strategy;
  const LeafScorer scorer(strategy);
  ctx.scorer = &scorer;
  // The cubeless choices by the strategy's own batch pass where it asks
  // for that (batch_leaves.h), else by its evaluations.
  const BatchLeaves* leaves = strategy.batch_leaves();
  ctx.batch_chooser = leaves && leaves->details_choose_by_batch_pass() ? &strategy : nullptr;
  ctx.filter_strategy = filter_strategy;
  ctx.plies = plies;
  ctx.n_threads = n_threads;
  ctx.money = money;
  ctx.generation = generation;
  ctx.details = &details;
  std::array<Row, 21> rows{};
  ctx.rows = &rows;

  details.nd.assign(21, PlayerRollDetail{});
  details.dt.assign(21, PlayerRollDetail{});
  for_each_index(ThreadState::local(), 21, parallel ? n_threads : 1,
                 [&ctx](ThreadState& strand, int a) { details_roll_step(strand, ctx, a); });

  std::array<float, kRootStates> v{};
  for (std::size_t j = 0; j < kRootStates; ++j) {
    float s = 0.0f;
    for (const Row& r : rows) s += r[j];
    v[j] = turned_roll_average(s, money);
  }
  // The player's probabilities before the roll, for a beaver to the cap.
  Probs p{0.f, 0.f, 0.f, 0.f, 0.f};
  for (std::size_t a = 0; a < details.nd.size(); ++a) {
    const float w = static_cast<float>(ALL_DICE_ROLLS[a].weight);
    for (std::size_t j = 0; j < 5; ++j) p[j] += w * details.nd[a].probs[j];
  }
  for (std::size_t j = 0; j < 5; ++j) p[j] = p[j] * INV_36_F;
  // Valued through the rule, which finds nothing more to remove from the
  // rolls' average.
  return cube_decision_from_values(cube, v[0], taken_double_value(cube, v[2]),
                                   cubeless_equity_f(without_impossible_gammons(board, p)), DECISION_RULE);
}

}  // namespace tamrel
