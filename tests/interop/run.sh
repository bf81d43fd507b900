#!/usr/bin/env bash
# Runs the MCP interop check: kavo mcp driven by the official MCP TypeScript client.
# Usage: run.sh KAVO_BINARY STANDIN_BINARY
# Installs the pinned client from package-lock.json when node_modules is missing or was installed
# from another lock file. Exits 77 (skipped) when node or npm is not installed, or when the client
# must be installed and the npm registry is out of reach; under CI (CI=true) an unreachable
# registry fails the test instead, so that CI never passes without having run it.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 KAVO_BINARY STANDIN_BINARY" >&2
  exit 2
fi
kavo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
standin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
cd "$(dirname "$0")"
# shellcheck source=../../scripts/lib/npm_packages.sh
source ../../scripts/lib/npm_packages.sh

need_node_and_npm
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 20)); then
  echo "mcp interop: node $(node --version) is too old for the MCP client; 20 or later is needed" >&2
  exit 1
fi
install_npm_packages "mcp interop" "the MCP client is" || true

KAVO_BIN="$kavo" KAVO_STANDIN_BIN="$standin" exec node --test --test-reporter=tap mcp_client.mjs
