#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

tools/install-deps.sh

run_preset() {
  local preset=$1; shift
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" "$@"
}

# Warnings are errors here, as in CI.
run_preset ci
# Sanitizers: tests that drive a real browser engine are labelled nosan and skipped there.
run_preset asan -LE nosan
# The command layer's worker, cancel and answers cross threads: run those tests under TSan too.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target gui_tests
ctest --preset tsan -j "$jobs" -R '^(Install|InvokeHandler)\.'
# The Windows build: the platform layer, the engine and the stand-ins cross-compiled with
# mingw-w64, their tests run under Wine (a prefix of its own in build/windows).
run_preset windows
# The real program in a real window against the loopback mirror and the simulated host: only
# the sim build has those endpoints compiled in, and it builds no other tests.
run_preset sim

# Every parser of outside input under libFuzzer (clang-16 with libc++), about 20 s each from its
# seeds, as many at once as there are cores.
echo "== fuzz: build and smoke run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz/smoke.sh build/fuzz

# The page in headless Chromium: playwright-core (pinned by the lock file) drives the system's
# browser; no browser is downloaded.
echo "== page: tests"
(cd tests/page && npm ci --no-audit --no-fund --loglevel=error && node --test)
