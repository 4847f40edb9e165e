// Legal move generation: every distinct board a legal play of a roll leaves.
// Post-move boards are not flipped. Dice must be 1..6 (unchecked here; the
// Python bindings reject anything else).
#pragma once

#include <vector>

#include "engine/board/board.h"

namespace tamrel {

// Appends (never clears) every board reachable by playing `die` once.
void possible_boards_one_die(const Board& board, int die, std::vector<Board>& out);

// Every legal result of the roll, ascending lexicographic order, no duplicates.
std::vector<Board> possible_boards(const Board& board, int d1, int d2);
void possible_boards(const Board& board, int d1, int d2, std::vector<Board>& out);

// The same set in generation order (first occurrence kept).
void possible_boards_unsorted(const Board& board, int d1, int d2, std::vector<Board>& out);

}  // namespace tamrel
