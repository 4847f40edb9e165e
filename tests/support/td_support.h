// Helpers for the training tests: a temporary directory removed afterwards,
// std::cout captured for the duration of a scope, a file's bytes, a
// benchmark every play answers, and configurations of short runs (errors.h,
// included, gives the message of an expected exception).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <array>
#include <stdexcept>
#include <string>

#include "engine/board/board.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/training/td_train.h"
#include "tests/support/errors.h"

namespace tamrel::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrel_td_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// What the code under test prints on std::cout, kept instead of shown.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  CaptureCout(const CaptureCout&) = delete;
  CaptureCout& operator=(const CaptureCout&) = delete;

  std::string str() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// The whole file; empty when it cannot be read.
inline std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The game plans in their order, as their file names spell them.
inline constexpr std::array<const char*, 5> kPlanNames = {"purerace", "racing", "attacking", "priming", "anchoring"};

// Index 0 (pure race) of the plan and plan-pair regimes reads the race
// inputs, every other index the contact ones.
inline int plan_index_inputs(int index) { return index == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS; }

// A run of n_games writing its files as name in dir.
template <class Config>
Config short_run(const TempDir& dir, const std::string& name, std::int32_t n_games) {
  Config c;
  c.n_games = n_games;
  c.models_dir = dir.root();
  c.model_name = name;
  return c;
}

// One scenario that every play answers without error: a single ranked
// board, so an unranked play is not charged either. A run scored on it
// scores 0 at every checkpoint, so its first checkpoint after game 0 is its
// best.
inline Scenarios free_scenario() {
  BenchmarkScenario s;
  s.start_board = starting_board();
  s.die1 = 3;
  s.die2 = 1;
  s.ranked_boards = {flip(possible_boards(starting_board(), 3, 1)[0])};
  s.ranked_errors = {0.0};
  return {s};
}

// The hidden sizes of the five plan networks, in plan order.
inline void set_plan_hidden(GamePlanTDTrainConfig& c, const std::array<std::int32_t, 5>& hidden) {
  c.n_hidden_purerace = hidden[0];
  c.n_hidden_racing = hidden[1];
  c.n_hidden_attacking = hidden[2];
  c.n_hidden_priming = hidden[3];
  c.n_hidden_anchoring = hidden[4];
}

}  // namespace tamrel::testing
