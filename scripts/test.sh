#!/usr/bin/env bash
# Installs what the build needs, then builds two configurations and runs every test in each: the sanitizer
# build (ASan + UBSan) and the optimised build that users run, whose benchmarks are built too (so that they
# cannot rot; never run here). The debug build (the dev preset) is for working on the code; CI does not
# repeat its tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/install-deps.sh
jobs="$(nproc)"
for preset in asan release; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  # Three times as many tests as processors: the end-to-end tests spend most of their time waiting on the
  # daemon's timers, and the unit tests fill the processors meanwhile.
  ctest --preset "$preset" -j "$((jobs * 3))" --output-on-failure
done
