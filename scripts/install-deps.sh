#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test stand-ins need.
# Idempotent: packages already present are left alone; `apt-get update` runs at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libsqlite3-dev sqlite3 libssl-dev libfmt-dev libkeyutils-dev keyutils
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  procps lsof tar
)
# Node.js and npm run the stand-in gateway; a machine that already has them (from any source) keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The stand-ins' npm packages, pinned by their lock file.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/fakes/package-lock.json" ]; then
  (cd "$here/tests/fakes" && npm ci --no-audit --no-fund --loglevel=error)
fi
