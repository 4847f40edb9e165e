"""Weights files for the tests: small random networks, and networks whose
weights are all zero, which rate every unfinished position alike, so that a
strategy built on them plays the first legal move."""
import struct

import tamrel_core as tc


def random_net(path, n_hidden, n_inputs, seed):
    tc.NeuralNetwork(n_hidden, n_inputs, 0.3, seed).save_weights(str(path))
    return str(path)


def zero_net(path, n_hidden, n_inputs):
    floats = n_hidden * (n_inputs + 1) + 5 * (n_hidden + 1)
    with open(path, "wb") as f:
        f.write(struct.pack("<3i", n_hidden, n_inputs, 5))
        f.write(b"\0" * (4 * floats))
    return str(path)


def inputs_of(i):
    """Inputs of network i of a plan or pair strategy: the first (pure race)
    reads the 196-input encoding, the others the 244-input one."""
    return 196 if i == 0 else 244


def random_nets(d, count, n_hidden, seed):
    return [random_net(d / f"r{seed}_{i}.w", n_hidden, inputs_of(i), seed + i) for i in range(count)]


def zero_nets(d, count, n_hidden=3):
    return [zero_net(d / f"z{i}.w", n_hidden, inputs_of(i)) for i in range(count)]


def plan_nets(d, prefix, count, seed0):
    """Paths and hidden sizes of count random networks of a plan or pair
    strategy, with hidden sizes 3 to 6 in turn."""
    paths, sizes = [], []
    for i in range(count):
        n_hidden = 3 + i % 4
        paths.append(random_net(d / f"{prefix}{i}.w", n_hidden, inputs_of(i), seed0 + i))
        sizes.append(n_hidden)
    return paths, sizes
