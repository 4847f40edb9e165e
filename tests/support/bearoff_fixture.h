// One generated bearoff database shared by every test of the C++ test
// program (generation takes a quarter of a second), and bear-off boards by
// position index.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"

namespace tamrel::testing {

inline const BearoffDB& generated_db() {
  static const std::unique_ptr<BearoffDB> db = [] {
    auto d = std::make_unique<BearoffDB>();
    d->generate();
    return d;
  }();
  return *db;
}

// The side to move holds `mine` on points 1..6, the opponent `theirs` on its
// own points 1..6 (board points 24..19).
inline Board bearoff_board(std::uint32_t mine, std::uint32_t theirs) {
  Board b{};
  int c[6];
  BearoffDB::index_to_position(mine, c);
  for (int k = 0; k < 6; ++k) b[k + 1] = c[k];
  BearoffDB::index_to_position(theirs, c);
  for (int k = 0; k < 6; ++k) b[24 - k] = -c[k];
  return b;
}

}  // namespace tamrel::testing
