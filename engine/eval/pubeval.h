// Linear evaluator over 122 hand-defined inputs of a post-move board: one
// weight vector for races, one for contact. Its score only ranks moves.
#pragma once

#include <cstddef>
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
  // out[i] = evaluate(boards[i], race) for i < n, bit for bit; boards that
  // agree on their highest points share the work over them.
  void evaluate_list(const Board* boards, std::size_t n, bool race, double* out) const;

  double contact_weights[122];
  double race_weights[122];
};

}  // namespace tamrel
