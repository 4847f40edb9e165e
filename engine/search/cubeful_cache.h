// Per-thread cache of the cubeful N-ply recursion: the values (one per cube
// state) and probabilities of nodes with two or more plies left, keyed by
// board, depth, cube states, evaluator identity (with the bearoff database
// it answers from, if any) and the deep pre-screen flag.
// Each thread has its own table of 32,768 entries (in its ThreadState),
// allocated at its first use and freed when the thread ends; nothing is
// locked or shared. Emptying a table steps its generation: entries of an
// older one count as empty, and memory never used stays untouched.
#pragma once

#include <cstddef>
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

// `database_word` names the bearoff databases the evaluator answers from
// (see cubeful_database_word); 0 when it has none, which leaves the key
// exactly what it is without a database.
CubefulNodeKey cubeful_node_key(const Board& board, const CubeInfo* cubes, int n, int plies, bool no_double,
                                std::uint64_t strategy_identity, std::uint64_t database_word, bool deep_prescreen);

// A word naming the contents of a chain of bearoff databases (outermost
// first): fold each database's content id into `word`, starting from 0.
std::uint64_t cubeful_database_word(std::uint64_t word, std::uint64_t content_id);

// One thread's table.
class CubefulEvalCache {
 public:
  static constexpr std::size_t SLOTS = 32768;
  static constexpr int PROBES = 4;

  CubefulEvalCache();
  ~CubefulEvalCache();
  CubefulEvalCache(const CubefulEvalCache&) = delete;
  CubefulEvalCache& operator=(const CubefulEvalCache&) = delete;

  // Copies the entry's first n values and its probabilities out on a hit.
  bool probe(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double, float* values,
             PossibleProbs* probs) const;
  void store(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double, const float* values,
             const PossibleProbs& probs);
  // Every entry counts as empty from here on.
  void clear() { ++generation_; }

  struct Entry;  // defined with the table's operations

 private:
  bool empty(const Entry& e) const;

  Entry* entries_;  // zeroed pages from the allocator (generation 0), touched on use
  std::uint64_t generation_ = 1;
};

// probe and store on the calling thread's table.
bool cubeful_cache_probe(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double, float* values,
                         PossibleProbs* probs);
void cubeful_cache_store(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double,
                         const float* values, const PossibleProbs& probs);

}  // namespace tamrel
