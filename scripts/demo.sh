#!/usr/bin/env bash
# Builds the daemon and starts it in a throwaway home whose runtime folder holds the bundled stand-in gateway,
# so you can watch it supervise, probe and restart a gateway without an OpenClaw install.
#
#   ./scripts/demo.sh            # foreground; Ctrl-C stops it cleanly
# In a second terminal (the script prints the exact lines):
#   HOME=<demo home> build/dev/brivane-daemon status
#   kill -USR1 <daemon pid>      # restart the gateway
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"

./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target brivane-daemon -j "$(nproc)"

demo_home="$(mktemp -d /tmp/brivane-demo-XXXXXX)"
export HOME="$demo_home"
base="$HOME/Library/Application Support/Brivane"
bin="$root/build/dev/brivane-daemon"

if [ -x "$root/tests/fakes/make-runtime.sh" ]; then
  "$root/tests/fakes/make-runtime.sh" "$base" 1.0.0 >/dev/null
fi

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
