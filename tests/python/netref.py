"""Weights files read with NumPy, and the network they describe evaluated in
double precision: the independent reference of the network tests."""
import struct

import numpy as np

import tamrel_core as tc


def weights_file_bytes(n_hidden, n_inputs=196):
    """The size of a weights file: three int32 sizes, then a weight and a
    bias per hidden unit and input, and per output and hidden unit, each a
    float32."""
    return 12 + 4 * (n_hidden * (n_inputs + 1) + 5 * (n_hidden + 1))


def read_weights(path):
    """Header (hidden, inputs, outputs) and the two float32 weight matrices,
    rows with the bias last."""
    data = open(path, "rb").read()
    h, n, outs = struct.unpack("<3i", data[:12])
    body = np.frombuffer(data[12:], dtype="<f4")
    hidden = body[: h * (n + 1)].reshape(h, n + 1)
    output = body[h * (n + 1) : h * (n + 1) + 5 * (h + 1)].reshape(5, h + 1)
    return (h, n, outs), hidden, output


def _logistic(z, saturate):
    exact = 1.0 / (1.0 + np.exp(-z))
    if not saturate:
        return exact
    # The engine's logistic is exactly 0 or 1 beyond +-8.
    return np.where(z >= 8, 1.0, np.where(z <= -8, 0.0, exact))


def forward64(hidden, output, x, saturate=False):
    """The network in double precision with the exact logistic."""
    hidden = np.asarray(hidden, dtype=np.float64)
    output = np.asarray(output, dtype=np.float64)
    a = _logistic(hidden[:, :-1] @ np.asarray(x, dtype=np.float64) + hidden[:, -1], saturate)
    return _logistic(output[:, :-1] @ a + output[:, -1], saturate)


def encode(board, n_inputs):
    """The module's own encoding for a network of n_inputs inputs."""
    if n_inputs == 244:
        return tc.compute_extended_contact_inputs(board)
    return tc.compute_tesauro_inputs(board)


class NumpyNet:
    """A saved network evaluated with NumPy."""

    def __init__(self, path, saturate=False):
        (h, n, outs), self.hidden, self.output = read_weights(path)
        assert outs == 5
        assert self.hidden.size + self.output.size == h * (n + 1) + 5 * (h + 1)
        self.path = str(path)
        self.n_hidden = int(h)
        self.n_inputs = int(n)
        self.saturate = saturate

    def __call__(self, x):
        x = np.asarray(x, dtype=np.float64)
        assert x.shape == (self.n_inputs,)
        return forward64(self.hidden, self.output, x, self.saturate)

    def forward(self, board):
        """Probabilities of a board through the module's encoding."""
        return self(encode(board, self.n_inputs))
