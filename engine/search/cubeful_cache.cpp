/*
 * Implements the per-thread table behind cubeful_cache_probe and cubeful_cache_store.
 * cubeful_node_key folds the evaluator identity, database word, pre-screen flag and cube states
 * into a fingerprint, then hashes the board, depth, state count and no-double flag together with
 * that fingerprint into a nonzero key. probe and store take the key's low bits as a home slot and
 * scan up to PROBES consecutive slots, wrapping at the end of the table. A hit needs the key,
 * fingerprint, depth, state count, flag and all 26 points to agree, so two nodes that share a key
 * alone do not share values. Emptying never writes the table: slots whose generation differs from
 * the table's count as empty.
 */
#include "engine/search/cubeful_cache.h"

#include <cmath>
#include <cstdlib>

#include "engine/search/thread_state.h"
#include "engine/search/zeroed_table.h"

namespace tamrel {

struct CubefulEvalCache::Entry {
  std::uint64_t key;
  std::uint64_t generation;  // the table's when stored; any other marks an empty slot
  std::uint64_t fingerprint;
  Board board;
  std::int16_t plies;
  std::int16_t n;
  std::uint8_t no_double;
  // Only the first n values of an entry are written and read back.
  float values[CUBEFUL_CACHE_MAX_STATES];
  PossibleProbs probs;
};

namespace {

// The `& (kSlots - 1)` masks below need a power of two; 32768 is 2^15.
constexpr std::size_t kSlots = CubefulEvalCache::SLOTS;
constexpr int kProbes = CubefulEvalCache::PROBES;

// The result depends on the order of the words folded in, so the same words in another order give
// another value.
inline std::uint64_t hash_combine(std::uint64_t v, std::uint64_t x) {
  return v ^ ((v << 12) + (v >> 4) + 0x9e3779b97f4a7c15ULL + x);
}

std::uint64_t mix_states(std::uint64_t f, const CubeInfo* cubes, int n) {
  // States are mixed in array order, so the same cube states listed in a different order give a
  // different fingerprint and never share an entry.
  for (int i = 0; i < n; ++i) mix_cube_identity(cubes[i], [&f](std::uint64_t word) { f = hash_combine(f, word); });
  return f;
}

using Entry = CubefulEvalCache::Entry;

bool matches(const Entry& e, const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double) {
  if (e.key != k.key || e.fingerprint != k.fingerprint || e.plies != plies || e.n != n ||
      e.no_double != static_cast<std::uint8_t>(no_double))
    return false;
  // The key is a hash, so the board is compared point by point to reject a different position that
  // happens to share it.
  for (int j = 0; j < 26; ++j)
    if (e.board[j] != board[j]) return false;
  return true;
}

}  // namespace

std::uint64_t cube_state_fingerprint(const CubeInfo* cubes, int n) {
  const std::uint64_t f = 0xcbf29ce484222325ULL;
  if (n < 1 || !cubes) return f;
  return mix_states(f, cubes, n);
}

void clear_cubeful_eval_cache() { ThreadState::local().cubeful_cache().clear(); }

std::uint64_t cubeful_database_word(std::uint64_t word, std::uint64_t content_id) {
  // Never 0, so that a chain with a database always changes the key.
  const std::uint64_t w = hash_combine(word, content_id * 0xff51afd7ed558ccdULL);
  return w == 0 ? 1 : w;
}

CubefulNodeKey cubeful_node_key(const Board& board, const CubeInfo* cubes, int n, int plies, bool no_double,
                                std::uint64_t strategy_identity, std::uint64_t database_word, bool deep_prescreen) {
  CubefulNodeKey k;
  // A node outside these bounds returns with key 0 and cacheable false, and probe and store ignore
  // it; for example a one-ply leaf, or a node carrying 18 states.
  k.cacheable = n >= 1 && n <= CUBEFUL_CACHE_MAX_STATES && plies >= 2;
  if (!k.cacheable) return k;
  std::uint64_t f = strategy_identity * 0x9e3779b97f4a7c15ULL;
  // A bearoff wrapper reports its base's identity; the database it answers
  // from is what tells the two apart.
  if (database_word != 0) f = hash_combine(f, database_word);
  // The same evaluator with and without the deep pre-screen gets different fingerprints, so their
  // values never mix.
  if (deep_prescreen) f ^= 0x6a09e667f3bcc909ULL;
  f ^= 0xcbf29ce484222325ULL;
  f = mix_states(f, cubes, n);

  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (int j = 0; j < 26; ++j) {
    // The offset keeps negative point counts positive before they are hashed; a count of -2 hashes
    // as 30.
    const std::uint32_t v = static_cast<std::uint32_t>(board[j]) + 32u;
    h = (h ^ v) * 0x100000001b3ULL;
  }
  h = hash_combine(h, f);
  h = hash_combine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(plies)) * 0x517cc1b727220a95ULL);
  h = hash_combine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 0x6c62272e07bb0142ULL);
  h = hash_combine(h, no_double ? 0x2545f4914f6cdd1dULL : 0x9e6c63d0876a9ULL);
  // 0 is remapped so the key is never 0, as the header promises.
  k.key = h == 0 ? 1 : h;
  k.fingerprint = f;
  return k;
}

CubefulEvalCache::CubefulEvalCache() : entries_(zeroed_table<Entry>(SLOTS)) {}

CubefulEvalCache::~CubefulEvalCache() { std::free(entries_); }

// A freshly zeroed slot has generation 0 while generation_ starts at 1, so untouched memory reads
// as empty without being initialised.
bool CubefulEvalCache::empty(const Entry& e) const { return e.generation != generation_; }

bool CubefulEvalCache::probe(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double,
                             float* values, PossibleProbs* probs) const {
  if (!k.cacheable) return false;
  const std::size_t home = static_cast<std::size_t>(k.key & (kSlots - 1));
  for (int i = 0; i < kProbes; ++i) {
    const Entry& e = entries_[(home + static_cast<std::size_t>(i)) & (kSlots - 1)];
    // The scan continues past an empty or foreign slot instead of stopping, because the wanted
    // entry may sit in any of the four slots.
    if (empty(e) || !matches(e, k, board, n, plies, no_double)) continue;
    for (int s = 0; s < n; ++s) values[s] = e.values[s];
    if (probs) *probs = e.probs;
    return true;
  }
  return false;
}

void CubefulEvalCache::store(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double,
                             const float* values, const PossibleProbs& probs) {
  if (!k.cacheable) return;
  const std::size_t home = static_cast<std::size_t>(k.key & (kSlots - 1));
  std::size_t slot = home;
  // The first slot among the four that is empty or already holds this key is taken.
  for (int i = 0; i < kProbes; ++i) {
    const std::size_t s = (home + static_cast<std::size_t>(i)) & (kSlots - 1);
    if (empty(entries_[s]) || entries_[s].key == k.key) {
      slot = s;
      break;
    }
  }
  // When all four slots hold other keys, slot still equals home and that entry is overwritten. A
  // slot holding the same key is overwritten even if its board or depth differ.
  Entry& e = entries_[slot];
  e.key = k.key;
  e.generation = generation_;
  e.fingerprint = k.fingerprint;
  e.board = board;
  e.plies = static_cast<std::int16_t>(plies);
  e.n = static_cast<std::int16_t>(n);
  e.no_double = static_cast<std::uint8_t>(no_double);
  for (int s = 0; s < n; ++s) e.values[s] = values[s];
  e.probs = probs;
}

bool cubeful_cache_probe(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double, float* values,
                         PossibleProbs* probs) {
  return ThreadState::local().cubeful_cache().probe(k, board, n, plies, no_double, values, probs);
}

void cubeful_cache_store(const CubefulNodeKey& k, const Board& board, int n, int plies, bool no_double,
                         const float* values, const PossibleProbs& probs) {
  ThreadState::local().cubeful_cache().store(k, board, n, plies, no_double, values, probs);
}

}  // namespace tamrel
