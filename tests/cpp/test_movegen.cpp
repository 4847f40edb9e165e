// Engine-level move generation checks that Python cannot observe directly:
// the three generators agree, and the duplicate table of the unsorted
// generator copes with rolls of more than 2048 distinct results.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "engine/board/board.h"
#include "engine/board/movegen.h"
#include "tests/support/random_play.h"

using namespace tamrel;
using tamrel::testing::random_positions;

namespace {

int total_checkers(const Board& b, bool player) {
  int n = player ? b[25] : b[0];
  for (int i = 1; i <= 24; ++i) n += player ? std::max(b[i], 0) : std::max(-b[i], 0);
  return n;
}

}  // namespace

TEST(MoveGen, SortedOverloadsAndUnsortedAgree) {
  const auto positions = random_positions(1500, 7);
  std::vector<Board> filled, unsorted;
  for (const Board& b : positions) {
    for (int d1 = 1; d1 <= 6; ++d1) {
      for (int d2 = d1; d2 <= 6; ++d2) {
        const auto ret = possible_boards(b, d1, d2);
        possible_boards(b, d1, d2, filled);
        possible_boards_unsorted(b, d2, d1, unsorted);
        ASSERT_EQ(ret, filled);
        ASSERT_TRUE(std::is_sorted(ret.begin(), ret.end()));
        ASSERT_EQ(std::adjacent_find(ret.begin(), ret.end()), ret.end());
        std::vector<Board> sorted_unsorted = unsorted;
        std::sort(sorted_unsorted.begin(), sorted_unsorted.end());
        ASSERT_EQ(std::adjacent_find(sorted_unsorted.begin(), sorted_unsorted.end()), sorted_unsorted.end());
        ASSERT_EQ(sorted_unsorted, ret);
        for (const Board& m : ret) {
          // The mover's checkers are conserved (borne-off ones leave the
          // board); the opponent's are conserved exactly.
          ASSERT_LE(total_checkers(m, true), total_checkers(b, true));
          ASSERT_EQ(total_checkers(m, false), total_checkers(b, false));
        }
      }
    }
  }
}

TEST(MoveGen, UnsortedKeepsFirstOccurrenceOrder) {
  // Reference: play the sequences with the sorted building block and keep
  // first occurrences in a plain set.
  const auto positions = random_positions(300, 11);
  std::vector<Board> unsorted;
  for (const Board& b : positions) {
    for (int d1 = 1; d1 <= 6; ++d1) {
      for (int d2 = 1; d2 <= 6; ++d2) {
        if (d1 == d2) continue;
        std::vector<Board> ref;
        std::set<Board> seen;
        for (int order = 0; order < 2; ++order) {
          const int a = order == 0 ? d1 : d2;
          const int c = order == 0 ? d2 : d1;
          std::vector<Board> first;
          possible_boards_one_die(b, a, first);
          for (const Board& f : first) {
            std::vector<Board> second;
            bool finished = f[25] < 1 && std::none_of(f.begin() + 1, f.begin() + 25, [](int v) { return v > 0; });
            if (finished) {
              second.push_back(f);
            } else {
              possible_boards_one_die(f, c, second);
            }
            for (const Board& s : second)
              if (seen.insert(s).second) ref.push_back(s);
          }
        }
        possible_boards_unsorted(b, d1, d2, unsorted);
        if (ref.empty()) continue;  // fallback paths are covered elsewhere
        ASSERT_EQ(unsorted, ref);
      }
    }
  }
}

namespace {

bool finished(const Board& b) {
  return b[25] < 1 && std::none_of(b.begin() + 1, b.begin() + 25, [](int v) { return v > 0; });
}

// Plays `dice` depth-first from `b` with single-die steps; every complete
// result (or a board finished part-way) goes to `emit` in generation order.
void play_reference(const Board& b, const std::vector<int>& dice, std::size_t at, std::vector<Board>& emit) {
  if (finished(b)) {
    emit.push_back(b);
    return;
  }
  std::vector<Board> steps;
  possible_boards_one_die(b, dice[at], steps);
  for (const Board& s : steps) {
    if (at + 1 == dice.size())
      emit.push_back(s);
    else
      play_reference(s, dice, at + 1, emit);
  }
}

// The whole roll in generation order, first occurrences only, with the
// double levels and the single-die fallbacks.
std::vector<Board> reference_unsorted(const Board& b, int d1, int d2) {
  std::vector<Board> emitted;
  if (d1 == d2) {
    for (std::size_t k = 4; k >= 1 && emitted.empty(); --k)
      play_reference(b, std::vector<int>(k, d1), 0, emitted);
  } else {
    play_reference(b, {d1, d2}, 0, emitted);
    play_reference(b, {d2, d1}, 0, emitted);
    if (emitted.empty()) possible_boards_one_die(b, std::max(d1, d2), emitted);
    if (emitted.empty()) possible_boards_one_die(b, std::min(d1, d2), emitted);
  }
  if (emitted.empty()) emitted.push_back(b);
  std::vector<Board> first;
  std::set<Board> seen;
  for (const Board& m : emitted)
    if (seen.insert(m).second) first.push_back(m);
  return first;
}

Board fifteen_singles() {
  Board b{};
  for (int p : {3, 4, 5, 7, 8, 10, 11, 12, 14, 16, 17, 19, 20, 22, 24}) b[p] = 1;
  return b;
}

}  // namespace

TEST(MoveGen, UnsortedOrderOfDoublesAndFallbacks) {
  std::vector<Board> boards = random_positions(200, 23);
  // Bear-offs, bar entries against closed boards, and the roll with more
  // distinct results than the table's first size.
  std::mt19937 rng(3);
  for (int i = 0; i < 100; ++i) {
    Board b{};
    for (int c = 0; c < 1 + static_cast<int>(rng() % 15); ++c) b[1 + rng() % 6] += 1;
    for (int c = 0; c < 1 + static_cast<int>(rng() % 15); ++c) b[19 + rng() % 6] -= 1;
    boards.push_back(b);
  }
  Board barred{};
  barred[25] = 2;
  barred[19] = barred[20] = barred[22] = -2;
  barred[10] = 13;
  barred[12] = -9;
  boards.push_back(barred);
  boards.push_back(fifteen_singles());
  std::vector<Board> unsorted;
  for (const Board& b : boards) {
    for (int d1 = 1; d1 <= 6; ++d1) {
      for (int d2 = 1; d2 <= 6; ++d2) {
        possible_boards_unsorted(b, d1, d2, unsorted);
        ASSERT_EQ(unsorted, reference_unsorted(b, d1, d2)) << d1 << "-" << d2;
      }
    }
  }
}

TEST(MoveGen, DuplicateTableGrowsBeyond2048Results) {
  // Fifteen single checkers with gaps and 1-1: more distinct results than
  // the table's initial 2048 slots.
  Board b{};
  const int points[15] = {3, 4, 5, 7, 8, 10, 11, 12, 14, 16, 17, 19, 20, 22, 24};
  for (int p : points) b[p] = 1;
  std::vector<Board> unsorted;
  possible_boards_unsorted(b, 1, 1, unsorted);
  const auto sorted = possible_boards(b, 1, 1);
  EXPECT_GT(sorted.size(), 2048u);
  std::vector<Board> copy = unsorted;
  std::sort(copy.begin(), copy.end());
  EXPECT_EQ(copy, sorted);
  // The table keeps working (and stays consistent) for later calls.
  const Board start = starting_board();
  possible_boards_unsorted(start, 1, 1, unsorted);
  EXPECT_EQ(unsorted.size(), possible_boards(start, 1, 1).size());
}

TEST(MoveGen, ExtremeCountsAreHashedWithoutOverflow) {
  // Boards from callers are not checked; a count at the int limit must not
  // overflow while the duplicate table hashes it (seen by the sanitizer build).
  Board b{};
  b[0] = std::numeric_limits<int>::max();
  b[24] = std::numeric_limits<int>::min();
  b[10] = 2;
  b[8] = 1;
  std::vector<Board> unsorted;
  possible_boards_unsorted(b, 3, 1, unsorted);
  auto sorted = possible_boards(b, 3, 1);
  EXPECT_EQ(sorted.size(), 5u);  // 10/6, 10/7(2), 10/7 10/9, 10/9 8/5, 8/4
  std::sort(unsorted.begin(), unsorted.end());
  EXPECT_EQ(unsorted, sorted);
  for (const Board& m : sorted) EXPECT_EQ(m[0], std::numeric_limits<int>::max());
}

TEST(MoveGen, ManyCallsAcrossGenerations) {
  const Board start = starting_board();
  std::vector<Board> out;
  for (int i = 0; i < 100000; ++i) possible_boards_unsorted(start, 3, 1, out);
  EXPECT_EQ(out.size(), 16u);
}
