// The statistics of a rollout's trials: sums and sums of squares, in double
// precision and in trial order, so that a result never depends on the
// order in which threads finished their trials.
#pragma once

#include <cmath>

namespace tamrel::rollout_detail {

// Sums and sums of squares of N values over the trials; stats gives a
// value's mean and standard error with m = 1 / trials.
template <int N>
class ValueSums {
 public:
  void push(int i, double x) {
    sum_[i] += x;
    squares_[i] += x * x;
  }
  void stats(int i, double m, double& mean, double& se) const {
    mean = sum_[i] * m;
    const double var = squares_[i] * m - mean * mean;
    se = std::sqrt((var > 0.0 ? var : 0.0) * m);
  }

 private:
  double sum_[N] = {};
  double squares_[N] = {};
};

}  // namespace tamrel::rollout_detail
