#!/usr/bin/env bash
# Runs the MCP interop check: kavo mcp driven by the official MCP TypeScript client.
# Usage: run.sh KAVO_BINARY STANDIN_BINARY
# Installs the pinned client from package-lock.json when node_modules is missing or was installed
# from another lock file. Exits 77 (skipped) when node or npm is not installed.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 KAVO_BINARY STANDIN_BINARY" >&2
  exit 2
fi
kavo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
standin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
cd "$(dirname "$0")"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "mcp interop: $tool is not installed (scripts/install-deps installs it); skipped" >&2
    exit 77
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 18)); then
  echo "mcp interop: node $(node --version) is too old for the MCP client; 18 or later is needed" >&2
  exit 1
fi

# A copy of the lock file that node_modules was installed from tells whether it is current.
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

KAVO_BIN="$kavo" KAVO_STANDIN_BIN="$standin" exec node --test --test-reporter=tap mcp_client.mjs
