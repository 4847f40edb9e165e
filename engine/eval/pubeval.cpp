#include "engine/eval/pubeval.h"

#include <algorithm>

#include "engine/eval/pubeval_weights.h"

namespace tamrel {

PubEval::PubEval(WeightSource source) : Strategy() {
  const bool tesauro = source == WeightSource::TESAURO;
  std::copy_n(tesauro ? pubeval_weights::TESAURO_CONTACT : pubeval_weights::LISTNET_CONTACT, 122, contact_weights);
  std::copy_n(tesauro ? pubeval_weights::TESAURO_RACE : pubeval_weights::LISTNET_RACE, 122, race_weights);
  build_terms();
}

// A copy is a new evaluator with the same weights (and its own identity).
PubEval::PubEval(const PubEval& other) : Strategy() {
  std::copy_n(other.contact_weights, 122, contact_weights);
  std::copy_n(other.race_weights, 122, race_weights);
  build_terms();
}

// Each term is the input times its weight as the score forms it (an input
// of 1 gives the weight itself).
void PubEval::build_terms() {
  for (int set = 0; set < 2; ++set) {
    const double* w = set == 0 ? contact_weights : race_weights;
    for (int k = 0; k < 24; ++k) {
      const double* g = w + 5 * k;
      for (int v = -MAX_COUNT; v <= MAX_COUNT; ++v) {
        double* t = terms_[set][k][v + MAX_COUNT];
        t[0] = v == -1 ? 1.0 * g[0] : v == 1 ? 1.0 * g[1] : v >= 2 ? 1.0 * g[2] : 0.0;
        t[1] = v == 3 ? 1.0 * g[3] : v > 3 ? ((v - 3) / 2.0) * g[4] : 0.0;
      }
    }
  }
}

void PubEval::compute_inputs(const Board& b, double* x) const {
  std::fill_n(x, 122, 0.0);
  for (int k = 0; k < 24; ++k) {
    const int v = b[24 - k];
    double* g = x + 5 * k;
    if (v == -1) g[0] = 1.0;
    if (v == 1) g[1] = 1.0;
    if (v >= 2) g[2] = 1.0;
    if (v == 3) g[3] = 1.0;
    if (v > 3) g[4] = (v - 3) / 2.0;
  }
  x[120] = b[0] / 2.0;
  x[121] = player_borne_off(b) / 15.0;
}

// The score is the sum of the inputs times their weights in input order.
// Only the terms that are not zero are added: a zero input times a finite
// weight is a zero, and adding a zero leaves the running sum as it is (it
// starts at +0 and cancellation gives +0, so it is never -0). The weight
// sets are built in and finite.
//
// Each point's two terms come from the table by its checker count, without
// a branch on what the point holds (which is unpredictable); the non-zero
// ones are packed and then added in input order.
double PubEval::evaluate(const Board& b, bool race) const {
  const int mine_off = player_borne_off(b);
  const int theirs_off = opponent_borne_off(b);
  if (mine_off == 15) return theirs_off >= 1 ? 1.0 : 2.0;
  if (theirs_off == 15) return mine_off >= 1 ? -1.0 : -2.0;
  const double* w = race ? race_weights : contact_weights;
  const auto& table = terms_[race ? 1 : 0];
  double terms[2 * 24 + 2];
  int m = 0;
  for (int k = 0; k < 24; ++k) {
    const int v = b[24 - k];
    double t0, t1;
    if (v >= -MAX_COUNT && v <= MAX_COUNT) {
      t0 = table[k][v + MAX_COUNT][0];
      t1 = table[k][v + MAX_COUNT][1];
    } else {
      // More checkers than a game has: the terms as the inputs define them.
      const double* g = w + 5 * k;
      t0 = v >= 2 ? g[2] : 0.0;
      t1 = v > 3 ? ((v - 3) / 2.0) * g[4] : 0.0;
    }
    terms[m] = t0;
    m += t0 != 0.0;
    terms[m] = t1;
    m += t1 != 0.0;
  }
  // Half the opponent's bar, the share of the mover's checkers borne off.
  if (b[0] != 0) terms[m++] = (b[0] / 2.0) * w[120];
  if (mine_off != 0) terms[m++] = (mine_off / 15.0) * w[121];
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += terms[i];
  return s;
}

}  // namespace tamrel
