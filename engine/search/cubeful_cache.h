// Per-thread cache of the cubeful N-ply recursion: the values (one per cube
// state) and probabilities of nodes with two or more plies left, keyed by
// board, depth, cube states, evaluator identity and the deep pre-screen flag.
// Each thread has its own table of 32,768 entries, allocated at its first
// use and freed when the thread ends; nothing is locked or shared.
#pragma once

#include <cstdint>

#include "engine/board/board.h"
#include "engine/cube/cube.h"

namespace tamrel {

// Nodes carry at most this many cube states in the cache.
inline constexpr int CUBEFUL_CACHE_MAX_STATES = 16;

// Fingerprint of a cube-state array (0xcbf29ce484222325 for an empty one).
std::uint64_t cube_state_fingerprint(const CubeInfo* cubes, int n);

// Empties the calling thread's table (allocating it if needed). Other
// threads' tables are untouched.
void clear_cubeful_eval_cache();

// The identity of one node of the recursion. Only nodes with plies >= 2 and
// 1..16 cube states are cached; `cacheable` says whether this one is.
struct CubefulNodeKey {
  std::uint64_t key = 0;          // never 0
  std::uint64_t fingerprint = 0;  // evaluator, pre-screen flag and cube states
  bool cacheable = false;
};

CubefulNodeKey cubeful_node_key(const Board& board, const CubeInfo* cubes, int n, int plies, bool no_double,
                                std::uint64_t strategy_identity, bool deep_prescreen);

// Copies the entry's first n values and its probabilities out on a hit.
bool cubeful_cache_probe(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double, float* values,
                         Probs* probs);
void cubeful_cache_store(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double,
                         const float* values, const Probs& probs);

}  // namespace tamrel
