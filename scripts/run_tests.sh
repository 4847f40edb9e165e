#!/usr/bin/env bash
# One command for every test: installs the package (with the C++ test programs
# built in the same CMake tree), runs the C++ tests, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_test_deps.sh
python -m pip install --quiet ".[test]" \
  -C build-dir=build/test \
  -C cmake.define.TAMREL_BUILD_TESTS=ON
./build/test/tests/cpp/tamrel_cpp_tests --gtest_brief=1
./build/test/tests/cpp/tamrel_save_calls_tests --gtest_brief=1
# The source tree holds no importable tamrel_core, so pytest tests the
# installed module.
python -m pytest -q -p no:cacheprovider tests/python "$@"
