// The multi-state cubeful recursion behind the cube decision with per-roll
// details, and its per-thread node table. Internal to the search: the
// decision (cube_details.h) is its only user.
//
// A node's board is seen from its side on roll, before the roll. Its value
// in one cube state is, in money play, that side's equity per unit of the
// state's own cube; in match play its match winning chance. A state whose
// cube_value is below 1 is absent (valued 0 at leaves and finished games).
// Every level doubles the state count: a node with n states hands 2n to its
// children (each state's no-double and double/take continuations). All
// buffers are sized from these counts, so no depth overflows anything.
//
// Node table: one per thread, in the thread's state (thread_state.h), made
// on the thread's first use and freed when the thread ends. Entries carry the generation of the
// decision that wrote them and count only for a probe of that same
// generation: each decision takes a fresh one, so a pool worker that serves
// two decisions at once (other strategies, other cube states) never mixes
// their nodes. A node is stored once all its rolls are in; a decision that
// stops at an internal node's stop point (work_stop.h) leaves only whole
// nodes, of a generation no later decision probes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"

namespace tamrel {

class LeafScorer;

class ThreadState;
struct RollMovesFrame;

// Process-wide; starts at 1. Never read as "the current one" by a probe:
// each decision captures its own value from next_node_cache_generation.
extern std::atomic<std::uint64_t> node_cache_generation;

// Advances the counter and returns the new value, which no earlier
// decision has used.
std::uint64_t next_node_cache_generation();

class CubefulNodeCache {
 public:
  static constexpr std::size_t SLOTS = 8192;
  static constexpr int PROBES = 4;
  // Nodes with more states are computed without the table; a search deep
  // enough to reach them (one root state and 8 or more plies below a
  // decision) could not finish anyway, and this bounds each table to 4 MB
  // of values.
  static constexpr int MAX_STATES = 128;

  // The calling thread's table (in its ThreadState).
  static CubefulNodeCache& local();

  // The first of the four slots that a key may occupy.
  static std::size_t home_slot(const Board& board, int plies, int n);

  // On a hit copies the first n values (and the probabilities when asked
  // for) out. An entry stored without probabilities fails a probe that
  // asks for them.
  bool probe(const Board& board, int plies, int n, std::uint64_t generation, float* out,
             PossibleProbs* probs_out) const;

  // Stores n values and, when probs is not null, the probabilities. An
  // entry of this key that has probabilities keeps them when none are given.
  void store(const Board& board, int plies, int n, std::uint64_t generation, const float* values,
             const PossibleProbs* probs);

  // Values held per entry: the largest state count stored so far, rounded
  // up to a power of two (0 before the first store).
  int stride() const { return stride_; }

  CubefulNodeCache();

 private:
  struct Entry {
    Board board{};
    std::int32_t n_plies = 0;
    std::int32_t n_states = 0;
    bool valid = false;
    bool has_probs = false;
    std::uint64_t generation = 0;
    PossibleProbs probs{};
  };

  bool matches(const Entry& e, const Board& board, int plies, int n, std::uint64_t generation) const;
  void grow(int n);

  std::vector<Entry> entries_;
  std::vector<float> equities_;  // SLOTS x stride_
  int stride_ = 0;
};

// The recursion: writes the n values of the side on roll at `board` to
// `out`, and its cubeless probabilities to probs_out when that is not null.
// `strategy` evaluates leaves and makes cubeful move choices; batch_chooser
// (may be null) makes the cubeless ones by its own batch pass
// (batch_evaluate_candidates_best_prob); filter_strategy (may be null)
// pre-screens rolls with more than 16 moves; `parallel` with n_threads > 1
// spreads this node's rolls over the worker pool. Probes and stores use
// `generation`. Counts its nodes in the cubeful profiling counters.
void cubeful_recursive_multi(const Board& board, const CubeInfo* cubes, int n, const Strategy& strategy,
                             const Strategy* batch_chooser, int plies, int n_threads, bool parallel,
                             float* out, const Strategy* filter_strategy, PossibleProbs* probs_out,
                             std::uint64_t generation);
// The same on a given thread state (the calling thread's own).
void cubeful_recursive_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n,
                             const Strategy& strategy, const Strategy* batch_chooser, int plies,
                             int n_threads, bool parallel, float* out, const Strategy* filter_strategy,
                             PossibleProbs* probs_out, std::uint64_t generation);

// A leaf of the recursion (a depth of 1) whose evaluation is known: q is
// what strategy.evaluate_probs(flip(board), is_race(board)) gives. Probes,
// counts and stores as cubeful_recursive_multi does at that depth.
void cubeful_leaf_multi(ThreadState& ts, const Board& board, const CubeInfo* cubes, int n, const Probs& q, float* out,
                        PossibleProbs* probs_out, std::uint64_t generation);

// The cubeless move choice of the decision with details: every legal move
// of the roll into `moves`; returns the index of the chosen one, -1 when
// there is none. With more than 16 moves and a filter strategy only the 15
// best by that strategy are considered. Counts nothing. A door kept for
// callers without a thread state: the search itself uses the overload below.
int best_move_for_roll(const Board& board, int die1, int die2, const Strategy& strategy,
                       const Strategy* batch_chooser, std::vector<Board>& moves,
                       const Strategy* filter_strategy);
// The same with the moves and the pre-screen's lists in a leased frame, the
// strategy's leaves scored by `scorer` (built from it). When the choice
// asked the strategy's own evaluate_probs of the moves (in batches),
// `known` is set and chosen_probs holds the chosen move's.
int best_move_for_roll(ThreadState& ts, RollMovesFrame& f, const Board& board, int die1, int die2,
                       const Strategy& strategy, const LeafScorer& scorer, const Strategy* batch_chooser,
                       const Strategy* filter_strategy, bool& known, Probs& chosen_probs);

}  // namespace tamrel
