/*
 * Implements the per-thread and shared position tables. Both find an entry by probing up to eight
 * slots from the key's low bits, and a hit needs both the full key and the whole board to match.
 * The per-thread table tells empty slots by generation, so a wipe only steps a counter. The shared
 * table moves each slot through states with atomics, so one thread computes a position while the
 * others briefly wait. It logs every slot it takes in used_ so that a wipe resets only those, and
 * any slot that lookup returns as CLAIMED must later be published or abandoned.
 */
#include "engine/search/position_cache.h"

#include <sched.h>

#include <cstdlib>

#include "engine/search/zeroed_table.h"

namespace tamrel {

std::atomic<std::uint64_t> PosCache::global_hits{0};
std::atomic<std::uint64_t> PosCache::global_misses{0};

// The cast through int64 sign-extends negative point values before they are mixed, so each of the
// 26 entries affects every later step of the hash.
std::uint64_t hash_board(const Board& board) {
  std::uint64_t h = 0;
  for (int i = 0; i < 26; ++i) {
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(board[i]));
    h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2);
  }
  return h;
}

// The allocator's zeroed pages give every entry generation 0, while generation_ starts at 1, so
// all slots read as empty without being written.
PosCache::PosCache() : entries_(zeroed_table<PosCacheEntry>(SIZE)) {}

PosCache::~PosCache() { std::free(entries_); }

// Stopping at the first empty slot is sound because store fills a window in order and, within a
// generation, no slot becomes empty again.
bool PosCache::find(std::uint64_t key, const Board& board, PossibleProbs& out) const {
  const std::uint64_t tag = tag_of(key);
  for (std::uint64_t k = 0; k < PROBE_WINDOW; ++k) {
    const PosCacheEntry& e = entries_[window_slot(key, k)];
    if (empty(e)) return false;
    if (e.tag == tag && e.kind == 0 && same_board(e.board, board)) {
      out = e.probs;
      return true;
    }
  }
  return false;
}

void PosCache::store(std::uint64_t key, const Board& board, const PossibleProbs& probs) {
  // Once count passes the limit, say at 196608, the table is wiped before inserting, which leaves
  // count at 1. If all eight slots hold other positions, nothing is stored.
  if (count > WIPE_ABOVE) wipe();
  const std::uint64_t tag = tag_of(key);
  for (std::uint64_t k = 0; k < PROBE_WINDOW; ++k) {
    PosCacheEntry& e = entries_[window_slot(key, k)];
    if (empty(e)) {
      e.tag = tag;
      e.generation = generation_;
      e.kind = 0;
      e.board = board;
      e.probs = probs;
      ++count;
      return;
    }
    // Rewriting an entry for the same board keeps count unchanged.
    if (e.tag == tag && e.kind == 0 && same_board(e.board, board)) {
      e.probs = probs;
      return;
    }
  }
}

void PosCache::wipe() {
  ++generation_;
  count = 0;
}

SharedPosCache::SharedPosCache() : entries_(zeroed_table<SharedPosCacheEntry>(SIZE)) {
  try {
    used_ = zeroed_table<std::uint32_t>(SIZE);
  } catch (...) {
    std::free(entries_);
    throw;
  }
}

SharedPosCache::~SharedPosCache() {
  std::free(used_);
  std::free(entries_);
}

void SharedPosCache::count_insert(std::size_t slot) {
  const std::uint64_t i = inserts.fetch_add(1, std::memory_order_relaxed);
  // Inserts beyond SIZE are still counted but not recorded, and wipe then clears every slot
  // instead.
  if (i < SIZE) used_[i] = static_cast<std::uint32_t>(slot);
}

bool SharedPosCache::holds(const SharedPosCacheEntry& e, std::uint64_t tag, const Board& board) const {
  return e.tag == tag && e.kind == 0 && same_board(e.board, board);
}

SharedPosCache::Probe SharedPosCache::lookup(std::uint64_t key, const Board& board, PossibleProbs& out,
                                             std::size_t& claimed) {
  const std::uint64_t tag = tag_of(key);
  for (std::uint64_t k = 0; k < PROBE_WINDOW; ++k) {
    const std::size_t slot = window_slot(key, k);
    SharedPosCacheEntry& e = entries_[slot];
    std::int32_t s = e.state.load(std::memory_order_acquire);
    if (s == 0) {
      // Only the thread whose exchange moves the slot from 0 to 1 writes it. The tag and board are
      // written before the release store of 2, so a reader that acquires 2 sees them whole.
      if (e.state.compare_exchange_strong(s, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        e.tag = tag;
        e.kind = 0;
        e.board = board;
        e.state.store(2, std::memory_order_release);
        count_insert(slot);
        claimed = slot;
        return Probe::CLAIMED;
      }
      // Lost the race: s now holds the state another thread set.
    }
    // Slots in state 1 (tag not yet readable) or 4 are passed over.
    if ((s == 2 || s == 3) && holds(e, tag, board)) {
      if (s == 3) {
        out = e.probs;
        hits.fetch_add(1, std::memory_order_relaxed);
        return Probe::HIT;
      }
      // A pending slot for this board is waited on for up to 256 yields. If it is still not ready,
      // the result is MISS and the caller computes privately, with no further probing.
      for (int y = 0; y < WAIT_YIELDS; ++y) {
        sched_yield();
        s = e.state.load(std::memory_order_acquire);
        if (s == 0 || s == 4) break;  // wiped, or its claimant stopped
        if (s == 3 && holds(e, tag, board)) {
          out = e.probs;
          hits.fetch_add(1, std::memory_order_relaxed);
          return Probe::HIT;
        }
      }
      fails.fetch_add(1, std::memory_order_relaxed);
      return Probe::MISS;
    }
  }
  fails.fetch_add(1, std::memory_order_relaxed);
  return Probe::MISS;
}

void SharedPosCache::publish(std::size_t slot, const PossibleProbs& probs) {
  SharedPosCacheEntry& e = entries_[slot % SIZE];
  // The probabilities are written before the release store of 3, so a reader that acquires 3 never
  // sees a partial value.
  e.probs = probs;
  e.state.store(3, std::memory_order_release);
}

void SharedPosCache::abandon(std::size_t slot) { entries_[slot % SIZE].state.store(4, std::memory_order_release); }

void SharedPosCache::publish_unclaimed(std::uint64_t key, const Board& board, const PossibleProbs& probs) {
  const std::uint64_t tag = tag_of(key);
  for (std::uint64_t k = 0; k < PROBE_WINDOW; ++k) {
    const std::size_t slot = window_slot(key, k);
    SharedPosCacheEntry& e = entries_[slot];
    std::int32_t s = e.state.load(std::memory_order_acquire);
    // Goes straight from claiming to ready with no pending step. If the window holds no empty slot
    // and no copy of the board, the result is dropped.
    if (s == 0 && e.state.compare_exchange_strong(s, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      e.tag = tag;
      e.kind = 0;
      e.board = board;
      e.probs = probs;
      e.state.store(3, std::memory_order_release);
      count_insert(slot);
      return;
    }
    if ((s == 2 || s == 3) && holds(e, tag, board)) return;  // someone else has it
  }
}

void SharedPosCache::wipe() {
  const std::uint64_t n = inserts.load(std::memory_order_relaxed);
  auto empty_slot = [this](std::size_t i) {
    entries_[i].state.store(0, std::memory_order_relaxed);
    entries_[i].tag = 0;
    entries_[i].kind = 0;
  };
  // Uses relaxed stores because wipe runs only while no thread searches.
  if (n <= SIZE) {
    for (std::uint64_t k = 0; k < n; ++k) empty_slot(used_[k]);
  } else {
    // More records than slots would mean a slot was taken twice between
    // wipes, which the claim protocol rules out; all are emptied then.
    for (std::size_t i = 0; i < SIZE; ++i) empty_slot(i);
  }
  hits.store(0, std::memory_order_relaxed);
  fails.store(0, std::memory_order_relaxed);
  inserts.store(0, std::memory_order_relaxed);
}

}  // namespace tamrel
