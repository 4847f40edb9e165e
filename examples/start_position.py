"""The engine's main jobs on the starting position: legal moves, pip counts,
game plan, a network evaluation of the chosen play and a cube decision."""

import os
import tempfile

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def describe(board):
    return " ".join(f"{i}:{board[i]}" for i in range(1, 25) if board[i] > 0)


def main():
    print("pip counts (mover, opponent):", tc.pip_counts(START))
    print("position class:", tc.classify_position(START), "| game plan:", tc.classify_game_plan(START))

    moves = tc.possible_moves(START, 3, 1)
    print(f"\nroll 3-1: {len(moves)} distinct plays")
    for m in moves[:4]:
        print("  ", describe(m))
    print("   ...")

    # An untrained network (fixed seed) stands in for trained weights here.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.weights")
        tc.NeuralNetwork(40, 196, 0.1, 7).save_weights(path)
        strategy = tc.NNStrategy(path, 40, 196)
        scored = [(strategy.evaluate_board(m, START)["equity"], m) for m in moves]
        equity, best = max(scored, key=lambda t: t[0])
        print(f"\nbest 3-1 play by the demo network: {describe(best)} (equity {equity:+.3f})")

    decision = tc.cube_decision_1ply([0.70, 0.20, 0.01, 0.08, 0.005])
    print(
        "\ncube decision for win 70%, gammons 20%/8%:",
        "double" if decision.should_double else "no double",
        "/ take" if decision.should_take else "/ pass",
        f"(ND {decision.equity_nd:+.3f}, D/T {decision.equity_dt:+.3f}, D/P {decision.equity_dp:+.3f})",
    )


if __name__ == "__main__":
    main()
