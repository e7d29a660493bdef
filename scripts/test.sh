#!/usr/bin/env bash
# Installs what the build needs, builds the normal and the sanitizer configuration and runs every test in both,
# then builds the optimised configuration with its benchmarks (built so that they cannot rot; never run here).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/install-deps.sh
jobs="$(nproc)"
for preset in dev asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --output-on-failure
done
cmake --preset release
cmake --build --preset release -j "$jobs"
