#!/usr/bin/env bash
# Builds the daemon and starts it in a throwaway home whose runtime folder holds the bundled stand-in gateway,
# so you can watch it supervise, probe and restart a gateway without an OpenClaw install.
#
#   ./scripts/demo.sh            # foreground; Ctrl-C stops it cleanly
# In a second terminal (the script prints the exact lines):
#   HOME=<demo home> build/dev/src/brivane-daemon status
#   kill -USR1 <daemon pid>      # restart the gateway
#
# BRIVANE_DEMO_BUILD_DIR=<folder> names a build folder (of any preset) that already holds the built daemon;
# installing and building are then skipped.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"

build_dir="${BRIVANE_DEMO_BUILD_DIR:-}"
if [ -z "$build_dir" ]; then
  ./scripts/install-deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target brivane-daemon -j "$(nproc)"
  build_dir="$root/build/dev"
fi
# Where the build puts the executable (src/CMakeLists.txt).
bin="$build_dir/src/brivane-daemon"
[ -x "$bin" ] || { echo "$0: no daemon at $bin" >&2; exit 1; }

demo_home="$(mktemp -d /tmp/brivane-demo-XXXXXX)"
export HOME="$demo_home"
base="$HOME/Library/Application Support/Brivane"

"$root/tests/fakes/make-runtime.sh" "$base" 1.0.0 >/dev/null

cat <<MSG
Demo home: $demo_home
  status:         HOME='$demo_home' '$bin' status
  restart:        HOME='$demo_home' '$bin' restart-gateway
  gateway log:    $demo_home/Library/Logs/Brivane/openclaw-*.log
  daemon log:     $demo_home/Library/Logs/Brivane/daemon.*
  make the gateway unhealthy (the daemon restarts it after six failed probes, about 40 s):
                  echo '{"health": 503}' > '$base/runtime/1.0.0/standin-control.json'
  and healthy again:
                  echo '{}' > '$base/runtime/1.0.0/standin-control.json'
Starting the daemon (Ctrl-C to stop)...
MSG
exec "$bin" run
