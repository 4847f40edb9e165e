#!/usr/bin/env bash
# Installs what the test suite needs beyond the Python package index:
# GoogleTest for the C++ test program (Debian's libgtest-dev) and Ninja/CMake
# come from pip through the package build itself.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
if [ ! -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && [ ! -e /usr/lib/libgtest.a ] && [ ! -e /usr/local/lib/libgtest.a ]; then
  $SUDO apt-get install -y libgtest-dev >/dev/null 2>&1 || {
    $SUDO apt-get update >/dev/null
    $SUDO apt-get install -y libgtest-dev >/dev/null
  }
fi
# bindfs, for the test of a switch seen through a FUSE view. Optional: where
# it cannot be installed without asking (no package source, a sudo that
# wants a password) that test is skipped with its reason.
if ! command -v bindfs >/dev/null; then
  if [ -n "$SUDO" ]; then SUDO="sudo -n"; fi
  $SUDO apt-get install -y bindfs >/dev/null 2>&1 || {
    $SUDO apt-get update >/dev/null 2>&1 && $SUDO apt-get install -y bindfs >/dev/null 2>&1
  } || true
fi
