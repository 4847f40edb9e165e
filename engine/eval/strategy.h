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

// Outcome values of a finished game by its check_game_over code.
Probs terminal_probs(int game_over_code);

// Removes outcomes a board makes impossible (positive side = side that just
// moved): no gammon loss once it has borne off, no gammon win once the
// opponent has, and in a race no backgammon where nobody can be caught.
void zero_impossible_gammons(const Board& b, Probs& p);
// The same on a copy. Where probabilities become a cubeful equity, a
// cubeful choice of play or a batch's record of a play or a position, they
// pass through this rule first (the cubeless choices of a strategy rank by
// its evaluate as it stands: they are that strategy's own play).
inline Probs without_impossible_gammons(const Board& b, Probs p) {
  zero_impossible_gammons(b, p);
  return p;
}
// The fewest pips a roll of the side on roll at b must move before a board
// after it can be one the rule above changes anything on (a checker of the
// mover borne off, or a race): 0 when a board of b's can be one already (a
// side has borne off, or b is a race). A bound, never more than the truth:
// a search skips the rule for rolls of fewer pips, with the same answers.
int pips_before_outcomes_ruled_out(const Board& b);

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
int cubeful_choice(const Probs* probs, const float* cubeful, std::size_t n);
int cubeful_choice(const std::vector<Probs>& probs, const float* cubeful);

// The steps of the default best_move_index_cubeful_multi once every
// candidate's probabilities are known (probs[i]: the finished-game row, or
// evaluate_probs(candidate, pre-move)): impossible gammons removed in place,
// then each state's cubeful choice into results[k] (nothing for n < 1);
// cubeful holds one float per candidate.
void cubeful_choices(const std::vector<Board>& candidates, Probs* probs, const CubeInfo* cubes, int n, float x,
                     float* cubeful, int* results);

}  // namespace tamrel
