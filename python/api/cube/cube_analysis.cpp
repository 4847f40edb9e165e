// Cube state, cube decision results, match equity and cube conversions.
// Every function here is a thin synchronous conversion around one engine
// call; none releases the interpreter lock.
#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/cube/cube_api.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

namespace {

// Probabilities a caller gives: converted as given (keep_raw_values), with
// no board to rule by.
using Probs5 = std::array<float, 5>;

// The cube state of a conversion or decision, as given (unchecked).
CubeInfo make_cube(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford, bool jacoby) {
  // The fields are copied in without any check, so the bindings that call this run their own
  // checks on the result before the engine sees it.
  CubeInfo c(cube_value, owner);
  c.away1 = away1;
  c.away2 = away2;
  c.is_crawford = is_crawford;
  c.jacoby = jacoby;
  return c;
}

}  // namespace

// The Python type registered here is taken as an argument by the later bindings, and each of them
// still passes the value through check_cube_owner.
void bind_cube_owner(py::module_& m) {
  // Classic enum, members reachable only as class attributes.
  py::enum_<CubeOwner>(m, "CubeOwner")
      .value("CENTERED", CubeOwner::CENTERED)
      .value("PLAYER", CubeOwner::PLAYER)
      .value("OPPONENT", CubeOwner::OPPONENT);
}

// The class object is created by the caller and only given its members here, so the module
// parameter goes unused. There are two constructors: a default one, and one that takes a cube
// value and an owner, defaulting to 1 and CENTERED.
void bind_cube_info(py::module_& /*m*/, CubeInfoClass& cls) {
  cls.def(py::init<>());
  // Only the owner is validated, so a cube value such as 0 or -4 is stored as given.
  cls.def(py::init([](std::int32_t cube_value, CubeOwner owner) {
            check_cube_owner(owner);
            return std::make_unique<CubeInfo>(cube_value, owner);
          }),
          py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED);
  // This field is writable with no check, unlike owner below.
  cls.def_readwrite("cube_value", &CubeInfo::cube_value);
  // Registered as a field property would be, with a checking setter.
  py::cpp_function get_owner([](const CubeInfo& c) -> const CubeOwner& { return c.owner; }, py::is_method(cls));
  py::cpp_function set_owner(
      [](CubeInfo& c, const CubeOwner& owner) {
        // The check runs before the assignment, so a refused owner leaves the stored value
        // unchanged.
        check_cube_owner(owner);
        c.owner = owner;
      },
      py::is_method(cls));
  cls.def_property("owner", get_owner, set_owner, py::return_value_policy::reference_internal);
}

void bind_cube_analysis(py::module_& m, CubeDecisionClass& cls) {
  // Each decision field is exposed read-only, so Python can inspect a CubeDecision returned by the
  // engine but cannot edit it.
  cls.def_readonly("equity_nd", &CubeDecision::equity_nd);
  cls.def_readonly("equity_dt", &CubeDecision::equity_dt);
  cls.def_readonly("equity_dp", &CubeDecision::equity_dp);
  cls.def_readonly("should_double", &CubeDecision::should_double);
  cls.def_readonly("should_take", &CubeDecision::should_take);
  cls.def_readonly("optimal_equity", &CubeDecision::optimal_equity);

  m.def(
      "cubeless_equity",
      [](const Probs5& p) {
        // A NaN or infinite entry is refused before the conversion; finite values reach the equity
        // formula unchanged.
        check_finite(p, "probs");
        return reported_equity_f(keep_raw_values(p));
      },
      py::arg("probs"), "Compute cubeless equity from 5 probabilities");

  // This passes straight through: neither the away values nor the Crawford flag are checked at
  // this layer.
  m.def(
      "get_met", [](int away1, int away2, bool is_crawford) { return get_met(away1, away2, is_crawford); },
      py::arg("away1"), py::arg("away2"), py::arg("is_crawford") = false,
      "MET lookup: MWC for player needing away1 points vs opponent needing away2.");

  m.def(
      "can_double_match",
      [](int away1, int away2, int cube_value, CubeOwner owner, bool is_crawford) {
        // The cube value and owner are checked here, but the away values are handed to the engine
        // unchecked.
        check_match_cube(cube_value);
        check_cube_owner(owner);
        return can_double_match(away1, away2, cube_value, owner, is_crawford);
      },
      py::arg("away1"), py::arg("away2"), py::arg("cube_value"), py::arg("owner"), py::arg("is_crawford"),
      "Can the player on roll legally double in match play?");

  m.def(
      "cubeless_mwc",
      [](const Probs5& probs, int away1, int away2, int cube_value, bool is_crawford) {
        // With cube_value left at its default of 1, the result is the match winning chance for a
        // one-point cube at the given score.
        check_finite(probs, "probs");
        check_match_cube(cube_value);
        return cubeless_mwc(keep_raw_values(probs), away1, away2, cube_value, is_crawford);
      },
      py::arg("probs"), py::arg("away1"), py::arg("away2"), py::arg("cube_value") = 1,
      py::arg("is_crawford") = false, "Cubeless MWC from NN probs and match state.");

  m.def(
      "eq2mwc",
      [](float equity, int away1, int away2, int cube_value, bool is_crawford) {
        // Only the scalar's finiteness and the cube are checked; the away values are not validated
        // here.
        check_finite(equity, "equity");
        check_match_cube(cube_value);
        return eq2mwc(equity, away1, away2, cube_value, is_crawford);
      },
      py::arg("equity"), py::arg("away1"), py::arg("away2"), py::arg("cube_value") = 1,
      py::arg("is_crawford") = false, "Convert cubeless equity to MWC.");

  m.def(
      "mwc2eq",
      [](float mwc, int away1, int away2, int cube_value, bool is_crawford) {
        check_finite(mwc, "mwc");
        check_match_cube(cube_value);
        return mwc2eq(mwc, away1, away2, cube_value, is_crawford);
      },
      py::arg("mwc"), py::arg("away1"), py::arg("away2"), py::arg("cube_value") = 1, py::arg("is_crawford") = false,
      "Convert MWC to cubeless equity.");

  m.def(
      "cl2cf_money",
      [](const Probs5& probs, CubeOwner owner, float cube_x, bool jacoby_active) {
        // Money play has no cube value to check. cube_x is checked for being finite but not for
        // its range.
        check_finite(probs, "probs");
        check_finite(cube_x, "cube_x");
        check_cube_owner(owner);
        return cl2cf_money(keep_raw_values(probs), owner, cube_x, jacoby_active);
      },
      py::arg("probs"), py::arg("owner"), py::arg("cube_x"), py::arg("jacoby_active") = false,
      "Cubeless-to-cubeful conversion (Janowski, money game). Returns cubeful equity normalized to cube=1.");

  m.def(
      "cl2cf",
      [](const Probs5& probs, int cube_value, CubeOwner owner, float cube_x, int away1, int away2, bool is_crawford,
         bool jacoby) {
        check_finite(probs, "probs");
        check_finite(cube_x, "cube_x");
        // The state is first assembled unchecked, so the owner and the whole state are validated
        // on the finished CubeInfo before the engine call.
        const CubeInfo cube = make_cube(cube_value, owner, away1, away2, is_crawford, jacoby);
        check_cube_owner(cube.owner);
        // A cube below 1, or a score that is neither money nor a match the
        // equity table holds, is refused as by the cube decisions.
        check_cube_state(cube);
        return cl2cf(keep_raw_values(probs), cube, cube_x);
      },
      py::arg("probs"), py::arg("cube_value"), py::arg("owner"), py::arg("cube_x"), py::arg("away1") = 0,
      py::arg("away2") = 0, py::arg("is_crawford") = false, py::arg("jacoby") = true,
      "Cubeless-to-cubeful conversion (money or match). Returns cubeful equity.");

  m.def(
      "match_live_cash_points",
      [](int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0, float rG1, float rBG1) {
        // The four rates are checked together in one call, and any error message names all four.
        check_finite(std::array<float, 4>{rG0, rBG0, rG1, rBG1}, "rG0, rBG0, rG1 and rBG1");
        check_match_cube(cube_value);
        // Both outputs start at zero and are filled through references by get_match_points. They
        // come back to Python as a (player_cp, opp_cp) tuple.
        float player_cp = 0.0f, opp_cp = 0.0f;
        get_match_points(away1, away2, cube_value, is_crawford, rG0, rBG0, rG1, rBG1, player_cp, opp_cp);
        return std::make_pair(player_cp, opp_cp);
      },
      py::arg("away1"), py::arg("away2"), py::arg("cube_value"), py::arg("is_crawford") = false,
      py::arg("rG0") = 0.0f, py::arg("rBG0") = 0.0f, py::arg("rG1") = 0.0f, py::arg("rBG1") = 0.0f,
      "Live-cube cash points for match play, worked down from the highest cube level that can still be doubled.\n"
      "rG0/rBG0: gammon and backgammon rates of the player's wins; rG1/rBG1: the same for the opponent's wins.\n"
      "Returns (player_cp, opp_cp) in each player's P(win) space.");

  // The N-ply and pair-strategy functions are registered at this point, between the match helpers
  // above and cube_efficiency below.
  bind_cubeful_nply(m);
  bind_pair_cube_decisions(m);

  m.def(
      "cube_efficiency",
      [](const std::vector<float>& probs, bool is_race, int player_pips, int opponent_pips) {
        // The list may be any length and is copied index by index into a zeroed Probs. For
        // example, [0.5, 0.1] gives {0.5, 0.1, 0, 0, 0}, and any entries beyond Probs' size are
        // dropped.
        check_finite(probs, "probs");
        Probs p{};
        for (std::size_t i = 0; i < probs.size() && i < p.size(); ++i) p[i] = probs[i];
        return cube_efficiency(p, is_race, player_pips, opponent_pips);
      },
      py::arg("probs"), py::arg("is_race"), py::arg("player_pips"), py::arg("opponent_pips"),
      "Cube life index (Janowski x). Current impl: 0.68 for contact, clamp(0.55 + 0.00125*avg_pips, 0.6, 0.7) for "
      "race; probs reserved for a future ML-based formula.");
}

// This registers the 1-ply Janowski decision, then hands off to the strategy-based and
// rollout-based decision bindings.
void bind_cube_decisions(py::module_& m) {
  m.def(
      "cube_decision_1ply",
      [](const Probs5& probs, int cube_value, CubeOwner owner, float cube_x, int away1, int away2, bool is_crawford,
         bool jacoby) {
        // Under the defaults (cube 1, centered, cube_x 0.68, away values 0, Jacoby on), the call
        // evaluates a money-game decision.
        check_finite(probs, "probs");
        check_finite(cube_x, "cube_x");
        // Beavers are never offered here; the state keeps the class default.
        const CubeInfo cube = make_cube(cube_value, owner, away1, away2, is_crawford, jacoby);
        // The finished state is checked as a whole, cube value, owner and score together, before
        // any engine work.
        check_cube_arguments(cube);
        // The five probabilities go to the engine as given. The returned CubeDecision exposes its
        // fields read-only, as bound above.
        return cube_decision_1ply(keep_raw_values(probs), cube, cube_x);
      },
      py::arg("probs"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED, py::arg("cube_x") = 0.68f,
      py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false, py::arg("jacoby") = true,
      "Compute 1-ply cube decision from cubeless pre-roll probs (Janowski).\n"
      "Returns CubeDecision with equity_nd, equity_dt, equity_dp, should_double, should_take, optimal_equity.");

  // These two calls finish the decision functions, after the 1-ply decision has been registered.
  bind_strategy_cube_decisions(m);
  bind_cube_decision_rollout(m);
}

}  // namespace tamrel::py_api
