// Cubeful N-ply values of a pre-roll position over a strategy object the
// caller has built: equity, probabilities, or both from one traversal, and
// the profiling counters. The evaluation runs without the interpreter lock.
//
// The overloads for GamePlanStrategy and GamePlanPairStrategy borrow the
// caller's object; the one for any Strategy shares it. Each takes its
// strategy by pointer so that None is refused with a TypeError rather than
// reaching the engine.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/bearoff/bearoff_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/search/cubeful.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/cube/cube_api.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

enum class Want { EQUITY, PROBS, BOTH };

struct NplyArgs {
  CubeOwner owner;
  int n_plies;
  int filter_max_moves;
  float filter_threshold;
  int n_threads;
  int cube_value;
  int away1;
  int away2;
  bool is_crawford;
  bool jacoby;
  bool beaver;
};

// The equity functions treat any away value below 1 as a money game; the
// probability functions raise negative away values to 0.
CubeInfo nply_cube(const NplyArgs& a, Want want) {
  CubeInfo c(a.cube_value, a.owner);
  if (want == Want::EQUITY) {
    const bool money = a.away1 < 1 || a.away2 < 1;
    c.away1 = money ? 0 : a.away1;
    c.away2 = money ? 0 : a.away2;
    c.is_crawford = money ? false : a.is_crawford;
  } else {
    c.away1 = a.away1 < 0 ? 0 : a.away1;
    c.away2 = a.away2 < 0 ? 0 : a.away2;
    c.is_crawford = a.is_crawford;
  }
  c.jacoby = a.jacoby;
  c.beaver = a.beaver;
  return c;
}

struct NplyResult {
  Probs probs{0.f, 0.f, 0.f, 0.f, 0.f};
  float equity = 0.0f;
};

NplyResult run_nply(const std::vector<int>& board_list, std::shared_ptr<Strategy> strategy, const BearoffDB* db,
                    const NplyArgs& a, Want want) {
  const Board board = to_board(board_list);
  require_object(strategy, "strategy must be a Strategy, not None");
  check_analysable(board, "board");
  check_cube_owner(a.owner);
  const CubeInfo cube = nply_cube(a, want);
  check_cube_value(cube.cube_value);
  // Scores below 1 take their meaning from the mapping above; past the match
  // equity table none has one.
  if (cube.away1 > MAX_AWAY || cube.away2 > MAX_AWAY) check_match_score(cube.away1, cube.away2);
  strategy = with_bearoff_db(std::move(strategy), db);
  const MoveFilter filter{a.filter_max_moves, a.filter_threshold};

  NplyResult r;
  WithoutLock release(Work::LONG);
  switch (want) {
    case Want::EQUITY:
      r.equity = cubeful_equity_nply(board, cube, *strategy, a.n_plies, filter, a.n_threads, nullptr);
      break;
    case Want::PROBS:
      r.probs = cubeful_probs_nply(board, cube, *strategy, a.n_plies, filter, a.n_threads, nullptr);
      break;
    case Want::BOTH:
      std::tie(r.probs, r.equity) =
          cubeful_probs_and_equity_nply(board, cube, *strategy, a.n_plies, filter, a.n_threads, nullptr);
      break;
  }
  return r;
}

// The Python result of each function, built with the lock held.
template <Want W>
auto to_python(const NplyResult& r) {
  if constexpr (W == Want::EQUITY) {
    return r.equity;
  } else if constexpr (W == Want::PROBS) {
    return probs_to_list(r.probs);
  } else {
    py::dict d;
    d["probs"] = probs_to_list(r.probs);
    d["equity"] = static_cast<double>(r.equity);
    return d;
  }
}

// The caller's object, held without ownership for the call (its Python
// object keeps it alive).
template <class S>
std::shared_ptr<Strategy> borrowed(const S* s) {
  if (!s) return nullptr;
  return std::shared_ptr<Strategy>(std::shared_ptr<Strategy>(), const_cast<S*>(s));
}

template <class S, Want W>
auto by_reference() {
  return [](const std::vector<int>& board, CubeOwner owner, const S* strategy, int n_plies, int filter_max_moves,
            float filter_threshold, int n_threads, int cube_value, int away1, int away2, bool is_crawford,
            bool jacoby, bool beaver, const BearoffDB* bearoff_db) {
    const NplyArgs a{owner, n_plies, filter_max_moves, filter_threshold, n_threads, cube_value,
                     away1, away2,   is_crawford,      jacoby,           beaver};
    return to_python<W>(run_nply(board, borrowed(strategy), bearoff_db, a, W));
  };
}

template <Want W>
auto shared() {
  return [](const std::vector<int>& board, CubeOwner owner, std::shared_ptr<Strategy> strategy, int n_plies,
            int filter_max_moves, float filter_threshold, int n_threads, int cube_value, int away1, int away2,
            bool is_crawford, bool jacoby, bool beaver, const BearoffDB* bearoff_db) {
    const NplyArgs a{owner, n_plies, filter_max_moves, filter_threshold, n_threads, cube_value,
                     away1, away2,   is_crawford,      jacoby,           beaver};
    return to_python<W>(run_nply(board, std::move(strategy), bearoff_db, a, W));
  };
}

// The shared argument list, names and defaults as registered.
#define TAMREL_NPLY_ARGS                                                                                          \
  py::arg("board"), py::arg("owner"), py::arg("strategy"), py::arg("n_plies") = 2,                                \
      py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 1,             \
      py::arg("cube_value") = 1, py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,      \
      py::arg("jacoby") = true, py::arg("beaver") = true, py::arg("bearoff_db") = py::none()

}  // namespace

void bind_cubeful_nply(py::module_& m) {
  m.def("cubeful_equity_nply", by_reference<GamePlanStrategy, Want::EQUITY>(), TAMREL_NPLY_ARGS,
        "Compute cubeful equity for a pre-roll position at N-ply depth.\n"
        "Uses recursive cube decision modeling (Janowski only at 1-ply leaves).\n"
        "Returns cubeful equity normalized to cube value 1.");

  m.def("reset_cubeful_counters", &reset_cubeful_counters, "Reset cubeful recursion profiling counters to zero.");

  m.def(
      "get_cubeful_counters",
      []() {
        const CubefulCounters c = get_cubeful_counters();
        py::dict d;
        d["leaf_count"] = c.leaf_count;
        d["internal_count"] = c.internal_count;
        d["cache_hit_count"] = c.cache_hit_count;
        d["move_gen_count"] = c.move_gen_count;
        d["total_candidates"] = c.total_candidates;
        return d;
      },
      "Snapshot cubeful recursion profiling counters.");

  m.def("cubeful_probs_nply", by_reference<GamePlanStrategy, Want::PROBS>(), TAMREL_NPLY_ARGS,
        "Compute post-roll cubeless probs from the N-ply CUBE-AWARE tree.\n"
        "Interior move picks use 1-ply cubeful equity (cl2cf) against the given\n"
        "cube state, so the returned probs reflect match-aware play throughout.\n"
        "Returns probs from the player-on-roll's perspective at the input board.");

  m.def("cubeful_equity_nply", by_reference<GamePlanPairStrategy, Want::EQUITY>(), TAMREL_NPLY_ARGS,
        "Compute cubeful equity for a pre-roll position at N-ply depth (pair strategy overload).");
}

void bind_unified_cubeful_nply(py::module_& m) {
  m.def("cubeful_equity_nply", shared<Want::EQUITY>(), TAMREL_NPLY_ARGS,
        "Compute cubeful equity for a pre-roll position at N-ply depth (unified, any Strategy).");
  m.def("cubeful_probs_nply", shared<Want::PROBS>(), TAMREL_NPLY_ARGS,
        "Post-roll cubeless probs from the N-ply CUBE-AWARE tree (unified, any Strategy).");
  m.def("cubeful_probs_and_equity_nply", shared<Want::BOTH>(), TAMREL_NPLY_ARGS,
        "Post-roll probs AND cubeful equity from the N-ply CUBE-AWARE tree (single traversal).");
}

void bind_unified_cube_analysis(py::module_& m) {
  bind_unified_cubeful_nply(m);
  bind_unified_cube_decisions(m);
}

}  // namespace tamrel::py_api
