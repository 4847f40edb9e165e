#!/usr/bin/env bash
# Installs what the test suite needs beyond the Python package index:
# GoogleTest for the C++ test program (Debian's libgtest-dev) and Ninja/CMake
# come from pip through the package build itself.
set -euo pipefail
if [ ! -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && [ ! -e /usr/lib/libgtest.a ] && [ ! -e /usr/local/lib/libgtest.a ]; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y libgtest-dev >/dev/null 2>&1 || {
    $SUDO apt-get update >/dev/null
    $SUDO apt-get install -y libgtest-dev >/dev/null
  }
fi
