// Placeholder until the cubeful recursion lands: every entry point refuses.
#include <stdexcept>

#include "engine/search/cubeful.h"

namespace tamrel {

namespace {
[[noreturn]] void unavailable() { throw std::logic_error("cubeful N-ply evaluation is not built yet"); }
}  // namespace

void cubeful_equity_nply_multi(const Board&, const CubeInfo*, int, const Strategy&, int, float*, const MoveFilter&,
                               int, const Strategy*, bool, Probs*, bool) {
  unavailable();
}

}  // namespace tamrel
