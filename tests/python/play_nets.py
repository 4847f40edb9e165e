"""Weights files for the tests: small random networks, and networks whose
weights are all zero, which rate every unfinished position alike, so that a
strategy built on them plays the first legal move."""
import math
import struct

import tamrel_core as tc


def random_net(path, n_hidden, n_inputs, seed):
    tc.NeuralNetwork(n_hidden, n_inputs, 0.3, seed).save_weights(str(path))
    return str(path)


def output_bias(p):
    """The bias whose logistic is p: far out for 0 and 1, which the network
    then answers exactly."""
    return -16.0 if p <= 0 else 16.0 if p >= 1 else math.log(p / (1.0 - p))


def zero_net(path, n_hidden, n_inputs, outcome=None):
    """All weights zero: every output is the logistic of 0. With `outcome`
    (five probabilities), each output's bias is set so that the network
    answers those probabilities (0 and 1 exactly, others to the precision
    of its logistic table) for every position."""
    hidden = n_hidden * (n_inputs + 1)
    with open(path, "wb") as f:
        f.write(struct.pack("<3i", n_hidden, n_inputs, 5))
        f.write(b"\0" * (4 * hidden))
        for k in range(5):
            bias = 0.0 if outcome is None else output_bias(outcome[k])
            f.write(b"\0" * (4 * n_hidden) + struct.pack("<f", bias))
    return str(path)


def inputs_of(i):
    """Inputs of network i of a plan or pair strategy: the first (pure race)
    reads the 196-input encoding, the others the 244-input one."""
    return 196 if i == 0 else 244


def random_nets(d, count, n_hidden, seed):
    return [random_net(d / f"r{seed}_{i}.w", n_hidden, inputs_of(i), seed + i) for i in range(count)]


def zero_nets(d, count, n_hidden=3, outcome=None):
    name = "z" if outcome is None else "z" + "".join(str(v) for v in outcome)
    return [zero_net(d / f"{name}_{i}.w", n_hidden, inputs_of(i), outcome) for i in range(count)]


def plan_nets(d, prefix, count, seed0):
    """Paths and hidden sizes of count random networks of a plan or pair
    strategy, with hidden sizes 3 to 6 in turn."""
    paths, sizes = [], []
    for i in range(count):
        n_hidden = 3 + i % 4
        paths.append(random_net(d / f"{prefix}{i}.w", n_hidden, inputs_of(i), seed0 + i))
        sizes.append(n_hidden)
    return paths, sizes


def five_kwargs(five):
    """The keyword arguments naming five plan networks, from plan_nets' paths
    and hidden sizes."""
    names = ["purerace_weights", "racing_weights", "attacking_weights", "priming_weights", "anchoring_weights"]
    hidden = ["n_hidden_purerace", "n_hidden_racing", "n_hidden_attacking", "n_hidden_priming",
              "n_hidden_anchoring"]
    return {**dict(zip(names, five[0])), **dict(zip(hidden, five[1]))}


def rollout_maker(paths, **defaults):
    """A builder of rollout strategies over five networks of 3 hidden nodes
    each; its keywords override the defaults given here."""
    return lambda **kw: tc.create_rollout_5nn(*paths, 3, 3, 3, 3, 3, **{**defaults, **kw})
