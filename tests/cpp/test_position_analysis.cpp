// Engine-level checks of roll counting, contact features, encodings and game
// plans that the module does not expose directly: the escape tables and their
// masks, the one-pass feature bundle, the buffer-filling encoders and the
// plan-pair numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/escapes.h"
#include "engine/board/features.h"
#include "engine/board/game_plan.h"
#include "engine/board/movegen.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::random_positions;

namespace {

// Counts array with the given entries held by two checkers.
std::vector<int> held_at(std::initializer_list<int> indices) {
  std::vector<int> c(25, 0);
  for (int i : indices) c[static_cast<std::size_t>(i)] = 2;
  return c;
}

// Plain transcriptions of the counting rules, point by point and roll by
// roll, to check the mask-based engine versions against.
inline bool open_point(const Board& b, int p) { return b[p] >= -1; }
inline std::uint64_t roll_bit(int d1, int d2) { return std::uint64_t{1} << (d1 + 7 * d2); }
inline std::uint64_t both_orders(int d1, int d2) { return roll_bit(d1, d2) | roll_bit(d2, d1); }
inline int gcd(int a, int b) { return b ? gcd(b, a % b) : a; }

int reference_double_hitting_shots(const Board& b) {
  int blots[24];
  int n_blots = 0;
  for (int u = 1; u <= 24; ++u)
    if (b[u] == -1) blots[n_blots++] = u;
  if (n_blots == 0) return 0;

  // Shooter distances of each blot, ascending; index 25 (the bar) included.
  int shooters[24][25];
  int n_shooters[24];
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    n_shooters[a] = 0;
    for (int w = 1; u + w <= 25; ++w)
      if (b[u + w] > 0) shooters[a][n_shooters[a]++] = w;
  }

  std::uint64_t set = 0;  // ordered rolls: a non-double sets both orders
  auto clear_path = [&b](int from, int step, int count) {
    for (int s = 1; s < count; ++s)
      if (!open_point(b, from + s * step)) return false;
    return true;
  };

  // Two shooters, two blots: one die each, or one double for both.
  for (int a = 0; a < n_blots; ++a) {
    const int A = blots[a];
    for (int c = a + 1; c < n_blots; ++c) {
      const int B = blots[c];
      for (int si = 0; si < n_shooters[a]; ++si) {
        const int x = shooters[a][si];
        for (int sj = 0; sj < n_shooters[c]; ++sj) {
          const int y = shooters[c][sj];
          if (x <= 6 && y <= 6 && (A + x != B + y || b[A + x] > 1)) set |= both_orders(x, y);
          const int g = gcd(x, y);
          if (g <= 6 && x / g + y / g <= 4 && clear_path(A, g, x / g) && clear_path(B, g, y / g))
            set |= roll_bit(g, g);
        }
      }
    }
  }

  // One checker hitting a blot with one die and another blot further on.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    for (int si = 0; si < n_shooters[a]; ++si) {
      const int x = shooters[a][si];
      if (x > 6) break;
      for (int d = 1; d <= 6; ++d)
        if (d != x && u - d >= 1 && b[u - d] == -1) set |= both_orders(x, d);
      for (int k = 1; k <= 3; ++k) {
        const int p = u - k * x;
        if (p < 1) break;
        if (b[p] == -1) {
          set |= roll_bit(x, x);
          break;
        }
        if (b[p] < -1) break;
      }
    }
  }

  // One checker passing a blot on its way to another with a double.
  for (int a = 0; a < n_blots; ++a) {
    const int u = blots[a];
    for (int d = 1; d <= 6; ++d) {
      bool passed = false;
      for (int k = 1; k <= 4; ++k) {
        const int p = u + k * d;
        if (p > 24) break;
        if (b[p] > 0) {
          if (k >= 2 && passed) set |= roll_bit(d, d);
          break;
        }
        if (b[p] == -1)
          passed = true;
        else if (b[p] < -1)
          break;
      }
    }
  }

  return __builtin_popcountll(set);
}

struct RefWay {
  int dist;
  int dice;
  bool all_required;
  std::vector<int> inter;
};

std::vector<RefWay> reference_roll_ways(int lo, int hi) {
  if (lo != hi) return {{lo, 1, true, {}}, {hi, 1, true, {}}, {lo + hi, 2, false, {lo, hi}}};
  const int f = hi;
  return {{f, 1, true, {}}, {2 * f, 2, true, {f}}, {3 * f, 3, true, {f, 2 * f}}, {4 * f, 4, true, {f, 2 * f, 3 * f}}};
}

// Hitters recorded for one way, highest first.
std::vector<int> reference_hitters(const Board& b, const RefWay& w, int lowest_blot) {
  std::vector<int> r;
  for (int H = 25; H >= 2; --H) {
    const int P = H - w.dist;
    if (P < lowest_blot || P > 24 || b[P] != -1 || b[H] <= 0 || (H <= 6 && b[H] == 2)) continue;
    bool blocked;
    if (w.all_required) {
      blocked = false;
      for (int k : w.inter) blocked = blocked || b[P + k] <= -2;
    } else {
      blocked = b[P + w.inter[0]] <= -2 && b[P + w.inter[1]] <= -2;
    }
    if (!blocked) r.push_back(H);
  }
  return r;
}

int reference_piploss(const Board& b) {
  int h = 0;
  for (int p = 1; p <= 6; ++p) h += b[p] > 0;
  const int lowest_blot = h > 2 ? 1 : 3;
  int total = 0;
  for (int hi = 1; hi <= 6; ++hi) {
    for (int lo = 1; lo <= hi; ++lo) {
      const auto ways = reference_roll_ways(lo, hi);
      int loss = 0;
      bool committed = false;
      for (std::size_t i = 0; i < ways.size(); ++i) {
        const RefWay& w = ways[i];
        const auto hitters = reference_hitters(b, w, lowest_blot);
        const bool bar = !hitters.empty() && hitters.front() == 25;
        if (b[25] <= 0) {
          for (int H : hitters) {
            if (H <= 24 && (w.dice > 1 || H >= 2)) {
              loss = std::max(loss, H - w.dist);
              break;
            }
          }
        } else if (b[25] == 1) {
          if (w.dice == 1) {
            for (int H : hitters) {
              if (committed && H != 25) break;
              if (H != 25) {
                if (b[25 - ways[i == 0 ? 1 : 0].dist] <= -2) break;
                committed = true;
              }
              loss = std::max(loss, H - w.dist);
            }
          } else if (bar) {
            loss = std::max(loss, 25 - w.dist);
          }
        } else if (i < 2 && w.dice == 1 && bar) {
          loss = std::max(loss, 25 - w.dist);
        }
      }
      total += loss * (lo == hi ? 1 : 2);
    }
  }
  return total;
}

// Random-play positions, plus variants with checkers on the bar and blots
// scattered, so that every counting branch is reached.
std::vector<Board> varied_positions(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Board> result = random_positions(n, seed);
  const std::size_t base = result.size();
  for (std::size_t i = 0; i < base; ++i) {
    Board b = result[i];
    const int p = static_cast<int>(rng() % 24) + 1;
    if (b[p] > 0) {
      b[p] -= 1;
      b[25] += 1 + static_cast<int>(rng() % 2);  // one or two on the bar
    }
    const int q = static_cast<int>(rng() % 24) + 1;
    if (b[q] == 0) b[q] = -1;
    result.push_back(b);
  }
  return result;
}

}  // namespace

TEST(EscapeTables, EmptyAndNearestBlock) {
  const auto none = held_at({});
  EXPECT_EQ(escapes(none.data(), 10), 36);
  EXPECT_EQ(escapes1(none.data(), 10), 0);
  // n = 10 looks at indices 14, 15, ...: block only the point at distance 1.
  const auto one = held_at({14});
  EXPECT_EQ(escapes(one.data(), 10), 35);   // all but 1-1
  EXPECT_EQ(escapes1(one.data(), 10), 35);  // every roll passes distance 1
  // A single checker (not a point) blocks nothing.
  std::vector<int> single(25, 0);
  single[14] = 1;
  EXPECT_EQ(escapes(single.data(), 10), 36);
}

TEST(EscapeTables, PrimesAndMaskWindow) {
  const auto prime = held_at({14, 15, 16, 17, 18, 19});
  EXPECT_EQ(escapes(prime.data(), 10), 0);
  EXPECT_EQ(escapes1(prime.data(), 10), 0);
  // Points 2 and 4 ahead blocked: 1-1 (1 then 2), 2-2 (2), 1-3 (4), 2-x with
  // x in {2, 4}, 4-4 (8 open but 4 blocked) fail.
  const auto two_four = held_at({15, 17});
  int expected = 0;
  for (int a = 1; a <= 6; ++a)
    for (int b = a; b <= 6; ++b) {
      auto open = [](int d) { return d != 2 && d != 4; };
      if (open(a + b) && (open(a) || open(b))) expected += a == b ? 1 : 2;
    }
  EXPECT_EQ(escapes(two_four.data(), 10), expected);
  // The mask covers entries 24 - n up to 23 (at most 12 of them); the bar
  // entry never blocks.
  const auto far = held_at({0, 23, 24});
  EXPECT_EQ(escapes(far.data(), 0), 36);
  EXPECT_EQ(escapes(far.data(), -5), 36);
  EXPECT_EQ(escapes(far.data(), 36), 36);
  EXPECT_EQ(escapes(far.data(), 13), 36);  // entries 11..22 only
  EXPECT_EQ(escapes(far.data(), 24), 35);  // entry 0 is the point at distance 1
  EXPECT_EQ(escapes(far.data(), 1), 35);   // entry 23 alone
}

TEST(EscapeTables, HeldSetLookupsAgreeForEveryWindow) {
  init_escape_tables();
  std::mt19937 rng(5u);
  for (int trial = 0; trial < 500; ++trial) {
    int c[25];
    for (int& v : c) v = static_cast<int>(rng() % 4);
    const std::uint32_t held = detail::held_entries(c);
    for (int n = -3; n <= 40; ++n) {
      ASSERT_EQ(detail::escape_lookup_held(held, n), escapes(c, n)) << n;
      ASSERT_EQ(detail::late_escape_lookup_held(held, n), escapes1(c, n)) << n;
    }
  }
}

TEST(EscapeTables, ConcurrentFirstUseAgrees) {
  const auto c = held_at({14, 16});
  std::vector<int> seen(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[static_cast<std::size_t>(t)] = escapes(c.data(), 10); });
  for (auto& th : threads) th.join();
  for (int v : seen) EXPECT_EQ(v, seen[0]);
}

TEST(ContactFeatures, OnePassEqualsStandaloneFunctions) {
  for (const Board& b : random_positions(2000, 99u)) {
    for (const Board& side : {b, flip(b)}) {
      int own[25], opp[25];
      player_counts(side, own);
      opponent_counts(side, opp);
      ContactFeatures f;
      compute_contact_features(side, contact_index(side), own, opp, f);
      EXPECT_EQ(f.break_contact, break_contact(side));
      EXPECT_EQ(f.free_pip, free_pip(side));
      EXPECT_EQ(f.piploss, compute_piploss(side));
      EXPECT_EQ(f.acontainment, acontainment(side));
      EXPECT_EQ(f.containment, containment(side));
      EXPECT_EQ(f.mobility, mobility(side));
      EXPECT_EQ(f.moment2, moment2(side));
      EXPECT_EQ(f.enter_loss, enter_loss(side));
      EXPECT_EQ(f.timing, timing(side));
      EXPECT_EQ(f.backbone, backbone(side));
      EXPECT_EQ(f.backg, backg(side));
      EXPECT_EQ(f.backg1, backg1(side));
      EXPECT_EQ(f.back_rescue_escapes, back_rescue_escapes(side));
    }
  }
}

TEST(ContactFeatures, CountsArraysOfTheFlipAreExchanged) {
  for (const Board& b : random_positions(200, 3u)) {
    int own[25], opp[25], fown[25], fopp[25];
    player_counts(b, own);
    opponent_counts(b, opp);
    player_counts(flip(b), fown);
    opponent_counts(flip(b), fopp);
    EXPECT_EQ(0, std::memcmp(own, fopp, sizeof own));
    EXPECT_EQ(0, std::memcmp(opp, fown, sizeof opp));
  }
}

TEST(Encoding, BufferAndValueFormsAgree) {
  for (const Board& b : random_positions(300, 5u)) {
    float t[TESAURO_INPUTS], x[EXTENDED_INPUTS];
    compute_tesauro_inputs(b, t);
    compute_extended_contact_inputs(b, x);
    const auto tv = compute_tesauro_inputs(b);
    const auto xv = compute_extended_contact_inputs(b);
    EXPECT_EQ(0, std::memcmp(t, tv.data(), sizeof t));
    EXPECT_EQ(0, std::memcmp(x, xv.data(), sizeof x));
  }
}

TEST(Encoding, BatchRowsAndWidthChecks) {
  const auto boards = random_positions(50, 8u);
  std::vector<int> flat;
  for (const Board& b : boards) flat.insert(flat.end(), b.begin(), b.end());
  for (int width : {196, 244, 120, 1}) {
    std::vector<float> out(50 * static_cast<std::size_t>(width), -1.0f);
    encode_boards_batch(flat.data(), boards.size(), width, out.data());
    for (std::size_t i = 0; i < boards.size(); ++i) {
      float ref[EXTENDED_INPUTS];
      if (width == 196)
        compute_tesauro_inputs(boards[i], ref);
      else
        compute_extended_contact_inputs(boards[i], ref);
      EXPECT_EQ(0, std::memcmp(out.data() + i * static_cast<std::size_t>(width), ref, sizeof(float) * width));
    }
  }
  std::vector<float> sentinel(10, -1.0f);
  EXPECT_THROW(encode_boards_batch(flat.data(), 1, 245, sentinel.data()), std::invalid_argument);
  EXPECT_THROW(encode_boards_batch(flat.data(), 1, -1, sentinel.data()), std::invalid_argument);
  for (float v : sentinel) EXPECT_EQ(v, -1.0f);
}

TEST(Encoding, WildCountsStayInTheUnitTable) {
  Board b{};
  b[3] = 1 << 30;
  b[4] = -(1 << 30);
  b[5] = 16;
  const auto x = compute_tesauro_inputs(b);
  EXPECT_EQ(x[11], 6.0f);
  EXPECT_EQ(x[98 + 15], 6.0f);
  EXPECT_EQ(x[19], 6.0f);
}

TEST(GamePlans, NamesAndPairNumbering) {
  EXPECT_STREQ(game_plan_name(PLAN_PURERACE), "purerace");
  EXPECT_STREQ(game_plan_name(PLAN_ANCHORING), "anchoring");
  EXPECT_STREQ(game_plan_name(static_cast<GamePlan>(5)), "unknown");
  EXPECT_STREQ(game_plan_name(static_cast<GamePlan>(-1)), "unknown");
  EXPECT_EQ(game_plan_pair_index(PLAN_RACING, PLAN_RACING), 0);
  EXPECT_EQ(game_plan_pair_index(PLAN_ANCHORING, PLAN_ANCHORING), 15);
  EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(PLAN_RACING, PLAN_RACING)), "race_race");
  EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(PLAN_PRIMING, PLAN_ATTACKING)), "prim_att");
  EXPECT_STREQ(game_plan_pair_name(16), "anch_anch");
  EXPECT_STREQ(game_plan_pair_name(17), "unknown");
  EXPECT_STREQ(game_plan_pair_name(-1), "unknown");
  const char* const* names = game_plan_pair_names();
  for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) EXPECT_STREQ(names[i], game_plan_pair_name(i));
}

TEST(GamePlans, BatchFormsMatchSingleBoards) {
  const auto boards = random_positions(500, 21u);
  std::vector<int> flat;
  for (const Board& b : boards) flat.insert(flat.end(), b.begin(), b.end());
  std::vector<std::int32_t> plans(boards.size()), mine(boards.size()), theirs(boards.size());
  classify_game_plans_batch(flat.data(), boards.size(), plans.data());
  classify_game_plan_pairs_batch(flat.data(), boards.size(), mine.data(), theirs.data());
  for (std::size_t i = 0; i < boards.size(); ++i) {
    EXPECT_EQ(plans[i], classify_game_plan(boards[i]));
    EXPECT_EQ(mine[i], plans[i]);
    EXPECT_EQ(theirs[i], classify_game_plan(flip(boards[i])));
    EXPECT_EQ(plans[i] == PLAN_PURERACE, is_race(boards[i]));
  }
}

TEST(ShotCounting, MaskedCountsMatchPlainRules) {
  for (const Board& b : varied_positions(3000, 17u)) {
    for (const Board& side : {b, flip(b)}) {
      ASSERT_EQ(double_hitting_shots(side), reference_double_hitting_shots(side));
      ASSERT_EQ(compute_piploss(side), reference_piploss(side)) << ::testing::PrintToString(side);
    }
  }
}
