// The 21 distinct rolls, doubles first (weight 1), then the others (weight 2).
// Every average over rolls uses this order and these weights (sum 36).
#pragma once

#include <array>

namespace tamrel {

struct DiceRoll {
  int die1;
  int die2;
  int weight;
};

inline constexpr std::array<DiceRoll, 21> ALL_DICE_ROLLS = {{
    {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}, {6, 6, 1},
    {1, 2, 2}, {1, 3, 2}, {1, 4, 2}, {1, 5, 2}, {1, 6, 2},
    {2, 3, 2}, {2, 4, 2}, {2, 5, 2}, {2, 6, 2},
    {3, 4, 2}, {3, 5, 2}, {3, 6, 2},
    {4, 5, 2}, {4, 6, 2},
    {5, 6, 2},
}};

// One roll count out of the 36, in each precision: averages over the rolls
// multiply their weighted sums by it.
inline constexpr float INV_36_F = 1.0f / 36.0f;
inline constexpr double INV_36 = 1.0 / 36.0;

}  // namespace tamrel
