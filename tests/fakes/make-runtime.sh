#!/usr/bin/env bash
# Lays out <base_dir>/runtime/<version>/ as a runtime folder whose gateway is the stand-in in gateway/:
#   node             -> the system node
#   openclaw.mjs     entry (what the daemon runs first)
#   dist/index.js    second entry; dist/entry.js; manifest.json; package.json
#   lib/             the stand-in's code (a copy)
#   node_modules     -> this folder's node_modules (the `ws` package)
# Options: --without REL (repeatable) leaves out one of the files above, e.g. --without openclaw.mjs.
# Prints the runtime folder's path.
#
#   tests/fakes/make-runtime.sh "$HOME/Library/Application Support/Brivane" 1.0.0
set -euo pipefail

usage() { echo "usage: $0 <base_dir> <version> [--without REL]..." >&2; exit 2; }
[ "$#" -ge 2 ] || usage
base="$1"
version="$2"
shift 2
without=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --without) [ "$#" -ge 2 ] || usage; without+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
case "$version" in ""|.|..|*/*) echo "$0: version must be a single folder name" >&2; exit 2 ;; esac

fakes="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node_bin="$(command -v node || true)"
[ -n "$node_bin" ] || { echo "$0: node is not on PATH" >&2; exit 1; }
node_bin="$(readlink -f "$node_bin")"
if [ ! -d "$fakes/node_modules/ws" ]; then
  echo "$0: $fakes/node_modules is missing; run scripts/install-deps.sh (npm ci in tests/fakes)" >&2
  exit 1
fi

rt="$base/runtime/$version"
mkdir -p "$rt/dist" "$rt/lib"
cp "$fakes"/gateway/*.mjs "$rt/lib/"
ln -sfn "$node_bin" "$rt/node"
ln -sfn "$fakes/node_modules" "$rt/node_modules"

cat > "$rt/openclaw.mjs" <<'JS'
// Stand-in OpenClaw entry of a test runtime.
import { main } from './lib/standin.mjs';
main(import.meta.url);
JS
cat > "$rt/dist/index.js" <<'JS'
// Stand-in OpenClaw entry of a test runtime (used when openclaw.mjs is absent).
import { main } from '../lib/standin.mjs';
main(import.meta.url);
JS
cp "$rt/dist/index.js" "$rt/dist/entry.js"
cat > "$rt/package.json" <<JSON
{
  "name": "openclaw",
  "version": "$version",
  "private": true,
  "type": "module"
}
JSON
cat > "$rt/manifest.json" <<JSON
{
  "version": "$version",
  "standin": true
}
JSON

for rel in "${without[@]}"; do
  rm -rf "${rt:?}/$rel"
done
echo "$rt"
