#include "engine/board/movegen.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamrel {

void possible_boards_one_die(const Board& b, int die, std::vector<Board>& out) {
  // Each result is the board copied into the list, then changed there.
  if (b[25] > 0) {
    const int t = 25 - die;
    if (b[t] < -1) return;
    out.push_back(b);
    Board& m = out.back();
    m[25] -= 1;
    if (m[t] == -1) {
      m[t] = 0;
      m[0] += 1;
    }
    m[t] += 1;
    return;
  }

  bool bear_off = true;
  for (int i = 7; i <= 24; ++i) {
    if (b[i] > 0) {
      bear_off = false;
      break;
    }
  }

  for (int s = 1; s <= 24; ++s) {
    if (b[s] <= 0) continue;
    const int t = s - die;
    if (t >= 1) {
      if (b[t] < -1) continue;
      out.push_back(b);
      Board& m = out.back();
      m[s] -= 1;
      if (m[t] == -1) {
        m[t] = 0;
        m[0] += 1;
      }
      m[t] += 1;
    } else if (t == 0) {
      if (!bear_off) continue;
      out.push_back(b);
      out.back()[s] -= 1;
    } else {
      if (!bear_off) continue;
      // A larger die bears off only from the highest occupied point.
      bool higher = false;
      for (int i = s + 1; i <= 6; ++i) {
        if (b[i] > 0) {
          higher = true;
          break;
        }
      }
      if (higher) continue;
      out.push_back(b);
      out.back()[s] -= 1;
    }
  }
}

namespace {

using Scratch = std::array<std::vector<Board>, 4>;

inline bool is_finished(const Board& b) {
  if (b[25] >= 1) return false;
  for (int i = 1; i <= 24; ++i)
    if (b[i] > 0) return false;
  return true;
}

inline void ensure_capacity(Scratch& s) {
  for (auto& v : s)
    if (v.capacity() < 16) v.reserve(16);
}

// Plays dice[0..k) depth-first; every complete result (or a board whose side
// has borne off its last checker part-way) goes to `collect`.
template <class Collect>
void play_sequence(const Board& B, const int* dice, int k, std::vector<Board>* scratch, Collect& collect) {
  if (is_finished(B)) {
    collect(B);
    return;
  }
  std::vector<Board>& v = scratch[0];
  v.clear();
  possible_boards_one_die(B, dice[0], v);
  if (k == 1) {
    for (const Board& m : v) collect(m);
    return;
  }
  for (std::size_t i = 0; i < v.size(); ++i) play_sequence(v[i], dice + 1, k - 1, scratch + 1, collect);
}

// Fills `out` in generation order through `collect`, then applies the
// single-die fallbacks and the unchanged-board rule.
template <class Collect>
void generate(const Board& b, int d1, int d2, Scratch& scratch, std::vector<Board>& out, Collect& collect) {
  if (d1 != d2) {
    const int s1[2] = {d1, d2};
    const int s2[2] = {d2, d1};
    play_sequence(b, s1, 2, scratch.data(), collect);
    play_sequence(b, s2, 2, scratch.data(), collect);
    if (out.empty()) {
      possible_boards_one_die(b, std::max(d1, d2), out);
      if (out.empty()) possible_boards_one_die(b, std::min(d1, d2), out);
    }
  } else {
    const int seq[4] = {d1, d1, d1, d1};
    for (int k = 4; k >= 1 && out.empty(); --k) play_sequence(b, seq, k, scratch.data(), collect);
  }
  if (out.empty()) out.push_back(b);
}

// Open-addressed table of the boards already emitted in this call. A slot is
// live when its stamp equals the current generation, so clearing is O(1).
// It starts at 2048 slots and doubles (rehashing the current output) before
// it gets three-quarters full, so a probe always ends.
struct DupTable {
  std::vector<std::int32_t> index;
  std::vector<std::uint32_t> stamp;
  std::uint32_t generation = 0;
  std::uint32_t mask = 2047;
  std::size_t used = 0;

  DupTable() : index(2048, -1), stamp(2048, 0) {}

  // Pairs of counts as 64-bit words, each times its own odd constant, then
  // summed: independent multiplications rather than one long chain (the
  // hash only spreads the boards over the table; equal boards are found by
  // comparing them). Unsigned arithmetic, so no count a caller passes can
  // overflow.
  static std::uint64_t hash(const Board& b) {
    static constexpr std::uint64_t kOdd[13] = {
        0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL,
        0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL, 0x94d049bb133111ebULL, 0xbf58476d1ce4e5b9ULL,
        0x2545f4914f6cdd1dULL, 0x9fb21c651e98df25ULL, 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL,
        0x8ebc6af09c88c6e3ULL};
    std::uint64_t h = 0;
    for (int k = 0; k < 13; ++k) {
      const std::uint64_t word = static_cast<std::uint64_t>(static_cast<std::uint32_t>(b[2 * k])) |
                                 static_cast<std::uint64_t>(static_cast<std::uint32_t>(b[2 * k + 1])) << 32;
      h += word * kOdd[k];
    }
    // The table reads the low bits: fold the high ones in.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 32);
  }

  void begin_call() {
    if (generation == 0xFFFFFFFFu) {
      std::fill(stamp.begin(), stamp.end(), 0u);
      generation = 1;
    } else {
      ++generation;
    }
    used = 0;
  }

  void grow(const std::vector<Board>& out) {
    const std::size_t cap = (static_cast<std::size_t>(mask) + 1) * 2;
    index.assign(cap, -1);
    stamp.assign(cap, 0u);
    mask = static_cast<std::uint32_t>(cap - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t slot = static_cast<std::uint32_t>(hash(out[i])) & mask;
      while (stamp[slot] == generation) slot = (slot + 1) & mask;
      stamp[slot] = generation;
      index[slot] = static_cast<std::int32_t>(i);
    }
  }
};

struct HashCollect {
  DupTable& table;
  std::vector<Board>& out;
  void operator()(const Board& m) {
    std::uint32_t slot = static_cast<std::uint32_t>(DupTable::hash(m)) & table.mask;
    while (table.stamp[slot] == table.generation) {
      if (out[static_cast<std::size_t>(table.index[slot])] == m) return;
      slot = (slot + 1) & table.mask;
    }
    table.stamp[slot] = table.generation;
    table.index[slot] = static_cast<std::int32_t>(out.size());
    out.push_back(m);
    ++table.used;
    if (table.used * 4 > (static_cast<std::size_t>(table.mask) + 1) * 3) table.grow(out);
  }
};

}  // namespace

namespace {

// One call of the hash-deduplicated generator on a thread's own scratch and
// table (each entry point keeps its own pair).
void generate_distinct(const Board& board, int d1, int d2, Scratch& scratch, DupTable& table,
                       std::vector<Board>& out) {
  ensure_capacity(scratch);
  out.clear();
  table.begin_call();
  HashCollect collect{table, out};
  generate(board, d1, d2, scratch, out, collect);
}

// Lexicographic order of boards (std::array's operator<), found from the
// first entry in which two boards differ, four entries per compare.
struct BoardLess {
  bool operator()(const Board& a, const Board& b) const;
};

inline bool BoardLess::operator()(const Board& a, const Board& b) const {
#if defined(__SSE2__)
  for (int i = 0; i < 24; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const unsigned same = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y))));
    if (same != 0xFu) {
      const int k = i + __builtin_ctz(~same);
      return a[k] < b[k];
    }
  }
  return a[24] != b[24] ? a[24] < b[24] : a[25] < b[25];
#else
  return a < b;
#endif
}

// The sorted generators deduplicate as they go (doubles reach the same board
// along many orders) and sort only the distinct boards.
void generate_sorted(const Board& board, int d1, int d2, std::vector<Board>& out) {
  thread_local Scratch scratch;
  thread_local DupTable table;
  generate_distinct(board, d1, d2, scratch, table, out);
  if (out.size() > 1) std::sort(out.begin(), out.end(), BoardLess{});
}

}  // namespace

std::vector<Board> possible_boards(const Board& board, int d1, int d2) {
  std::vector<Board> out;
  out.reserve(32);
  generate_sorted(board, d1, d2, out);
  return out;
}

void possible_boards(const Board& board, int d1, int d2, std::vector<Board>& out) {
  generate_sorted(board, d1, d2, out);
}

void possible_boards_unsorted(const Board& board, int d1, int d2, std::vector<Board>& out) {
  thread_local Scratch scratch;
  thread_local DupTable table;
  generate_distinct(board, d1, d2, scratch, table, out);
}

}  // namespace tamrel
