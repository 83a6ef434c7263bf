#!/usr/bin/env bash
# Sets up, builds and runs every test; then runs them all once more in an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the portable
# kernels (-DGWAS_NATIVE=OFF), so that every run tests both the kernels of
# this machine's instruction set and the portable ones, against the same
# golden tables.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 4)
werror=OFF
[ -n "${CI:-}" ] && werror=ON

"$here/scripts/setup.sh" "$here/build" -DGWAS_WERROR=$werror
(cd "$here/build" && ctest --output-on-failure --no-tests=error -j "$jobs")

# Warnings are enforced by the build above; the instrumented build only runs.
# Leak detection is off: Open MPI keeps allocations alive past finalisation.
"$here/scripts/setup.sh" "$here/build-sanitize" -DGWAS_SANITIZE=ON -DGWAS_NATIVE=OFF -DGWAS_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$here/build-sanitize" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure --no-tests=error -j "$jobs")
