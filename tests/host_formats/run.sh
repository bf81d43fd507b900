#!/usr/bin/env bash
# Checks kavo's install format for each agent host (hosts/ and .claude-plugin/), all made from the
# table hosts/hosts.json: that they are what the table makes and the README agrees
# (hosts/generate.py --check), our own checks where a host's validator lets faults pass
# (check_formats.py), each host's own validator, and then kavo installed into Claude Code and
# Gemini CLI with their own commands and reported connected against the stand-in app.
# Usage: run.sh KAVO_BINARY STANDIN_BINARY
# The host CLIs are installed from package-lock.json into node_modules here, once; exits 77
# (skipped) when node, npm or python3 is missing, or when they must be installed and the npm
# registry is out of reach, except under CI (CI=true), where that fails the test instead, and
# except when a check before that failed: a stale file fails the test, online or not.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 KAVO_BINARY STANDIN_BINARY" >&2
  exit 2
fi
kavo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
standin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
scratch=
standin_pid=
finish() {
  local status=$?
  if [[ -n $standin_pid ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  [[ -z $scratch ]] || rm -rf "$scratch"
  if ((status == 77 && failed)); then
    echo "FAIL: the checks above failed, so the skip that followed is a failure"
    exit 1
  fi
}
trap finish EXIT

# What needs no host: the files against the table, and our own checks.
if ! command -v python3 >/dev/null 2>&1; then
  echo "SKIP: python3 is not installed (scripts/install-deps installs it)"
  exit 77
fi
python3 "$root/hosts/generate.py" --check --kavo "$kavo" || fail "hosts/generate.py --check --kavo $kavo"
python3 "$here/check_formats.py" "$root" || fail "check_formats.py"
python3 "$here/escaping_test.py" "$root" || fail "escaping_test.py"

cd "$here"
# shellcheck source=../../scripts/lib/npm_packages.sh
source ../../scripts/lib/npm_packages.sh
# --ignore-scripts: no package runs code at install; Claude Code's own step that puts its native
# binary in place is run by hand after.
if install_npm_packages "host formats" "the host CLIs are" --ignore-scripts; then
  node node_modules/@anthropic-ai/claude-code/install.cjs || exit 1
fi

scratch=$(mktemp -d)

# Each host runs with a HOME of its own, quiet and offline, with kavo (the binary under test)
# first on PATH, as a person's installed kavo would be.
bin=$here/node_modules/.bin
path=$(dirname "$kavo"):$bin:$PATH
quiet=(CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1
  ANTHROPIC_API_KEY=placeholder GEMINI_TELEMETRY_ENABLED=false NO_BROWSER=true
  GEMINI_API_KEY=placeholder COPILOT_OFFLINE=true COPILOT_AUTO_UPDATE=false
  OPENAI_API_KEY=placeholder KAVO_HOME="$scratch/app")
host() { # host NAME COMMAND...: runs COMMAND in the scratch home of NAME, from its folder work/
  local name=$1
  shift
  mkdir -p "$scratch/$name/work"
  (cd "$scratch/$name/work" && env HOME="$scratch/$name" CODEX_HOME="$scratch/$name/.codex" \
    COPILOT_HOME="$scratch/$name/.copilot" PATH="$path" "${quiet[@]}" "$@")
}
# expect LABEL PATTERNS COMMAND...: COMMAND succeeds and prints, for each line of PATTERNS, a
# line that matches it (an extended regular expression).
expect() {
  local label=$1 patterns=$2
  shift 2
  local out status=0 pattern missing=()
  out=$("$@" 2>&1) || status=$?
  while IFS= read -r pattern; do
    grep -qE -- "$pattern" <<<"$out" || missing+=("$pattern")
  done <<<"$patterns"
  if ((status != 0 || ${#missing[@]} > 0)); then
    fail "$label (status $status), wanted lines matching: ${missing[*]}"
    sed 's/^/    /' <<<"$out"
  else
    echo "ok: $label"
  fi
}

# The hosts' own validators.
expect "claude plugin validate --strict (marketplace)" '^✔ Validation passed' \
  host claude claude plugin validate --strict "$root"
expect "claude plugin validate --strict (plugin)" '^✔ Validation passed' \
  host claude claude plugin validate --strict "$root/hosts/claude-code"
expect "gemini extensions validate" 'successfully validated' \
  host gemini gemini extensions validate "$root/hosts/gemini"
mkdir -p "$scratch/codex/.codex" "$scratch/copilot/.copilot"
cp "$root/hosts/codex/config.toml" "$scratch/codex/.codex/config.toml"
# Codex reads the entry back as JSON; the fields it kept are compared with the table.
if host codex codex mcp list --json >"$scratch/codex.json" 2>"$scratch/codex.err"; then
  python3 -c '
import json, sys
table = json.load(open(sys.argv[1]))
server, codex = table["server"], table["hosts"]["codex-cli"]
got = [(s["name"], s["enabled"], s["transport"]["command"], s["transport"]["args"],
        s["tool_timeout_sec"]) for s in json.load(open(sys.argv[2]))]
want = [(server["name"], True, server["command"], server["args"], codex["tool_timeout_sec"])]
sys.exit(f"FAIL: codex mcp list --json: {got} instead of {want}" if got != want else 0)
' "$root/hosts/hosts.json" "$scratch/codex.json" && echo "ok: codex mcp list --json" ||
    failed=1
else
  fail "codex mcp list --json"
  cat "$scratch/codex.err"
fi
# Names and arguments that need escaping, read back by Codex itself.
python3 "$here/escaping_test.py" "$root" "$bin/codex" && echo "ok: escaping_test.py with codex" ||
  fail "escaping_test.py with codex"
# The README's Codex step on a file whose last line has no newline and on one that already has a
# kavo entry (the one the README's by-hand `codex mcp add` makes), then once more on the first:
# Codex starts, lists kavo as the table has it, and the rest of each file is still there.
codex_step=$(python3 "$root/hosts/generate.py" --codex-step)
mkdir -p "$scratch/codex-no-newline/.codex" "$scratch/codex-had-kavo/.codex"
printf '%s\n' '# mine' 'model = "o3"' '' '[mcp_servers.other]' 'command = "other"' >"$scratch/codex-no-newline/.codex/config.toml"
printf 'args = ["x"]  # the last line, with no newline' >>"$scratch/codex-no-newline/.codex/config.toml"
printf '# mine\n' >"$scratch/codex-had-kavo/.codex/config.toml"
host codex-had-kavo codex mcp add kavo --env KAVO_HOME=/x -- /usr/local/bin/kavo mcp >/dev/null 2>&1 ||
  fail "codex mcp add (the file with a kavo entry)"
printf '%s\n' '' '[profiles.p]  # after kavo' 'model = "o3"' >>"$scratch/codex-had-kavo/.codex/config.toml"
for run in codex-no-newline:--exact codex-had-kavo: codex-no-newline:; do
  home=${run%%:*}
  config=$scratch/$home/.codex/config.toml
  cp "$config" "$scratch/before.toml"
  if host "$home" bash -c "$codex_step" >"$scratch/step.out" 2>&1 &&
    host "$home" codex mcp list --json >"$scratch/listed.json" 2>"$scratch/step.out"; then
    python3 "$here/check_codex_step.py" "$root/hosts/hosts.json" "$scratch/before.toml" "$config" \
      "$scratch/listed.json" ${run#*:} && echo "ok: the README's Codex step ($run)" || failed=1
  else
    fail "the README's Codex step ($run), then codex mcp list --json"
    cat "$scratch/step.out"
  fi
done
# Copilot drops an entry it cannot read, so `mcp get` finds the server only when it is valid.
cp "$root/hosts/copilot/mcp-config.json" "$scratch/copilot/.copilot/mcp-config.json"
expect "copilot mcp get kavo" $'^  Command: kavo mcp$\n^  Tools: \\* \\(all\\)$' \
  host copilot copilot mcp get kavo

# Installed as a person would, and connected to the stand-in app through kavo on PATH.
mkdir -p "$scratch/app"
"$standin" --dir "$scratch/app" >"$scratch/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  [[ -s "$scratch/app/local-api.json" ]] && break
  sleep 0.1
done
expect "claude plugin install kavo --marketplace" 'Successfully installed plugin: kavo@kavo' \
  host claude claude plugin install kavo --marketplace "$root"
# Claude Code starts no server in a folder whose trust dialog was never answered.
python3 -c '
import json, sys
path, folder = sys.argv[1], sys.argv[2]
state = json.load(open(path))
state.setdefault("projects", {})[folder] = {"hasTrustDialogAccepted": True}
json.dump(state, open(path, "w"))
' "$scratch/claude/.claude.json" "$scratch/claude/work"
expect "claude mcp list" '^plugin:kavo:kavo: kavo mcp - ✔ Connected$' host claude claude mcp list
expect "gemini extensions install" 'Extension "kavo" installed successfully' \
  host gemini env GEMINI_CLI_TRUST_WORKSPACE=true gemini extensions install "$root/hosts/gemini" \
  --consent </dev/null
expect "gemini mcp list" '^✓ kavo \(from kavo\): kavo mcp \(stdio\) - Connected$' \
  host gemini env GEMINI_CLI_TRUST_WORKSPACE=true gemini mcp list

exit "$failed"
