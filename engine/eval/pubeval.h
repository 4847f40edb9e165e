// Linear evaluator over 122 hand-defined inputs of a post-move board: one
// weight vector for races, one for contact. Its score only ranks moves.
#pragma once

#include <cstdint>

#include "engine/eval/strategy.h"

namespace tamrel {

class PubEval : public Strategy {
 public:
  // Scoped, so Python sees no implicit conversion to or from int.
  enum class WeightSource : std::int32_t { TESAURO = 0, LISTNET = 1 };

  explicit PubEval(WeightSource source = WeightSource::TESAURO);
  PubEval(const PubEval& other);

  void compute_inputs(const Board& b, double* x) const;
  double evaluate(const Board& board, bool race) const override;

  // Set by the constructors and not changed afterwards: the terms below are
  // built from them.
  double contact_weights[122];
  double race_weights[122];

  // The terms a point adds to the score, per weight set (contact, race),
  // point (from the mover's 24-point down) and checker count (-15 to 15):
  // the term of the first three inputs (opponent blot, own blot, own point)
  // and that of the last two (exactly three, the checkers beyond three),
  // each zero where its inputs are.
  static constexpr int MAX_COUNT = 15;
  static constexpr int COUNTS = 2 * MAX_COUNT + 1;

 private:
  void build_terms();
  double terms_[2][24][COUNTS][2];
};

}  // namespace tamrel
