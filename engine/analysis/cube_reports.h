// The cube analysis of a position before the roll, as the module reports it:
// the side on roll's outcome probabilities, their cubeless equity and the
// cube decision, at one ply or at N plies (then optionally with what follows
// each of the side's rolls). Each report is one call that runs every step;
// callers only convert its fields.
//
// The strategy is shared, never changed; when a loaded bearoff database is
// given, bear-offs are answered from it for the call. Threads: a report runs
// on the calling thread, and at N plies its searches may use the worker pool
// (cubeful.h, multiply_strategy.h).
#pragma once

#include <memory>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/search/cube_details.h"
#include "engine/search/move_filter.h"

namespace tamrel {

// The side on roll's probabilities at one ply: the position evaluated as the
// opponent's post-move board (with the race flag of the unflipped board),
// turned back, without the outcomes the board rules out (as the N-ply
// decision at one ply takes them).
PossibleProbs pre_roll_probs_1ply(const Strategy& strategy, const Board& board, bool race);

struct OnePlyCubeReport {
  PossibleProbs probs{};
  float cubeless_equity = 0.0f;  // reported_equity_f of probs
  float cube_x = 0.0f;           // the efficiency used: the override or the position's
  CubeDecision decision{};
  bool is_race = false;
};

OnePlyCubeReport cube_report_1ply(const Board& board, const CubeInfo& cube, std::shared_ptr<Strategy> strategy,
                                  const BearoffDB* bearoff_db);

// How an N-ply report searches.
struct NplyCubeSearch {
  int n_plies = 2;
  MoveFilter filter{};  // passed to both searches; the decision does not read it
  int n_threads = 1;    // strands of the decision's search
  // Pre-screen of crowded rolls in the decision's search; may be null.
  const Strategy* filter_strategy = nullptr;
  bool with_details = false;
  // The probabilities' multi-ply search: parallel evaluation and its threads.
  bool parallel_probs = false;
  int probs_threads = 0;
};

struct NplyCubeReport {
  PossibleProbs probs{};  // from a cubeless N-ply search of its own, impossible outcomes removed
  float cubeless_equity = 0.0f;
  CubeDecision decision{};
  TwoPlyDetails details;  // filled when asked for
};

// Step 1 takes the N-ply cube decision (with per-roll details when asked).
// Step 2 finds the probabilities with a separate cubeless multi-ply search
// of the position seen by the opponent as the side that has just moved,
// then clears that search's caches on the calling thread (and zeroes the
// process-wide position-cache counters), as every such search built for one
// call does. Step 3 turns them to the side on roll, without the outcomes the
// board rules out.
NplyCubeReport cube_report_nply(const Board& board, const CubeInfo& cube, std::shared_ptr<Strategy> strategy,
                                const BearoffDB* bearoff_db, const NplyCubeSearch& search);

}  // namespace tamrel
