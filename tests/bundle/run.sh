#!/usr/bin/env bash
# Packs a Claude Desktop bundle from this checkout, the committed manifest with this machine's
# kavo as its binary, and starts it as Claude Desktop is reported to, files at 0600 and all
# (scripts/macos/check_bundle.mjs).
# Usage: run.sh KAVO_BINARY
# mcpb is installed into scripts/macos/node_modules from its lock file when it is not there
# yet. Exits 77 (skipped) when python3, node or npm is not installed, or the npm registry is out
# of reach with mcpb not installed; under CI (CI=true) that last is a failure.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 KAVO_BINARY" >&2
  exit 2
fi
kavo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! command -v python3 >/dev/null 2>&1; then
  echo "SKIP: python3 is not installed (scripts/install-deps installs it)"
  exit 77
fi
cd "$root/scripts/macos"
# shellcheck source=../../scripts/lib/npm_packages.sh
source ../lib/npm_packages.sh
install_npm_packages "bundle starts" "mcpb is" || true

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bundle/bin"
cp "$root/hosts/claude-desktop/manifest.json" "$root/LICENSE" "$scratch/bundle/"
cp "$kavo" "$scratch/bundle/bin/kavo"
python3 pack_bundle.py "$scratch/bundle" 0 "$scratch/kavo.mcpb"
node check_bundle.mjs "$scratch/kavo.mcpb" "$kavo" || {
  echo "FAIL: the bundle packed with hosts/claude-desktop/manifest.json (made by hosts/generate.py)"
  exit 1
}
