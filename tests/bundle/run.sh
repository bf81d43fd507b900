#!/usr/bin/env bash
# Packs a Claude Desktop bundle from this checkout, the committed manifest with this machine's
# kavo as its binary, and starts it as Claude Desktop is reported to, files at 0600 and all
# (scripts/macos/check_bundle.mjs).
# Usage: run.sh KAVO_BINARY
# mcpb is installed into scripts/macos/node_modules from its lock file when it is not there
# yet. Exits 77 (skipped) only when node or npm is not installed, and not even then under CI
# (CI=true); an npm registry out of reach is a failure, since nothing else shows the bundle
# starts.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 KAVO_BINARY" >&2
  exit 2
fi
kavo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)

for tool in node npm python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [[ ${CI:-} == true ]]; then
      echo "FAIL: $tool is not installed, and CI must run this test"
      exit 1
    fi
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

cd "$root/scripts/macos"
# A copy of the lock file that node_modules was installed from tells whether it is current.
if ! cmp -s package-lock.json node_modules/.installed-package-lock.json; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-package-lock.json
fi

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
