// Bearoff database: generation, file, exact lookups and position indexing.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bearoff/bearoff_db.h"
#include "engine/io/replace_file.h"
#include "engine/parallel/file_waits.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/positions/bearoff_api.h"

namespace tamrel::py_api {

namespace {

// Tables of a database that was never generated or loaded hold nothing
// meaningful (and no gammon rows at all).
void require_loaded(const BearoffDB& db) {
  if (!db.is_loaded()) throw std::invalid_argument("BearoffDB is not loaded: call generate() or load() first");
}

// The tables index at most 15 checkers per side; more would read past them.
constexpr const char* kTooManyCheckers = "Bearoff lookups need at most 15 checkers on a side's home points";

void require_player_in_range(const Board& b) {
  if (BearoffDB::player_home_checkers(b) > BearoffDB::MAX_CHECKERS) throw std::invalid_argument(kTooManyCheckers);
}

void require_opponent_in_range(const Board& b) {
  if (BearoffDB::opponent_home_checkers(b) > BearoffDB::MAX_CHECKERS) throw std::invalid_argument(kTooManyCheckers);
}

void require_side_in_range(const Board& b, int player) {
  if (player == 0)
    require_player_in_range(b);
  else
    require_opponent_in_range(b);
}

}  // namespace

void bind_bearoff_db(py::module_& /*m*/, BearoffDBClass& cls) {
  cls.def(py::init<>());

  cls.def(
      "load",
      [](BearoffDB& db, const std::string& path) {
        check_path(path, "path");
        // Read without the lock (a read can block); parsed and published with
        // it held, so that reads outside a call never meet a publication.
        const FileBytes file = short_work_without_lock([&] { return BearoffDB::read_file(path); });
        return db.load(file);
      },
      py::arg("path"),
      "Load bearoff database from file");

  cls.def(
      "save",
      [](const BearoffDB& db, const std::string& path) {
        check_path(path, "path");
        // Serialised with the lock held, written without it.
        const std::optional<std::string> image = db.file_image();
        return image && short_work_without_lock([&] { return replace_file(path, *image, work_file_waits); });
      },
      py::arg("path"),
      "Save bearoff database to file");

  cls.def(
      "generate",
      [](BearoffDB& db) {
        // Built without the interpreter lock, published with it held: work
        // in flight keeps the tables it started with, and reads outside a
        // call never meet a publication.
        db.publish(short_work_without_lock([] { return BearoffDB::generated_tables(); }));
      },
      "Generate the database via backward induction");

  cls.def("is_loaded", &BearoffDB::is_loaded);

  cls.def(
      "is_bearoff", [](const BearoffDB& db, const std::vector<int>& board) { return db.is_bearoff(to_board(board)); },
      py::arg("board"), "Check if a board position is covered by the bearoff DB");

  cls.def(
      "lookup_probs",
      [](const BearoffDB& db, const std::vector<int>& board, bool post_move) {
        const Board b = to_board(board);
        require_loaded(db);
        require_player_in_range(b);
        require_opponent_in_range(b);
        return probs_to_list(db.lookup_probs(b, post_move));
      },
      py::arg("board"), py::arg("post_move") = false,
      "Compute exact cubeless probabilities for a bearoff position.\n"
      "post_move=False: player on points 1-6 rolls first (on-roll/pre-roll).\n"
      "post_move=True: opponent rolls first (post-move, matches NN semantics).");

  cls.def(
      "lookup_epc",
      [](const BearoffDB& db, const std::vector<int>& board, int player) {
        const Board b = to_board(board);
        require_loaded(db);
        require_side_in_range(b, player);
        return db.lookup_epc(b, player);
      },
      py::arg("board"), py::arg("player") = 0, "Get EPC (Effective Pip Count) for one side");

  cls.def(
      "get_mean_rolls",
      [](const BearoffDB& db, const std::vector<int>& board, int player) {
        const Board b = to_board(board);
        require_side_in_range(b, player);
        // The mean table is a fixed array, zero until generated or loaded,
        // so an empty database answers 0.0 without touching anything unset.
        const std::uint32_t idx =
            player == 0 ? BearoffDB::board_to_player_index(b) : BearoffDB::board_to_opponent_index(b);
        return db.tables().mean_rolls[idx];
      },
      py::arg("board"), py::arg("player") = 0, "Get expected rolls to bear off for one side");

  cls.def_static(
      "position_index",
      [](const std::vector<int>& checkers) {
        if (checkers.size() != 6) throw std::runtime_error("checkers must have exactly 6 elements");
        long long total = 0;
        for (int v : checkers) {
          if (v < 0) throw std::invalid_argument("checkers must be non-negative counts");
          total += v;
        }
        if (total > BearoffDB::MAX_CHECKERS) throw std::invalid_argument("checkers must total at most 15");
        return BearoffDB::position_index(checkers.data());
      },
      py::arg("checkers"), "Map a 6-element checker array to a position index");

  cls.def_static(
      "index_to_position",
      [](std::uint32_t index) {
        if (index >= BearoffDB::NUM_POSITIONS) throw std::invalid_argument("index must be below 54264");
        int c[6];
        BearoffDB::index_to_position(index, c);
        return std::vector<int>(c, c + 6);
      },
      py::arg("index"), "Map a position index back to a 6-element checker array");
}

}  // namespace tamrel::py_api
