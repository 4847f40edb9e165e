#include "engine/eval/pubeval.h"

#include <algorithm>

#include "engine/eval/pubeval_weights.h"

namespace tamrel {

PubEval::PubEval(WeightSource source) : Strategy() {
  const bool tesauro = source == WeightSource::TESAURO;
  std::copy_n(tesauro ? pubeval_weights::TESAURO_CONTACT : pubeval_weights::LISTNET_CONTACT, 122, contact_weights);
  std::copy_n(tesauro ? pubeval_weights::TESAURO_RACE : pubeval_weights::LISTNET_RACE, 122, race_weights);
}

// A copy is a new evaluator with the same weights (and its own identity).
PubEval::PubEval(const PubEval& other) : Strategy() {
  std::copy_n(other.contact_weights, 122, contact_weights);
  std::copy_n(other.race_weights, 122, race_weights);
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
// Only the inputs that are not zero are added: a zero input times a finite
// weight is a zero, and adding a zero leaves the running sum as it is (it
// starts at +0 and cancellation gives +0, so it is never -0). An input of 1
// adds its weight exactly. The weight sets are built in and finite.
namespace {

// The sum after the five inputs of one point holding v (from the mover's
// side), given the sum before them and the point's five weights.
inline double add_point(double s, int v, const double* g) {
  if (v == -1) {
    s += g[0];
  } else if (v == 1) {
    s += g[1];
  } else if (v >= 2) {
    s += g[2];
    if (v == 3) s += g[3];
    if (v > 3) s += ((v - 3) / 2.0) * g[4];
  }
  return s;
}

// The sum after the last two inputs: half the opponent's bar, the share of
// the mover's checkers borne off.
inline double add_tail(double s, const Board& b, int mine_off, const double* w) {
  if (b[0] != 0) s += (b[0] / 2.0) * w[120];
  if (mine_off != 0) s += (mine_off / 15.0) * w[121];
  return s;
}

}  // namespace

double PubEval::evaluate(const Board& b, bool race) const {
  const int mine_off = player_borne_off(b);
  const int theirs_off = opponent_borne_off(b);
  if (mine_off == 15) return theirs_off >= 1 ? 1.0 : 2.0;
  if (theirs_off == 15) return mine_off >= 1 ? -1.0 : -2.0;
  const double* w = race ? race_weights : contact_weights;
  double s = 0.0;
  for (int k = 0; k < 24; ++k) s = add_point(s, b[24 - k], w + 5 * k);
  return add_tail(s, b, mine_off, w);
}

// The points are summed from the mover's 24-point down, so boards that
// agree on their highest points (the moves of one roll, mostly) share the
// sums over them: each board starts where it first differs from the last
// board scored.
void PubEval::evaluate_list(const Board* boards, std::size_t n, bool race, double* out) const {
  const double* w = race ? race_weights : contact_weights;
  double partial[25];  // partial[k]: the sum over the first k points of `last`
  partial[0] = 0.0;
  const Board* last = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const Board& b = boards[i];
    const int mine_off = player_borne_off(b);
    const int theirs_off = opponent_borne_off(b);
    if (mine_off == 15 || theirs_off == 15) {
      out[i] = evaluate(b, race);
      continue;
    }
    int k = 0;
    if (last)
      while (k < 24 && b[24 - k] == (*last)[24 - k]) ++k;
    double s = partial[k];
    for (; k < 24; ++k) partial[k + 1] = s = add_point(s, b[24 - k], w + 5 * k);
    last = &b;
    out[i] = add_tail(s, b, mine_off, w);
  }
}

}  // namespace tamrel
