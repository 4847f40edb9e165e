import pytest

from random_play import START, random_positions as play_random_positions


@pytest.fixture(scope="session")
def start():
    return list(START)


@pytest.fixture(scope="session")
def random_positions():
    return play_random_positions(2000, seed=1234)
