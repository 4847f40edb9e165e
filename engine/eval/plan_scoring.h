// Scoring machinery shared by the strategies that choose one network per
// call (from the pre-move position): encoding for a network, the sequential
// candidate scans, and the incremental batch scan over one roll's
// candidates. Internal to the network strategies.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/nn/network.h"
#include "engine/eval/strategy.h"

namespace tamrel::plan_scoring {

// A network together with the encoding it reads.
struct NetChoice {
  const NeuralNetwork* nn;  // empty only for a pair strategy built with gaps
  bool race_encoding;  // 196-input encoding; otherwise the 244-input one
};

inline void encode(const NetChoice& net, const Board& board, float* out) {
  if (net.race_encoding)
    compute_tesauro_inputs(board, out);
  else
    compute_extended_contact_inputs(board, out);
}

// Single-position pass of the network on the encoded board.
Probs forward_board(const NetChoice& net, const Board& board);

// What a batch operation writes; null arrays are skipped. `kind` picks the
// per-thread scratch, one set per batch operation.
enum class BatchKind { EQUITY = 0, EQUITY_PROBS = 1, BEST_PROB = 2 };
struct BatchOut {
  BatchKind kind;
  double* equities;
  Probs* probs;  // one per candidate
  Probs* best;   // the returned candidate's probabilities
};

// Finished games first, in candidate order, then the network candidates:
// the first through forward_save_base, every further one through
// forward_from_base against that base. The running best (from -1e30) is
// replaced only by a strictly greater equity, so among equal maxima a
// finished game wins, then the lowest index. Made for two or more
// candidates; the scratch is per thread and reused.
int incremental_batch(const std::vector<Board>& candidates, const NetChoice& net, const BatchOut& out);

// Candidate 0 is the starting answer, so its probabilities are the ones kept
// until something strictly better comes.
struct BestTracker {
  double best = -1e30;
  int index = 0;
  Probs kept{0.f, 0.f, 0.f, 0.f, 0.f};

  void consider(int i, double e, const Probs& p) {
    if (e > best) {
      best = e;
      index = i;
      kept = p;
    } else if (i == index) {
      kept = p;
    }
  }
};

// Candidates in order, each scored at once: finished games by their code,
// the others by probs_fn(candidate). Writes what `out` asks for.
template <class ProbsFn>
int sequential_batch(const std::vector<Board>& candidates, ProbsFn&& probs_fn, const BatchOut& out) {
  BestTracker t;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    const Probs p = code != 0 ? terminal_probs(code) : probs_fn(candidates[i]);
    const double e = code != 0 ? static_cast<double>(code) : probs_equity(p);
    if (out.equities) out.equities[i] = e;
    if (out.probs) out.probs[i] = p;
    t.consider(static_cast<int>(i), e, p);
  }
  if (out.best) *out.best = t.kept;
  return t.index;
}

// Candidates in order: finished games by their code, the others by
// equity_fn(candidate); optional output of every score; first maximum.
template <class EquityFn>
int sequential_scan(const std::vector<Board>& candidates, EquityFn&& equity_fn, double* out) {
  double best = -1e30;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    const double e = code != 0 ? static_cast<double>(code) : equity_fn(candidates[i]);
    if (out) out[i] = e;
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

}  // namespace tamrel::plan_scoring
