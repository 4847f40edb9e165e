// Match equity table (up to 25 points) and the conversions between equity
// and match winning chance (MWC). Pure functions over constant tables.
#pragma once

#include <cstdint>

#include "engine/board/board.h"
#include "engine/cube/cube.h"

namespace tamrel {

// MET_PRE[i][j]: MWC of the player needing i+1 points against an opponent
// needing j+1, before the Crawford game (a side at 1 point: the Crawford game).
extern const float MET_PRE[25][25];
// MET_POST_CRAWFORD[n-1]: MWC of the trailer needing n points against a
// leader at 1 point, after the Crawford game.
extern const float MET_POST_CRAWFORD[25];

float get_met(int away1, int away2, bool is_crawford);
float get_met_after(int away1, int away2, int points, bool player_wins, bool is_crawford);
float cubeless_mwc(const PossibleProbs& probs, int away1, int away2, int cube_value, bool is_crawford);
float eq2mwc(float equity, int away1, int away2, int cube_value, bool is_crawford);
float mwc2eq(float mwc, int away1, int away2, int cube_value, bool is_crawford);
bool can_double_match(int away1, int away2, int cube_value, CubeOwner owner, bool is_crawford);
// MWC when the player's double of the current cube is passed.
float dp_mwc(int away1, int away2, int cube_value, bool is_crawford);

namespace detail {
// get_met_after with the points in 64 bits: multiples of a large cube value
// would overflow an int. The result equals get_met_after wherever that is
// defined.
float met_after(int away1, int away2, std::int64_t points, bool player_wins, bool is_crawford);
}  // namespace detail

}  // namespace tamrel
