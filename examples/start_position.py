"""Legal moves and pip counts on the starting position."""

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def describe(board):
    pts = [f"{i}:{board[i]}" for i in range(1, 25) if board[i] > 0]
    return " ".join(pts)


def main():
    print("pip counts (mover, opponent):", tc.pip_counts(START))
    print("position class:", tc.classify_position(START))
    for d1, d2 in ((3, 1), (6, 6)):
        moves = tc.possible_moves(START, d1, d2)
        print(f"\nroll {d1}-{d2}: {len(moves)} distinct plays")
        for m in moves[:5]:
            print("  ", describe(m))
        if len(moves) > 5:
            print("   ...")


if __name__ == "__main__":
    main()
