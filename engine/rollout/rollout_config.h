// Settings and results of rollouts: plain values, copied in and out. A
// RolloutStrategy keeps its own RolloutConfig; which fields it reads when is
// stated in rollout_strategy.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/board/board.h"
#include "engine/search/move_filter.h"

namespace tamrel {

// How checker or cube decisions inside trials are evaluated: N-ply (`ply`),
// or a truncated rollout when `rollout_trials` is positive. A level that is
// not set stands for the default of the place where it is used.
struct TrialEvalConfig {
  std::int32_t ply = 0;
  std::int32_t rollout_trials = 0;
  std::int32_t rollout_depth = 5;  // truncation_depth of that rollout
  std::int32_t rollout_ply = 1;    // decision_ply of that rollout

  bool is_set() const { return ply > 0 || rollout_trials > 0; }
  bool is_rollout() const { return rollout_trials > 0; }
};

// The config's pointer to its strategy's cancel flag. `cancel` may set it on
// one thread while another reads it, so it is held atomically; it copies and
// compares as a plain pointer.
class CancelFlagPointer {
 public:
  CancelFlagPointer() = default;
  CancelFlagPointer(const std::atomic<bool>* p) : p_(p) {}  // NOLINT: a pointer by design
  CancelFlagPointer(const CancelFlagPointer& other) : p_(other.get()) {}
  CancelFlagPointer& operator=(const CancelFlagPointer& other) {
    p_.store(other.get(), std::memory_order_release);
    return *this;
  }
  const std::atomic<bool>* get() const { return p_.load(std::memory_order_acquire); }
  operator const std::atomic<bool>*() const { return get(); }  // NOLINT

 private:
  std::atomic<const std::atomic<bool>*> p_{nullptr};
};

struct RolloutConfig {
  std::int32_t n_trials = 36;
  std::int32_t truncation_depth = 7;  // <= 0: trials are played to the end
  std::int32_t decision_ply = 1;
  std::int32_t truncation_ply = -1;  // <= 0: decision_ply
  bool enable_vr = true;
  bool parallelize_trials = false;
  MoveFilter filter{5, 0.08f};
  std::int32_t n_threads = 0;  // <= 0: chosen automatically
  std::uint32_t seed = 42;
  std::int32_t late_ply = -1;  // <= 0: decision_ply
  std::int32_t late_threshold = 20;
  std::int32_t ultra_late_threshold = 2;
  bool cubeful_trial_moves = true;
  std::int32_t cubeful_late_threshold = 0;  // <= 0: ultra_late_threshold
  TrialEvalConfig checker;
  TrialEvalConfig checker_late;
  TrialEvalConfig cube;
  TrialEvalConfig cube_late;
  // Maintained by the owning strategy (null or its own flag); never set by
  // callers. Workers poll the strategy's flag itself.
  CancelFlagPointer cancel_flag_ptr;
  double target_se = 0.0;
  std::int32_t max_batches = 50;
};

// The statistics of one rollout of a post-move board, from the side that
// has just moved.
struct RolloutResult {
  double equity = 0.0;
  double std_error = 0.0;
  Probs mean_probs{};
  std::array<float, 5> prob_std_errors{};
  double scalar_vr_equity = 0.0;
  double scalar_vr_se = 0.0;
};

// A cube decision rolled out on two cube states in the same trials: no
// double (ND) and double/take (DT), from the side on roll. Money: equities
// per unit of the current cube (a passed double is worth exactly 1.0, a game
// won after double/take counts 2). Match: match winning chances of the side
// on roll. Deciding is left to the callers.
struct CubefulRolloutDecision {
  double equity_nd = 0.0;
  double equity_nd_se = 0.0;
  double equity_dt = 0.0;
  double equity_dt_se = 0.0;
  double cubeless_equity = 0.0;  // from `probs`, in single precision
  double cubeless_se = 0.0;
  Probs probs{};
  Probs prob_std_errors{};
  double scalar_vr_equity = 0.0;
  double scalar_vr_se = 0.0;
};

// The cubeful value of a post-move board for the side that moved, after the
// opponent's optimal cube action, with the cubeless statistics of the same
// trials (the last six fields as in RolloutResult).
struct CubefulRolloutResult {
  double cubeful_equity = 0.0;
  double cubeful_se = 0.0;
  double equity = 0.0;
  double std_error = 0.0;
  Probs mean_probs{};
  Probs prob_std_errors{};
  double scalar_vr_equity = 0.0;
  double scalar_vr_se = 0.0;
};

// What one trial reports: outcome minus luck. Both equities always hold the
// same value.
struct TrialResult {
  Probs probs{};
  double equity = 0.0;
  double scalar_vr_equity = 0.0;
};

// Rows of the dice table longer than this are refused: a trial never plays
// anywhere near that many moves, and the table would not fit in memory.
inline constexpr std::int64_t MAX_MOVES_PER_TRIAL = 100000;

// Moves per trial (length of every dice row), in 64 bits so that no
// truncation depth overflows.
inline std::int64_t moves_per_trial(const RolloutConfig& c) {
  return c.truncation_depth > 0 ? static_cast<std::int64_t>(c.truncation_depth) + 10 : 200;
}

inline int effective_truncation_ply(const RolloutConfig& c) {
  return c.truncation_ply >= 1 ? c.truncation_ply : c.decision_ply;
}

inline int effective_late_ply(const RolloutConfig& c) { return c.late_ply >= 1 ? c.late_ply : c.decision_ply; }

}  // namespace tamrel
