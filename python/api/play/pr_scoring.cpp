// Python face of performance-rating scoring: the decisions arrive as a list
// of dicts and are converted and checked in full, with the interpreter lock
// held, before any weights file is read; the lock is released around the
// scoring only.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/game_plan.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/play/pr_scoring.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"

namespace tamrel::py_api {

namespace {

// The entry `key` of a decision, through the caller's code where a dict
// subclass reads its items itself.
CallerMade<> entry_of(const py::handle d, const char* key) {
  // A null result means the lookup raised in Python; error_already_set carries that exception out
  // as it is, whatever its type.
  CallerMade<> v = caller_item(d, py::str(key));
  if (!v) throw py::error_already_set();
  return v;
}

// Builds one PRDecision from a dict-like item; index only labels error messages. Py_NewRef takes a
// new reference, so d owns one whether it keeps the item or the dict built from it.
PRDecision to_decision(const py::handle item, std::size_t index) {
  // A dict (or subclass) as it is; anything else through dict(), so that a
  // list of key-value pairs is accepted too.
  CallerMade<> d(Py_NewRef(item.ptr()));
  if (!py::isinstance<py::dict>(item)) {
    d = caller_dict(item);
    if (!d) throw py::error_already_set();
  }
  PRDecision out;
  out.board = to_board(py::cast<std::vector<int>>(entry_of(d, "board")));
  const auto dice = py::cast<std::vector<int>>(entry_of(d, "dice"));
  // Only the first two values are used: dice [3, 5, 6] give die1 3 and die2 5, while [4] is
  // refused with its size.
  if (dice.size() < 2)
    throw std::invalid_argument("Decision " + std::to_string(index) + ": dice must hold two values, got " +
                                std::to_string(dice.size()));
  out.die1 = dice[0];
  out.die2 = dice[1];
  // Each candidate is converted with to_board like the board itself, keeping the caller's order.
  const auto candidates = py::cast<std::vector<std::vector<int>>>(entry_of(d, "candidates"));
  out.candidates.reserve(candidates.size());
  for (const std::vector<int>& c : candidates) out.candidates.push_back(to_board(c));
  out.rollout_equities = py::cast<std::vector<double>>(entry_of(d, "rollout_equities"));
  // A validation error is raised again with its position, such as "Decision 4: ..."; other
  // exception types pass through unchanged.
  try {
    validate_decision(out);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("Decision " + std::to_string(index) + ": " + e.what());
  }
  return out;
}

// Converts in list order and stops at the first bad decision; an empty list gives no decisions.
std::vector<PRDecision> to_decisions(const py::list& decisions) {
  std::vector<PRDecision> out;
  out.reserve(decisions.size());
  std::size_t i = 0;
  for (const py::handle item : decisions) out.push_back(to_decision(item, i++));
  return out;
}

py::dict pr_dict(const PRResult& r) {
  static const char* const names[NUM_GAME_PLANS] = {"purerace", "racing", "attacking", "priming", "anchoring"};
  std::int32_t total_n = 0;
  double total_error = 0.0;
  // Overall PR sums errors and counts across plans, so it weights plans by their count: one
  // decision with error 0.02 and three with 0.0 give 0.02 / 4 * 500 = 2.5, not the mean of the
  // plan PRs.
  for (int p = 0; p < NUM_GAME_PLANS; ++p) {
    total_n += r.plan_n[p];
    total_error += r.plan_error_sum[p];
  }
  py::dict per_pr, per_n, per_with_error;
  for (int p = 0; p < NUM_GAME_PLANS; ++p) {
    // Example: an error sum of 0.06 over 3 decisions gives 0.02 * 500 = 10.0.
    per_pr[names[p]] = r.plan_n[p] >= 1 ? r.plan_error_sum[p] / r.plan_n[p] * 500.0 : 0.0;
    per_n[names[p]] = r.plan_n[p];
    per_with_error[names[p]] = r.plan_n_with_error[p];
  }
  py::dict d;
  d["overall_pr"] = total_n >= 1 ? total_error / total_n * 500.0 : 0.0;
  d["total_decisions"] = total_n;
  d["total_error"] = total_error;
  // n_outside and n_skipped are passed on as the scorer counted them; total_decisions is only the
  // sum of the plan counts.
  d["n_outside"] = r.n_outside;
  d["n_skipped"] = r.n_skipped;
  d["per_plan_pr"] = per_pr;
  d["per_plan_n"] = per_n;
  d["per_plan_n_with_error"] = per_with_error;
  return d;
}

}  // namespace

// Both entries default to 200 hidden units for purerace and 400 for the other four plans, unlike
// the game-plan play functions.
void def_pr_scoring(py::module_& m) {
  m.def(
      "score_benchmark_pr_1ply",
      [](const py::list& decisions, const std::string& pr, const std::string& ra, const std::string& at,
         const std::string& pm, const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an,
         int n_threads) {
        // A bad path fails here, before the decision list is even read.
        const FiveNetworks files{pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an};
        files.check();
        const std::vector<PRDecision> ds = to_decisions(decisions);
        const auto strategy = files.build();
        PRResult result;
        {
          WithoutLock release(Work::LONG);
          // The filter goes unused without a filter strategy.
          result = score_benchmark_pr(*strategy, nullptr, ds, MoveFilter{5, 0.08f}, n_threads);
        }
        return pr_dict(result);
      },
      py::arg("decisions"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
      py::arg("n_hidden_anchoring") = 400, py::arg("n_threads") = 0,
      "Score 1-ply strategy against benchmark PR data (parallel)");
  m.def(
      "score_benchmark_pr_nply",
      [](const py::list& decisions, const std::string& pr, const std::string& ra, const std::string& at,
         const std::string& pm, const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an,
         int n_plies, int filter_max_moves, float filter_threshold, int n_threads) {
        const FiveNetworks files{pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an};
        files.check();
        // The scoring's filter step must keep a move; the search would clamp
        // its own copy, the scoring would keep nothing.
        if (filter_max_moves < 1)
          throw std::invalid_argument("filter_max_moves must be at least 1, got " + std::to_string(filter_max_moves));
        // Written as !(x >= 0) so that NaN, which compares false, is refused along with negatives.
        if (!(filter_threshold >= 0.0f))
          throw std::invalid_argument("filter_threshold must be at least 0, got " + std::to_string(filter_threshold));
        const std::vector<PRDecision> ds = to_decisions(decisions);
        const std::shared_ptr<GamePlanStrategy> plan_strategy = files.build();
        // The checked values go to the scoring as they are; the 1-ply entry fixes them at 5 and
        // 0.08.
        const MoveFilter filter{filter_max_moves, filter_threshold};
        PRResult result;
        {
          WithoutLock release(Work::LONG);
          // The plan strategy is passed as a shared pointer; n_plies goes through without a check
          // here.
          result = score_benchmark_pr_nply(plan_strategy, n_plies, ds, filter, n_threads);
        }
        return pr_dict(result);
      },
      py::arg("decisions"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
      py::arg("n_hidden_anchoring") = 400, py::arg("n_plies") = 2, py::arg("filter_max_moves") = 5,
      py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 0,
      "Score N-ply strategy against benchmark PR data (parallel)");
}

}  // namespace tamrel::py_api
