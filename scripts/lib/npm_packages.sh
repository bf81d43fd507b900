# shellcheck shell=bash
# Sourced by whatever installs packages from npm pinned by a package-lock.json: the tests that
# drive kavo through them (the MCP client, the agent hosts' CLIs) and the macOS build (zig).
#
# need_node_and_npm
#   Exits 77 (skipped) when node or npm is not installed.
#
# install_npm_packages LABEL WHAT [NPM_CI_FLAG...]
#   In the current folder, installs node_modules from package-lock.json (npm ci with the flags
#   given) unless it was already installed from this very lock file; returns 0 when it installed
#   them now, 1 when they were already there. Exits 77 (skipped) when node or npm is missing, or
#   when the packages must be installed and the npm registry is out of reach; under CI (CI=true)
#   an unreachable registry fails the test instead, so that CI never passes without running it.
#   LABEL names the test in that failure, WHAT the packages in the skip. Called as a condition,
#   where the shell ignores set -e, so every failure here exits by itself.

need_node_and_npm() {
  local tool
  for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
      exit 77
    fi
  done
}

install_npm_packages() {
  local label=$1 what=$2
  shift 2
  need_node_and_npm
  # A copy of the lock file that node_modules was installed from tells whether it is current.
  local stamp=node_modules/.installed-package-lock.json
  if cmp -s package-lock.json "$stamp" 2>/dev/null; then
    return 1
  fi
  # One quick question first: offline, npm ci would retry for over a minute before failing.
  if ! npm ping --fetch-retries=0 --fetch-timeout=10000 --loglevel=silent >/dev/null 2>&1; then
    if [[ ${CI:-} == true ]]; then
      echo "$label: the npm registry is out of reach, and CI must run this test" >&2
      exit 1
    fi
    echo "SKIP: the npm registry is out of reach (npm ping failed) and $what not installed"
    exit 77
  fi
  if ! npm ci "$@" --no-audit --no-fund --loglevel=error; then
    echo "$label: npm ci failed" >&2
    exit 1
  fi
  cp package-lock.json "$stamp" || exit 1
}
