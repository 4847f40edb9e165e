// One generated bearoff database shared by every test of the C++ test
// program (generation takes a quarter of a second).
#pragma once

#include <memory>

#include "engine/bearoff/bearoff_db.h"

namespace tamrel::testing {

inline const BearoffDB& generated_db() {
  static const std::unique_ptr<BearoffDB> db = [] {
    auto d = std::make_unique<BearoffDB>();
    d->generate();
    return d;
  }();
  return *db;
}

}  // namespace tamrel::testing
