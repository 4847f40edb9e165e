// Evaluator wrapper that answers two-sided bear-offs exactly from a bearoff
// database and hands every other position to the evaluator it wraps. Every
// board it sees is a post-move board (the opponent rolls next), so the
// database is always consulted with post_move true.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/eval/strategy.h"

namespace tamrel {

class BearoffStrategy : public Strategy {
 public:
  // Both are required: the constructor throws std::invalid_argument for a
  // null base or database rather than leave a wrapper that crashes on use.
  // Given a share of the database, the wrapper keeps it alive; given a
  // plain pointer (or a share that owns nothing), the caller does.
  BearoffStrategy(std::shared_ptr<Strategy> base, const BearoffDB* db);
  BearoffStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<const BearoffDB> db);
  ~BearoffStrategy() override;

  static constexpr StrategyKind KIND = StrategyKind::BEAROFF;
  StrategyKind kind() const override { return KIND; }

  // A wrapper reports the identity of what it wraps, so caches keyed by
  // identity treat both alike.
  std::uint64_t eval_identity() const override;
  double evaluate(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, bool race) const override;
  Probs evaluate_probs(const Board& board, const Board& pre_move) const override;
  int best_move_index(const std::vector<Board>& candidates, bool race) const override;
  int best_move_index(const std::vector<Board>& candidates, const Board& pre_move) const override;
  int best_move_index_cubeful(const std::vector<Board>& candidates, const Board& pre_move, const CubeInfo& cube,
                              float x) const override;
  void best_move_index_cubeful_multi(const std::vector<Board>& candidates, const Board& pre_move,
                                     const CubeInfo* cubes, int n, float x, int* results) const override;

  // Public so that searches can look behind the wrapper (answer bear-offs
  // themselves and go on with the wrapped evaluator).
  std::shared_ptr<Strategy> base;
  // The database: a share (one that owns nothing where the caller keeps it
  // alive, unowned_db).
  std::shared_ptr<const BearoffDB> db;

 private:
  bool in_bearoff(const Board& board) const { return db->is_bearoff(board); }
  bool all_in_bearoff(const std::vector<Board>& candidates) const;
  Probs exact_probs(const Board& board) const { return db->lookup_probs(board, true); }
  int exact_best_move_index(const std::vector<Board>& candidates) const;
};

// A share of a database that owns nothing: for callers that keep the
// database alive themselves.
inline std::shared_ptr<const BearoffDB> unowned_db(const BearoffDB* db) {
  return std::shared_ptr<const BearoffDB>(std::shared_ptr<const BearoffDB>(), db);
}

// A database is used only when one is given and loaded; one that is given
// but not loaded is ignored.
inline bool bearoff_db_usable(const BearoffDB* db) { return db && db->is_loaded(); }

// The evaluator with bear-offs answered exactly when the database is usable;
// otherwise the evaluator itself.
inline std::shared_ptr<Strategy> with_bearoff_db(std::shared_ptr<Strategy> s, const BearoffDB* db) {
  if (!bearoff_db_usable(db)) return s;
  return std::make_shared<BearoffStrategy>(std::move(s), db);
}

}  // namespace tamrel
