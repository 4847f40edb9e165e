// Conversions shared by every binding: boards in and out, dice checks.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board/board.h"

namespace tamrel::py_api {

namespace py = pybind11;

// A board argument arrives as a list of 32-bit ints; only its length is checked.
inline Board to_board(const std::vector<int>& v) {
  if (v.size() != 26) throw std::runtime_error("Board must have exactly 26 elements");
  Board b;
  for (int i = 0; i < 26; ++i) b[i] = v[static_cast<std::size_t>(i)];
  return b;
}

inline py::list board_to_list(const Board& b) {
  py::list l(26);
  for (int i = 0; i < 26; ++i) l[static_cast<std::size_t>(i)] = py::int_(b[i]);
  return l;
}

inline py::list boards_to_list(const std::vector<Board>& boards) {
  py::list l(boards.size());
  for (std::size_t i = 0; i < boards.size(); ++i) l[i] = board_to_list(boards[i]);
  return l;
}

inline py::list probs_to_list(const Probs& p) {
  py::list l(5);
  for (int i = 0; i < 5; ++i) l[static_cast<std::size_t>(i)] = py::float_(static_cast<double>(p[i]));
  return l;
}

// The dict of an evaluation: "probs" then "equity", the equity summed left
// to right in double precision from the single-precision probabilities.
inline py::dict evaluation_dict(const Probs& p) {
  const double equity = ((((2.0 * p[0]) - 1.0) + p[1]) - p[3]) + p[2] - p[4];
  py::dict d;
  d["probs"] = probs_to_list(p);
  d["equity"] = equity;
  return d;
}

// Move generation indexes arrays by die value; anything outside 1..6 would
// read out of bounds, so bindings reject it before calling the engine.
inline void check_die(int die, const char* name) {
  if (die < 1 || die > 6)
    throw std::invalid_argument(std::string(name) + " must be between 1 and 6, got " + std::to_string(die));
}

}  // namespace tamrel::py_api
