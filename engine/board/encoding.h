// Network input encodings of a board, from the side of its positive checkers
// (after a move, the side that just moved).
//   196 inputs: four units per point and side, bar and borne-off inputs.
//   244 inputs: the same point units, borne-off in three finer units, and 22
//               contact features per side (the opponent's measured on the
//               flipped board).
// The encoders fill a caller's buffer and never touch the heap.
#pragma once

#include <array>
#include <cstddef>

#include "engine/board/board.h"

namespace tamrel {

inline constexpr int TESAURO_INPUTS = 196;
inline constexpr int EXTENDED_INPUTS = 244;
inline constexpr int FEATURE_BLOCK_INPUTS = 22;

void compute_tesauro_inputs(const Board& board, float* out);           // 196 floats
void compute_extended_contact_inputs(const Board& board, float* out);  // 244 floats

inline std::array<float, TESAURO_INPUTS> compute_tesauro_inputs(const Board& board) {
  std::array<float, TESAURO_INPUTS> r;
  compute_tesauro_inputs(board, r.data());
  return r;
}

inline std::array<float, EXTENDED_INPUTS> compute_extended_contact_inputs(const Board& board) {
  std::array<float, EXTENDED_INPUTS> r;
  compute_extended_contact_inputs(board, r.data());
  return r;
}

// Many boards at once, row i at out + n_inputs * i, each row bit for bit the
// one-board encoding of *boards[i]. The 244-input rows compute their
// feature blocks eight or sixteen boards at a time in vector lanes (the
// instructions as encoding_simd.h chooses), which is several times cheaper
// per board than one at a time: scoring the candidates of a roll should
// encode them through these.
void compute_tesauro_inputs_rows(const Board* const* boards, int count, float* out);
void compute_extended_contact_inputs_rows(const Board* const* boards, int count, float* out);
// n_inputs 196 selects the 196-input rows, anything else the 244-input ones
// (rows of 244 floats).
inline void compute_inputs_rows(const Board* const* boards, int count, int n_inputs, float* out) {
  if (n_inputs == TESAURO_INPUTS)
    compute_tesauro_inputs_rows(boards, count, out);
  else
    compute_extended_contact_inputs_rows(boards, count, out);
}

// Encodes n boards stored as consecutive rows of 26 ints into n rows of
// n_inputs floats: 196 selects the 196-input encoding, any other count the
// first n_inputs values of the 244-input encoding. Throws
// std::invalid_argument unless 0 <= n_inputs <= 244 (before writing anything).
void encode_boards_batch(const int* boards, std::size_t n, int n_inputs, float* out);

}  // namespace tamrel
