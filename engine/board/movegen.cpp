#include "engine/board/movegen.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tamrel {

void possible_boards_one_die(const Board& b, int die, std::vector<Board>& out) {
  if (b[25] > 0) {
    const int t = 25 - die;
    if (b[t] < -1) return;
    Board m = b;
    m[25] -= 1;
    if (m[t] == -1) {
      m[t] = 0;
      m[0] += 1;
    }
    m[t] += 1;
    out.push_back(m);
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
      Board m = b;
      m[s] -= 1;
      if (m[t] == -1) {
        m[t] = 0;
        m[0] += 1;
      }
      m[t] += 1;
      out.push_back(m);
    } else if (t == 0) {
      if (!bear_off) continue;
      Board m = b;
      m[s] -= 1;
      out.push_back(m);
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
      Board m = b;
      m[s] -= 1;
      out.push_back(m);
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

  static std::uint64_t hash(const Board& b) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (int v : b) {
      // v + 32 as an unsigned 32-bit number; added unsigned so that no count
      // a caller passes can overflow.
      const std::uint32_t u = static_cast<std::uint32_t>(v) + 32u;
      h = (h ^ u) * 0x100000001b3ULL;
    }
    return h;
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

// The sorted generators deduplicate as they go (doubles reach the same board
// along many orders) and sort only the distinct boards.
void generate_sorted(const Board& board, int d1, int d2, std::vector<Board>& out) {
  thread_local Scratch scratch;
  thread_local DupTable table;
  generate_distinct(board, d1, d2, scratch, table, out);
  if (out.size() > 1) std::sort(out.begin(), out.end());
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
