// The refusals of cube states no game can have (see cube.h); each message
// states the rule and the value that broke it.
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/cube/cube.h"

namespace tamrel {

void check_cube_value(std::int32_t cube_value) {
  if (cube_value < 1) throw std::invalid_argument("cube_value must be at least 1, got " + std::to_string(cube_value));
}

void check_match_score(std::int32_t away1, std::int32_t away2) {
  const bool money = away1 == 0 && away2 == 0;
  const bool match = away1 >= 1 && away1 <= MAX_AWAY && away2 >= 1 && away2 <= MAX_AWAY;
  if (!money && !match)
    throw std::invalid_argument("away1 and away2 must both be 0 (money) or both between 1 and " +
                                std::to_string(MAX_AWAY) + ", got " + std::to_string(away1) + " and " +
                                std::to_string(away2));
}

void check_cube_x_override(float cube_x_override) {
  // Minus infinity is negative like any other, and NaN compares false.
  if (cube_x_override > 1.0f) {
    std::ostringstream got;
    got << cube_x_override;
    throw std::invalid_argument("cube_x_override must be at most 1 (negative to compute it from the position), got " +
                                got.str());
  }
}

void check_cube_state(const CubeInfo& cube) {
  check_cube_value(cube.cube_value);
  check_match_score(cube.away1, cube.away2);
  check_cube_x_override(cube.cube_x_override);
}

}  // namespace tamrel
