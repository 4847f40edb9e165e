#include "engine/eval/plan_scoring.h"

#include <algorithm>
#include <stdexcept>

#include "engine/eval/candidate_blocks.h"

namespace tamrel::plan_scoring {

namespace {

// Per-thread buffers of one batch operation; they only grow.
struct BatchScratch {
  std::vector<int> listed;        // indexes of the candidates the network scores
  std::vector<float> base_sums;   // n_hidden
  std::vector<float> base_inputs; // n_inputs
  std::vector<float> inputs;      // the encodings of a block of candidates
};

}  // namespace

Probs forward_board(const NetChoice& net, const Board& board) {
  alignas(32) float x[EXTENDED_INPUTS];
  encode(net, board, x);
  return net.nn->forward(x);
}

void forward_rows(const NetChoice& net, const Board* const* boards, int count, Probs* out, NetworkRows& rows) {
  if (count <= 0) return;
  const NeuralNetwork& nn = *net.nn;
  const int width = net.race_encoding ? TESAURO_INPUTS : EXTENDED_INPUTS;
  // The strategies hold networks of their encoding's width; another width
  // is scored board by board, as the single-position pass reads it.
  if (nn.n_inputs() != width) {
    for (int r = 0; r < count; ++r) out[r] = forward_board(net, *boards[r]);
    return;
  }
  const std::size_t w = static_cast<std::size_t>(width);
  if (rows.inputs.size() < static_cast<std::size_t>(count) * w) rows.inputs.resize(static_cast<std::size_t>(count) * w);
  float* x = rows.inputs.data();
  compute_inputs_rows(boards, count, width, x);
  nn.forward_batch(x, out, count);
}

void incremental_rows(const NetChoice& net, const Board* const* boards, int count, Probs* out, NetworkRows& rows) {
  if (count <= 0) return;
  const NeuralNetwork& nn = *net.nn;
  const int width = net.race_encoding ? TESAURO_INPUTS : EXTENDED_INPUTS;
  const std::size_t w = static_cast<std::size_t>(width);
  // The encoders write a whole encoding; the network reads n_inputs (the
  // same number in every strategy's networks).
  const std::size_t read = std::max(w, static_cast<std::size_t>(nn.n_inputs()));
  const std::size_t need = static_cast<std::size_t>(count - 1) * w + read;
  if (rows.inputs.size() < need) rows.inputs.resize(need);
  float* x = rows.inputs.data();
  compute_inputs_rows(boards, count, width, x);
  rows.base_inputs.resize(read);
  rows.base_sums.resize(static_cast<std::size_t>(nn.n_hidden()));
  for (int r = 0; r < count; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * w;
    out[r] = r == 0 ? nn.forward_save_base(xr, rows.base_sums.data(), rows.base_inputs.data())
                    : nn.forward_from_base(xr, rows.base_sums.data(), rows.base_inputs.data());
  }
}

int incremental_batch(const std::vector<Board>& candidates, const NetChoice& net, const BatchOut& out) {
  thread_local BatchScratch scratch[3];
  BatchScratch& s = scratch[static_cast<int>(out.kind)];
  s.listed.clear();
  s.listed.reserve(candidates.size());

  BestTracker t;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int code = check_game_over(candidates[i]);
    if (code == 0) {
      s.listed.push_back(static_cast<int>(i));
      continue;
    }
    const Probs p = terminal_probs(code);
    const double e = static_cast<double>(code);
    if (out.equities) out.equities[i] = e;
    if (out.probs) out.probs[i] = p;
    t.consider(static_cast<int>(i), e, p);
  }

  if (!s.listed.empty()) {
    // Only a pair strategy built from networks can lack one.
    if (!net.nn) throw std::runtime_error("no network for the position class of the pre-move board");
    const NeuralNetwork& nn = *net.nn;
    // Rows of the encoding's width; the network reads its n_inputs of each.
    const int width = net.race_encoding ? TESAURO_INPUTS : EXTENDED_INPUTS;
    constexpr int kBlock = candidate_blocks::BLOCK_ROWS;
    s.base_sums.resize(static_cast<std::size_t>(nn.n_hidden()));
    s.base_inputs.resize(static_cast<std::size_t>(std::max(nn.n_inputs(), width)));
    s.inputs.resize(static_cast<std::size_t>(kBlock) * EXTENDED_INPUTS);
    const std::size_t listed = s.listed.size();
    // The listed candidates are encoded a block at a time, then scored one
    // by one: the first through forward_save_base, the others from its base.
    for (std::size_t first = 0; first < listed; first += kBlock) {
      const int m = static_cast<int>(std::min<std::size_t>(kBlock, listed - first));
      const Board* boards[kBlock];
      for (int k = 0; k < m; ++k) boards[k] = &candidates[static_cast<std::size_t>(s.listed[first + k])];
      compute_inputs_rows(boards, m, width, s.inputs.data());
      for (int k = 0; k < m; ++k) {
        const int i = s.listed[first + static_cast<std::size_t>(k)];
        const float* x = s.inputs.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
        const Probs p = first + static_cast<std::size_t>(k) == 0
                            ? nn.forward_save_base(x, s.base_sums.data(), s.base_inputs.data())
                            : nn.forward_from_base(x, s.base_sums.data(), s.base_inputs.data());
        const double e = probs_equity(keep_raw_values(p));
        if (out.equities) out.equities[i] = e;
        if (out.probs) out.probs[i] = p;
        t.consider(i, e, p);
      }
    }
  }

  if (out.best) *out.best = t.kept;
  return t.index;
}

}  // namespace tamrel::plan_scoring
