#!/usr/bin/env bash
# Developer build: module, C++ tests and benchmarks in one CMake tree.
# Usage: scripts/dev_build.sh [build-dir]   (default build/dev)
# Then: PYTHONPATH=<build-dir> python -m pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build/dev}"
# What a fresh machine lacks: GoogleTest for the C++ tests, installed as
# run_tests.sh installs it, and the build tools from the package index.
scripts/install_test_deps.sh
if ! python -c "import pybind11, numpy, pytest" 2>/dev/null || ! command -v cmake >/dev/null ||
  ! command -v ninja >/dev/null; then
  python -m pip install --quiet "pybind11>=3,<4" numpy pytest cmake ninja
fi
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DTAMREL_BUILD_TESTS=ON -DTAMREL_BUILD_BENCH=ON \
  -DTAMREL_SANITIZE="${TAMREL_SANITIZE:-OFF}" \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}"
