// One-sided bearoff database: for every placement of up to 15 checkers on a
// side's six home points, the distribution of the number of rolls needed to
// bear them all off (playing each roll to minimise the expected count), and
// for 15-checker placements the chance of still having borne off nothing
// after n rolls. Two-sided bear-offs are answered by combining both sides.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/board/board.h"
#include "engine/io/read_file.h"
#include "engine/parallel/published.h"

namespace tamrel {

// The tables of one generation or load, published as a whole and never
// changed afterwards.
struct BearoffTables {
  static constexpr int MAX_ROLLS = 32;
  static constexpr std::uint32_t NUM_POSITIONS = 54264;
  using Row = std::array<std::uint16_t, MAX_ROLLS>;

  // [i][n]: probability x 65535 that position i needs exactly n rolls.
  std::array<Row, NUM_POSITIONS> distributions{};
  std::array<float, NUM_POSITIONS> mean_rolls{};
  // Row of a 15-checker position in gammon_distributions, else -1.
  std::array<std::int32_t, NUM_POSITIONS> gammon_index{};
  // Row g, entry n: probability x 65535 of no checker borne off after n rolls.
  std::vector<Row> gammon_distributions;
  bool loaded = false;
  // Names the contents: a fresh number for every block made, never reused.
  // Caches that keep values computed with a database include it in their
  // keys.
  std::uint64_t content_id = next_content_id();

  static std::uint64_t next_content_id();
};

// Readers and loads. A load or generation builds new tables and publishes
// them as a whole (PublishedData, engine/parallel/published.h); it never
// writes tables anyone reads. Engine work reads the tables its call started
// with, on every thread of the call, however often the database is loaded
// meanwhile; a read outside a call gets the published tables.
class BearoffDB {
 public:
  static constexpr int NUM_POINTS = 6;
  static constexpr int MAX_CHECKERS = 15;
  static constexpr int MAX_ROLLS = BearoffTables::MAX_ROLLS;
  // C(21, 6): placements of 0..15 checkers on 6 points.
  static constexpr std::uint32_t NUM_POSITIONS = BearoffTables::NUM_POSITIONS;
  // C(20, 5): placements of exactly 15 checkers, one gammon row each.
  static constexpr std::uint32_t NUM_GAMMON_ROWS = 15504;
  // Probabilities are stored as counts out of this scale.
  static constexpr int SCALE = 65535;

  static constexpr std::uint32_t MAGIC = 0x42454152u;
  static constexpr std::uint32_t VERSION = 1u;

  using Row = BearoffTables::Row;

  BearoffDB();
  BearoffDB(const BearoffDB&) = delete;
  BearoffDB& operator=(const BearoffDB&) = delete;

  // The tables this read sees (above).
  const BearoffTables& tables() const { return tables_.read(); }
  // A share of the published tables.
  std::shared_ptr<const BearoffTables> share() const { return tables_.share(); }
  // Replaces the tables as a whole.
  void publish(std::shared_ptr<const BearoffTables> tables) { tables_.publish(std::move(tables)); }

  // Binomial coefficients C(n, k), n = 0..21, k = 0..6 (0 where k > n).
  static std::int32_t binom_table_[22][7];
  // Atomic so that the lazy fill can be tested from any thread.
  static std::atomic<bool> binom_initialized_;

  static void init_binom();
  static std::uint32_t position_index(const int* checkers);
  static void index_to_position(std::uint32_t index, int* checkers);
  static std::uint32_t board_to_player_index(const Board& board);
  static std::uint32_t board_to_opponent_index(const Board& board);

  bool is_loaded() const { return tables().loaded; }
  std::uint64_t content_id() const { return tables().content_id; }
  static int checkers_on_board(std::uint32_t index);
  bool is_bearoff(const Board& board) const;

  // Builds the tables by backward induction and publishes them.
  void generate();
  // The same tables, without publishing them (the module builds them without
  // the interpreter lock and publishes them with it).
  static std::shared_ptr<const BearoffTables> generated_tables();
  // Publishes the current tables with their gammon rows made anew.
  void generate_gammon_distributions();

  // Exact probabilities of the board's positive side, each in [0, 1] (the
  // single-precision sums' rounding past a bound is clamped away).
  Probs lookup_probs(const Board& board, bool post_move) const;
  float lookup_epc(const Board& board, int player) const;
  const std::uint16_t* get_gammon_distribution(std::uint32_t index) const;

  bool save(const std::string& path) const;
  // The bytes save writes, for a caller that serialises under its own lock
  // and writes the file without it; nothing before generate() or load().
  std::optional<std::string> file_image() const;
  // Refuses (false, database unchanged) a file whose header, size or tables
  // are not those of a database: distributions summing to SCALE, means that
  // are those of their distributions, gammon rows only for 15-checker
  // positions and never above the chance of not having finished.
  // Reads the file (read_file), then parses it (the overload below).
  bool load(const std::string& path);
  // The parsing half of a load, from bytes read before (possibly on another
  // thread, or without a lock the caller holds while it parses); publishes
  // the tables it read.
  bool load(const FileBytes& file);
  // The reading half of a load: the header first, and only a database's
  // header lets the rest be read, as many bytes as it says the file holds
  // (anything after them is never read). A pipe is waited on, and asked
  // about between chunks, as work waits (work_file_waits): a signal handler
  // that raised ends the read with WorkInterrupted, and the process's exit
  // makes the file unreadable; save's writes wait the same way.
  static FileBytes read_file(const std::string& path);

  // Checkers of the side to move on points 1..6 (player) or of the opponent
  // on points 24..19; negative entries of that side's sign count as 0.
  static int player_home_checkers(const Board& board);
  static int opponent_home_checkers(const Board& board);

 private:
  static void ensure_binom() {
    if (!binom_initialized_.load(std::memory_order_acquire)) init_binom();
  }

  PublishedData<BearoffTables> tables_;
};

}  // namespace tamrel
