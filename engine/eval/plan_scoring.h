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
#include "engine/eval/batch_leaves.h"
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

// out[r] = forward_board(net, *boards[r]) for r < count, bit for bit,
// through one batch pass over the encoded boards (rows.inputs).
void forward_rows(const NetChoice& net, const Board* const* boards, int count, Probs* out, NetworkRows& rows);

// out[r] for the count unfinished boards of one network: encoded together,
// the first run through forward_save_base, every further one from that
// base (rows.base_sums, rows.base_inputs). The bits incremental_batch gives
// the same boards in the same order; they differ from forward_rows' in the
// order of summation.
void incremental_rows(const NetChoice& net, const Board* const* boards, int count, Probs* out, NetworkRows& rows);

// A plan-pair strategy's pass over a roll's n unfinished moves
// (probs_incremental_rows): grouped by the network s.select_nn_idx picks,
// in order of first appearance, each group through incremental_rows when
// network_at(index) gives its network, else through other(index, boards,
// count, outputs) (a blend of two networks, or an index the strategy
// reports as missing). rows.nets holds the indexes.
template <class Pair, class NetworkAt, class Other>
void incremental_by_network(const Pair& s, const Board* const* boards, int n, Probs* out, NetworkRows& rows,
                            NetworkAt&& network_at, Other&& other);

// out[i] for each of n boards by the network index[i] picks: for each index
// in order of first appearance, score(index, its boards, their count, their
// outputs), with the boards gathered in rows.boards and the outputs in
// rows.outputs (score may use the other rows).
template <class ScoreGroup>
void by_network(const Board* const* boards, const int* index, int n, Probs* out, NetworkRows& rows,
                ScoreGroup&& score) {
  rows.done.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    if (rows.done[static_cast<std::size_t>(i)]) continue;
    const int g = index[i];
    rows.boards.clear();
    rows.slots.clear();
    for (int j = i; j < n; ++j) {
      if (rows.done[static_cast<std::size_t>(j)] || index[j] != g) continue;
      rows.done[static_cast<std::size_t>(j)] = 1;
      rows.boards.push_back(boards[j]);
      rows.slots.push_back(j);
    }
    const int m = static_cast<int>(rows.boards.size());
    rows.outputs.resize(static_cast<std::size_t>(m));
    score(g, rows.boards.data(), m, rows.outputs.data());
    for (int r = 0; r < m; ++r) out[rows.slots[static_cast<std::size_t>(r)]] = rows.outputs[static_cast<std::size_t>(r)];
  }
}

template <class Pair, class NetworkAt, class Other>
void incremental_by_network(const Pair& s, const Board* const* boards, int n, Probs* out, NetworkRows& rows,
                            NetworkAt&& network_at, Other&& other) {
  if (n <= 0) return;
  rows.nets.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.nets[static_cast<std::size_t>(i)] = s.select_nn_idx(*boards[i]);
  by_network(boards, rows.nets.data(), n, out, rows, [&](int index, const Board* const* b, int m, Probs* o) {
    if (const NeuralNetwork* nn = network_at(index)) return incremental_rows({nn, index == 0}, b, m, o, rows);
    other(index, b, m, o);
  });
}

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

// Candidate i scored p (finished games: their code): writes what `out`
// asks for and offers it to the running best.
inline void record(const BatchOut& out, BestTracker& t, std::size_t i, int code, const Probs& p) {
  const double e = code != 0 ? static_cast<double>(code) : probs_equity(keep_raw_values(p));
  if (out.equities) out.equities[i] = e;
  if (out.probs) out.probs[i] = p;
  t.consider(static_cast<int>(i), e, p);
}

// Candidates in order, each scored at once: finished games by their code,
// the others by probs_fn(candidate). Writes what `out` asks for.
template <class ProbsFn>
int sequential_batch(const std::vector<Board>& candidates, ProbsFn&& probs_fn, const BatchOut& out) {
  BestTracker t;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    record(out, t, i, code, code != 0 ? terminal_probs(code) : probs_fn(candidates[i]));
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
