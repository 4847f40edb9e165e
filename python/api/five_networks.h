// The ten arguments of a five-network game-plan strategy, a weights file and
// a hidden size per plan in plan order (purerace, racing, attacking,
// priming, anchoring): the one builder every binding that takes them uses.
// Beside it, the builder of the bindings that name a strategy by its type.
// Both read their files without the interpreter lock (without_lock): a
// read can block, and building a strategy touches no Python object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/strategy_factory.h"
#include "python/api/common.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

struct FiveNetworks {
  std::string purerace, racing, attacking, priming, anchoring;
  int h_purerace, h_racing, h_attacking, h_priming, h_anchoring;

  // The five paths as weights paths (ValueError), before any file is read.
  // A binding that takes two sets checks both before it builds either.
  void check() const { check_weight_paths(purerace, racing, attacking, priming, anchoring); }

  // Reads the five files, in plan order, without the interpreter lock
  // (RuntimeError naming the first that fails to load, with its fault as a
  // note). Call it with the lock held.
  std::shared_ptr<GamePlanStrategy> build() const {
    return short_work_without_lock([&] {
      return std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring, h_purerace,
                                                h_racing, h_attacking, h_priming, h_anchoring);
    });
  }
};

// Checked, then built: a binding that takes one set of five.
inline std::shared_ptr<GamePlanStrategy> five_network_strategy(const FiveNetworks& f) {
  f.check();
  return f.build();
}

// A leaf set and a filter set (the hybrid searches and rollouts): all ten
// paths checked before either set is read.
struct LeafAndFilter {
  std::shared_ptr<GamePlanStrategy> leaf;
  std::shared_ptr<GamePlanStrategy> filter;
};

inline LeafAndFilter five_network_leaf_and_filter(const FiveNetworks& leaf, const FiveNetworks& filter) {
  leaf.check();
  filter.check();
  LeafAndFilter built;
  built.leaf = leaf.build();
  built.filter = filter.build();
  return built;
}

// A strategy named by its type, its weights paths checked (ValueError)
// before the factory reads any file without the lock.
inline std::shared_ptr<Strategy> strategy_by_type(const std::string& type, const std::vector<std::string>& paths,
                                                  const std::vector<int>& sizes) {
  check_weight_paths(paths);
  return short_work_without_lock([&] { return make_strategy(type, paths, sizes); });
}

}  // namespace tamrel::py_api
