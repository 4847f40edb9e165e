// Cube states used by the cube tests.
#pragma once

#include "engine/cube/cube.h"

namespace tamrel::testing {

// Match-play cube of the given value and owner, with the away counts and Crawford flag set after
// construction.
inline CubeInfo match_cube(int away1, int away2, int cube_value, CubeOwner owner, bool crawford = false) {
  CubeInfo c(cube_value, owner);
  c.away1 = away1;
  c.away2 = away2;
  c.is_crawford = crawford;
  return c;
}

// Money cube at value 1, centered unless told otherwise.
inline CubeInfo money(CubeOwner owner = CubeOwner::CENTERED, bool jacoby = false, bool beaver = false) {
  CubeInfo c(1, owner);
  c.jacoby = jacoby;
  c.beaver = beaver;
  return c;
}

}  // namespace tamrel::testing
