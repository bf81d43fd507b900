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

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 20)); then
  echo "mcp interop: node $(node --version) is too old for the MCP client; 20 or later is needed" >&2
  exit 1
fi

# A copy of the lock file that node_modules was installed from tells whether it is current.
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  # One quick question first: offline, npm ci would retry for over a minute before failing.
  if ! npm ping --fetch-retries=0 --fetch-timeout=10000 --loglevel=silent >/dev/null 2>&1; then
    if [[ ${CI:-} == true ]]; then
      echo "mcp interop: the npm registry is out of reach, and CI must run this test" >&2
      exit 1
    fi
    echo "SKIP: the npm registry is out of reach (npm ping failed) and the MCP client is not installed"
    exit 77
  fi
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

KAVO_BIN="$kavo" KAVO_STANDIN_BIN="$standin" exec node --test --test-reporter=tap mcp_client.mjs
