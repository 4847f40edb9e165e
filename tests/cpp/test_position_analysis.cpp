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
  // 25 entries; a count of 2 marks an entry as held, that is, a made point.
  std::vector<int> c(25, 0);
  for (int i : indices) c[static_cast<std::size_t>(i)] = 2;
  return c;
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
  // A count of 1 at the same entry that blocked above.
  single[14] = 1;
  EXPECT_EQ(escapes(single.data(), 10), 36);
}

TEST(EscapeTables, PrimesAndMaskWindow) {
  // Six consecutive held entries at distances 1 to 6, so no roll gets past.
  const auto prime = held_at({14, 15, 16, 17, 18, 19});
  EXPECT_EQ(escapes(prime.data(), 10), 0);
  EXPECT_EQ(escapes1(prime.data(), 10), 0);
  // Points 2 and 4 ahead blocked: 1-1 (1 then 2), 2-2 (2), 1-3 (4), 2-x with
  // x in {2, 4}, 4-4 (8 open but 4 blocked) fail.
  const auto two_four = held_at({15, 17});
  // Counts escaping rolls by brute force. A roll escapes if its total lands open and at least one
  // die gives an open intermediate stop. Doubles count once and other rolls twice. For example,
  // 1-2 (total 3, die 1 open) adds 2, while 1-3 fails on total 4.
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
  // With n of 0, -5 or 36, none of the held entries 0, 23 and 24 blocks.
  EXPECT_EQ(escapes(far.data(), 0), 36);
  EXPECT_EQ(escapes(far.data(), -5), 36);
  EXPECT_EQ(escapes(far.data(), 36), 36);
  EXPECT_EQ(escapes(far.data(), 13), 36);  // entries 11..22 only
  EXPECT_EQ(escapes(far.data(), 24), 35);  // entry 0 is the point at distance 1
  EXPECT_EQ(escapes(far.data(), 1), 35);   // entry 23 alone
}

TEST(EscapeTables, HeldSetLookupsAgreeForEveryWindow) {
  // Builds the tables explicitly before the held-set lookups are compared.
  init_escape_tables();
  std::mt19937 rng(5u);
  for (int trial = 0; trial < 500; ++trial) {
    int c[25];
    // Random counts from 0 to 3, so roughly half the entries are held.
    for (int& v : c) v = static_cast<int>(rng() % 4);
    // The held set is a bitmask built from the counts; both lookups below read only this mask.
    const std::uint32_t held = detail::held_entries(c);
    // n runs past both ends of the meaningful window, so out-of-range values must agree too.
    // ASSERT stops at the first mismatch.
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
  // Eight threads call escapes at once, each writing only its own slot of seen.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[static_cast<std::size_t>(t)] = escapes(c.data(), 10); });
  for (auto& th : threads) th.join();
  for (int v : seen) EXPECT_EQ(v, seen[0]);
}

TEST(ContactFeatures, OnePassEqualsStandaloneFunctions) {
  for (const Board& b : random_positions(2000, 99u)) {
    // Each random board is checked both as given and flipped, so both sides' features are
    // compared.
    for (const Board& side : {b, flip(b)}) {
      int own[25], opp[25];
      player_counts(side, own);
      opponent_counts(side, opp);
      ContactFeatures f;
      // The one-pass bundle takes the contact index and both counts arrays computed beforehand;
      // each field must equal its standalone function.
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
    // The mover's counts on a board must equal the opponent's counts on its flip, and the reverse,
    // byte for byte.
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
    // memcmp demands identical bits, not just values that compare equal.
    EXPECT_EQ(0, std::memcmp(t, tv.data(), sizeof t));
    EXPECT_EQ(0, std::memcmp(x, xv.data(), sizeof x));
  }
}

TEST(Encoding, BatchRowsAndWidthChecks) {
  const auto boards = random_positions(50, 8u);
  std::vector<int> flat;
  // Boards are laid end to end as ints, one row per board, the layout the batch call reads.
  for (const Board& b : boards) flat.insert(flat.end(), b.begin(), b.end());
  for (int width : {196, 244, 120, 1}) {
    // The -1 fill makes any entry the encoder leaves unwritten show up.
    std::vector<float> out(50 * static_cast<std::size_t>(width), -1.0f);
    encode_boards_batch(flat.data(), boards.size(), width, out.data());
    for (std::size_t i = 0; i < boards.size(); ++i) {
      float ref[EXTENDED_INPUTS];
      // Width 196 is compared with the Tesauro encoding. Widths 244, 120 and 1 are compared with
      // that many leading floats of the extended encoding.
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
  // The sentinel is unchanged, so a rejected width writes nothing.
  for (float v : sentinel) EXPECT_EQ(v, -1.0f);
}

TEST(Encoding, WildCountsStayInTheUnitTable) {
  Board b{};
  // Counts of 2^30, -2^30 and 16 are each expected to read 6.0 at their checked input, the same
  // value 16 gives.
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
  // Plan values outside the enum, on either side, name "unknown".
  EXPECT_STREQ(game_plan_name(static_cast<GamePlan>(5)), "unknown");
  EXPECT_STREQ(game_plan_name(static_cast<GamePlan>(-1)), "unknown");
  // Pair indices run from 0 for racing/racing to 15 for anchoring/anchoring.
  EXPECT_EQ(game_plan_pair_index(PLAN_RACING, PLAN_RACING), 0);
  EXPECT_EQ(game_plan_pair_index(PLAN_ANCHORING, PLAN_ANCHORING), 15);
  // game_plan_pair_name takes the index plus one, so 16 is anchoring/anchoring and 17 is past the
  // end.
  EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(PLAN_RACING, PLAN_RACING)), "race_race");
  EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(PLAN_PRIMING, PLAN_ATTACKING)), "prim_att");
  EXPECT_STREQ(game_plan_pair_name(16), "anch_anch");
  EXPECT_STREQ(game_plan_pair_name(17), "unknown");
  EXPECT_STREQ(game_plan_pair_name(-1), "unknown");
  const char* const* names = game_plan_pair_names();
  // The names array agrees with game_plan_pair_name at every index from 0 to NUM_GAME_PLAN_PAIRS -
  // 1.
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
    // The opponent's plan in a pair is the plan of the flipped board.
    EXPECT_EQ(theirs[i], classify_game_plan(flip(boards[i])));
    // Pure race is classified exactly when is_race holds.
    EXPECT_EQ(plans[i] == PLAN_PURERACE, is_race(boards[i]));
  }
}
