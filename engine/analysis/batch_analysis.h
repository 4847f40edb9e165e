// Analysis of whole lists of positions in one call: pre-roll evaluations
// with a one-ply cube decision, post-move evaluations, and checker play
// ranked at one ply or re-ranked with cubeful N-ply equities.
//
// Each family has an item record (plain values, copied from the caller's
// list), the work for one item, and a batch function that runs that work
// for every item on threads started for the call (batch_runner.h) and
// returns the results in item order. The overloads taking a
// MultiPlyStrategy clear the calling thread's search caches once every item
// is done, as its own callers expect after a search.
//
// Threads: the strategies are used through their const evaluation
// operations only, from several threads at once. Values are not checked for
// sense here; callers check what the engine cannot take (dice outside 1..6,
// cube owners that are no member, a match cube below 1).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel {

// ------------------------------------------------------ pre-roll evaluation

// A position before the roll, from the side to move.
struct PreRollBatchItem {
  Board board{};
  std::int32_t cube_value = 0;
  CubeOwner owner = CubeOwner::CENTERED;
  std::int32_t away1 = 0;
  std::int32_t away2 = 0;
  bool is_crawford = false;
};

struct PreRollBatchResult {
  PossibleProbs probs{};  // the side to move's, impossible outcomes removed
  float cubeless_equity = 0.0f;
  float cubeful_equity = 0.0f;
  CubeDecision decision{};
};

// The position evaluated as the opponent's post-move position (with the
// race flag of the unflipped board), turned back; its cubeful equity and
// one-ply cube decision for the item's cube state.
PreRollBatchResult evaluate_pre_roll_item(const Strategy& strategy, const PreRollBatchItem& item, bool jacoby,
                                          bool beaver);

std::vector<PreRollBatchResult> batch_evaluate_positions(const Strategy& strategy,
                                                         const std::vector<PreRollBatchItem>& items, int n_threads,
                                                         bool jacoby, bool beaver);
std::vector<PreRollBatchResult> batch_evaluate_positions(const MultiPlyStrategy& strategy,
                                                         const std::vector<PreRollBatchItem>& items, int n_threads,
                                                         bool jacoby, bool beaver);

// ----------------------------------------------------- post-move evaluation

// A position just after a move, the side that moved positive; the cube
// owner is seen from that side.
struct PostMoveBatchItem {
  Board board{};
  CubeOwner owner = CubeOwner::CENTERED;
  std::int32_t cube_value = 1;
  std::int32_t away1 = 0;
  std::int32_t away2 = 0;
  bool is_crawford = false;
};

struct PostMoveBatchResult {
  PossibleProbs probs{};  // the side that moved, impossible outcomes removed
  float cubeless_equity = 0.0f;
  float cubeful_equity = 0.0f;
};

// The strategy's probabilities without the outcomes the board rules out
// (without_impossible_gammons), and their equities. No beaver in this family:
// the cube state never allows one.
PostMoveBatchResult evaluate_post_move_item(const Strategy& strategy, const PostMoveBatchItem& item, bool jacoby);

std::vector<PostMoveBatchResult> batch_evaluate_post_move(const Strategy& strategy,
                                                          const std::vector<PostMoveBatchItem>& items, int n_threads,
                                                          bool jacoby);
std::vector<PostMoveBatchResult> batch_evaluate_post_move(const MultiPlyStrategy& strategy,
                                                          const std::vector<PostMoveBatchItem>& items, int n_threads,
                                                          bool jacoby);

// ------------------------------------------------------------ checker play

// A position before the move, the roll and the cube state of the side to
// play.
struct CheckerPlayItem {
  Board board{};
  std::int32_t die1 = 0;
  std::int32_t die2 = 0;
  std::int32_t cube_value = 0;
  CubeOwner cube_owner = CubeOwner::CENTERED;
  std::int32_t away1 = 0;
  std::int32_t away2 = 0;
  bool is_crawford = false;
};

// One legal play: the post-move board (not flipped) and its values for the
// side that moved.
struct CandidateMove {
  Board board{};
  PossibleProbs probs{};  // impossible outcomes removed
  float cubeless_equity = 0.0f;
  float equity = 0.0f;   // cubeful; the sort key
  bool is_nply = false;  // probs and cubeless_equity from the N-ply search
};

using CandidateMoves = std::vector<CandidateMove>;

// Every legal play (the unchanged board when none is), valued at one ply
// with the item's cube state and sorted by cubeful equity, highest first.
// A play's probabilities are the strategy's without the outcomes the play
// rules out (no gammon loss once the mover has borne off, and the like), as
// reported and as valued.
void play_checker_item_1ply(const Strategy& strategy, const CheckerPlayItem& item, bool jacoby, bool beaver,
                            CandidateMoves& out);

// The one-ply ranking decides which plays survive the filter (at least the
// best); survivors get the N-ply probabilities of `strategy_nply`, and
// every play the cubeful N-ply equity (depth n_plies, recursion on
// `strategy_1ply`) of the position the opponent faces at the item's cube
// (in money play a cube of 1: per unit of the cube, the same). Sorted by
// that equity, which the filter does not change; the play in second place
// always has N-ply probabilities.
void play_checker_item_nply(const Strategy& strategy_1ply, const MultiPlyStrategy& strategy_nply, int n_plies,
                            const MoveFilter& filter, const CheckerPlayItem& item, bool jacoby, bool beaver,
                            CandidateMoves& out);

std::vector<CandidateMoves> batch_checker_play(const Strategy& strategy_1ply, const std::vector<CheckerPlayItem>& items,
                                               int n_threads, bool jacoby, bool beaver);
// Reads the depth of strategy_nply once, before any work.
std::vector<CandidateMoves> batch_checker_play(const Strategy& strategy_1ply, const MultiPlyStrategy& strategy_nply,
                                               const MoveFilter& filter, const std::vector<CheckerPlayItem>& items,
                                               int n_threads, bool jacoby, bool beaver);

}  // namespace tamrel
