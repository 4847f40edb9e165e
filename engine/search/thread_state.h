// Everything one thread carries for the searches and the rollouts, on one
// page (a search worker with its per-ply stack, in the manner of a chess
// engine): the caches that remember positions, the stacks of frames that
// hold each level's working lists, the leaf scratch, and the marks a
// rollout leaves on the threads that run its work.
//
// Rules:
// - One ThreadState per thread, reached only through ThreadState::local():
//   made by the thread's first call, destroyed when the thread ends. Pool
//   workers live for the process, so their states (caches included) carry
//   over from call to call.
// - Each cache is made on its first use; a thread that never searches never
//   allocates one.
// - Passed down: a public entry (a Strategy operation, a cubeful function, a
//   rollout) takes the state of the thread it runs on and hands it to every
//   step below it. A pool strand runs on its own thread's state
//   (for_each_index): it leases frames and uses caches of its own thread
//   only, reads the caller's inputs and writes its own entries of the
//   caller's outputs (which may lie in a frame the caller holds).
// - Frames are leased last in first out (frame_stack.h), so a recursion's
//   levels, and a search nested inside an evaluator, each get their own
//   frame while the shallower ones keep theirs.
// - Caches change speed, never answers. Clearing costs what a cache holds:
//   the position table and the cubeful evaluation cache step a generation,
//   the node table is keyed by the generation of its cube decision.
// - A search may end at any internal node by an exception (an exit or a
//   signal at its stop point, an evaluator's error) and leaves nothing
//   half-done: leases end with their scopes, caches hold only whole values
//   (a node is stored once all its rolls are in), fields set for a scope
//   are put back (ScopedValue) and a claim in the shared table is abandoned
//   (SharedClaim, position_cache.h). The next search on the thread answers
//   as on a fresh one.
//
// Threads: a ThreadState's stacks and caches are used by its own thread
// alone. The one pointer into shared data is shared_cache, a table owned by
// a rollout strategy whose slots follow their own claim-and-publish
// protocol.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/eval/batch_leaves.h"
#include "engine/parallel/thread_pool.h"
#include "engine/search/frame_stack.h"

namespace tamrel {

class CubefulEvalCache;
class CubefulNodeCache;
class PosCache;
class SharedPosCache;
class Strategy;

// ---------------------------------------------------------------------------
// Frames: the working lists of one level of a search, leased per level.

// One roll of the cubeless recursion (multiply_strategy.cpp): the
// opponent's replies and what chooses among them.
struct ReplyFrame {
  std::vector<Board> replies;
  std::vector<Board> kept;                     // the pre-screened replies
  std::vector<std::pair<double, int>> ranked;  // the pre-screen's order
  std::vector<double> equities;                // the one-ply chooser's
  std::vector<Probs> reply_probs;              // full-depth replies: each one's value
  std::vector<double> reply_equities;          // and its equity
};

// One move choice through a filter chain (MultiPlyStrategy::best_move_index).
struct MoveChoiceFrame {
  std::vector<int> survivors;  // candidate indices
  std::vector<int> order;      // candidate indices by score
  std::vector<double> scores;  // per candidate
  std::vector<double> finals;  // per survivor, at full depth
};

// One move choice for several cube states at once
// (MultiPlyStrategy::best_move_index_cubeful_multi).
struct StateChoiceFrame {
  std::vector<Probs> probs;                  // one-ply, per candidate
  std::vector<PossibleProbs> possible;       // the same without the outcomes each rules out
  std::vector<int> survivors;                // candidate indices, in order of selection
  std::vector<char> listed;                  // per candidate: among the survivors
  std::vector<std::pair<float, int>> pairs;  // one state's cubeful screen
  std::vector<double> scores;                // cubeless steps, per candidate
  std::vector<CubeInfo> views;               // the states from the opponent's side
  std::vector<float> opponent;               // survivors x states: the opponent's equities
  std::vector<int> band;                     // survivors within a hair of a state's best
  std::vector<const Board*> band_boards;     // their unfinished boards
  std::vector<Probs> band_scored;            // and those boards' one-ply probabilities
};

// An internal node of either cubeful recursion: its children's 2n cube
// states, the 21 rows of weighted child values and probabilities, and the
// averaged values.
struct CubeNodeFrame {
  std::vector<CubeInfo> states;  // 2n
  std::vector<float> rows;       // 21 x 2n
  std::array<Probs, 21> prob_rows;
  std::vector<float> values;  // 2n
};

// One roll of the cubeful recursion (cubeful_recursion.cpp).
struct CubeRollFrame {
  std::vector<Board> candidates;
  std::vector<std::pair<double, int>> ranked;  // the pre-screen's order
  std::vector<int> survivors;                  // indices into candidates
  std::vector<Probs> probs;                    // per survivor, from the mover's side
  std::vector<PossibleProbs> possible;         // the same without the outcomes each survivor rules out
  std::vector<float> cubeful;                  // per survivor
  std::vector<int> pending;                    // survivors still to evaluate
  std::vector<const Board*> boards;            // per pending survivor: its board
  std::vector<Probs> scored;                   // per pending survivor: its probabilities
};

// A node of the cubeful recursion whose children are 1-ply leaves, its
// rolls scored together (cubeful_recursion.cpp): each roll's moves and
// survivors, and the positions of all the rolls in one batch.
struct LeafRollsFrame {
  std::array<CubeRollFrame, 21> rolls;
  std::array<int, 21> first;         // each roll's first position in the batch
  std::vector<const Board*> boards;  // the batch
  std::vector<Probs> probs;          // and its probabilities
};

// One roll of the multi-state recursion and of the decision with details
// (cubeful_multi.cpp, cube_details.cpp): its legal moves and the
// pre-screen's lists.
struct RollMovesFrame {
  std::vector<Board> moves;
  std::vector<std::pair<double, int>> ranked;
  std::vector<Board> kept;
  std::vector<int> kept_index;  // into moves
  std::vector<Probs> probs;     // per move considered: the mover's probabilities
  std::vector<const Board*> boards;  // the unfinished moves, scored in a batch
  std::vector<int> slots;            // their places among the moves considered
  std::vector<Probs> scored;         // and their probabilities
  // The decision with details: the opponent's move for each of the 21
  // replies, and the probabilities of the position after it when known.
  std::array<Board, 21> reply_moves;
  std::array<char, 21> reply_known;
  std::array<Probs, 21> reply_probs;
};

// The scratch of the bottom of a search, where nothing nests while it is in
// use: one per thread. Leaf evaluations that score several positions
// together keep their buffers here.
struct LeafScratch {
  std::vector<CubeInfo> states;  // a 1-ply leaf's 2n expanded cube states
  std::vector<float> values;     // and their values
  // Positions a batch scores (leaf_scoring.h): the ones left after the
  // bearoff databases, their places in the call and their probabilities.
  std::vector<const Board*> boards;
  std::vector<int> slots;
  std::vector<Probs> probs;
  // The networks' working rows: encoded positions, outputs, the base of an
  // incremental pass.
  NetworkRows rows;
};

// One rollout trial: the legal moves of each of the 21 rolls (variance
// reduction fills all of them, a plain ply the rolled one).
struct TrialFrame {
  TrialFrame() {
    for (auto& c : candidates) c.reserve(24);
  }
  std::array<std::vector<Board>, 21> candidates;
};

// One move choice inside a trial or a first-move cache slot: a candidate
// list and the scores of its screening step.
struct MoveScreenFrame {
  MoveScreenFrame() { candidates.reserve(32); }
  std::vector<Board> candidates;
  std::vector<double> scores;
  std::vector<int> order;
  // A cubeful choice by a network strategy: every candidate's
  // probabilities, the unfinished ones scored in one batch, the same
  // without the outcomes each candidate rules out, and one state's cubeful
  // equities.
  std::vector<Probs> probs;
  std::vector<const Board*> boards;
  std::vector<int> slots;
  std::vector<Probs> scored;
  std::vector<PossibleProbs> possible;
  std::vector<float> cubeful;
};

// ---------------------------------------------------------------------------

class ThreadState {
 public:
  // The calling thread's state, made by its first call.
  static ThreadState& local();

  ThreadState();
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // --- Caches, each made on first use ---------------------------------------
  // The N-ply position table (position_cache.h), 2^18 entries.
  PosCache& position_cache() {
    if (!position_cache_) make_position_cache();
    return *position_cache_;
  }
  // The cubeful recursion's node values (cubeful_cache.h), 2^15 entries.
  CubefulEvalCache& cubeful_cache() {
    if (!cubeful_cache_) make_cubeful_cache();
    return *cubeful_cache_;
  }
  // The node table of the cube decision with details (cubeful_multi.h).
  CubefulNodeCache& node_cache() {
    if (!node_cache_) make_node_cache();
    return *node_cache_;
  }
  // Empties the position table (its slots and count; the process-wide hit
  // and miss counters are the caller's business) and the cubeful evaluation
  // cache, each only if already made: one never made stays unmade. Costs
  // nothing however much they hold.
  void clear_caches();
  // The cubeful evaluation cache alone, on the same terms.
  void clear_cubeful_cache();

  // The position table shared by the threads of a rollout, set for the
  // scope of the rollout's work on this thread (ScopedValue); null
  // otherwise. The searches that run on this state probe and fill it.
  SharedPosCache* shared_cache = nullptr;

  // --- Frames, leased last in first out ------------------------------------
  FrameStack<ReplyFrame> reply_frames;               // cubeless recursion, per roll
  FrameStack<MoveChoiceFrame> choice_frames;         // move choice through a filter chain
  FrameStack<StateChoiceFrame> state_choice_frames;  // move choice for several cube states
  FrameStack<CubeNodeFrame> node_frames;             // cubeful recursions, per internal node
  FrameStack<CubeRollFrame> roll_frames;             // cubeful recursion, per roll
  FrameStack<LeafRollsFrame> leaf_roll_frames;       // cubeful recursion, nodes above the leaves
  FrameStack<RollMovesFrame> move_frames;            // multi-state recursion and details, per roll
  LeafScratch leaf;

  // --- Rollouts --------------------------------------------------------------
  // The last first-move-cache fill whose work emptied this thread's caches
  // (fills number themselves from a process-wide counter).
  std::uint64_t rollout_fill = 0;
  FrameStack<TrialFrame> trial_frames;         // one trial
  FrameStack<MoveScreenFrame> screen_frames;   // a move screen inside trials and cache slots

 private:
  void make_position_cache();
  void make_cubeful_cache();
  void make_node_cache();

  std::unique_ptr<PosCache> position_cache_;
  std::unique_ptr<CubefulEvalCache> cubeful_cache_;
  std::unique_ptr<CubefulNodeCache> node_cache_;
};

// Sets a field of a thread's state (the shared table, the rollout mark) for
// a scope and puts back what it held at the scope's end, also when an
// exception leaves it.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T& field, T value) : field_(field), previous_(field) { field = value; }
  ~ScopedValue() { field_ = previous_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& field_;
  T previous_;
};

// fn(state, i) for every i in [0, count): in order on the calling thread
// with `ts` when count or threads is at most 1, otherwise over the worker
// pool with min(count, threads) strands (the pool's parallel_for), each
// strand on its own thread's state.
template <class F>
void for_each_index(ThreadState& ts, int count, int threads, F&& fn) {
  if (count <= 1 || threads <= 1) {
    for (int i = 0; i < count; ++i) fn(ts, i);
    return;
  }
  thread_pool().parallel_for(count, threads, [&fn](int i) { fn(ThreadState::local(), i); });
}

}  // namespace tamrel
