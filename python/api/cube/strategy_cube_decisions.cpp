// Cube decisions of a pre-roll position with a strategy built from weights
// files for the call: at one ply (the interpreter lock held throughout) and
// at N-ply (the lock released around the engine's report, optionally with
// what follows each roll of the side on roll in both cube branches), with
// five game-plan networks, seventeen plan-pair networks, or a strategy
// chosen by type name. The reports come from engine/analysis/cube_reports.h.
// Weights files are read on every call and nothing is kept between calls
// except one linear evaluator that pre-screens for the unified N-ply
// decision.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/cube_reports.h"
#include "engine/bearoff/bearoff_db.h"
#include "engine/cube/cube.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/search/cube_details.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/cube/cube_api.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

using Build = std::function<std::shared_ptr<Strategy>()>;

// The cube-state arguments that every binding takes, gathered so that the one-ply and N-ply paths
// share one guard (checked_cube). The bindings fill it by aggregate initialization in field order,
// so reordering or inserting a field shifts every caller's values into the wrong member; several
// neighbouring members are int or bool, so such a shift can still compile.
struct CubeArgs {
  int cube_value;
  CubeOwner owner;
  int away1;
  int away2;
  bool is_crawford;
  float cube_x_override;
  bool jacoby;
  bool beaver;
  int max_cube_value;
  // A Python None for bearoff_db arrives here as a null pointer through the binding library's
  // pointer conversion, and it is passed on to the reports unchanged.
  const BearoffDB* bearoff_db;
};

// The search settings of the N-ply bindings, also filled positionally in field order.
// incl_2ply_details is accepted only with n_plies of at least 2 (nply_decision).
struct SearchArgs {
  int n_plies;
  int filter_max_moves;
  float filter_threshold;
  int n_threads;
  bool incl_2ply_details;
};

// The guards every decision runs before building its strategy: the owner
// a member, a cube value of at least 1, a money or match score, and an
// efficiency override of at most 1 to use, or negative or NaN to have it
// computed.
CubeInfo checked_cube(const CubeArgs& a) {
  // The cube is built from the raw arguments first and then validated as a whole. A rejected value
  // raises before the caller's strategy is built, so no weights file is read for a call that would
  // fail anyway.
  const CubeInfo cube = full_cube(a.cube_value, a.owner, a.away1, a.away2, a.is_crawford, a.cube_x_override,
                                  a.jacoby, a.beaver, a.max_cube_value);
  check_cube_arguments(cube);
  return cube;
}

// Copies one opponent reply into a Python dict. Equities are widened to double so that Python
// receives a plain float.
py::dict opponent_roll_to_dict(const OpponentRollDetail& r) {
  py::dict d;
  d["die1"] = r.die1;
  d["die2"] = r.die2;
  d["checkers"] = board_to_list(r.checkers);
  d["cubeful_equity"] = static_cast<double>(r.cubeful_equity);
  d["probs"] = probs_to_list(r.probs);
  return d;
}

// A finished game lists nothing more; otherwise the opponent's double/pass
// or its replies, when there are any.
py::dict player_roll_to_dict(const PlayerRollDetail& r) {
  py::dict d;
  d["die1"] = r.die1;
  d["die2"] = r.die2;
  d["checkers"] = board_to_list(r.checkers);
  d["cubeful_equity"] = static_cast<double>(r.cubeful_equity);
  d["probs"] = probs_to_list(r.probs);
  // A finished game returns with only its own roll keys. A dict with neither opponent_dp nor
  // opponent_rolls means the game went on but the report listed no replies, so readers must test
  // for the keys rather than assume one of them.
  if (r.game_over) return d;
  if (r.opponent_dp) {
    d["opponent_dp"] = true;
  } else if (!r.opponent_rolls.empty()) {
    // The list is created at its final size and filled by index, which keeps the replies in the
    // report's order.
    py::list replies(r.opponent_rolls.size());
    for (std::size_t i = 0; i < r.opponent_rolls.size(); ++i) replies[i] = opponent_roll_to_dict(r.opponent_rolls[i]);
    d["opponent_rolls"] = replies;
  }
  return d;
}

// One entry per roll of the branch, in the report's order.
py::list branch_to_list(const std::vector<PlayerRollDetail>& branch) {
  py::list l(branch.size());
  for (std::size_t i = 0; i < branch.size(); ++i) l[i] = player_roll_to_dict(branch[i]);
  return l;
}

// The two branches are keyed as the report's own fields are named.
py::dict details_to_dict(const TwoPlyDetails& details) {
  py::dict d;
  d["nd"] = branch_to_list(details.nd);
  d["dt"] = branch_to_list(details.dt);
  return d;
}

// ---------------------------------------------------------------------------
// One ply

py::dict one_ply_decision(const std::vector<int>& checkers, const CubeArgs& a, const Build& build) {
  // The steps run in a fixed order: the board is converted and checked, then the cube, then
  // build() reads the weights files. Argument errors therefore surface before any file is opened.
  const Board board = to_board(checkers);
  check_analysable(board, "checkers");
  const CubeInfo cube = checked_cube(a);
  // The lock stays held while the report is computed; only the file reads inside build() let it
  // go.
  const OnePlyCubeReport r = cube_report_1ply(board, cube, build(), a.bearoff_db);
  py::dict d;
  d["probs"] = probs_to_list(r.probs);
  d["cubeless_equity"] = static_cast<double>(r.cubeless_equity);
  d["cube_x"] = static_cast<double>(r.cube_x);
  // put_cube_decision adds the decision's own keys beside those set here.
  put_cube_decision(d, r.decision);
  d["is_race"] = r.is_race;
  return d;
}

// ---------------------------------------------------------------------------
// N-ply

enum class Flavour { FIVE, PAIR, UNIFIED };

// The unified decision's pre-screen, made by its first call under the
// interpreter lock and kept for the process; read-only after construction.
const Strategy& unified_prescreen() {
  // A function-local static is constructed exactly once, even if two threads make the first call
  // at the same time. Later calls only read it, so released-lock searches may share it.
  static const PubEval evaluator(PubEval::WeightSource::TESAURO);
  return evaluator;
}

py::dict nply_decision(const std::vector<int>& checkers, const CubeArgs& a, const SearchArgs& sa, Flavour flavour,
                       const Build& build) {
  // This is checked before the board is converted or any file is read. The binding library turns
  // std::invalid_argument into ValueError; for example, n_plies=1 with incl_2ply_details=True
  // raises at once.
  if (sa.n_plies <= 1 && sa.incl_2ply_details)
    throw std::invalid_argument(flavour == Flavour::UNIFIED
                                    ? "incl_2ply_details requires n_plies >= 2"
                                    : "incl_2ply_details requires n_plies >= 2 (analysis depth not deep enough)");
  const Board board = to_board(checkers);
  check_analysable(board, "checkers");
  const CubeInfo cube = checked_cube(a);
  // The strategy is built while the lock is still held; its file reads release the lock as short
  // work. Long work starts only afterwards.
  const std::shared_ptr<Strategy> evaluator = build();
  NplyCubeSearch search;
  search.n_plies = sa.n_plies;
  search.filter = MoveFilter{sa.filter_max_moves, sa.filter_threshold};
  search.n_threads = sa.n_threads;
  // Only the unified flavour gets the linear pre-screen; the five-network and pair flavours pass
  // null here.
  search.filter_strategy = flavour == Flavour::UNIFIED ? &unified_prescreen() : nullptr;
  search.with_details = sa.incl_2ply_details;
  // Probability parallelism is tied to the unified flavour. With n_threads=4, UNIFIED yields
  // parallel_probs true and probs_threads 4, while FIVE or PAIR with the same 4 yield false and 0.
  search.parallel_probs = flavour == Flavour::UNIFIED && sa.n_threads > 1;
  search.probs_threads = flavour == Flavour::UNIFIED ? sa.n_threads : 0;

  // The report is declared outside the released block so that it outlives it. Building Python
  // objects must wait until the lock is back.
  NplyCubeReport r;
  {
    // As long work, the exit hook stops this search at its next boundary. When the block closes,
    // the lock is taken back, and a Ctrl-C handler's exception is raised there, before any dict is
    // built.
    WithoutLock release(Work::LONG);
    r = cube_report_nply(board, cube, evaluator, a.bearoff_db, search);
  }

  py::dict d;
  d["probs"] = probs_to_list(r.probs);
  d["cubeless_equity"] = static_cast<double>(r.cubeless_equity);
  put_cube_decision(d, r.decision);
  // The requested depth is echoed back, because the depth itself is not part of the report.
  d["n_plies"] = sa.n_plies;
  // Details appear only on request; otherwise the key is absent rather than empty.
  if (sa.incl_2ply_details) d["details"] = details_to_dict(r.details);
  return d;
}

// The ten arguments are copied into the builder, so it owns its strings and can run later than the
// binding's arguments live.
Build five_networks(const std::string& purerace, const std::string& racing, const std::string& attacking,
                    const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing,
                    int h_attacking, int h_priming, int h_anchoring) {
  const FiveNetworks files{purerace, racing, attacking, priming, anchoring,
                           h_purerace, h_racing, h_attacking, h_priming, h_anchoring};
  return [files]() -> std::shared_ptr<Strategy> { return five_network_strategy(files); };
}

// The returned builder refers to paths and sizes instead of copying them, so it is called within
// the same binding call. Paths are checked (ValueError) before the constructor reads files without
// the lock.
Build pair_networks(const std::vector<std::string>& paths, const std::vector<int>& sizes) {
  return [&]() -> std::shared_ptr<Strategy> {
    check_weight_paths(paths);
    return short_work_without_lock([&] { return std::make_shared<GamePlanPairStrategy>(paths, sizes); });
  };
}

// Like pair_networks, this refers to the caller's arguments and is used within the same call.
// strategy_by_type does the path check and the unlocked read.
Build by_type(const std::string& type, const std::vector<std::string>& paths, const std::vector<int>& sizes) {
  return [&]() { return strategy_by_type(type, paths, sizes); };
}

// The cube-state arguments as registered after the strategy's own.
#define TAMREL_MATCH_ARGS                                                                                     \
  py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,                                 \
      py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true, py::arg("beaver") = true,                 \
      py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none()

// The ten names follow the lambdas' order: five paths, then five hidden sizes, in plan order. The
// binding library pairs py::arg with parameters by position, so each macro must sit exactly where
// its parameters stand.
#define TAMREL_FIVE_ARGS                                                                                      \
  py::arg("purerace_weights") = "", py::arg("racing_weights") = "", py::arg("attacking_weights") = "",        \
      py::arg("priming_weights") = "", py::arg("anchoring_weights") = "", py::arg("n_hidden_purerace") = 200, \
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400,                                  \
      py::arg("n_hidden_priming") = 400, py::arg("n_hidden_anchoring") = 400

// With the default of one thread, the unified search gets no parallel probabilities
// (nply_decision).
#define TAMREL_FILTER_ARGS \
  py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 1

}  // namespace

// Step 35: the plan-pair decisions, after the cubeful N-ply functions.
void bind_pair_cube_decisions(py::module_& m) {
  // The 1-ply pair decision: the lock is held except while the seventeen files are read.
  m.def(
      "evaluate_cube_decision_pair",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, const std::vector<std::string>& paths,
         const std::vector<int>& sizes, int away1, int away2, bool is_crawford, float cube_x_override, bool jacoby,
         bool beaver, int max_cube_value, const BearoffDB* bearoff_db) {
        // The order here must match CubeArgs' field order exactly.
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        return one_ply_decision(checkers, a, pair_networks(paths, sizes));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("weight_paths") = std::vector<std::string>{}, py::arg("hidden_sizes") = std::vector<int>{},
      TAMREL_MATCH_ARGS, "Evaluate pre-roll probs and cube decision using 17-NN pair strategy.");

  // The N-ply pair decision, with no pre-screen and no parallel probabilities.
  m.def(
      "cube_decision_nply_pair",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, int n_plies,
         const std::vector<std::string>& paths, const std::vector<int>& sizes, int filter_max_moves,
         float filter_threshold, int n_threads, int away1, int away2, bool is_crawford, float cube_x_override,
         bool jacoby, bool beaver, int max_cube_value, const BearoffDB* bearoff_db, bool incl_2ply_details) {
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        // The order must match SearchArgs' field order: depth, the two filter values, threads,
        // details.
        const SearchArgs sa{n_plies, filter_max_moves, filter_threshold, n_threads, incl_2ply_details};
        return nply_decision(checkers, a, sa, Flavour::PAIR, pair_networks(paths, sizes));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("n_plies") = 2, py::arg("weight_paths") = std::vector<std::string>{},
      py::arg("hidden_sizes") = std::vector<int>{}, TAMREL_FILTER_ARGS, TAMREL_MATCH_ARGS,
      py::arg("incl_2ply_details") = false, "N-ply cube decision using 17-NN pair strategy.");
}

// Step 37: the five-network decisions, after cube_decision_1ply.
void bind_strategy_cube_decisions(py::module_& m) {
  // The 1-ply five-network decision; the path check and file reads happen in
  // five_network_strategy.
  m.def(
      "evaluate_cube_decision",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, const std::string& purerace,
         const std::string& racing, const std::string& attacking, const std::string& priming,
         const std::string& anchoring, int h_purerace, int h_racing, int h_attacking, int h_priming, int h_anchoring,
         int away1, int away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
         const BearoffDB* bearoff_db) {
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        return one_ply_decision(checkers, a,
                                five_networks(purerace, racing, attacking, priming, anchoring, h_purerace, h_racing,
                                              h_attacking, h_priming, h_anchoring));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED, TAMREL_FIVE_ARGS,
      TAMREL_MATCH_ARGS,
      "Evaluate pre-roll probs and cube decision for a position.\n"
      "Returns dict with probs, cubeless_equity, cube_x, equity_nd/dt/dp, should_double, should_take, "
      "optimal_equity, is_beaver.");

  // The N-ply five-network decision; the argument order matches the macros TAMREL_FIVE_ARGS,
  // TAMREL_FILTER_ARGS, then TAMREL_MATCH_ARGS.
  m.def(
      "cube_decision_nply",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, int n_plies, const std::string& purerace,
         const std::string& racing, const std::string& attacking, const std::string& priming,
         const std::string& anchoring, int h_purerace, int h_racing, int h_attacking, int h_priming, int h_anchoring,
         int filter_max_moves, float filter_threshold, int n_threads, int away1, int away2, bool is_crawford,
         float cube_x_override, bool jacoby, bool beaver, int max_cube_value, const BearoffDB* bearoff_db,
         bool incl_2ply_details) {
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        const SearchArgs sa{n_plies, filter_max_moves, filter_threshold, n_threads, incl_2ply_details};
        return nply_decision(checkers, a, sa, Flavour::FIVE,
                             five_networks(purerace, racing, attacking, priming, anchoring, h_purerace, h_racing,
                                           h_attacking, h_priming, h_anchoring));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("n_plies") = 2, TAMREL_FIVE_ARGS, TAMREL_FILTER_ARGS, TAMREL_MATCH_ARGS,
      py::arg("incl_2ply_details") = false,
      "N-ply cube decision for a pre-roll position.\n"
      "Returns dict with probs, cubeless_equity, equity_nd/dt/dp, should_double, should_take, optimal_equity, "
      "is_beaver.\n"
      "When incl_2ply_details=True, also returns player_rolls with per-roll details.");
}

// Step 52: the decisions by strategy type name.
void bind_unified_cube_decisions(py::module_& m) {
  // The type-named 1-ply decision. strategy_type, weight_paths and hidden_sizes carry no defaults
  // here, unlike the pair bindings' paths and sizes.
  m.def(
      "evaluate_cube_decision_unified",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, const std::string& strategy_type,
         const std::vector<std::string>& paths, const std::vector<int>& sizes, int away1, int away2,
         bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
         const BearoffDB* bearoff_db) {
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        return one_ply_decision(checkers, a, by_type(strategy_type, paths, sizes));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_MATCH_ARGS,
      "Unified 1-ply cube decision for any strategy type.");

  // The type-named N-ply decision. This is the only flavour that uses the shared linear pre-screen
  // and splits probability work across n_threads.
  m.def(
      "cube_decision_nply_unified",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, int n_plies,
         const std::string& strategy_type, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         int filter_max_moves, float filter_threshold, int n_threads, int away1, int away2, bool is_crawford,
         float cube_x_override, bool jacoby, bool beaver, int max_cube_value, const BearoffDB* bearoff_db,
         bool incl_2ply_details) {
        const CubeArgs a{cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                         max_cube_value, bearoff_db};
        const SearchArgs sa{n_plies, filter_max_moves, filter_threshold, n_threads, incl_2ply_details};
        // Flavour::UNIFIED selects both the pre-screen and the parallel probabilities, and also
        // the shorter message of the depth check.
        return nply_decision(checkers, a, sa, Flavour::UNIFIED, by_type(strategy_type, paths, sizes));
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("n_plies") = 2, py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"),
      TAMREL_FILTER_ARGS, TAMREL_MATCH_ARGS, py::arg("incl_2ply_details") = false,
      "Unified N-ply cube decision for any strategy type.");
}

}  // namespace tamrel::py_api
