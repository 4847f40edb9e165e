// Cheap deterministic evaluators for search tests: answers a test can
// recompute by hand, counters that show which operations a search used, and
// evaluators that fail on purpose.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/board/board.h"
#include "engine/eval/strategy.h"

namespace tamrel::testing {

// Probabilities from the race in pips (positive side = side that just
// moved, so the opponent rolls next), smooth enough that different boards
// get different values. Counts its single and batch evaluations.
class PipStrategy : public Strategy {
 public:
  using Strategy::evaluate_probs;
  explicit PipStrategy(float bias = 8.0f) : bias_(bias) {}

  static Probs pip_probs(const Board& b, float bias) {
    const auto [mine, theirs] = pip_counts(b);
    const float lead = static_cast<float>(theirs - mine) - bias;
    const float win = 1.0f / (1.0f + std::exp(-lead / 15.0f));
    const float blots = static_cast<float>(count_blots(b));
    return {win, 0.2f * win, 0.02f * win, 0.15f * (1.0f - win) + 0.01f * blots, 0.01f * (1.0f - win)};
  }

  double evaluate(const Board& b, bool race) const override {
    return probs_equity(keep_raw_values(evaluate_probs(b, race)));
  }
  Probs evaluate_probs(const Board& b, bool) const override {
    singles.fetch_add(1);
    return pip_probs(b, bias_);
  }
  int batch_evaluate_candidates_best_prob(const std::vector<Board>& c, const Board& pre, double* eq,
                                          Probs* best) const override {
    best_prob_batches.fetch_add(1);
    return Strategy::batch_evaluate_candidates_best_prob(c, pre, eq, best);
  }
  int batch_evaluate_candidates_equity(const std::vector<Board>& c, const Board& pre, double* eq) const override {
    equity_batches.fetch_add(1);
    return Strategy::batch_evaluate_candidates_equity(c, pre, eq);
  }

  mutable std::atomic<long> singles{0};
  mutable std::atomic<long> best_prob_batches{0};
  mutable std::atomic<long> equity_batches{0};

 private:
  static int count_blots(const Board& b) {
    int n = 0;
    for (int i = 1; i <= 24; ++i) n += b[i] == 1;
    return n;
  }
  float bias_;
};

// Counts evaluate() calls and answers by pips (for pre-screens).
class CountingScreen : public Strategy {
 public:
  double evaluate(const Board& b, bool) const override {
    calls.fetch_add(1);
    return probs_equity(keep_raw_values(PipStrategy::pip_probs(b, 0.0f)));
  }
  mutable std::atomic<long> calls{0};
};

// A pip evaluator that throws once armed and past a number of evaluations.
class FailingStrategy : public PipStrategy {
 public:
  using PipStrategy::evaluate_probs;
  Probs evaluate_probs(const Board& b, bool race) const override {
    if (armed.load() && countdown.fetch_sub(1) <= 0) throw std::runtime_error("evaluator failed");
    return PipStrategy::evaluate_probs(b, race);
  }
  mutable std::atomic<bool> armed{false};
  mutable std::atomic<long> countdown{0};
};

inline std::shared_ptr<PipStrategy> pip() { return std::make_shared<PipStrategy>(); }

// Any evaluation is a failure: the tree must be decided without one.
class NoEvaluation : public Strategy {
 public:
  double evaluate(const Board&, bool) const override { throw std::logic_error("evaluated"); }
};

// A network that fears the gammon most where it can no longer happen: it
// gives the side that has just moved no win and a gammon loss for sure once
// that side has borne a checker off, and half a gammon loss otherwise. Read
// as it comes, it makes every play that bears a checker off look the worst.
class GammonFearing : public Strategy {
 public:
  using Strategy::evaluate_probs;
  double evaluate(const Board& b, bool race) const override {
    return probs_equity(keep_raw_values(evaluate_probs(b, race)));
  }
  Probs evaluate_probs(const Board& b, bool) const override {
    return {0.0f, 0.0f, 0.0f, player_borne_off(b) > 0 ? 1.0f : 0.5f, 0.0f};
  }
};

}  // namespace tamrel::testing
