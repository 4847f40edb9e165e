// Many positions scored at once by a five-network or plan-pair strategy,
// each exactly as the strategy's single-position evaluation scores it: the
// positions are grouped by the network they meet, encoded and run through
// one batch pass per network (a batch pass gives every row the bits it
// gets alone, nn_kernels.h). For the leaves of the searches and the
// rollouts, which keep the working rows in their thread's state.
//
// Threads: a NetworkLeaves is a plain view of a strategy and may be shared;
// a NetworkRows belongs to one thread and one call at a time (the calls do
// not nest: a network strategy never calls back into a search).
#pragma once

#include <vector>

#include "engine/board/board.h"
#include "engine/nn/network.h"

namespace tamrel {

class Strategy;
class GamePlanStrategy;
class GamePlanPairStrategy;
class BackgameAwarePairStrategy;

// Working rows of one batched scoring; they only grow, so a warm thread
// allocates nothing.
struct NetworkRows {
  NeuralNetwork::AlignedFloats inputs;  // one encoded position per row
  std::vector<Probs> outputs;           // per row
  std::vector<Probs> partner;           // per row: a blend's second network
  std::vector<const Board*> boards;     // per row
  std::vector<int> slots;               // per row: the position's place in the call
  std::vector<int> nets;                // per position: the network it meets
  std::vector<char> done;               // per position
};

class NetworkLeaves {
 public:
  // The batched form of s: a GamePlanStrategy, GamePlanPairStrategy or
  // BackgameAwarePairStrategy (by its kind); empty for any other strategy,
  // which callers then ask position by position.
  static NetworkLeaves of(const Strategy* s);

  NetworkLeaves() = default;
  explicit operator bool() const { return kind_ != Kind::NONE; }

  // out[i] = s.evaluate_probs(*boards[i], race) for each of n unfinished
  // boards: every board by the network of its own class (the flag is not
  // read by these strategies).
  void own_class(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;
  // out[i] = s.evaluate_probs(*boards[i], pre_move) for each of n
  // unfinished boards: all by the pre-move board's network.
  void by_pre_move(const Board* const* boards, int n, const Board& pre_move, Probs* out, NetworkRows& rows) const;

 private:
  // The network index the strategy's evaluation picks for a board.
  int index_of(const Board& b) const;
  // out[i] for each board, by the network rows.nets[i].
  void score(const Board* const* boards, int n, Probs* out, NetworkRows& rows) const;

  enum class Kind { NONE, PLAN, PAIR, BACKGAME };
  Kind kind_ = Kind::NONE;
  const GamePlanStrategy* plan_ = nullptr;
  const GamePlanPairStrategy* pair_ = nullptr;
  const BackgameAwarePairStrategy* backgame_ = nullptr;
};

}  // namespace tamrel
