// Strategies whose choices a test picks, for games and scoring: a table of
// preferred boards, one that fails on a chosen call, one that records the
// threads it ran on, and hand-written moves from a position.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/eval/pubeval.h"
#include "engine/eval/strategy.h"

namespace tamrel::testing {

// The board after moving single checkers of the side to move, each step
// (from, to) with to = 0 for bearing off; no hits.
inline Board moved(Board b, std::initializer_list<std::pair<int, int>> steps) {
  for (const auto& [from, to] : steps) {
    --b[from];
    if (to > 0) ++b[to];
  }
  return b;
}

// Chooses the first candidate (in candidate order) that is among its
// preferred boards and throws when there is none, so a test knows every
// choice. evaluate and evaluate_probs answer from tables (missing boards
// throw, proving they were never asked for) and count what they were asked.
class TableStrategy : public Strategy {
 public:
  using Strategy::best_move_index;
  using Strategy::evaluate_probs;

  std::set<Board> preferred;
  std::map<Board, double> equity;
  std::map<Board, Probs> probs;
  mutable std::atomic<int> choices{0};
  mutable std::vector<Board> probs_asked;  // single-threaded use only

  int best_move_index(const std::vector<Board>& candidates, const Board&) const override {
    ++choices;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (preferred.count(candidates[i])) return static_cast<int>(i);
    throw std::logic_error("no preferred candidate");
  }
  double evaluate(const Board& b, bool) const override { return equity.at(b); }
  Probs evaluate_probs(const Board& b, bool) const override { return probs.at(b); }
  Probs evaluate_probs(const Board& b, const Board&) const override {
    probs_asked.push_back(b);
    return probs.at(b);
  }
};

// PubEval that throws std::runtime_error("strategy failed") on its n-th move
// choice (counted over all threads), and records which threads chose moves.
class FailingPubEval : public PubEval {
 public:
  using Strategy::best_move_index;
  explicit FailingPubEval(long fail_at) : fail_at_(fail_at) {}

  int best_move_index(const std::vector<Board>& candidates, const Board& pre) const override {
    if (calls.fetch_add(1) + 1 == fail_at_) throw std::runtime_error("strategy failed");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.insert(std::this_thread::get_id());
    }
    return PubEval::best_move_index(candidates, pre);
  }

  mutable std::atomic<long> calls{0};
  mutable std::set<std::thread::id> threads;

 private:
  long fail_at_;
  mutable std::mutex mutex_;
};

}  // namespace tamrel::testing
