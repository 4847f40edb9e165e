#!/usr/bin/env bash
# One command for every test: installs the package (with the C++ test programs
# built in the same CMake tree), runs the C++ tests, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one C++ test program with its whole output in a log beside it. A
# passing run prints only the program's summary line. A failing run prints
# the output of each test that failed, from its RUN line on; a test the
# program never finished (a crash, which names nothing else) is printed the
# same way and named; a program that ended outside any test shows the log's
# tail. It returns the program's status, so that the script stops there.
run_cpp_tests() {
  local program=$1
  local log="$program.log" name status=0 how
  name=$(basename "$program")
  "$program" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: $(grep -E '^\[  PASSED  \]' "$log" | tail -n 1)"
    skipped_tests "$log"
    return 0
  fi
  how="exit status $status"
  if [ "$status" -gt 128 ]; then how="killed by SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"; fi
  echo "$name failed ($how); its whole output is in $log" >&2
  # gtest's lines: "[ RUN      ] T" opens a test, "[       OK ] T (n ms)",
  # "[  FAILED  ] T (n ms)" and "[  SKIPPED ] T (n ms)" close it.
  awk -v name="$name" '
    /^\[ RUN      \] / { block = $0 "\n"; test = substr($0, 14); running = 1; next }
    running && /^\[ +(OK|FAILED|SKIPPED) +\] .* \([0-9]+ ms\)$/ {
      if ($0 ~ /^\[  FAILED  \]/) { printf "%s%s\n", block, $0; shown = 1 }
      running = 0; next
    }
    running { block = block $0 "\n" }
    END {
      if (running) { printf "%s%s ended inside %s\n", block, name, test; shown = 1 }
      exit shown ? 0 : 1
    }' "$log" >&2 || tail -n 40 "$log" >&2
  return "$status"
}

# What a passing program did not run: its skipped count, then each reason a
# test gave with how many tests gave it (gtest prints "<file>:<line>: Skipped"
# and the reason on the next line), so that a run without root or on a
# processor without some kernels does not pass for a full one.
skipped_tests() {
  awk '
    /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/ { total = $4 }
    /: Skipped$/ {
      if ((getline reason) <= 0 || reason ~ /^\[  SKIPPED \]/) reason = "(no reason given)"
      count[reason]++
    }
    END {
      if (total == "") exit
      printf "  [  SKIPPED ] %d test%s:\n", total, total == 1 ? "" : "s"
      fflush()
      by_count = "sort -t: -k1,1nr"
      for (r in count) printf "    %d: %s\n", count[r], r | by_count
      close(by_count)
    }' "$1"
}

scripts/install_test_deps.sh
# The long option: the pip of Debian's Python 3.11 (23.0) has no -C.
python -m pip install --quiet ".[test]" \
  --config-settings=build-dir=build/test \
  --config-settings=cmake.define.TAMREL_BUILD_TESTS=ON
run_cpp_tests ./build/test/tests/cpp/tamrel_cpp_tests
run_cpp_tests ./build/test/tests/cpp/tamrel_save_calls_tests
# The source tree holds no importable tamrel_core, so pytest tests the
# installed module.
python -m pytest -q -rs -p no:cacheprovider tests/python "$@"
