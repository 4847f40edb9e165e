// Match-play live cube: cash points worked down from the highest cube level
// that can still be doubled and taken, and the piecewise-linear live-cube
// match winning chance blended with the cubeless one.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"

namespace tamrel {

namespace {

// Cube levels held per side; level n stands for cube_value * 2^n.
constexpr int kLevels = 16;

// Expected MWC of a side at a score when its game is settled for `points`
// (single), twice that (gammon) or three times (backgammon).
float settled(int own, int other, std::int64_t points, bool wins, bool is_crawford, float g, float b) {
  return (1.0f - g - b) * detail::met_after(own, other, points, wins, is_crawford) +
         g * detail::met_after(own, other, 2 * points, wins, is_crawford) +
         b * detail::met_after(own, other, 3 * points, wins, is_crawford);
}

}  // namespace

void get_match_points(int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0, float rG1,
                      float rBG1, float& player_cp, float& opp_cp) {
  float cp[2][kLevels] = {};
  const std::int64_t m = static_cast<std::int64_t>(std::min(away1, away2)) - 1;

  // Highest level whose doubled cube still stays within reach of both sides.
  // The level count is capped: beyond 25 away every score reads the same
  // table entry, so higher levels would add nothing, and a cube below 1
  // would otherwise never leave the loop.
  int k = 0;
  if (2 * static_cast<std::int64_t>(cube_value) <= m) {
    k = 1;
    std::int64_t next = 4 * static_cast<std::int64_t>(cube_value);
    while (k < kLevels - 1 && next <= m) {
      ++k;
      next *= 2;
    }
  }

  for (int n = k; n >= 0; --n) {
    const std::int64_t C = static_cast<std::int64_t>(cube_value) * (std::int64_t{1} << n);
    for (int side = 0; side < 2; ++side) {
      const int own = side == 0 ? away1 : away2;
      const int other = side == 0 ? away2 : away1;
      const float g = side == 0 ? rG0 : rG1, b = side == 0 ? rBG0 : rBG1;
      const float gl = side == 0 ? rG1 : rG0, bl = side == 0 ? rBG1 : rBG0;
      const float cash = detail::met_after(own, other, C, true, is_crawford);
      float value;
      if (n == k) {
        // Top level: the cube is dead after the take. When 2C already wins
        // this side the match but not the other side, the taker redoubles
        // at once and the game is played for 4C.
        const std::int64_t G = (2 * C >= own && 2 * C < other) ? 2 * C : C;
        const float win = settled(own, other, 2 * G, true, is_crawford, g, b);
        const float lose = settled(own, other, 2 * G, false, is_crawford, gl, bl);
        if (std::fabs(lose - win) < 1e-10f) {
          value = 0.5f;
        } else {
          value = std::min(std::max((cash - lose) / (win - lose), 0.0f), 1.0f);
        }
      } else {
        // The taker owns the cube at 2C and redoubles at its own cash point
        // of the level above.
        const float cp_other = cp[1 - side][n + 1];
        const float win = settled(own, other, 2 * C, true, is_crawford, g, b);
        const float D = detail::met_after(own, other, 2 * C, false, is_crawford) - win;
        if (std::fabs(D) < 1e-10f) {
          value = 0.5f;
        } else {
          const float t = (win - cash) * cp_other / D;
          value = t < -1.0f ? 0.0f : std::min(1.0f + t, 1.0f);
        }
      }
      cp[side][n] = value;
    }
  }
  player_cp = cp[0][0];
  opp_cp = cp[1][0];
}

namespace {

enum class Shape { kNone, kPlayer, kOpponent, kCentred };

}  // namespace

float cl2cf_match(const PossibleProbs& probs, const CubeInfo& cube, float cube_x) {
  const int a1 = cube.away1, a2 = cube.away2, cv = cube.cube_value;
  const bool crawford = cube.is_crawford;
  const float dead = cubeless_mwc(probs, a1, a2, cv, crawford);
  if (cube.is_dead()) return dead;

  Shape shape = Shape::kNone;
  if (!cube.is_money()) {
    if (crawford) return dead;
    switch (cube.owner) {
      case CubeOwner::CENTERED:
        if (cv < a1 || cv < a2) shape = Shape::kCentred;
        break;
      case CubeOwner::PLAYER:
        if (cv < a1) shape = Shape::kPlayer;
        break;
      case CubeOwner::OPPONENT:
        if (cv < a2) shape = Shape::kOpponent;
        break;
    }
    if (shape == Shape::kNone) return dead;
  } else {
    switch (cube.owner) {
      case CubeOwner::CENTERED:
        shape = Shape::kCentred;
        break;
      case CubeOwner::PLAYER:
        shape = Shape::kPlayer;
        break;
      case CubeOwner::OPPONENT:
        shape = Shape::kOpponent;
        break;
    }
    if (shape == Shape::kNone) return 0.0f;
  }

  const float p = probs[0], wg = probs[1], wbg = probs[2], lg = probs[3], lbg = probs[4];
  float rG0 = 0.0f, rBG0 = 0.0f, rG1 = 0.0f, rBG1 = 0.0f;
  if (p > 1e-7f) {
    rG0 = (wg - wbg) / p;
    rBG0 = wbg / p;
  }
  if (p <= 1e-7f || p < 0.9999999f) {
    rG1 = (lg - lbg) / (1.0f - p);
    rBG1 = lbg / (1.0f - p);
  }

  const std::int64_t c = cv;
  const float W1 = detail::met_after(a1, a2, c, true, crawford);
  const float L1 = detail::met_after(a1, a2, c, false, crawford);
  // MWC of a certain win and of a certain loss at the current cube.
  const float WIN = settled(a1, a2, c, true, crawford, rG0, rBG0);
  const float LOSE = settled(a1, a2, c, false, crawford, rG1, rBG1);

  float CP, CPo;
  get_match_points(a1, a2, cv, crawford, rG0, rBG0, rG1, rBG1, CP, CPo);
  const float TP = 1.0f - CPo;

  auto lower = [&]() {  // below the player's take point: the opponent cashes
    return CPo < 1.0f ? LOSE + (L1 - LOSE) * p / TP : LOSE;
  };
  auto upper = [&]() {  // above the player's cash point
    return CP < 1.0f ? W1 + (WIN - W1) * (p - CP) / (1.0f - CP) : WIN;
  };

  float live;
  switch (shape) {
    case Shape::kPlayer:
      if (p <= CP)
        live = CP > 1e-10f ? LOSE + (W1 - LOSE) * p / CP : LOSE;
      else
        live = upper();
      break;
    case Shape::kOpponent:
      if (p <= TP)
        live = lower();
      else
        live = CPo > 1e-10f ? L1 + (WIN - L1) * (p - TP) / CPo : WIN;
      break;
    default:  // centred
      if (p <= TP)
        live = lower();
      else if (p < CP)
        live = CP - TP > 1e-10f ? L1 + (W1 - L1) * (p - TP) / (CP - TP) : L1;
      else
        live = upper();
      break;
  }
  return cube_x * live + (1.0f - cube_x) * dead;
}

}  // namespace tamrel
