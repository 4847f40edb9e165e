#include "engine/bearoff/bearoff_strategy.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/cube/cube.h"

namespace tamrel {

namespace {

std::shared_ptr<Strategy> require_base(std::shared_ptr<Strategy> base) {
  if (!base) throw std::invalid_argument("BearoffStrategy needs a base strategy");
  return base;
}

std::shared_ptr<const BearoffDB> require_db(std::shared_ptr<const BearoffDB> db) {
  if (!db) throw std::invalid_argument("BearoffStrategy needs a bearoff database");
  return db;
}

}  // namespace

BearoffStrategy::BearoffStrategy(std::shared_ptr<Strategy> b, const BearoffDB* d)
    : BearoffStrategy(std::move(b), unowned_db(d)) {}

BearoffStrategy::BearoffStrategy(std::shared_ptr<Strategy> b, std::shared_ptr<const BearoffDB> d)
    : Strategy(), base(require_base(std::move(b))), db(require_db(std::move(d))) {}

BearoffStrategy::~BearoffStrategy() = default;

std::uint64_t BearoffStrategy::eval_identity() const { return base->eval_identity(); }

bool BearoffStrategy::all_in_bearoff(const std::vector<Board>& candidates) const {
  if (candidates.empty()) return false;
  for (const Board& c : candidates)
    if (!in_bearoff(c)) return false;
  return true;
}

double BearoffStrategy::evaluate(const Board& board, bool race) const {
  if (in_bearoff(board)) return probs_equity(keep_raw_values(exact_probs(board)));
  return base->evaluate(board, race);
}

Probs BearoffStrategy::evaluate_probs(const Board& board, bool race) const {
  if (in_bearoff(board)) return exact_probs(board);
  return base->evaluate_probs(board, race);
}

Probs BearoffStrategy::evaluate_probs(const Board& board, const Board& pre_move) const {
  if (in_bearoff(board)) return exact_probs(board);
  return base->evaluate_probs(board, pre_move);
}

// Only called when every candidate is a bear-off; the first of equal
// maxima wins.
int BearoffStrategy::exact_best_move_index(const std::vector<Board>& candidates) const {
  double best = -1e9;
  int index = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double e = probs_equity(keep_raw_values(exact_probs(candidates[i])));
    if (e > best) {
      best = e;
      index = static_cast<int>(i);
    }
  }
  return index;
}

// A list is decided by the database only when all of it is in the database:
// mixing exact values with the base's estimates would compare unlike scores.
int BearoffStrategy::best_move_index(const std::vector<Board>& candidates, bool race) const {
  if (all_in_bearoff(candidates)) return exact_best_move_index(candidates);
  return base->best_move_index(candidates, race);
}

int BearoffStrategy::best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const {
  if (all_in_bearoff(candidates)) return exact_best_move_index(candidates);
  return base->best_move_index(candidates, pre_move);
}

int BearoffStrategy::best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move,
                                             const CubeInfo& cube, float x) const {
  int result = 0;
  best_move_index_cubeful_multi(candidates, pre_move, &cube, 1, x, &result);
  return result;
}

// Exact probabilities need neither the near-tie band nor the finished-game
// table of the defaults: a finished bear-off is a certain win in the tables.
// They pass the impossible-outcome rule as every cubeful choice's do (the
// database's rows already leave out what a bear-off rules out).
void BearoffStrategy::best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                                    const CubeInfo* cubes, int n, float x, int* results) const {
  if (candidates.empty()) return;
  if (!all_in_bearoff(candidates)) {
    base->best_move_index_cubeful_multi(candidates, pre_move, cubes, n, x, results);
    return;
  }
  std::vector<PossibleProbs> probs(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    probs[i] = without_impossible_gammons(candidates[i], exact_probs(candidates[i]));
  for (int k = 0; k < n; ++k) {
    float best = -std::numeric_limits<float>::infinity();
    int index = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
      const float e = cl2cf(probs[i], cubes[k], x);
      if (e > best) {
        best = e;
        index = static_cast<int>(i);
      }
    }
    results[k] = index;
  }
}

}  // namespace tamrel
