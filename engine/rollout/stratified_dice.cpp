// Stratified dice. Row t of the table holds trial t's rolls. The first 128
// moves are spread over the trials by permutations: level 0 gives every
// aligned block of 36 trials each ordered roll once at every move, level k
// (up to 5, and only from move k on) mixes in t / 36^k, so that the first
// k + 1 moves of every aligned block of 36^(k+1) trials see every
// combination once. Later moves come from a generator seeded per trial. A
// trial's dice depend only on the seed, its index and the row length.
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/io/memory.h"
#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_strategy.h"

namespace tamrel {

namespace {

constexpr int kStratifiedMoves = 128;
// A table of a million trials takes seconds to build: the build stops for an
// exit or a signal between blocks of this many rows.
constexpr std::size_t kRowsBetweenStops = 4096;
constexpr std::uint32_t kPowers36[6] = {1u, 36u, 1296u, 46656u, 1679616u, 60466176u};

// A uniform die by multiply-and-reject: the high word of 6 x r, redrawn
// while the low word falls in the 2^32 mod 6 = 4 values that would bias it.
int draw_die(std::mt19937& g) {
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(g()) * 6u;
    if (static_cast<std::uint32_t>(m) >= 4u) return static_cast<int>(m >> 32) + 1;
  }
}

// Every row's vector and its dice: at most 2^31 rows of 10^5 moves, well
// within 64 bits.
std::uint64_t dice_table_bytes(std::size_t n, std::size_t len) {
  return static_cast<std::uint64_t>(n) *
         (sizeof(RolloutStrategy::DiceRow) + len * sizeof(RolloutStrategy::DiceRow::value_type));
}

std::string dice_table_asked(int n_trials, std::size_t n, std::size_t len) {
  return "n_trials of " + std::to_string(n_trials) + " needs a dice table of " +
         std::to_string(dice_table_bytes(n, len)) + " bytes (" + std::to_string(len) + " moves per trial)";
}

// A rollout's results beside its table: n slots of `slot_bytes`.
std::uint64_t trial_results_bytes(std::size_t n, std::size_t slot_bytes) {
  return static_cast<std::uint64_t>(n) * slot_bytes;
}

std::string rollout_asked(int n_trials, std::size_t n, std::size_t len, std::size_t slot_bytes) {
  return dice_table_asked(n_trials, n, len) + " and " + std::to_string(trial_results_bytes(n, slot_bytes)) +
         " bytes for the trials' results";
}

std::string memory_text(std::size_t memory) {
  return ", more than the machine's memory (" + std::to_string(memory) + " bytes)";
}

std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

void RolloutStrategy::PerArray::init(std::uint32_t seed) {
  if (built && built_seed == seed) return;
  std::mt19937 g(seed);
  for (int k = 0; k < 6; ++k) {
    for (int m = k; m < kStratifiedMoves; ++m) {
      std::uint8_t* row = perms[k][m];
      for (int i = 0; i < 36; ++i) row[i] = static_cast<std::uint8_t>(i);
      for (int i = 0; i < 35; ++i) {
        const std::uint32_t r = g();
        const int j = i + static_cast<int>(r % static_cast<std::uint32_t>(36 - i));
        const std::uint8_t t = row[i];
        row[i] = row[j];
        row[j] = t;
      }
    }
  }
  built = true;
  built_seed = seed;
}

// A count whose table this machine cannot hold is refused before anything
// is allocated.
void RolloutStrategy::check_dice_table_fits(int n_trials, int moves) {
  const std::size_t n = count_of(n_trials), len = count_of(moves);
  const std::size_t memory = physical_memory();
  if (memory > 0 && dice_table_bytes(n, len) > memory)
    throw std::length_error(dice_table_asked(n_trials, n, len) + memory_text(memory));
}

// The table alone first: when it is too large, its size is what the count
// would take.
void RolloutStrategy::check_rollout_fits(int n_trials, int moves, std::size_t slot_bytes) {
  check_dice_table_fits(n_trials, moves);
  const std::size_t n = count_of(n_trials), len = count_of(moves);
  const std::size_t memory = physical_memory();
  if (memory > 0 && dice_table_bytes(n, len) + trial_results_bytes(n, slot_bytes) > memory)
    throw std::length_error(rollout_asked(n_trials, n, len, slot_bytes) + memory_text(memory));
}

void RolloutStrategy::refuse_trial_results(int n_trials, int moves, std::size_t slot_bytes) {
  throw NotAllocated(rollout_asked(n_trials, count_of(n_trials), count_of(moves), slot_bytes) +
                     ", which could not be allocated");
}

void RolloutStrategy::generate_stratified_dice(int n_trials, int moves, std::uint32_t seed, DiceTable& table) {
  check_dice_table_fits(n_trials, moves);
  const std::size_t n = count_of(n_trials), len = count_of(moves);
  auto fill_rows = [&] {
    table.resize(n);
    if (n == 0) return;
    // 27 KB: on the heap rather than on a worker's stack.
    auto per = std::make_unique<PerArray>();
    per->init(seed);
    const int stratified = moves < kStratifiedMoves ? moves : kStratifiedMoves;
    for (std::size_t i = 0; i < n; ++i) {
      // A factory's table is built in a call served at exit (AtExit::SERVE),
      // which stops only for a signal; a rollout's in the rollout's call.
      if (i % kRowsBetweenStops == 0) stop_point();
      const std::uint32_t t = static_cast<std::uint32_t>(i);
      DiceRow& row = table[i];
      row.resize(len);
      for (int l = 0; l < stratified; ++l) {
        int d = per->perms[0][l][t % 36u];
        const int top = l < 5 ? l : 5;
        for (int k = 1; k <= top; ++k)
          d = per->perms[k][l][(static_cast<std::uint32_t>(d) + t / kPowers36[k]) % 36u];
        row[static_cast<std::size_t>(l)] = {d / 6 + 1, d % 6 + 1};
      }
      if (moves > kStratifiedMoves) {
        // Seeded only when used: seeding costs more than the short rows.
        std::mt19937 g(seed + 7u + 1000003u * t);
        for (int l = kStratifiedMoves; l < moves; ++l) {
          const int d1 = draw_die(g);
          const int d2 = draw_die(g);
          row[static_cast<std::size_t>(l)] = {d1, d2};
        }
      }
    }
  };
  // A build that fails or stops leaves no table behind: rows not yet built
  // must never pass for dice.
  try {
    fill_rows();
  } catch (const std::bad_alloc&) {
    DiceTable().swap(table);
    throw NotAllocated(dice_table_asked(n_trials, n, len) + ", which could not be allocated");
  } catch (...) {
    DiceTable().swap(table);
    throw;
  }
}

}  // namespace tamrel
