#!/usr/bin/env bash
# Runs Python on the module of a thread-sanitizer build with the sanitizer's
# runtime preloaded, which the module needs: it must be in the process before
# the module is loaded.
# Usage: scripts/tsan_python.sh [args to python...]
#   e.g. scripts/tsan_python.sh -m pytest -q tests/python/test_exit.py
# TSAN_BUILD names the build (default build/tsan, made by
# TAMREL_SANITIZE=thread scripts/dev_build.sh build/tsan); TSAN_OPTIONS
# given by the caller are kept after the ones set here.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${TSAN_BUILD:-$ROOT/build/tsan}" && pwd)"
# The runtime goes into the interpreter's own executable, found by asking
# it: `python` may be a shell wrapper (a pyenv shim), and a shell started
# with the runtime preloaded crashes.
PY="$(python -c 'import sys; print(sys.executable)')"
RUNTIME="$(gcc -print-file-name=libtsan.so)"
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
# die_after_fork=0: the runtime otherwise ends a child forked from a process
# with threads as soon as the child starts one, and the fork tests do that.
export TSAN_OPTIONS="die_after_fork=0${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export LD_PRELOAD="$RUNTIME${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$PY" "$@"
