// Scoring the candidates of one roll a block at a time, for the network
// strategies' move choices: the network candidates of a block are encoded
// together (compute_inputs_rows) and scored by one batch pass per network,
// whose rows carry exactly the bits of a single-position pass (see
// nn_kernels.h). The candidates are then visited in their own order, so a
// scan over them keeps every tie-break of a candidate-by-candidate scan.
//
// Everything lives on the caller's stack (one block of rows, about 32 KB):
// no allocation, no per-thread state, safe however calls nest.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/eval/strategy.h"
#include "engine/nn/network.h"

namespace tamrel::candidate_blocks {

// Candidates per block: most rolls have fewer, so one block serves them.
inline constexpr int BLOCK_ROWS = 32;

// Rows of one block: the encodings (196 or 244 floats each) and what the
// network gives for them.
struct Rows {
  alignas(64) float inputs[BLOCK_ROWS * EXTENDED_INPUTS];
  const Board* boards[BLOCK_ROWS];
  Probs outputs[BLOCK_ROWS];
  int count;
};

// Encodes the rows' boards (the 196-input encoding when race_encoding, else
// the 244-input one) and scores them with one batch pass of nn.
inline void score_rows(const NeuralNetwork& nn, bool race_encoding, Rows& rows) {
  compute_inputs_rows(rows.boards, rows.count, race_encoding ? TESAURO_INPUTS : EXTENDED_INPUTS, rows.inputs);
  nn.forward_batch(rows.inputs, rows.outputs, rows.count);
}

// Visits every candidate in order as visit(i, code, probs), where code is
// check_game_over of the candidate: a finished game comes with its outcome
// values, any other with the probabilities its group's scorer gives.
// group_of(board) picks the group (0 .. groups - 1) of an unfinished
// candidate; score(group, rows) fills rows.outputs for rows of that group
// (typically score_rows with the group's network). Blocks of BLOCK_ROWS
// candidates: each group's rows of a block are scored together before the
// block's candidates are visited.
template <int Groups, class GroupOf, class Score, class Visit>
void visit_scored(const std::vector<Board>& candidates, GroupOf&& group_of, Score&& score, Visit&& visit) {
  Rows rows;
  int code[BLOCK_ROWS];
  int group[BLOCK_ROWS];
  Probs probs[BLOCK_ROWS];
  const std::size_t n = candidates.size();
  for (std::size_t first = 0; first < n; first += BLOCK_ROWS) {
    const int m = static_cast<int>(n - first < BLOCK_ROWS ? n - first : BLOCK_ROWS);
    const Board* block = candidates.data() + first;
    for (int k = 0; k < m; ++k) {
      code[k] = check_game_over(block[k]);
      group[k] = code[k] != 0 ? -1 : group_of(block[k]);
    }
    for (int g = 0; g < Groups; ++g) {
      int row_of[BLOCK_ROWS];
      rows.count = 0;
      for (int k = 0; k < m; ++k) {
        if (group[k] != g) continue;
        rows.boards[rows.count] = block + k;
        row_of[rows.count++] = k;
      }
      if (rows.count == 0) continue;
      score(g, rows);
      for (int r = 0; r < rows.count; ++r) probs[row_of[r]] = rows.outputs[r];
    }
    for (int k = 0; k < m; ++k)
      visit(first + static_cast<std::size_t>(k), code[k], code[k] != 0 ? terminal_probs(code[k]) : probs[k]);
  }
}

// The common case: one network and one encoding for every candidate.
template <class Visit>
void visit_scored(const std::vector<Board>& candidates, const NeuralNetwork& nn, bool race_encoding, Visit&& visit) {
  visit_scored<1>(
      candidates, [](const Board&) { return 0; }, [&](int, Rows& rows) { score_rows(nn, race_encoding, rows); },
      visit);
}

// A visitor that keeps the first maximum of the candidates' equities in
// candidate order (finished games by their code, the others by the
// cubeless equity of their probabilities), writing each equity to out[i]
// when out is not null: what a candidate-by-candidate scan with a running
// best from -1e30 returns.
struct FirstBest {
  double* out = nullptr;
  double best = -1e30;
  int index = 0;

  void operator()(std::size_t i, int code, const Probs& p) {
    const double e = code != 0 ? static_cast<double>(code) : probs_equity(keep_raw_values(p));
    if (out) out[i] = e;
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
};

// The first best candidate of one network and encoding.
inline int first_best(const std::vector<Board>& candidates, const NeuralNetwork& nn, bool race_encoding,
                      double* out = nullptr) {
  FirstBest best{out};
  visit_scored(candidates, nn, race_encoding, best);
  return best.index;
}

}  // namespace tamrel::candidate_blocks
