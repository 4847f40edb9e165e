// Position caches of the N-ply search: cubeless probabilities of post-move
// boards searched at a given depth.
//
// PosCache: one table per thread (2^18 entries), private to it, never locked.
// SharedPosCache: one table (2^21 entries) shared by the threads of a rollout,
// with per-slot states (empty, claiming, pending, ready) so that one thread
// computes a position while the others wait for it or compute it privately.
// A search that stops before it publishes (an exit, a signal, an evaluator's
// error) abandons its claims (SharedClaim): waiters stop waiting at once, and
// no slot stays pending until the next wipe.
//
// A cache may change speed, never an answer: every hit compares the full
// board besides the whole key, and a full probe window silently skips a store.
//
// Emptying a table costs what it holds: the thread's table steps a
// generation (entries of an older one count as empty), the shared table
// walks the slots it recorded as used. Neither touches memory that was never
// used, so a table that is made and emptied commits no pages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/board/board.h"

namespace tamrel {

// How a key finds its entry, the one rule of both tables: callers hand over
// keys, never tags or slots. The tag is the whole key: whether a slot is
// taken is told by its generation (thread's table) or its state (shared
// table), never by the tag, so no key value is reserved and keys that differ
// in any bit never share an entry (an occupied mark in bit 0 of the tag once
// made keys that differed only there answer for each other). The first slot
// is the key's low bits; the probe window runs on from it, wrapping at the
// end.
template <std::size_t Slots>
struct PosTableKeys {
  static_assert(Slots != 0 && (Slots & (Slots - 1)) == 0, "slots are the key's low bits: a power of two");
  static constexpr std::size_t SIZE = Slots;
  static constexpr std::uint64_t PROBE_WINDOW = 8;

  static constexpr std::uint64_t tag_of(std::uint64_t key) { return key; }
  static constexpr std::size_t slot_of(std::uint64_t key) { return static_cast<std::size_t>(key & (Slots - 1)); }
  // The k-th slot of the probe window of `key` (k < PROBE_WINDOW).
  static constexpr std::size_t window_slot(std::uint64_t key, std::uint64_t k) {
    return static_cast<std::size_t>((slot_of(key) + k) & (Slots - 1));
  }
};

struct PosCacheEntry {
  std::uint64_t tag;         // tag_of(key)
  std::uint64_t generation;  // the table's generation when stored; any other marks an empty slot
  std::int32_t kind;         // always 0
  Board board;
  PossibleProbs probs;  // what the board's rule leaves
};

class PosCache : public PosTableKeys<std::size_t{1} << 18> {
 public:
  // Stores wipe the table first once more than this many entries are held.
  static constexpr std::uint64_t WIPE_ABOVE = 196607;

  PosCache();
  ~PosCache();
  PosCache(const PosCache&) = delete;
  PosCache& operator=(const PosCache&) = delete;

  // A lookup that counts nothing; the search counts hits and misses.
  bool find(std::uint64_t key, const Board& board, PossibleProbs& out) const;
  void store(std::uint64_t key, const Board& board, const PossibleProbs& probs);
  // Every slot counts as empty from here on and `count` is 0: one step of
  // the generation, whatever the table holds.
  void wipe();

  std::uint64_t count = 0;

  // Lookups of every thread in every per-thread table.
  static std::atomic<std::uint64_t> global_hits;
  static std::atomic<std::uint64_t> global_misses;

 private:
  bool empty(const PosCacheEntry& e) const { return e.generation != generation_; }

  PosCacheEntry* entries_;  // zeroed pages from the allocator (generation 0), touched on use
  // 64 bits: stepping it once a nanosecond would take centuries to wrap.
  std::uint64_t generation_ = 1;
};

struct SharedPosCacheEntry {
  std::atomic<std::int32_t> state;  // 0 empty, 1 claiming, 2 pending, 3 ready, 4 abandoned
  std::uint64_t tag;                // tag_of(key), read only in states 2 and 3
  std::int32_t kind;
  Board board;
  PossibleProbs probs;  // what the board's rule leaves
};

class SharedPosCache : public PosTableKeys<std::size_t{1} << 21> {
 public:
  static constexpr std::uint64_t WIPE_ABOVE = 1572863;
  static constexpr int WAIT_YIELDS = 256;

  enum class Probe { HIT, CLAIMED, MISS };

  SharedPosCache();
  ~SharedPosCache();
  SharedPosCache(const SharedPosCache&) = delete;
  SharedPosCache& operator=(const SharedPosCache&) = delete;

  // Looks the position up in the probe window of `key`. HIT fills `out`;
  // CLAIMED means this thread now owns slot `claimed` and must publish it;
  // MISS means compute privately.
  Probe lookup(std::uint64_t key, const Board& board, PossibleProbs& out, std::size_t& claimed);
  // Publishes the result of a claimed slot.
  void publish(std::size_t slot, const PossibleProbs& probs);
  // Gives up a claimed slot without a result: it holds nothing until the
  // next wipe, and lookups pass over it like a slot of another position.
  // Its key and board stay as written, so a reader that saw it pending
  // never races with a writer.
  void abandon(std::size_t slot);
  // A second attempt to store a result computed without a claim.
  void publish_unclaimed(std::uint64_t key, const Board& board, const PossibleProbs& probs);

  // Empties every slot used since the last wipe (state, tag and kind 0) and
  // zeroes the counters. Not synchronised with searches: only while no
  // thread searches.
  void wipe();
  void wipe_if_full() {
    if (inserts.load(std::memory_order_relaxed) > WIPE_ABOVE) wipe();
  }

  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> fails{0};
  std::atomic<std::uint64_t> inserts{0};

 private:
  bool holds(const SharedPosCacheEntry& e, std::uint64_t tag, const Board& board) const;
  // Counts an insert into a slot that just left the empty state and notes
  // the slot in used_ at the insert's number.
  void count_insert(std::size_t slot);

  SharedPosCacheEntry* entries_;
  // The slots taken since the last wipe, in the order taken (the first
  // `inserts` places): a slot leaves the empty state once between wipes, so
  // SIZE places always suffice.
  std::uint32_t* used_;
};

// A slot claimed in a shared table, held until its value is published; a
// claim still held when its holder unwinds (the search stopped) is
// abandoned, so that nothing waits for a value that never comes.
class SharedClaim {
 public:
  SharedClaim() = default;
  ~SharedClaim() {
    if (table_) table_->abandon(slot_);
  }
  SharedClaim(const SharedClaim&) = delete;
  SharedClaim& operator=(const SharedClaim&) = delete;

  void hold(SharedPosCache& table, std::size_t slot) {
    table_ = &table;
    slot_ = slot;
  }
  bool held() const { return table_ != nullptr; }
  void publish(const PossibleProbs& probs) {
    table_->publish(slot_, probs);
    table_ = nullptr;
  }

 private:
  SharedPosCache* table_ = nullptr;
  std::size_t slot_ = 0;
};

// The board hash of the position caches.
std::uint64_t hash_board(const Board& board);

// Boards compared in full (26 entries).
inline bool same_board(const Board& a, const Board& b) {
  for (int i = 0; i < 26; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace tamrel
