// Board tools and move generation functions.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <array>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "engine/eval/strategy.h"
#include "python/api/bindings.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/positions/features_api.h"

namespace tamrel::py_api {

// The race and crash tests and the three-way classification come first, then the plan and encoding
// functions, then the feature functions.
void bind_board_features(py::module_& m) {
  m.def("is_race", [](const std::vector<int>& b) { return is_race(to_board(b)); });
  m.def("is_crashed", [](const std::vector<int>& b) { return is_crashed(to_board(b)); });
  m.def("classify_position", [](const std::vector<int>& b) {
    const Board board = to_board(b);
    // Race is tested before crashed, so a board that passes both tests is classed as "race".
    if (is_race(board)) return "race";
    if (is_crashed(board)) return "crashed";
    return "contact";
  });
  bind_plan_and_encoding_functions(m);
  bind_feature_functions(m);
}

void bind_move_generation(py::module_& m) {
  // Typed lists, so that the signatures show a board as list[int].
  m.def(
      "flip_board",
      [](const std::vector<int>& b) { return py::typing::List<int>(board_to_list(flip(to_board(b)))); },
      "Flip board perspective");

  m.def(
      "possible_moves",
      [](const std::vector<int>& b, int die1, int die2) {
        const Board board = to_board(b);
        // The board is converted before the dice are checked, so a bad board is reported ahead of
        // a bad die.
        check_die(die1, "die1");
        check_die(die2, "die2");
        std::vector<Board> out;
        possible_boards(board, die1, die2, out);
        return py::typing::List<py::typing::List<int>>(boards_to_list(out));
      },
      "Generate all legal post-move boards");

  m.def(
      "possible_single_die_moves",
      [](const std::vector<int>& b, int die) {
        const Board board = to_board(b);
        check_die(die, "die");
        std::vector<Board> moves;
        possible_boards_one_die(board, die, moves);
        // Each move's from and to points are recovered by comparing the resulting board with the
        // starting one, since the generator returns only boards.
        py::list result;
        for (const Board& M : moves) {
          int from = -1;
          // A smaller count on index 25 means the checker entered from there; otherwise the origin
          // is the first point whose own count fell, with a negative new count read as zero. For
          // example, board[8]=3 and M[8]=2 give from=8.
          if (board[25] > 0 && M[25] < board[25]) {
            from = 25;
          } else {
            for (int i = 1; i <= 24; ++i) {
              if (board[i] > std::max(M[i], 0)) {
                from = i;
                break;
              }
            }
          }
          // The destination is the first point that gained own checkers, or that held opponent
          // checkers and now holds own ones (a hit: board[5]=-1, M[5]=1 gives to=5); with no such
          // point, to stays 0.
          int to = 0;
          for (int i = 1; i <= 24; ++i) {
            if ((board[i] >= 0 && std::max(M[i], 0) > board[i]) || (board[i] < 0 && M[i] > 0)) {
              to = i;
              break;
            }
          }
          py::dict d;
          d["from"] = from;
          d["to"] = to;
          d["board"] = board_to_list(M);
          result.append(d);
        }
        return result;
      },
      py::arg("board"), py::arg("die"), "Generate all legal single-die moves with from/to info");

  m.def(
      "check_game_over", [](const std::vector<int>& b) { return check_game_over(to_board(b)); }, py::arg("board"),
      "Check if game is over. Returns 0=not over, 1/2/3=win single/gammon/bg, -1/-2/-3=loss");

  // The argument converts to a fixed array of five floats, so a list of any other length is
  // refused before the inversion runs.
  m.def(
      "invert_probs_py",
      [](const std::array<float, 5>& p) { return probs_to_list(invert_probs(p)); },
      "Invert probabilities from one perspective to the other");
}

void bind_pip_counts(py::module_& m) {
  m.def(
      "pip_counts", [](const std::vector<int>& b) { return pip_counts(to_board(b)); }, py::arg("board"),
      "Return (player_pips, opponent_pips) for a 26-element board.");
}

}  // namespace tamrel::py_api
