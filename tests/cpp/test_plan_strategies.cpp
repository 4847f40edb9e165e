// The strategies that choose a network per call: by game plan (five
// networks), by plan pair (seventeen) and with backgame specialists (19 or
// 21). Every check compares with the chosen network's own forward pass on
// the board encoded here, so the choice of network, of encoding and of the
// deciding board are each pinned down.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/strategy.h"
#include "tests/support/errors.h"
#include "tests/support/random_play.h"
#include "tests/support/temp_files.h"

using namespace tamrel;

namespace {

using NetPtr = std::shared_ptr<NeuralNetwork>;

// Distinct seeds and a large weight scale keep the networks' outputs apart.
NetPtr make_net(int n_inputs, std::uint32_t seed, int n_hidden = 5) {
  // The constructor call takes the hidden count first and the input count second, the reverse of
  // make_net's own parameter order, then the weight scale and the seed.
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

// Every weight file name gets the "plan_" prefix before the shared temp helper turns it into a
// path.
std::string temp_path(const std::string& name) { return tamrel::testing::test_temp_path("plan_" + name); }

// EXPECT_TRUE records a failed save but still returns the path, so a later load of that path fails
// with its own error rather than the test stopping here.
std::string save(const NetPtr& nn, const std::string& name) {
  const std::string path = temp_path(name);
  EXPECT_TRUE(nn->save_weights(path));
  return path;
}

// Reference: the network's single-position pass on the encoding its input
// count calls for.
Probs ref_forward(const NeuralNetwork& nn, const Board& b) {
  // The buffer is sized by the network's own input count, so whichever encoder runs writes into a
  // buffer of exactly the length the forward pass reads.
  std::vector<float> x(static_cast<std::size_t>(nn.n_inputs()));
  // The input count alone picks the encoding: TESAURO_INPUTS (196, as the loaded purerace networks
  // show) gets the Tesauro encoder, and any other count gets the extended contact encoder (244).
  if (nn.n_inputs() == TESAURO_INPUTS)
    compute_tesauro_inputs(b, x.data());
  else
    compute_extended_contact_inputs(b, x.data());
  // The raw network output is returned with no rule applied, so callers that need an equity wrap
  // it in keep_raw_values themselves.
  return nn.forward(x.data());
}

// Finished boards never reach a network.
Probs ref_probs(const NeuralNetwork& nn, const Board& b) {
  // A nonzero game-over code stands for the result, and terminal_probs of that code is what every
  // strategy must return for a finished board, whatever network it would have picked.
  const int code = check_game_over(b);
  return code != 0 ? terminal_probs(code) : ref_forward(nn, b);
}

// Exact float equality per output; this is used only where the strategy is expected to run the
// very same pass as the reference.
void expect_probs_eq(const Probs& a, const Probs& b) {
  for (int k = 0; k < 5; ++k) EXPECT_EQ(a[k], b[k]) << "output " << k;
}

// The default tolerance of 2e-6 covers the rounding of the incremental pass that batch scoring
// uses after its first full pass.
void expect_probs_near(const Probs& a, const Probs& b, float tol = 2e-6f) {
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(a[k], b[k], tol) << "output " << k;
}

using tamrel::testing::board_of;
using tamrel::testing::thrown_message;
using tamrel::testing::Decision;

// The start (with a 3-1) and positions of random games, each with every
// candidate of a random roll: contact, race and bear-off positions, finished
// candidates included.
std::vector<Decision> random_decisions(int n, std::uint32_t seed) {
  // Decision 0 is always the start with its 3-1 candidates, inserted ahead of the random games, so
  // at least one list has a known pre-move plan (anchoring).
  std::vector<Decision> out = tamrel::testing::random_decisions(n, seed);
  out.insert(out.begin(), Decision{starting_board(), possible_boards(starting_board(), 3, 1)});
  return out;
}

const std::vector<Decision>& decisions() {
  // The list is built once, from a fixed seed, and shared by every test here; fixed indices such
  // as 5 and 40 rely on it being the same on every run.
  static const std::vector<Decision> d = random_decisions(600, 77u);
  return d;
}

// Maps a board to one of the 17 pair networks: 0 when the mover is in a pure race, otherwise 4*own
// + opp - 4 with the plans numbered as in the five-network constructor order. Example: attacking
// (2) against anchoring (4) gives 8 + 4 - 4 = 8, and anchoring against anchoring gives 16.
int pair_class(const Board& b) {
  const GamePlan own = classify_game_plan(b);
  if (own == PLAN_PURERACE) return 0;
  const GamePlan opp = classify_game_plan(flip(b));
  return 4 * static_cast<int>(own) + static_cast<int>(opp) - 4;
}

// First maximum, finished games compared before network candidates.
int terminal_first_argmax(const std::vector<Board>& cands, const std::vector<double>& eq) {
  // Starting below any equity makes the first candidate scanned the first holder of the maximum.
  double best = -1e30;
  int index = 0;
  // Pass 0 scans only finished candidates and pass 1 only network ones, and the comparison is
  // strict, so a network candidate must beat a finished one to win. Example: equities {1.0, 1.0
  // finished, 1.0} give index 1.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const bool finished = check_game_over(cands[i]) != 0;
      if (finished != (pass == 0)) continue;
      if (eq[i] > best) {
        best = eq[i];
        index = static_cast<int>(i);
      }
    }
  return index;
}

// A plain first maximum in list order, with finished candidates given no precedence; it returns 0
// for an empty list.
int first_argmax(const std::vector<double>& eq) {
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < eq.size(); ++i)
    if (eq[i] > best) {
      best = eq[i];
      index = static_cast<int>(i);
    }
  return index;
}

// Checks the batch operations of s on one decision against the sequential
// evaluation: equities and probabilities within the incremental pass's
// rounding, the first network candidate exact, the returned index the
// terminal-first maximum, and the three operations consistent.
void check_batch(const Strategy& s, const Decision& d) {
  const auto& c = d.candidates;
  const std::size_t n = c.size();
  std::vector<double> seq(n), eq(n), eq2(n), eq3(n);
  std::vector<Probs> probs(n), probs2(n);
  // The sequential operation is the baseline: its equities bound the batch ones and its index must
  // be the plain first maximum.
  const int i_seq = s.evaluate_candidates_equity(c, d.pre, seq.data());
  EXPECT_EQ(i_seq, first_argmax(seq));
  const int i1 = s.batch_evaluate_candidates_equity_probs(c, d.pre, eq.data(), probs.data());
  const int i2 = s.batch_evaluate_candidates_equity(c, d.pre, eq2.data());
  Probs best{};
  const int i3 = s.batch_evaluate_candidates_best_prob(c, d.pre, eq3.data(), &best);
  // With a null equity buffer and a probabilities buffer the operation must still pick the same
  // candidate as when equities are written.
  const int i4 = s.batch_evaluate_candidates_equity_probs(c, d.pre, nullptr, probs2.data());
  // A single candidate is index 0 whatever its equity; otherwise the batch operations give
  // precedence to finished candidates on ties.
  EXPECT_EQ(i1, n == 1 ? 0 : terminal_first_argmax(c, eq));
  EXPECT_EQ(i2, i1);
  EXPECT_EQ(i3, i1);
  EXPECT_EQ(i4, i1);
  // The best-probability operation must hand back exactly the probabilities the equity-and-probs
  // operation wrote for the chosen index.
  expect_probs_eq(best, probs[static_cast<std::size_t>(i1)]);
  bool first_network = true;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(eq2[i], eq[i]);
    EXPECT_EQ(eq3[i], eq[i]);
    expect_probs_eq(probs2[i], probs[i]);
    // The sequential probabilities for the same pre-move board are the reference for every
    // candidate, finished or not.
    const Probs want = s.evaluate_probs(c[i], d.pre);
    if (check_game_over(c[i]) != 0) {
      // A finished candidate's equity is its game-over code as a double (1, 2 or 3 for the mover's
      // win types).
      EXPECT_EQ(eq[i], static_cast<double>(check_game_over(c[i])));
      expect_probs_eq(probs[i], want);
    } else if (first_network) {
      expect_probs_eq(probs[i], want);  // the full pass that saves the base
      first_network = false;
    } else {
      // Later network candidates may differ from the full pass by rounding, but their equity must
      // come from exactly the probabilities that were written.
      expect_probs_near(probs[i], want);
      EXPECT_EQ(eq[i], probs_equity(keep_raw_values(probs[i])));
    }
    // Equity stays within 1e-5 of the sequential value, so the rounding never adds up beyond that.
    EXPECT_NEAR(eq[i], seq[i], 1e-5);
  }
}

// ---------------------------------------------------------------------------
// Five game-plan networks

struct FivePlans {
  // Indexed by GamePlan value; only index 0 (purerace) reads the Tesauro encoding, and the hidden
  // sizes 3, 5, 7, 9, 11 differ so that no two networks match by chance.
  std::array<NetPtr, 5> nets;
  std::shared_ptr<GamePlanStrategy> strategy;
  FivePlans() {
    for (int p = 0; p < 5; ++p)
      nets[static_cast<std::size_t>(p)] = make_net(p == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 100u + p, 3 + 2 * p);
    // The networks are passed in plan order, the same order the file constructor's hidden sizes
    // and member list use below.
    strategy = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
  }
  // Valid only for plans 0 to 4; the cast indexes the array directly.
  const NeuralNetwork& net(GamePlan p) const { return *nets[static_cast<std::size_t>(p)]; }
};

TEST(GamePlanStrategy, ScoresEachBoardWithTheNetworkOfTheDecidingBoard) {
  const FivePlans f;
  const GamePlanStrategy& s = *f.strategy;
  std::set<int> pre_plans, own_plans;
  for (const Decision& d : decisions()) {
    // The pre-move plan is gathered to show that all five plans appear as deciding boards in the
    // seeded decisions.
    const GamePlan pre_plan = classify_game_plan(d.pre);
    pre_plans.insert(pre_plan);
    for (const Board& c : d.candidates) {
      const int code = check_game_over(c);
      const GamePlan own = classify_game_plan(c);
      // Finished candidates are left out of the coverage count since no network scores them.
      if (code == 0) own_plans.insert(own);
      // The evaluated board decides; the race flag is ignored.
      expect_probs_eq(s.evaluate_probs(c, true), ref_probs(f.net(own), c));
      expect_probs_eq(s.evaluate_probs(c, false), ref_probs(f.net(own), c));
      // evaluate returns the code for a finished board and otherwise the equity of the candidate's
      // own-plan network output taken as is.
      EXPECT_EQ(s.evaluate(c, true),
                code != 0 ? code : probs_equity(keep_raw_values(ref_forward(f.net(own), c))));
      EXPECT_EQ(s.evaluate(c, false), s.evaluate(c, true));
      // The pre-move board decides.
      expect_probs_eq(s.evaluate_probs(c, d.pre), ref_probs(f.net(pre_plan), c));
      // probs_with_nn runs the chosen network even on a finished board, so the reference here is
      // the bare forward pass rather than ref_probs.
      expect_probs_eq(s.probs_with_nn(c, own), ref_forward(f.net(own), c));
    }
  }
  // All five plans must be reached both before and after a move; a change of seed or game count
  // that loses one fails here.
  EXPECT_EQ(pre_plans.size(), 5u);
  EXPECT_EQ(own_plans.size(), 5u);
}

TEST(GamePlanStrategy, SelectNnMapsEveryOtherValueToAttacking) {
  const FivePlans f;
  // In-range plans map one to one onto the five networks by index.
  for (int p = 0; p < 5; ++p) EXPECT_EQ(f.strategy->select_nn(static_cast<GamePlan>(p)), f.nets[static_cast<std::size_t>(p)].get());
  // Values outside 0 to 4 in either direction fall to the attacking network (index 2).
  EXPECT_EQ(f.strategy->select_nn(static_cast<GamePlan>(7)), f.nets[2].get());
  EXPECT_EQ(f.strategy->select_nn(static_cast<GamePlan>(-1)), f.nets[2].get());
  // A value outside the plans also reads the 244-input encoding.
  const Board start = starting_board();
  // Plan value 9 reaches the attacking network, so the extended encoding is used and the result
  // matches its bare forward pass.
  expect_probs_eq(f.strategy->probs_with_nn(start, static_cast<GamePlan>(9)), ref_forward(*f.nets[2], start));
}

TEST(GamePlanStrategy, BestMoveIndexByFlagUsesPureraceOrAttacking) {
  const FivePlans f;
  const GamePlanStrategy& s = *f.strategy;
  int lists = 0;
  for (const Decision& d : decisions()) {
    // Only lists with a real choice are compared; the count is checked after the loop.
    if (d.candidates.size() < 2) continue;
    ++lists;
    for (const bool race : {true, false}) {
      // The boolean overload ignores the boards' plans: true scores every candidate with purerace
      // and false with attacking.
      const NeuralNetwork& nn = f.net(race ? PLAN_PURERACE : PLAN_ATTACKING);
      std::vector<double> eq;
      for (const Board& c : d.candidates) {
        const int code = check_game_over(c);
        eq.push_back(code != 0 ? code : probs_equity(keep_raw_values(ref_forward(nn, c))));
      }
      // best_move_index gives finished candidates no precedence, so the plain first maximum is the
      // expected answer.
      EXPECT_EQ(s.best_move_index(d.candidates, race), first_argmax(eq));
    }
    std::vector<double> eq;
    for (const Board& c : d.candidates)
      eq.push_back(probs_equity(keep_raw_values(ref_probs(f.net(classify_game_plan(d.pre)), c))));
    for (std::size_t i = 0; i < eq.size(); ++i)
      if (check_game_over(d.candidates[i]) != 0) eq[i] = check_game_over(d.candidates[i]);
    EXPECT_EQ(s.best_move_index(d.candidates, d.pre), first_argmax(eq));
  }
  // At least 400 of the seeded decisions must offer two or more candidates, or the comparisons
  // above prove little.
  EXPECT_GT(lists, 400);
}

TEST(GamePlanStrategy, BatchOperationsAgreeWithSequentialEvaluation) {
  const FivePlans f;
  for (const Decision& d : decisions()) check_batch(*f.strategy, d);
}

TEST(GamePlanStrategy, EmptyAndSingleCandidateLists) {
  const FivePlans f;
  const GamePlanStrategy& s = *f.strategy;
  const Board start = starting_board();
  const std::vector<Board> none;
  // Sentinels 42 and 7 show that an empty list writes nothing to the outputs.
  double eq[2] = {42.0, 42.0};
  Probs pr[2] = {{7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}};
  Probs best = {7, 7, 7, 7, 7};
  // best_move_index returns 0 for an empty list while every evaluate operation returns -1, so
  // callers of the latter must check for -1 before indexing.
  EXPECT_EQ(s.best_move_index(none, true), 0);
  EXPECT_EQ(s.best_move_index(none, start), 0);
  EXPECT_EQ(s.evaluate_candidates_equity(none, start, eq), -1);
  EXPECT_EQ(s.batch_evaluate_candidates_equity(none, start, eq), -1);
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(none, start, eq, pr), -1);
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob(none, start, eq, &best), -1);
  EXPECT_EQ(eq[0], 42.0);
  EXPECT_EQ(pr[0][0], 7.f);
  EXPECT_EQ(best[0], 7.f);

  // One candidate: scored with the pre-move plan (anchoring at the start).
  const std::vector<Board> one = {possible_boards(start, 3, 1)[0]};
  // The start is classified as anchoring, so a single candidate after 3-1 is scored by the
  // anchoring network even though that candidate's own plan could differ.
  const Probs want = ref_forward(f.net(PLAN_ANCHORING), one[0]);
  EXPECT_EQ(s.best_move_index(one, start), 0);
  EXPECT_EQ(s.evaluate_candidates_equity(one, start, eq), 0);
  EXPECT_EQ(eq[0], probs_equity(keep_raw_values(want)));
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(one, start, eq, pr), 0);
  expect_probs_eq(pr[0], want);
  // A null equity buffer is allowed alongside a best-probability output.
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob(one, start, nullptr, &best), 0);
  expect_probs_eq(best, want);
  // Null outputs are skipped everywhere.
  EXPECT_EQ(s.evaluate_candidates_equity(one, start, nullptr), 0);
  EXPECT_EQ(s.batch_evaluate_candidates_equity(one, start, nullptr), 0);
  // Any seeded decision with two or more candidates works here; the ASSERT stops the test if index
  // 5 ever has fewer.
  const Decision& many = decisions()[5];
  ASSERT_GE(many.candidates.size(), 2u);
  std::vector<double> all(many.candidates.size());
  // With both outputs null the chosen index must still match the one found when equities are
  // written.
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(many.candidates, many.pre, nullptr, nullptr),
            s.batch_evaluate_candidates_equity(many.candidates, many.pre, all.data()));
  EXPECT_EQ(s.evaluate_candidates_equity(many.candidates, many.pre, nullptr),
            s.evaluate_candidates_equity(many.candidates, many.pre, all.data()));
}

// A network whose every output saturates scores any board exactly as a
// single win: equity 1.0, the equity of a finished single win.
NetPtr sure_win_net(int n_inputs) {
  // Weight scale 0.0 and three hidden units; only the output weights set below are relied on.
  auto nn = std::make_shared<NeuralNetwork>(3, n_inputs, 0.0f, 1u);
  float* out = nn->mutable_output_weights();
  // Each output owns a row of four weights for this three-hidden network; entry 3 of the row is
  // +20 for output 0 and -20 for the other four.
  for (int o = 0; o < 5; ++o) out[o * 4 + 3] = o == 0 ? 20.0f : -20.0f;
  return nn;
}

// The mover has borne everything off, the opponent one checker: a single win.
Board single_win() { return board_of({}, {{24, 1}}); }

TEST(GamePlanStrategy, FinishedCandidatesWinTiesInTheBatchOperationsOnly) {
  auto race = sure_win_net(TESAURO_INPUTS);
  auto contact = sure_win_net(EXTENDED_INPUTS);
  // The Tesauro network serves purerace and one extended network serves the four contact plans, so
  // every non-finished candidate scores equity 1.0.
  const GamePlanStrategy s(race, contact, contact, contact, contact);
  const Board start = starting_board();
  // A finished single win between two network candidates, all three with equity 1.0, so only the
  // tie rule decides.
  const std::vector<Board> cands = {possible_boards(start, 3, 1)[0], single_win(), possible_boards(start, 3, 1)[1]};
  ASSERT_EQ(check_game_over(cands[1]), 1);
  std::vector<double> eq(3);
  std::vector<Probs> probs(3);
  Probs best{};
  EXPECT_EQ(s.evaluate(cands[0], false), 1.0);
  // The sequential operations keep the first maximum, index 0, while the batch operations below
  // return the finished candidate at index 1.
  EXPECT_EQ(s.best_move_index(cands, false), 0);
  EXPECT_EQ(s.best_move_index(cands, start), 0);
  EXPECT_EQ(s.evaluate_candidates_equity(cands, start, eq.data()), 0);
  EXPECT_EQ(s.batch_evaluate_candidates_equity(cands, start, eq.data()), 1);
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(cands, start, eq.data(), probs.data()), 1);
  // All three equities are written as 1.0, so the differing index comes from the tie rule alone.
  EXPECT_EQ(eq, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob(cands, start, nullptr, &best), 1);
  expect_probs_eq(best, terminal_probs(1));
}

TEST(GamePlanStrategy, GammonCandidateScoresTwoInEveryOperation) {
  const FivePlans f;
  const GamePlanStrategy& s = *f.strategy;
  // The mover's last checker on its 1 point, the opponent with nothing off.
  const Board pre = board_of({{1, 1}}, {{24, 15}});
  // Candidate 0 is the pre-move board itself and candidate 1 bears off the last checker.
  const std::vector<Board> cands = {board_of({{1, 1}}, {{24, 15}}), board_of({}, {{24, 15}})};
  ASSERT_EQ(check_game_over(cands[1]), 2);
  std::vector<double> eq(2);
  std::vector<Probs> probs(2);
  EXPECT_EQ(s.evaluate(cands[1], true), 2.0);
  expect_probs_eq(s.evaluate_probs(cands[1], pre), terminal_probs(2));
  // The gammon's equity of 2.0 is written and chosen by both the sequential and the batch
  // operation.
  EXPECT_EQ(s.evaluate_candidates_equity(cands, pre, eq.data()), 1);
  EXPECT_EQ(eq[1], 2.0);
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(cands, pre, eq.data(), probs.data()), 1);
  EXPECT_EQ(eq[1], 2.0);
  expect_probs_eq(probs[1], terminal_probs(2));
}

TEST(GamePlanStrategy, FileConstructorLoadsInPlanOrder) {
  const FivePlans f;
  std::array<std::string, 5> paths;
  // Each network is saved to its own file so the file constructor can be checked against the
  // in-memory one.
  for (int p = 0; p < 5; ++p) paths[p] = save(f.nets[p], "five_" + std::to_string(p) + ".w");
  // The hidden sizes 3, 5, 7, 9, 11 must match the saved files; the input counts come from the
  // files.
  const GamePlanStrategy s(paths[0], paths[1], paths[2], paths[3], paths[4], 3, 5, 7, 9, 11);
  const NetPtr* members[5] = {&s.purerace_nn, &s.racing_nn, &s.attacking_nn, &s.priming_nn, &s.anchoring_nn};
  for (int p = 0; p < 5; ++p) {
    const NeuralNetwork& nn = **members[p];
    // The input counts 196 and 244 are read from the files, since the constructor is given only
    // hidden sizes.
    EXPECT_EQ(nn.n_inputs(), p == 0 ? 196 : 244);
    EXPECT_EQ(nn.hidden_weights(), f.nets[p]->hidden_weights());
    EXPECT_EQ(nn.output_weights(), f.nets[p]->output_weights());
    // A freshly loaded network must have its transposed copy ready before any batch pass.
    EXPECT_TRUE(nn.transposed_valid());
  }
  const Decision& d = decisions()[40];
  // Loaded and in-memory strategies must give identical probabilities for every candidate of one
  // decision.
  for (const Board& c : d.candidates) expect_probs_eq(s.evaluate_probs(c, d.pre), f.strategy->evaluate_probs(c, d.pre));

  // The vector form: same networks.
  const GamePlanStrategy v(std::vector<std::string>(paths.begin(), paths.end()), std::vector<int>{3, 5, 7, 9, 11});
  EXPECT_EQ(v.priming_nn->hidden_weights(), f.nets[3]->hidden_weights());
}

TEST(GamePlanStrategy, FileConstructorReportsTheFirstFileThatDoesNotLoad) {
  const FivePlans f;
  std::array<std::string, 5> paths;
  for (int p = 0; p < 5; ++p) paths[p] = save(f.nets[p], "fail_" + std::to_string(p) + ".w");
  const std::array<const char*, 5> names = {"purerace", "racing", "attacking", "priming", "anchoring"};
  const std::array<int, 5> sizes = {3, 5, 7, 9, 11};
  for (int bad = 0; bad < 5; ++bad) {
    // Every file from `bad` on is missing: the message names the first.
    auto p = paths;
    // Every path from bad onwards points to a missing file, so the message naming index bad shows
    // that loading stops at the first failure in plan order.
    for (int k = bad; k < 5; ++k) p[k] = temp_path("missing_" + std::to_string(k) + ".w");
    EXPECT_THROW(GamePlanStrategy(p[0], p[1], p[2], p[3], p[4], 3, 5, 7, 9, 11), std::runtime_error);
    // The message text is fixed: "Failed to load", the plan name, "weights:", and the path.
    EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanStrategy(p[0], p[1], p[2], p[3], p[4], 3, 5, 7, 9, 11); }),
              std::string("Failed to load ") + names[bad] + " weights: " + p[bad]);
    // A file of another shape does not load either.
    auto s = sizes;
    // Only the hidden size of slot bad is off by one, so every file exists but that one has the
    // wrong shape and is reported with its own path.
    s[bad] += 1;
    EXPECT_EQ(thrown_message<std::exception>([&] {
                GamePlanStrategy(paths[0], paths[1], paths[2], paths[3], paths[4], s[0], s[1], s[2], s[3], s[4]);
              }),
              std::string("Failed to load ") + names[bad] + " weights: " + paths[bad]);
  }
}

TEST(GamePlanStrategy, VectorConstructorChecksInOrder) {
  const FivePlans f;
  std::vector<std::string> paths;
  for (int p = 0; p < 5; ++p) paths.push_back(save(f.nets[p], "vec_" + std::to_string(p) + ".w"));
  const std::vector<int> sizes = {3, 5, 7, 9, 11};
  const std::string missing = temp_path("vec_missing.w");
  // Too short: the checked access at index 4 fails before any file is read
  // (missing paths would fail otherwise), hidden sizes first.
  const std::vector<std::string> four_missing(4, missing);
  EXPECT_THROW(GamePlanStrategy(four_missing, sizes), std::out_of_range);
  // Five paths with four sizes also fails on the checked access before any file is read.
  EXPECT_THROW(GamePlanStrategy(std::vector<std::string>(5, missing), std::vector<int>{3, 5, 7, 9}),
               std::out_of_range);
  // The out_of_range text carries the size of the vector whose access failed; 3 shows that the
  // sizes vector is read before the four-entry paths vector.
  const std::string both_short =
      thrown_message<std::exception>([&] { GamePlanStrategy(four_missing, std::vector<int>{3, 5, 7}); });
  EXPECT_NE(both_short.find("(which is 3)"), std::string::npos) << both_short;
  // Too long: the first five load, then the count is refused.
  auto six = paths;
  six.push_back(missing);
  auto six_sizes = sizes;
  six_sizes.push_back(1);
  const char* count_msg = "GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes";
  // Refused as invalid_argument, not as a load failure.
  EXPECT_THROW(GamePlanStrategy(six, six_sizes), std::invalid_argument);
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanStrategy(six, six_sizes); }), count_msg);
  // The same message whether the paths, the sizes or both have the sixth entry.
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanStrategy(six, sizes); }), count_msg);
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanStrategy(paths, six_sizes); }), count_msg);
  // A failed load among the first five comes first.
  six[2] = missing;
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanStrategy(six, six_sizes); }),
            "Failed to load attacking weights: " + missing);
}

TEST(GamePlanStrategy, NetworkConstructorRefusesMissingOrMisshapedNetworks) {
  const FivePlans f;
  const auto& n = f.nets;
  // A null network in any slot is refused as invalid_argument.
  EXPECT_THROW(GamePlanStrategy(nullptr, n[1], n[2], n[3], n[4]), std::invalid_argument);
  EXPECT_THROW(GamePlanStrategy(n[0], n[1], n[2], nullptr, n[4]), std::invalid_argument);
  // The racing network (244 inputs) in the purerace slot is refused, and so is the Tesauro network
  // in a contact slot below.
  EXPECT_THROW(GamePlanStrategy(n[1], n[1], n[2], n[3], n[4]), std::invalid_argument);
  EXPECT_THROW(GamePlanStrategy(n[0], n[0], n[2], n[3], n[4]), std::invalid_argument);
  // A network with 200 inputs is refused in a contact slot.
  EXPECT_THROW(GamePlanStrategy(n[0], n[1], n[2], n[3], make_net(200, 1)), std::invalid_argument);
  // The same network may serve several plans.
  const GamePlanStrategy shared(n[0], n[2], n[2], n[2], n[2]);
  EXPECT_EQ(shared.racing_nn, shared.anchoring_nn);
}

// Several threads scoring with one strategy at once, through networks of
// different sizes: each thread's incremental base must stay its own, so every
// result equals the one computed alone.
TEST(GamePlanStrategy, BatchOperationsFromSeveralThreadsAtOnce) {
  const FivePlans f;
  const GamePlanStrategy& s = *f.strategy;
  const auto& ds = decisions();
  // Each decision is first scored on its own in a single thread; these are the expected results.
  std::vector<std::vector<double>> alone(ds.size());
  std::vector<std::vector<Probs>> alone_probs(ds.size());
  for (std::size_t k = 0; k < ds.size(); ++k) {
    alone[k].resize(ds[k].candidates.size());
    alone_probs[k].resize(ds[k].candidates.size());
    s.batch_evaluate_candidates_equity_probs(ds[k].candidates, ds[k].pre, alone[k].data(), alone_probs[k].data());
  }
  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep)
        for (std::size_t j = 0; j < ds.size(); ++j) {
          // The threads walk the decisions in different orders.
          const std::size_t k = (j * static_cast<std::size_t>(2 * t + 1) + static_cast<std::size_t>(rep)) % ds.size();
          const auto& c = ds[k].candidates;
          std::vector<double> eq(c.size());
          std::vector<Probs> probs(c.size());
          Probs best{};
          // -2 marks that no operation ran; every switch case overwrites it.
          int i = -2;
          // (j + t) % 3 rotates the three batch operations, so threads call different operations
          // on the same strategy at the same moment.
          switch ((j + static_cast<std::size_t>(t)) % 3) {
            case 0: i = s.batch_evaluate_candidates_equity(c, ds[k].pre, eq.data()); break;
            case 1: i = s.batch_evaluate_candidates_equity_probs(c, ds[k].pre, eq.data(), probs.data()); break;
            default: i = s.batch_evaluate_candidates_best_prob(c, ds[k].pre, eq.data(), &best); break;
          }
          // Equities must match the single-thread run exactly, not within a tolerance.
          if (eq != alone[k]) ++mismatches[static_cast<std::size_t>(t)];
          // The best probabilities are checked only in the best-prob case and only when a
          // candidate was chosen.
          if (!c.empty() && i >= 0 && (j + static_cast<std::size_t>(t)) % 3 == 2) {
            const Probs& want = alone_probs[k][static_cast<std::size_t>(i)];
            for (int o = 0; o < 5; ++o)
              if (best[o] != want[o]) ++mismatches[static_cast<std::size_t>(t)];
          }
        }
    });
  for (auto& th : threads) th.join();
  // Each thread counts into its own slot, and the counts are read only after every thread has
  // joined.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// Seventeen plan-pair networks

struct Pairs {
  std::array<NetPtr, 17> nets;
  std::shared_ptr<GamePlanPairStrategy> strategy;
  Pairs() {
    // Slot 0 is purerace with the Tesauro encoding, and hidden sizes cycle through 3 to 6 so that
    // neighbouring slots differ.
    for (int i = 0; i < 17; ++i) nets[i] = make_net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 200u + i, 3 + i % 4);
    strategy = std::make_shared<GamePlanPairStrategy>(nets);
  }
};

TEST(GamePlanPairStrategy, SelectsThePairOfBothSidesPlans) {
  const Pairs f;
  const GamePlanPairStrategy& s = *f.strategy;
  // The start is anchoring against anchoring: 4*4 + 4 - 4 = 16.
  EXPECT_EQ(s.select_nn_idx(starting_board()), 16);  // anch_anch
  // Every checker of both sides in its own home board is a pure race, index 0.
  EXPECT_EQ(s.select_nn_idx(board_of({{6, 5}, {5, 5}, {4, 5}}, {{20, 5}, {21, 5}, {22, 5}})), 0);
  // After 3-1 played 8/5 6/5: attacking against anchoring, and mirrored.
  Board b = starting_board();
  // These three steps play 3-1 as 8/5 6/5 on the starting board.
  b[8] -= 1;
  b[6] -= 1;
  b[5] += 2;
  // Attacking (2) against anchoring (4): 8 + 4 - 4 = 8; flipped, anchoring against attacking: 16 +
  // 2 - 4 = 14.
  EXPECT_EQ(s.select_nn_idx(b), 8);         // att_anch
  EXPECT_EQ(s.select_nn_idx(flip(b)), 14);  // anch_att
  std::set<int> seen;
  for (const Decision& d : decisions()) {
    const int i = s.select_nn_idx(d.pre);
    seen.insert(i);
    const GamePlan own = classify_game_plan(d.pre);
    // A pure race for the mover selects 0 from either side's point of view.
    if (own == PLAN_PURERACE) {
      EXPECT_EQ(i, 0);
      EXPECT_EQ(s.select_nn_idx(flip(d.pre)), 0);
      continue;
    }
    const int opp = classify_game_plan(flip(d.pre));
    // The same index as pair_class written with plans shifted down by one: 4*(own-1) + (opp-1) +
    // 1.
    EXPECT_EQ(i, 4 * (own - 1) + (opp - 1) + 1);
    // The flipped board exchanges the two plans.
    EXPECT_EQ(s.select_nn_idx(flip(d.pre)), 4 * (opp - 1) + (own - 1) + 1);
  }
  // At least 15 of the 17 pairs must occur among the seeded pre-move boards.
  EXPECT_GE(seen.size(), 15u);
}

TEST(GamePlanPairStrategy, ScoresWithTheNetworkOfThePair) {
  const Pairs f;
  const GamePlanPairStrategy& s = *f.strategy;
  std::set<int> used;
  for (const Decision& d : decisions()) {
    const int pre_idx = pair_class(d.pre);
    used.insert(pre_idx);
    for (const Board& c : d.candidates) {
      const int own_idx = pair_class(c);
      // The pre-move board picks the pair network, while the boolean overload below lets each
      // candidate pick its own.
      expect_probs_eq(s.evaluate_probs(c, d.pre), ref_probs(*f.nets[pre_idx], c));
      expect_probs_eq(s.evaluate_probs(c, false), ref_probs(*f.nets[own_idx], c));
      const int code = check_game_over(c);
      EXPECT_EQ(s.evaluate(c, true),
                code != 0 ? code : probs_equity(keep_raw_values(ref_forward(*f.nets[own_idx], c))));
      // evaluate_with_nn skips the game-over check and returns the equity of the given network's
      // bare output.
      EXPECT_EQ(s.evaluate_with_nn(c, own_idx), probs_equity(keep_raw_values(ref_forward(*f.nets[own_idx], c))));
    }
    if (d.candidates.size() >= 2) {
      for (const bool race : {true, false}) {
        std::vector<double> eq;
        for (const Board& c : d.candidates)
          eq.push_back(check_game_over(c) != 0 ? check_game_over(c)
                                               : probs_equity(keep_raw_values(
                                                     ref_forward(*f.nets[race ? 0 : 6], c))));
        EXPECT_EQ(s.best_move_index(d.candidates, race), first_argmax(eq));
      }
    }
    check_batch(s, d);
  }
  EXPECT_GE(used.size(), 15u);
  // Indexes outside 0 to 16 are refused as out_of_range.
  EXPECT_THROW(s.probs_with_nn(starting_board(), 17), std::out_of_range);
  EXPECT_THROW(s.probs_with_nn(starting_board(), -1), std::out_of_range);
}

TEST(GamePlanPairStrategy, ArrayConstructorSharesNetworksAndRebuildsStaleCopies) {
  std::array<NetPtr, 17> nets;
  nets[0] = make_net(TESAURO_INPUTS, 1);
  auto contact = make_net(EXTENDED_INPUTS, 2);
  // Editing a hidden weight through the mutable pointer marks the transposed copy stale, as the
  // ASSERT confirms.
  contact->mutable_hidden_weights()[0] += 0.5f;  // marks the transposed copy stale
  ASSERT_FALSE(contact->transposed_valid());
  for (int i = 1; i < 17; ++i)
    if (i != 11) nets[i] = contact;
  const GamePlanPairStrategy s(nets);
  // The constructor rebuilds the stale transposed copy of the network it was given, not of a copy.
  EXPECT_TRUE(contact->transposed_valid());
  // The strategy keeps the caller's pointer, so slot 16 is the very network built above.
  EXPECT_EQ(s.networks[16], contact);
  EXPECT_FALSE(s.networks[11]);
  const Board start = starting_board();
  expect_probs_eq(s.evaluate_probs(start, start), ref_forward(*contact, start));
  // An empty entry is never evaluated: asking for it is an error.
  EXPECT_THROW(s.probs_with_nn(start, 11), std::runtime_error);
  // Wrong input counts are refused.
  auto wrong = nets;
  // A 244-input network in slot 0 and the Tesauro network in slot 5 are both refused.
  wrong[0] = contact;
  EXPECT_THROW(GamePlanPairStrategy{wrong}, std::invalid_argument);
  wrong = nets;
  wrong[5] = nets[0];
  EXPECT_THROW(GamePlanPairStrategy{wrong}, std::invalid_argument);
}

TEST(GamePlanPairStrategy, AllFinishedCandidatesNeedNoNetwork) {
  // A strategy with all 17 slots empty can still be built and can score lists whose candidates are
  // all finished.
  const GamePlanPairStrategy s(std::array<NetPtr, 17>{});
  const Board pre = board_of({{1, 2}}, {{24, 15}});
  const std::vector<Board> cands = {board_of({}, {{23, 1}}), board_of({}, {{24, 15}}), board_of({}, {{5, 15}})};
  std::vector<double> eq(3);
  std::vector<Probs> probs(3);
  Probs best{};
  // The codes are 1, 2 and 3, so the last candidate is chosen and its terminal probabilities are
  // the best.
  EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(cands, pre, eq.data(), probs.data()), 2);
  EXPECT_EQ(eq, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(s.batch_evaluate_candidates_best_prob(cands, pre, nullptr, &best), 2);
  expect_probs_eq(best, terminal_probs(3));
}

std::vector<std::string> save_all(const std::vector<NetPtr>& nets, const std::string& prefix) {
  std::vector<std::string> paths;
  // File names are the prefix followed by the index, so slot i's file is found by its position.
  for (std::size_t i = 0; i < nets.size(); ++i) paths.push_back(save(nets[i], prefix + std::to_string(i) + ".w"));
  return paths;
}

std::vector<int> hidden_of(const std::vector<NetPtr>& nets) {
  std::vector<int> h;
  // Hidden sizes are read back from the networks so the load sizes always match the saved files.
  for (const auto& n : nets) h.push_back(n->n_hidden());
  return h;
}

TEST(GamePlanPairStrategy, FileConstructorCountsAndLoadErrors) {
  const Pairs f;
  const std::vector<NetPtr> nets(f.nets.begin(), f.nets.end());
  auto paths = save_all(nets, "pair_");
  auto sizes = hidden_of(nets);
  // Loads all 17 files; the checks compare each slot's weights and input count with the saved
  // network.
  const GamePlanPairStrategy s(paths, sizes);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(s.networks[i]->hidden_weights(), nets[i]->hidden_weights());
    EXPECT_EQ(s.networks[i]->n_inputs(), i == 0 ? 196 : 244);
  }
  // Counts come before any file: missing paths are not reported.
  const std::vector<std::string> missing16(16, temp_path("pair_missing.w"));
  // The counts are checked before any file, so 16 missing paths give the count message, with paths
  // and sizes counted as 16/17.
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanPairStrategy(missing16, std::vector<int>(17, 3)); }),
            "GamePlanPairStrategy requires exactly 17 weight paths and hidden sizes, got 16/17");
  EXPECT_EQ(thrown_message<std::exception>([&] {
              GamePlanPairStrategy(std::vector<std::string>(17, missing16[0]), std::vector<int>(18, 3));
            }),
            "GamePlanPairStrategy requires exactly 17 weight paths and hidden sizes, got 17/18");
  // With slots 13 and 14 both missing, only 13 is named, by its pair name anch_race (4*4 + 1 - 4 =
  // 13).
  auto bad = paths;
  bad[13] = temp_path("pair_missing13.w");
  bad[14] = temp_path("pair_missing14.w");
  EXPECT_THROW(GamePlanPairStrategy(bad, sizes), std::runtime_error);
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanPairStrategy(bad, sizes); }),
            "Failed to load weights for anch_race: " + bad[13]);
  auto wrong_size = sizes;
  // A wrong size makes an existing file fail; slot 6 is named att_att and slot 0 purerace.
  wrong_size[6] += 1;
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanPairStrategy(paths, wrong_size); }),
            "Failed to load weights for att_att: " + paths[6]);
  wrong_size = sizes;
  wrong_size[0] += 1;
  EXPECT_EQ(thrown_message<std::exception>([&] { GamePlanPairStrategy(paths, wrong_size); }),
            "Failed to load weights for purerace: " + paths[0]);
}

// ---------------------------------------------------------------------------
// Backgame-aware pair strategy

struct Backgame {
  std::vector<NetPtr> nets;
  std::vector<std::string> paths;
  std::unique_ptr<BackgameAwarePairStrategy> plain;   // 19 networks
  std::unique_ptr<BackgameAwarePairStrategy> hybrid;  // 21 networks
  Backgame() {
    // 21 networks: slot 0 is Tesauro, and hidden sizes cycle through 2 to 6.
    for (int i = 0; i < 21; ++i) nets.push_back(make_net(i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 300u + i, 2 + i % 5));
    paths = save_all(nets, "bg_");
    const auto sizes = hidden_of(nets);
    // The plain strategy gets only the first 19 files; the hybrid gets all 21.
    plain = std::make_unique<BackgameAwarePairStrategy>(std::vector<std::string>(paths.begin(), paths.begin() + 19),
                                                        std::vector<int>(sizes.begin(), sizes.begin() + 19));
    hybrid = std::make_unique<BackgameAwarePairStrategy>(paths, sizes);
  }
};

const Backgame& backgame() {
  // Built once and shared, so the 21 weight files are saved once for all the backgame tests.
  static const Backgame b;
  return b;
}

// Anchoring side to move (points 20 and 21 held) against a racing opponent
// whose checkers are all out of the mover's home board.
const std::initializer_list<std::pair<int, int>> RACING_OPP = {{12, 8}, {19, 6}, {15, 1}};

struct IndexCase {
  const char* name;
  Board board;
  // The index expected from the 19-network strategy; hybrid is the one expected from the
  // 21-network strategy.
  int plain;
  int hybrid;
};

std::vector<IndexCase> index_cases() {
  return {
      // 180 against 150 pips, two anchors, four checkers back.
      {"two anchors", board_of({{20, 2}, {21, 2}, {13, 5}, {8, 3}, {3, 3}}, RACING_OPP), 17, 17},
      {"three anchors", board_of({{20, 2}, {21, 2}, {22, 2}, {13, 5}, {8, 2}, {3, 2}}, RACING_OPP), 17, 21},
      // Two anchors, seven back: 200 pips blend, 199 do not.
      {"seven back 200", board_of({{20, 2}, {21, 2}, {22, 1}, {23, 1}, {24, 1}, {6, 7}, {7, 1}}, RACING_OPP), 17, 21},
      {"seven back 199", board_of({{20, 2}, {21, 2}, {22, 1}, {23, 1}, {24, 1}, {6, 8}}, RACING_OPP), 17, 17},
      {"six back 200", board_of({{20, 2}, {21, 2}, {22, 1}, {23, 1}, {8, 8}, {9, 1}}, RACING_OPP), 17, 17},
      // Not behind in the race, or one anchor only: the ordinary anch_race.
      {"equal pips", board_of({{20, 2}, {21, 2}, {13, 5}, {8, 3}, {3, 3}}, {{11, 11}, {19, 2}, {18, 2}}), 13, 13},
      {"one anchor", board_of({{20, 2}, {21, 1}, {22, 1}, {13, 5}, {8, 3}, {3, 3}}, RACING_OPP), 13, 13},
  };
}

TEST(BackgameAwarePairStrategy, HandBuiltBackgamesAndTheirMirrors) {
  const Backgame& f = backgame();
  for (const IndexCase& c : index_cases()) {
    SCOPED_TRACE(c.name);
    // Every case must be anchoring against racing, whose ordinary pair index is 13 (4*4 + 2 - 4).
    ASSERT_EQ(classify_game_plan(c.board), PLAN_ANCHORING);
    ASSERT_EQ(classify_game_plan(flip(c.board)), PLAN_RACING);
    EXPECT_EQ(f.plain->select_nn_idx(c.board), c.plain);
    EXPECT_EQ(f.hybrid->select_nn_idx(c.board), c.hybrid);
    // The flipped board: the opponent holds the backgame.
    const auto mirror = [](int i) { return i == 17 ? 18 : i == 21 ? 22 : i == 13 ? 4 : i; };
    EXPECT_EQ(f.plain->select_nn_idx(flip(c.board)), mirror(c.plain));
    EXPECT_EQ(f.hybrid->select_nn_idx(flip(c.board)), mirror(c.hybrid));
  }
  // An ordinary position keeps its pair index, 16 for the start.
  EXPECT_EQ(f.hybrid->select_nn_idx(starting_board()), 16);
}

TEST(BackgameAwarePairStrategy, OrdinaryPairsAsThePairStrategy) {
  const Backgame& f = backgame();
  std::set<int> seen;
  for (const Decision& d : decisions()) {
    const int pair = pair_class(d.pre);
    const int i = f.hybrid->select_nn_idx(d.pre);
    seen.insert(i);
    // Only anch_race (13) and race_anch (4) may turn into backgame indexes; every other pair keeps
    // its pair_class value.
    if (pair == 13) {
      EXPECT_TRUE(i == 13 || i == 17 || i == 21);
    } else if (pair == 4) {
      EXPECT_TRUE(i == 4 || i == 18 || i == 22);
    } else {
      EXPECT_EQ(i, pair);
    }
    const int j = f.plain->select_nn_idx(d.pre);
    // The plain strategy picks the same backgame network but never blends, so 21 reads as 17 and
    // 22 as 18.
    EXPECT_EQ(j, i == 21 ? 17 : i == 22 ? 18 : i);
  }
  // The seeded decisions must reach all four backgame indexes.
  for (const int i : {17, 18, 21, 22}) EXPECT_TRUE(seen.count(i)) << i;
}

TEST(BackgameAwarePairStrategy, PartnerWeights) {
  using B = BackgameAwarePairStrategy;
  // Two anchors at 170 pips or below: base weight 0.3 on the partner, so 0.7 stays on the backgame
  // network.
  EXPECT_EQ(B::partner_weight(2, 170), 0.3f);
  EXPECT_EQ(1.0f - B::partner_weight(2, 170), 0.7f);
  // At 200 pips the base is scaled by 1.5: 30 of the 60 pips from 170 to 230.
  EXPECT_EQ(B::partner_weight(2, 200), 0.3f * 1.5f);
  EXPECT_NEAR(B::partner_weight(2, 200), 0.45f, 1e-7f);
  // From 230 pips on the weight is twice the base: 0.6 at 230 and at 300.
  EXPECT_EQ(B::partner_weight(2, 230), 0.6f);
  EXPECT_EQ(B::partner_weight(2, 300), 0.6f);
  EXPECT_EQ(1.0f - B::partner_weight(2, 230), 0.39999998f);
  // Three anchors at 230: weight 0.7 (base 0.35 doubled), 0.3 left; four anchors at 240: 0.8.
  EXPECT_EQ(1.0f - B::partner_weight(3, 230), 0.3f);
  EXPECT_EQ(1.0f - B::partner_weight(4, 240), 0.19999999f);
  // At or below 170 pips the base is 0.3 for one or two anchors, 0.35 for three and 0.4 for four
  // or five.
  EXPECT_EQ(1.0f - B::partner_weight(3, 100), 0.65f);
  EXPECT_EQ(B::partner_weight(4, 150), 0.4f);
  EXPECT_EQ(1.0f - B::partner_weight(5, 150), 0.6f);
  EXPECT_EQ(B::partner_weight(1, 150), 0.3f);
  // Inside the ramp: one fused multiply-add for the bracket.
  for (int f = 171; f < 230; ++f)
    EXPECT_EQ(B::partner_weight(3, f), 0.35f * std::fma(static_cast<float>(f - 170), 0.016666668f, 1.0f)) << f;
}

TEST(BackgameAwarePairStrategy, BlendsTheBackgameNetworkWithItsPartner) {
  const Backgame& f = backgame();
  int blends = 0;
  for (const Decision& d : decisions())
    for (const Board& c : d.candidates) {
      // The candidate itself decides here; only own (21) and opponent (22) blends are checked.
      const int i = f.hybrid->select_nn_idx(c);
      if (i != 21 && i != 22) continue;
      ++blends;
      const bool own = i == 21;
      // a comes from the backgame network (17 own, 18 opponent) and b from its partner (19 or 20).
      const Probs a = ref_forward(*f.nets[own ? 17 : 18], c);
      const Probs b = ref_forward(*f.nets[own ? 19 : 20], c);
      const auto pips = pip_counts(c);
      // The weight uses the backgame side's anchor count and that side's pip count: first when
      // own, second otherwise.
      const float w = BackgameAwarePairStrategy::partner_weight(BackgameAwarePairStrategy::backgame_anchors(c, own),
                                                                own ? pips.first : pips.second);
      Probs want;
      // One fused multiply-add per output: (1 - w)·a + w·b, rounded once.
      for (int k = 0; k < 5; ++k) want[k] = std::fma(1.0f - w, a[k], w * b[k]);
      expect_probs_eq(f.hybrid->blended_backgame_probs(c, own), want);
      // Asking for index 21 or 22 directly also returns the blend.
      expect_probs_eq(f.hybrid->probs_with_nn(c, i), want);
      if (check_game_over(c) == 0) expect_probs_eq(f.hybrid->evaluate_probs(c, true), want);
    }
  EXPECT_GT(blends, 100);
  // The plain strategy holds no partner networks, so blending and indexes 19 to 23 are refused.
  EXPECT_THROW(f.plain->blended_backgame_probs(starting_board(), true), std::out_of_range);
  for (const int bad : {19, 20, 21, 22, 23, -1}) EXPECT_THROW(f.plain->probs_with_nn(starting_board(), bad), std::out_of_range);
  EXPECT_THROW(f.hybrid->probs_with_nn(starting_board(), 23), std::out_of_range);
}

TEST(BackgameAwarePairStrategy, ScoresWithTheSelectedNetwork) {
  const Backgame& f = backgame();
  for (const auto* s : {f.plain.get(), f.hybrid.get()})
    for (const Decision& d : decisions()) {
      const int pre_idx = s->select_nn_idx(d.pre);
      for (const Board& c : d.candidates) {
        const int code = check_game_over(c);
        // Indexes above 20 exist only in the hybrid and mean a blend, with own true for 21.
        const Probs want = code != 0 ? terminal_probs(code)
                           : pre_idx > 20 ? f.hybrid->blended_backgame_probs(c, pre_idx == 21)
                                          : ref_forward(*f.nets[pre_idx], c);
        expect_probs_eq(s->evaluate_probs(c, d.pre), want);
      }
      if (d.candidates.size() >= 2) {
        // The race flag picks purerace or att_att, backgame or not.
        for (const bool race : {true, false}) {
          std::vector<double> eq;
          for (const Board& c : d.candidates)
            eq.push_back(check_game_over(c) != 0 ? check_game_over(c)
                                                 : probs_equity(keep_raw_values(
                                                       ref_forward(*f.nets[race ? 0 : 6], c))));
          EXPECT_EQ(s->best_move_index(d.candidates, race), first_argmax(eq));
        }
      }
    }
}

TEST(BackgameAwarePairStrategy, BatchOperations) {
  const Backgame& f = backgame();
  int blended_lists = 0;
  for (const auto* s : {f.plain.get(), f.hybrid.get()})
    for (const Decision& d : decisions()) {
      const int idx = s->select_nn_idx(d.pre);
      // Lists that are not blended, and single candidates, go through the ordinary batch checks.
      if (idx < 21 || d.candidates.size() < 2) {
        check_batch(*s, d);
        continue;
      }
      // Blended lists: candidate order, exactly the sequential scores.
      ++blended_lists;
      const std::size_t n = d.candidates.size();
      std::vector<double> seq(n), eq(n), eq2(n);
      std::vector<Probs> probs(n);
      Probs best{};
      const int i = s->evaluate_candidates_equity(d.candidates, d.pre, seq.data());
      // Blended lists give exactly the sequential equities and index, with no incremental-pass
      // tolerance.
      EXPECT_EQ(s->batch_evaluate_candidates_equity(d.candidates, d.pre, eq.data()), i);
      EXPECT_EQ(eq, seq);
      EXPECT_EQ(s->batch_evaluate_candidates_equity_probs(d.candidates, d.pre, eq2.data(), probs.data()), i);
      EXPECT_EQ(eq2, seq);
      EXPECT_EQ(s->batch_evaluate_candidates_best_prob(d.candidates, d.pre, nullptr, &best), i);
      expect_probs_eq(best, probs[static_cast<std::size_t>(i)]);
      // Each blended candidate's probabilities equal its sequential ones.
      for (std::size_t k = 0; k < n; ++k) expect_probs_eq(probs[k], s->evaluate_probs(d.candidates[k], d.pre));
    }
  // More than ten blended lists across both strategies must occur for the check to mean anything.
  EXPECT_GT(blended_lists, 10);
}

TEST(BackgameAwarePairStrategy, ConstructorCountsAndLoadErrors) {
  const Backgame& f = backgame();
  // The flag is set only when 21 networks were given.
  EXPECT_FALSE(f.plain->hybrid);
  EXPECT_TRUE(f.hybrid->hybrid);
  ASSERT_EQ(f.hybrid->networks.size(), 21u);
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(f.hybrid->networks[i]->hidden_weights(), f.nets[i]->hidden_weights());
    EXPECT_EQ(f.hybrid->networks[i]->n_inputs(), i == 0 ? 196 : 244);
  }
  const std::string missing = temp_path("bg_missing.w");
  // Builds with the given numbers of missing paths and sizes, so only the count check can fail
  // first.
  const auto msg = [&](int paths, int sizes) {
    return thrown_message<std::exception>([&] {
      BackgameAwarePairStrategy(std::vector<std::string>(static_cast<std::size_t>(paths), missing),
                                std::vector<int>(static_cast<std::size_t>(sizes), 3));
    });
  };
  const std::string head = "BackgameAwarePairStrategy requires 19 or 21 weight paths and matching hidden sizes, got ";
  // Only 19 or 21 with matching sizes are accepted: 20, 17 and any mismatch are refused before
  // loading.
  EXPECT_EQ(msg(20, 20), head + "20/20");
  EXPECT_EQ(msg(19, 18), head + "19/18");
  EXPECT_EQ(msg(19, 21), head + "19/21");
  EXPECT_EQ(msg(17, 17), head + "17/17");
  EXPECT_EQ(msg(21, 19), head + "21/19");
  auto paths = f.paths;
  // With 17 and 18 missing, the first failure, index 17, is named.
  paths[17] = missing;
  paths[18] = missing;
  const auto sizes = hidden_of(f.nets);
  EXPECT_THROW(BackgameAwarePairStrategy(paths, sizes), std::runtime_error);
  EXPECT_EQ(thrown_message<std::exception>([&] { BackgameAwarePairStrategy(paths, sizes); }),
            "Failed to load weights for index 17: " + missing);
  auto wrong = sizes;
  // A wrong size for slot 0 makes its existing file fail to load.
  wrong[0] += 1;
  EXPECT_EQ(thrown_message<std::exception>([&] { BackgameAwarePairStrategy(f.paths, wrong); }),
            "Failed to load weights for index 0: " + f.paths[0]);
}

}  // namespace
