"""Exact values of bear-offs played by the bearoff database: every move is
the one whose position the database values highest, the way a rollout with
the database attached plays them. Worked out by plain recursion over the
21 rolls, for positions in which neither side can be gammoned."""
import functools

import tamrel_core as tc

ROLLS = [(d1, d2, 1 if d1 == d2 else 2) for d1 in range(1, 7) for d2 in range(d1, 7)]


def equity_of(p):
    return 2 * p[0] - 1 + p[1] + p[2] - p[3] - p[4]


class DatabasePlay:
    """Values for the side that has just moved, from the database's play."""

    def __init__(self, db):
        self.db = db
        self._on_roll = functools.lru_cache(maxsize=None)(self._on_roll_uncached)

    def after_move(self, board):
        """The database's own value of a post-move board (a finished game by
        its result)."""
        code = tc.check_game_over(board)
        return float(code) if code else equity_of(self.db.lookup_probs(board, True))

    def best(self, board, d1, d2):
        moves = tc.possible_moves(board, d1, d2)
        return max(moves, key=self.after_move) if moves else board

    def equity(self, post_move, plies=None):
        """Equity of the side that made the post-move board when the game is
        played to its end (plies None) or for that many more plies, the
        position then valued by the database."""
        if tc.check_game_over(post_move):
            return float(tc.check_game_over(post_move))
        return -self._on_roll(tuple(tc.flip_board(post_move)), plies)

    def _on_roll_uncached(self, board, plies):
        board = list(board)
        total = 0.0
        for d1, d2, weight in ROLLS:
            played = self.best(board, d1, d2)
            if plies == 1 or tc.check_game_over(played):
                value = self.after_move(played)
            else:
                value = self.equity(played, None if plies is None else plies - 1)
            total += weight * value
        return total / 36
