#include "engine/bearoff/bearoff_db.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/board/dice_rolls.h"
#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/parallel/file_waits.h"

namespace tamrel {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the database file is a little-endian memory image");
static_assert(sizeof(BearoffDB::Row) == 64, "rows are written as raw 64-byte images");
static_assert(sizeof(std::array<BearoffDB::Row, BearoffDB::NUM_POSITIONS>) == 64u * BearoffDB::NUM_POSITIONS,
              "the distribution table is written as one image");
static_assert(BearoffDB::NUM_POSITIONS <= 65536, "successor indices are kept in 16 bits");

std::int32_t BearoffDB::binom_table_[22][7] = {};
std::atomic<bool> BearoffDB::binom_initialized_{false};

std::uint64_t BearoffTables::next_content_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

BearoffDB::BearoffDB() : tables_(std::make_shared<const BearoffTables>()) {}

void BearoffDB::init_binom() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& row : binom_table_)
      for (auto& v : row) v = 0;
    binom_table_[0][0] = 1;
    for (int n = 1; n <= 21; ++n) {
      binom_table_[n][0] = 1;
      for (int k = 1; k <= std::min(n, 6); ++k) binom_table_[n][k] = binom_table_[n - 1][k - 1] + binom_table_[n - 1][k];
    }
    binom_initialized_.store(true, std::memory_order_release);
  });
}

std::uint32_t BearoffDB::position_index(const int* c) {
  ensure_binom();
  const int total = c[0] + c[1] + c[2] + c[3] + c[4] + c[5];
  std::uint32_t idx = 0;
  if (total >= 1 && total <= 16) idx = static_cast<std::uint32_t>(binom_table_[total + 5][6]);
  int r = total + 5;
  for (int i = 0; i < 5; ++i) {
    const int k = 5 - i;
    r -= c[i] + 1;
    if (k <= r && r <= 21) idx += static_cast<std::uint32_t>(binom_table_[r][k]);
  }
  return idx;
}

void BearoffDB::index_to_position(std::uint32_t index, int* c) {
  ensure_binom();
  std::uint32_t idx = index;
  int j[7] = {};
  for (int k = 6; k >= 1; --k) {
    int jk = k - 1;
    for (int cand = 21; cand >= k; --cand) {
      if (static_cast<std::uint32_t>(binom_table_[cand][k]) <= idx) {
        jk = cand;
        break;
      }
    }
    j[k] = jk;
    if (jk >= k) idx -= static_cast<std::uint32_t>(binom_table_[jk][k]);
  }
  c[0] = j[6] - j[5] - 1;
  c[1] = j[5] - j[4] - 1;
  c[2] = j[4] - j[3] - 1;
  c[3] = j[3] - j[2] - 1;
  c[4] = j[2] - j[1] - 1;
  c[5] = j[1];
}

std::uint32_t BearoffDB::board_to_player_index(const Board& board) {
  int c[6];
  for (int k = 0; k < 6; ++k) c[k] = std::max(board[k + 1], 0);
  return position_index(c);
}

std::uint32_t BearoffDB::board_to_opponent_index(const Board& board) {
  int c[6];
  for (int k = 0; k < 6; ++k) c[k] = std::max(-board[24 - k], 0);
  return position_index(c);
}

int BearoffDB::player_home_checkers(const Board& board) {
  long long t = 0;
  for (int k = 1; k <= 6; ++k) t += std::max(board[k], 0);
  return static_cast<int>(std::min<long long>(t, 1 << 30));
}

int BearoffDB::opponent_home_checkers(const Board& board) {
  long long t = 0;
  for (int k = 19; k <= 24; ++k) t += std::max(-static_cast<long long>(board[k]), 0LL);
  return static_cast<int>(std::min<long long>(t, 1 << 30));
}

int BearoffDB::checkers_on_board(std::uint32_t index) {
  int c[6];
  index_to_position(index, c);
  return c[0] + c[1] + c[2] + c[3] + c[4] + c[5];
}

bool BearoffDB::is_bearoff(const Board& board) const {
  if (board[0] != 0 || board[25] != 0) return false;
  for (int i = 7; i <= 24; ++i)
    if (board[i] > 0) return false;
  for (int i = 1; i <= 18; ++i)
    if (board[i] < 0) return false;
  // More than 15 checkers on a side's six points has no index in the tables.
  if (player_home_checkers(board) > MAX_CHECKERS || opponent_home_checkers(board) > MAX_CHECKERS) return false;
  return tables().loaded;
}

// ---------------------------------------------------------------- generation

namespace {

int pip_count(const int* c) { return c[0] + 2 * c[1] + 3 * c[2] + 4 * c[3] + 5 * c[4] + 6 * c[5]; }

// Plays of one side's home-board checkers with no opponent in the way, on
// dense position indices. Within a bear-off every die can be played while a
// checker is left, so the legal results of a roll are exactly the positions
// reached by playing all its dice (both orders for a non-double), stopping
// early once nothing is left; they are the home-board parts of the boards
// that possible_boards lists, in the same lexicographic order when sorted by
// lex_rank (every other board entry is zero).
class BearoffMoves {
 public:
  BearoffMoves() : checkers_(BearoffDB::NUM_POSITIONS), lex_rank_(BearoffDB::NUM_POSITIONS),
                   stamp_(BearoffDB::NUM_POSITIONS, 0u) {
    const std::uint32_t N = BearoffDB::NUM_POSITIONS;
    for (std::uint32_t i = 0; i < N; ++i) {
      int c[6];
      BearoffDB::index_to_position(i, c);
      for (int k = 0; k < 6; ++k) checkers_[i][k] = static_cast<std::int8_t>(c[k]);
    }
    std::vector<std::uint32_t> lex(N);
    for (std::uint32_t i = 0; i < N; ++i) lex[i] = i;
    std::sort(lex.begin(), lex.end(), [&](std::uint32_t a, std::uint32_t b) { return checkers_[a] < checkers_[b]; });
    for (std::uint32_t r = 0; r < N; ++r) lex_rank_[lex[r]] = r;

    children_.resize(static_cast<std::size_t>(N) * 6);
    for (std::uint32_t i = 0; i < N; ++i) {
      int c[6];
      for (int k = 0; k < 6; ++k) c[k] = checkers_[i][k];
      for (int d = 1; d <= 6; ++d) {
        Children& out = children_[i * 6 + static_cast<std::uint32_t>(d - 1)];
        out.count = 0;
        for (int s = 1; s <= 6; ++s) {
          if (c[s - 1] == 0) continue;
          const int t = s - d;
          if (t < 0) {
            // A larger die bears off only from the highest occupied point.
            bool higher = false;
            for (int h = s + 1; h <= 6; ++h) higher = higher || c[h - 1] > 0;
            if (higher) continue;
          }
          int m[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
          m[s - 1] -= 1;
          if (t >= 1) m[t - 1] += 1;
          out.index[out.count++] = static_cast<std::uint16_t>(BearoffDB::position_index(m));
        }
      }
    }
  }

  const std::array<std::int8_t, 6>& checkers(std::uint32_t i) const { return checkers_[i]; }

  // The successor the side plays to: smallest mean_rolls, the first in
  // move-list order among equal values.
  std::uint32_t choose(const BearoffTables& db, std::uint32_t position, const DiceRoll& roll) {
    results_.clear();
    if (roll.die1 == roll.die2) {
      const int dice[4] = {roll.die1, roll.die1, roll.die1, roll.die1};
      reach(position, dice, 4);
    } else {
      const int a[2] = {roll.die1, roll.die2};
      const int b[2] = {roll.die2, roll.die1};
      reach(position, a, 2);
      reach(position, b, 2);
    }
    std::uint32_t choice = results_.front();
    for (std::uint32_t s : results_) {
      const float v = db.mean_rolls[s];
      const float best = db.mean_rolls[choice];
      if (v < best || (v == best && lex_rank_[s] < lex_rank_[choice])) choice = s;
    }
    return choice;
  }

 private:
  struct Children {
    std::uint16_t index[6];
    std::uint8_t count;
  };

  // Appends every position reached from `start` by playing dice[0..k).
  void reach(std::uint32_t start, const int* dice, int k) {
    frontier_.assign(1, start);
    for (int step = 0; step < k; ++step) {
      if (++generation_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        generation_ = 1;
      }
      next_.clear();
      for (std::uint32_t p : frontier_) {
        if (p == 0) {
          // Everything borne off part-way through the roll.
          if (stamp_[0] != generation_) {
            stamp_[0] = generation_;
            next_.push_back(0);
          }
          continue;
        }
        const Children& ch = children_[p * 6 + static_cast<std::uint32_t>(dice[step] - 1)];
        for (int j = 0; j < ch.count; ++j) {
          const std::uint32_t q = ch.index[j];
          if (stamp_[q] != generation_) {
            stamp_[q] = generation_;
            next_.push_back(q);
          }
        }
      }
      frontier_.swap(next_);
    }
    results_.insert(results_.end(), frontier_.begin(), frontier_.end());
  }

  std::vector<std::array<std::int8_t, 6>> checkers_;
  std::vector<std::uint32_t> lex_rank_;
  std::vector<Children> children_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> frontier_, next_, results_;
};

int total_of(const std::array<std::int8_t, 6>& c) { return c[0] + c[1] + c[2] + c[3] + c[4] + c[5]; }

int pip_of(const std::array<std::int8_t, 6>& c) {
  const int v[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
  return pip_count(v);
}

// Positions in ascending pip count. Ties are broken by index only to keep
// runs reproducible; any order would do since every play lowers the count.
std::vector<std::uint32_t> by_pip_count(const BearoffMoves& moves, std::vector<std::uint32_t> indices) {
  std::vector<std::pair<int, std::uint32_t>> keyed;
  keyed.reserve(indices.size());
  for (std::uint32_t i : indices) keyed.emplace_back(pip_of(moves.checkers(i)), i);
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t k = 0; k < keyed.size(); ++k) indices[k] = keyed[k].second;
  return indices;
}

void fill_gammon_rows(BearoffTables& db, BearoffMoves& moves) {
  using Row = BearoffDB::Row;
  constexpr int SCALE = BearoffDB::SCALE;
  std::vector<std::uint32_t> full;
  full.reserve(BearoffDB::NUM_GAMMON_ROWS);
  for (std::uint32_t i = 0; i < BearoffDB::NUM_POSITIONS; ++i)
    if (total_of(moves.checkers(i)) == BearoffDB::MAX_CHECKERS) full.push_back(i);
  const auto order = by_pip_count(moves, full);
  // Allocate before touching the tables, so a failure leaves them as they were.
  std::vector<Row> rows(full.size(), Row{});

  db.gammon_index.fill(-1);
  for (std::size_t g = 0; g < full.size(); ++g) db.gammon_index[full[g]] = static_cast<std::int32_t>(g);
  db.gammon_distributions.swap(rows);

  const double denom = 36.0 * SCALE;
  const double hi = 1.0 - 0.5 / SCALE;
  const double lo = -0.5 / SCALE;
  for (std::uint32_t i : order) {
    double a[BearoffDB::MAX_ROLLS] = {};
    for (const DiceRoll& roll : ALL_DICE_ROLLS) {
      const std::uint32_t s = moves.choose(db, i, roll);
      const std::int32_t gs = db.gammon_index[s];
      if (gs < 0) continue;
      const double w = roll.weight;
      const Row& succ = db.gammon_distributions[static_cast<std::size_t>(gs)];
      for (int n = 0; n < BearoffDB::MAX_ROLLS - 1; ++n) a[n + 1] += w * static_cast<double>(succ[n]);
    }
    Row& R = db.gammon_distributions[static_cast<std::size_t>(db.gammon_index[i])];
    R[0] = SCALE;
    for (int n = 1; n < BearoffDB::MAX_ROLLS; ++n) {
      const double x = a[n] / denom;
      if (x >= hi)
        R[n] = SCALE;
      else if (x <= lo)
        R[n] = 0;
      else
        R[n] = static_cast<std::uint16_t>(x * SCALE + 0.5);
    }
  }
}

}  // namespace

std::shared_ptr<const BearoffTables> BearoffDB::generated_tables() {
  ensure_binom();
  auto made = std::make_shared<BearoffTables>();
  BearoffTables& db = *made;
  BearoffMoves moves;
  std::vector<std::uint32_t> all(NUM_POSITIONS);
  for (std::uint32_t i = 0; i < NUM_POSITIONS; ++i) all[i] = i;
  const auto order = by_pip_count(moves, std::move(all));
  std::vector<bool> solved(NUM_POSITIONS, false);

  db.distributions[0].fill(0);
  db.distributions[0][0] = SCALE;
  db.mean_rolls[0] = 0.0f;
  solved[0] = true;

  for (std::uint32_t i : order) {
    if (solved[i] || total_of(moves.checkers(i)) == 0) continue;

    double a[MAX_ROLLS] = {};
    double W = 0.0;
    for (const DiceRoll& roll : ALL_DICE_ROLLS) {
      const std::uint32_t s = moves.choose(db, i, roll);
      const double w = roll.weight;
      const Row& succ = db.distributions[s];
      for (int n = 0; n < MAX_ROLLS - 1; ++n) a[n + 1] += w * static_cast<double>(succ[n]);
      W += w;
    }

    // Round once, then put the rounding residual on the first largest entry
    // so that every row sums to exactly 65535.
    double p[MAX_ROLLS];
    long long q[MAX_ROLLS];
    long long sum = 0;
    int m = 0;
    double pmax = 0.0;
    for (int n = 0; n < MAX_ROLLS; ++n) {
      p[n] = a[n] / SCALE / W;
      q[n] = static_cast<long long>(p[n] * SCALE + 0.5);
      sum += q[n];
      if (p[n] > pmax) {
        pmax = p[n];
        m = n;
      }
    }
    q[m] += SCALE - sum;

    Row& row = db.distributions[i];
    for (int n = 0; n < MAX_ROLLS; ++n) row[n] = static_cast<std::uint16_t>(std::clamp<long long>(q[n], 0, SCALE));
    // The mean of the stored (rounded) distribution drives later choices.
    double mean = 0.0;
    for (int n = 0; n < MAX_ROLLS; ++n) mean += static_cast<double>(n) * static_cast<double>(row[n]);
    db.mean_rolls[i] = static_cast<float>(mean / SCALE);
    solved[i] = true;
  }

  fill_gammon_rows(db, moves);
  db.loaded = true;
  return made;
}

void BearoffDB::generate() { publish(generated_tables()); }

void BearoffDB::generate_gammon_distributions() {
  ensure_binom();
  auto made = std::make_shared<BearoffTables>(*share());
  made->content_id = BearoffTables::next_content_id();
  BearoffMoves moves;
  fill_gammon_rows(*made, moves);
  publish(std::move(made));
}

// ------------------------------------------------------------------- lookups

namespace {

const std::uint16_t* gammon_row(const BearoffTables& t, std::uint32_t index) {
  if (index >= BearoffTables::NUM_POSITIONS) return nullptr;
  const std::int32_t g = t.gammon_index[index];
  // Also guards an empty table whose index entries were never set.
  if (g < 0 || static_cast<std::size_t>(g) >= t.gammon_distributions.size()) return nullptr;
  return t.gammon_distributions[static_cast<std::size_t>(g)].data();
}

}  // namespace

const std::uint16_t* BearoffDB::get_gammon_distribution(std::uint32_t index) const {
  return gammon_row(tables(), index);
}

Probs BearoffDB::lookup_probs(const Board& board, bool post_move) const {
  // One block for the whole lookup: every row below comes from one load.
  const BearoffTables& t = tables();
  const std::uint32_t i = board_to_player_index(board);
  const std::uint32_t j = board_to_opponent_index(board);
  const Row& dp = t.distributions[i];
  const Row& dq = t.distributions[j];
  const std::uint16_t* gp = gammon_row(t, i);
  const std::uint16_t* go = gammon_row(t, j);
  const float scale = static_cast<float>(SCALE);

  float P[MAX_ROLLS], Q[MAX_ROLLS], S[MAX_ROLLS];
  float run = 0.0f;
  for (int n = 0; n < MAX_ROLLS; ++n) {
    P[n] = static_cast<float>(dp[n]) / scale;
    Q[n] = static_cast<float>(dq[n]) / scale;
    run += Q[n];
    S[n] = run;
  }

  float win = 0.0f, win_g = 0.0f, lose_g = 0.0f;
  if (!post_move) {
    win = P[0];
    for (int n = 1; n < MAX_ROLLS; ++n)
      if (P[n] != 0.0f) win += P[n] * (1.0f - S[n - 1]);
    if (go) {
      win_g = P[0];
      for (int n = 1; n < MAX_ROLLS; ++n)
        if (P[n] != 0.0f) win_g += P[n] * (static_cast<float>(go[n - 1]) / scale);
    }
    if (gp) {
      for (int n = 1; n < MAX_ROLLS; ++n)
        if (Q[n] != 0.0f) lose_g += Q[n] * (static_cast<float>(gp[n]) / scale);
    }
  } else {
    for (int n = 0; n < MAX_ROLLS; ++n)
      if (P[n] != 0.0f) win += P[n] * (1.0f - S[n]);
    if (go) {
      for (int n = 0; n < MAX_ROLLS; ++n)
        if (P[n] != 0.0f) win_g += P[n] * (static_cast<float>(go[n]) / scale);
    }
    if (gp) {
      for (int n = 1; n < MAX_ROLLS; ++n)
        if (Q[n] != 0.0f) lose_g += Q[n] * (static_cast<float>(gp[n - 1]) / scale);
    }
  }
  // The sums above are exact probabilities rounded to single precision, and
  // the rounding can carry one past its bound: a cumulative sum S of the
  // opponent's distribution that ends one unit above 1 makes 1 - S, and so
  // a win, slightly negative, and a sum of P one unit above 1 a win above 1.
  // Only that rounding is removed here, so every probability the database
  // gives (and every search, batch or rollout that takes it) lies in [0, 1].
  return unit_interval(Probs{win, win_g, 0.0f, lose_g, 0.0f});
}

float BearoffDB::lookup_epc(const Board& board, int player) const {
  const std::uint32_t idx = player == 0 ? board_to_player_index(board) : board_to_opponent_index(board);
  return tables().mean_rolls[idx] * (49.0f / 6.0f);
}

// ---------------------------------------------------------------------- file

namespace {

template <class T>
void append_image(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A file's bytes, read in order as a stream would give them.
class ByteReader {
 public:
  explicit ByteReader(const std::string& bytes) : bytes_(bytes) {}

  // Copies the next n bytes to out; false, copying nothing, when fewer are left.
  bool read(char* out, std::size_t n) {
    if (bytes_.size() - at_ < n) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

template <class T>
bool read_image(ByteReader& in, T& value) {
  return in.read(reinterpret_cast<char*>(&value), sizeof(T));
}

// The header words of a database file.
constexpr std::size_t kHeaderWords = 7;
constexpr std::size_t kHeaderBytes = kHeaderWords * sizeof(std::uint32_t);

// Whether a file's header words are those of a database, with rows gammon
// rows: only 15-checker positions have them, so a larger count cannot come
// from a real database (and must not size a read or an allocation).
bool header_is_sound(const std::uint32_t (&header)[kHeaderWords]) {
  return header[0] == BearoffDB::MAGIC && header[1] == BearoffDB::VERSION &&
         header[2] == static_cast<std::uint32_t>(BearoffDB::NUM_POINTS) &&
         header[3] == static_cast<std::uint32_t>(BearoffDB::MAX_CHECKERS) &&
         header[4] == static_cast<std::uint32_t>(BearoffDB::MAX_ROLLS) && header[5] == BearoffDB::NUM_POSITIONS &&
         header[6] <= BearoffDB::NUM_GAMMON_ROWS;
}

// A database file of `rows` gammon rows: the header, the three per-position
// tables and the rows.
std::size_t file_size(std::uint32_t rows) {
  return kHeaderBytes + sizeof(BearoffTables::distributions) + sizeof(BearoffTables::mean_rolls) +
         sizeof(BearoffTables::gammon_index) + rows * sizeof(BearoffDB::Row);
}

// Rounding in generation moves a mean by about 1e-6 rolls and never lets a
// gammon row pass the side's chance of not having finished; the slack only
// keeps honest files of any origin well inside both rules.
constexpr double kMeanSlack = 1e-3;
constexpr std::int64_t kGammonSlack = 32;

// Tables read from a file are checked before they replace anything: every
// distribution sums to the full count, every mean is the mean of its
// distribution, and every gammon row belongs to a 15-checker position and
// never says a gammon is likelier than the side not having finished (which
// would make a gammon likelier than a win).
bool tables_are_sound(const BearoffTables& db) {
  constexpr int R = BearoffDB::MAX_ROLLS;
  for (std::uint32_t i = 0; i < BearoffDB::NUM_POSITIONS; ++i) {
    const BearoffDB::Row& row = db.distributions[i];
    std::int64_t sum = 0;
    double weighted = 0.0;
    for (int n = 0; n < R; ++n) {
      sum += row[n];
      weighted += static_cast<double>(n) * static_cast<double>(row[n]);
    }
    if (sum != BearoffDB::SCALE) return false;
    const double mean = static_cast<double>(db.mean_rolls[i]);
    // Written so that a NaN mean fails too.
    if (!(std::fabs(mean - weighted / BearoffDB::SCALE) <= kMeanSlack)) return false;

    const std::int32_t g = db.gammon_index[i];
    if (g < 0) continue;
    if (BearoffDB::checkers_on_board(i) != BearoffDB::MAX_CHECKERS) return false;
    const BearoffDB::Row& gammon = db.gammon_distributions[static_cast<std::size_t>(g)];
    std::int64_t finished = 0;
    for (int n = 0; n < R; ++n) {
      finished += row[n];
      if (gammon[n] + finished > BearoffDB::SCALE + kGammonSlack) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> BearoffDB::file_image() const {
  const std::shared_ptr<const BearoffTables> held = share();
  const BearoffTables& t = *held;
  if (!t.loaded) return std::nullopt;
  const std::uint32_t header[7] = {MAGIC,
                                   VERSION,
                                   static_cast<std::uint32_t>(NUM_POINTS),
                                   static_cast<std::uint32_t>(MAX_CHECKERS),
                                   static_cast<std::uint32_t>(MAX_ROLLS),
                                   NUM_POSITIONS,
                                   static_cast<std::uint32_t>(t.gammon_distributions.size())};
  std::string image;
  image.reserve(sizeof header + sizeof t.distributions + sizeof t.mean_rolls + sizeof t.gammon_index +
                t.gammon_distributions.size() * sizeof(Row));
  append_image(image, header);
  append_image(image, t.distributions);
  append_image(image, t.mean_rolls);
  append_image(image, t.gammon_index);
  if (!t.gammon_distributions.empty())
    image.append(reinterpret_cast<const char*>(t.gammon_distributions.data()),
                 t.gammon_distributions.size() * sizeof(Row));
  return image;
}

bool BearoffDB::save(const std::string& path) const {
  require_plain_path(path);
  const std::optional<std::string> image = file_image();
  return image && replace_file(path, *image, work_file_waits);
}

FileBytes BearoffDB::read_file(const std::string& path) {
  return tamrel::read_file(
      path, kHeaderBytes,
      [](const std::string& bytes) {
        std::uint32_t header[kHeaderWords];
        std::memcpy(header, bytes.data(), sizeof header);
        return header_is_sound(header) ? file_size(header[6]) : bytes.size();
      },
      work_file_waits, Links::FOLLOWED);
}

bool BearoffDB::load(const std::string& path) { return load(read_file(path)); }

bool BearoffDB::load(const FileBytes& file) {
  if (!file.read()) return false;
  ByteReader in(file.bytes);

  std::uint32_t header[kHeaderWords] = {};
  if (!read_image(in, header)) return false;
  if (!header_is_sound(header)) return false;
  const std::uint32_t rows = header[6];

  // Read into new tables: a bad file leaves this database as it was, and a
  // good one replaces its tables as a whole.
  auto staged = std::make_shared<BearoffTables>();
  if (!read_image(in, staged->distributions)) return false;
  if (!read_image(in, staged->mean_rolls)) return false;
  if (!read_image(in, staged->gammon_index)) return false;
  for (std::int32_t g : staged->gammon_index)
    if (g < -1 || g >= static_cast<std::int64_t>(rows)) return false;
  staged->gammon_distributions.resize(rows);
  if (rows > 0) {
    if (!in.read(reinterpret_cast<char*>(staged->gammon_distributions.data()), rows * sizeof(Row))) return false;
  }
  ensure_binom();
  if (!tables_are_sound(*staged)) return false;

  staged->loaded = true;
  publish(std::move(staged));
  return true;
}

}  // namespace tamrel
