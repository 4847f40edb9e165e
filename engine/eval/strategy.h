// The abstract evaluator. Every evaluator (linear, networks, bearoff wrapper,
// search, rollouts) is a Strategy; callers hold them as shared pointers and
// call the virtual operations, so a subclass override is always the one used.
// All operations are const and reentrant: search and rollouts call one object
// from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/board/board.h"

namespace tamrel {

struct CubeInfo;
class BatchLeaves;

// What a strategy is, for the few places that look behind the interface:
// the searches unwrap bearoff wrappers (and a search wraps its evaluators
// for a database once), rollouts configure and clear their inner searches,
// and benchmark scoring sizes its shares by what a strategy costs. Each
// class named here names its own kind (a subclass keeps its base's);
// strategy_as below is the one test of it. The evaluators are not looked
// behind: what the searches need of one that scores in batches it offers
// itself (batch_leaves).
enum class StrategyKind { OTHER, BEAROFF, MULTI_PLY, ROLLOUT };

class Strategy {
 public:
  Strategy();
  Strategy(const Strategy&) = delete;
  Strategy& operator=(const Strategy&) = delete;
  virtual ~Strategy();

  virtual StrategyKind kind() const { return StrategyKind::OTHER; }
  // The strategy's batched scoring (batch_leaves.h) when it scores many
  // positions at once, else null: the searches and rollouts then ask it
  // position by position.
  virtual const BatchLeaves* batch_leaves() const { return nullptr; }
  virtual std::uint64_t eval_identity() const;
  virtual double evaluate(const Board& board, bool race) const = 0;
  virtual Probs evaluate_probs(const Board& board, bool race) const;
  virtual Probs evaluate_probs(const Board& board, const Board& pre_move) const;
  virtual int best_move_index(const std::vector<Board>& candidates, bool race) const;
  virtual int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const;
  virtual int best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move,
                                      const CubeInfo& cube, float x) const;
  virtual void best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                             const CubeInfo* cubes, int n, float x, int* results) const;
  virtual int evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                         double* equities) const;
  virtual int batch_evaluate_candidates_equity(const std::vector<Board>& candidates, const Board& pre_move,
                                               double* equities) const;
  virtual int batch_evaluate_candidates_equity_probs(const std::vector<Board>& candidates, const Board& pre_move,
                                                     double* equities, Probs* probs) const;
  virtual int batch_evaluate_candidates_best_prob(const std::vector<Board>& candidates, const Board& pre_move,
                                                  double* equities, Probs* best) const;

  // Process-wide identity counter, starting at 1.
  static std::uint64_t next_eval_id();

 protected:
  const std::uint64_t eval_id;
};

// The strategy as a T (a class with T::KIND) when it is one, else null.
template <class T>
const T* strategy_as(const Strategy* s) {
  return s && s->kind() == T::KIND ? static_cast<const T*>(s) : nullptr;
}
template <class T>
T* strategy_as(Strategy* s) {
  return s && s->kind() == T::KIND ? static_cast<T*>(s) : nullptr;
}

// The cubeful choice among candidates: within 1e-6 of the best cubeful
// equity, the highest cubeless equity wins (first on ties).
int cubeful_choice(const PossibleProbs* probs, const float* cubeful, std::size_t n);
int cubeful_choice(const std::vector<PossibleProbs>& probs, const float* cubeful);

// The steps of the default best_move_index_cubeful_multi once every
// candidate's probabilities are known (probs[i]: the finished-game row, or
// evaluate_probs(candidate, pre-move)): each passed through the
// impossible-outcome rule into possible[i], then each state's cubeful
// choice into results[k] (nothing for n < 1); possible and cubeful hold one
// entry per candidate.
void cubeful_choices(const std::vector<Board>& candidates, const Probs* probs, const CubeInfo* cubes, int n, float x,
                     PossibleProbs* possible, float* cubeful, int* results);

}  // namespace tamrel
