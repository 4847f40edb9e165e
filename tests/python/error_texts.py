"""Fixed error texts of the module and the notes that say why, for tests
that check an error exactly: its message by str(), which stays the fixed
text, and its notes (__notes__) apart."""
import os
import re

BOARD_LENGTH = "Board must have exactly 26 elements"
BOARD_LAYOUT = "a board has 26: index 0 the opponent's bar, 1 to 24 the points, 25 the side to move's bar"


def board_length_notes(length):
    return [f"got {length} entries; {BOARD_LAYOUT}"]


def assert_error(info, message, notes):
    """info: what pytest.raises gave. The message is exactly the text, and
    the notes are exactly these."""
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == notes


def assert_board_length_error(info, length):
    assert_error(info, BOARD_LENGTH, board_length_notes(length))


DICE_TABLE_REFUSAL = re.compile(r"n_trials of (\d+) needs a dice table of (\d+) bytes \((\d+) moves per trial\), "
                                r"more than the machine's memory \((\d+) bytes\)")


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def assert_dice_table_refusal(info, n_trials, moves):
    """A rollout of more trials than a table of dice in memory can hold:
    the message names the count, the moves of each trial, the table's size
    (at least two dice of a byte each per move) and the machine's memory,
    which it exceeds."""
    m = DICE_TABLE_REFUSAL.fullmatch(str(info.value))
    assert m, str(info.value)
    count, table, per_trial, memory = map(int, m.groups())
    assert (count, per_trial, memory) == (n_trials, moves, physical_memory())
    assert table >= 2 * n_trials * moves and table > memory
