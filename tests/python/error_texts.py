"""Fixed error texts of the module and the notes that say why, for tests
that check an error exactly: its message by str(), which stays the fixed
text, and its notes (__notes__) apart."""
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
