// The seventeen plan-pair networks plus backgame specialists. When one side
// is anchoring and the other racing, and the anchoring side trails in the
// race holding two or more points in the other side's home board, the
// position is a backgame: network 17 scores it when the side to move holds
// it, network 18 when the opponent does.
//
// With 21 networks (hybrid) each backgame network has a partner (19 for 17,
// 20 for 18), and deep backgames (three or more anchors, or two anchors with
// more than six checkers back and more than 199 pips) are scored by a blend
// of the two, the partner's weight growing with the backgame side's pips.
// Such positions get the pseudo-indexes 21 (side to move) and 22 (opponent).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/board/game_plan.h"
#include "engine/eval/batch_leaves.h"
#include "engine/nn/network.h"
#include "engine/eval/strategy.h"

namespace tamrel {

class BackgameAwarePairStrategy : public Strategy, private PairLeaves<BackgameAwarePairStrategy> {
 public:
  static constexpr int OWN_BACKGAME = 17;
  static constexpr int OPP_BACKGAME = 18;
  static constexpr int OWN_PARTNER = 19;
  static constexpr int OPP_PARTNER = 20;
  static constexpr int OWN_BLEND = 21;
  static constexpr int OPP_BLEND = 22;

  // 19 or 21 paths and as many hidden sizes, else std::runtime_error before
  // any file is read; loads in index order (196 inputs at index 0, 244
  // elsewhere), the first failure throwing "Failed to load weights for index
  // <i>: <path>" (ExplainedError, with the file's fault as its reason).
  BackgameAwarePairStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);
  ~BackgameAwarePairStrategy() override;

  // By select_nn_idx, as evaluate_probs scores; a roll's moves in the cube
  // recursion by probs_incremental_rows.
  const BatchLeaves* batch_leaves() const override { return this; }

  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override;
  // Index 0 (race flag) or att_att; never a backgame network.
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;
  int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const override;
  // Empty list: -1. The output arrays may be null.
  int evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                 double* equities) const override;
  int batch_evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                       double* equities) const override;
  int batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates, const Board& pre_move,
                                             double* equities, Probs* probs) const override;
  int batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board& pre_move,
                                          double* equities, Probs* best_probs) const override;

  // 0..18, or 21/22 for a blended backgame of a hybrid strategy.
  int select_nn_idx(const Board& board) const;
  // Blend of networks 17 and 19 (own side) or 18 and 20; hybrid only, else
  // std::out_of_range.
  Probs blended_backgame_probs(const Board& board, bool own_side) const;
  // Index 0..20 (a network this strategy has) or 21/22 (hybrid: the blend),
  // else std::out_of_range. The board is scored finished or not.
  Probs probs_with_nn(const Board& board, int index) const;
  double evaluate_with_nn(const Board& board, int index) const;
  // out[i] = probs_with_nn(*boards[i], index[i]) for i < n, bit for bit
  // (errors included), with one batch pass per network (each of the two of
  // a blend); rows is working storage.
  void probs_with_nn_rows(const Board* const* boards, const int* index, int n, Probs* out, NetworkRows& rows) const;
  // The n unfinished boards scored as the cube recursion scores a roll's
  // moves: grouped by select_nn_idx (in order of first appearance), a
  // network's group through incremental passes from its first board's base
  // (the bits the batch operations give the same boards in the same order
  // with a pre-move board of that network), a blend's group as
  // probs_with_nn_rows scores it (two networks, no shared base).
  void probs_incremental_rows(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;

  // Backgame measures of the side to move (own_side) or of the opponent:
  // points held with two or more checkers in the other side's home board,
  // and checkers there or on the bar.
  static int backgame_anchors(const Board& board, bool own_side);
  static int backgame_back_checkers(const Board& board, bool own_side);
  // Weight of the partner network in a blend, single precision.
  static float partner_weight(int anchors, int pips);

  std::vector<std::shared_ptr<NeuralNetwork>> networks;
  bool hybrid;

 private:
  // The boards of one index that has no network of its own: a blend's
  // two networks in batch passes, else probs_with_nn's error.
  void blend_rows(int index, const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;
  // The network at a valid single-network index, else null.
  const NeuralNetwork* network_at(int index) const;

  friend class PairLeaves<BackgameAwarePairStrategy>;
};

}  // namespace tamrel
