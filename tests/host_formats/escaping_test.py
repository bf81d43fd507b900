#!/usr/bin/env python3
"""Makes every install format from a host table whose server name and arguments need escaping
in each format (a dot and a quote in the name, '+' and '/' in the Cursor link's base64, quotes,
backslashes, control characters, DEL and non-ASCII in the arguments) and reads each back with
the format's own reader: the TOML entry with tomllib, the Codex shell step with sh and tomllib,
the links with urllib and base64, the JSON files with json. With a Codex CLI, Codex reads the
TOML entry back too.

usage: escaping_test.py REPOSITORY_ROOT [CODEX_BINARY]
Prints one line per fault and exits 1 when there is any.
"""
import base64
import copy
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import tomllib
import urllib.parse

root = pathlib.Path(sys.argv[1])
codex_binary = sys.argv[2] if len(sys.argv) > 2 else None
loader_spec = importlib.util.spec_from_file_location("generate", root / "hosts/generate.py")
generate = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(generate)

table = copy.deepcopy(json.loads((root / "hosts/hosts.json").read_text()))
NAME = 'kavo.dev "x" ü'
COMMAND = "/Applications/Ka vo/kavo's"
ARGS = ["mcp", "--config", "/a b/c+d=e&f?g#h.json", 'say "hi" \\ back', "tab\there\nline",
        "bell\x07del\x7f", "ünï €", "~~~>>>???"]
table["server"].update(name=NAME, command=COMMAND, args=ARGS)
faults = []


def expect(where, got, want):
    if got != want:
        faults.append(f"{where}: read back {got!r}, made from {want!r}")


# The Cursor link must carry base64 with '+' and '/' for the test to mean anything.
config = base64.b64encode(generate.compact({"command": COMMAND, "args": ARGS}).encode()).decode()
if "+" not in config or "/" not in config:
    faults.append(f"the test's arguments make no '+' or '/' in base64: {config}")

def read_toml(where, text):
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        faults.append(f"{where}: {error}")
        return None


entry = generate.codex_entry(table)
codex = read_toml("Codex TOML", entry)
expect("Codex TOML", codex, {"mcp_servers": {NAME: {
    "command": COMMAND, "args": ARGS,
    "default_tools_approval_mode": table["hosts"]["codex-cli"]["default_tools_approval_mode"],
    "tool_timeout_sec": table["hosts"]["codex-cli"]["tool_timeout_sec"]}}})

# The shell step, run by sh with a stand-in `codex` that records its arguments, appends the
# same entry to a file whose last line has no newline.
with tempfile.TemporaryDirectory() as scratch:
    home = pathlib.Path(scratch)
    (home / "bin").mkdir()
    (home / "bin/codex").write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$HOME/codex-args"\n')
    (home / "bin/codex").chmod(0o755)
    (home / ".codex").mkdir()
    before = 'model = "o3"\n[mcp_servers.other]\ncommand = "other"  # no newline'
    (home / ".codex/config.toml").write_text(before)
    env = dict(os.environ, HOME=scratch, PATH=f"{home / 'bin'}:{os.environ['PATH']}")
    subprocess.run(["sh", "-c", generate.codex_step(table)], env=env, check=True)
    expect("Codex step, codex's arguments", (home / "codex-args").read_text(),
           f"mcp\nremove\n{NAME}\n")
    after = (home / ".codex/config.toml").read_text()
    expect("Codex step, the file before it", after[:len(before)], before)
    expect("Codex step, the entry", read_toml("Codex step", after[len(before):]), codex)

# Run where both kavo's formats and the user's files live, Codex's own reader.
if codex_binary:
    with tempfile.TemporaryDirectory() as scratch:
        (pathlib.Path(scratch) / "config.toml").write_text(entry)
        listed = subprocess.run([codex_binary, "mcp", "list", "--json"], capture_output=True,
                                text=True, env=dict(os.environ, CODEX_HOME=scratch, HOME=scratch))
        if listed.returncode != 0:
            faults.append(f"codex mcp list --json: {listed.stderr}")
        else:
            got = [(s["name"], s["transport"]["command"], s["transport"]["args"])
                   for s in json.loads(listed.stdout)]
            expect("codex mcp list --json", got, [(NAME, COMMAND, ARGS)])

links = dict(zip(("vscode", "cursor"), (generate.vscode_link(table), generate.cursor_link(table))))
expect("VS Code link", json.loads(urllib.parse.unquote(links["vscode"].split("?", 1)[1])),
       {"name": NAME, "command": COMMAND, "args": ARGS})
query = urllib.parse.parse_qs(urllib.parse.urlsplit(links["cursor"]).query, strict_parsing=True)
expect("Cursor link name", query.get("name"), [NAME])
try:
    expect("Cursor link config", json.loads(base64.b64decode(query["config"][0], validate=True)),
           {"command": COMMAND, "args": ARGS})
except ValueError as error:
    faults.append(f"Cursor link config: {error}")

made = generate.files(table, [])
for path, servers_key in (("hosts/claude-code/.mcp.json", "mcpServers"),
                          ("hosts/gemini/gemini-extension.json", "mcpServers"),
                          ("hosts/copilot/mcp-config.json", "mcpServers")):
    server = json.loads(made[path])[servers_key]
    expect(path, {name: (e["command"], e["args"]) for name, e in server.items()},
           {NAME: (COMMAND, ARGS)})

for line in faults:
    print(f"FAIL: {line}")
sys.exit(1 if faults else 0)
