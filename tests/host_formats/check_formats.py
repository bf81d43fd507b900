#!/usr/bin/env python3
"""Reads kavo's committed install formats back and checks what the hosts' own validators let
pass: each server entry runs `kavo mcp` by name, carries no key its host would ignore, and gives
at least the least host time-out the table names; the install links decode to the same entry.

usage: check_formats.py REPOSITORY_ROOT
Prints one line per fault and exits 1 when there is any.
"""
import base64
import json
import pathlib
import sys
import tomllib
import urllib.parse

root = pathlib.Path(sys.argv[1])
table = json.loads((root / "hosts/hosts.json").read_text())
server = table["server"]
hosts = table["hosts"]
least_seconds = table["least_host_timeout_seconds"]
faults = []


def fault(where, text):
    faults.append(f"{where}: {text}")


def load_json(path):
    try:
        return json.loads((root / path).read_text())
    except (OSError, ValueError) as error:
        fault(path, str(error))
        return {}


def check_entry(where, entry, allowed, timeout_key=None, timeout_unit=1000, need_timeout=False):
    """One server entry: the command, the arguments, the time-out and no stray keys."""
    if not isinstance(entry, dict):
        fault(where, "the server entry is not an object")
        return
    command = entry.get("command")
    if not isinstance(command, str) or command != server["command"]:
        fault(where, f"command is {command!r}, not {server['command']!r}")
    if entry.get("args") != ["mcp"] or server["args"] != ["mcp"]:
        fault(where, f"args are {entry.get('args')!r}, not ['mcp']")
    for key in sorted(set(entry) - set(allowed)):
        fault(where, f"unknown key {key!r} in the server entry")
    if timeout_key is None:
        return
    timeout = entry.get(timeout_key)
    if timeout is None:
        if need_timeout:
            fault(where, f"no {timeout_key}: the host's default is shorter than kavo's longest call")
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        fault(where, f"{timeout_key} is {timeout!r}, not a number")
    elif timeout < least_seconds * timeout_unit:
        fault(where, f"{timeout_key} {timeout} is below {least_seconds * timeout_unit}")


def only_server(where, document, key="mcpServers"):
    servers = document.get(key)
    if not isinstance(servers, dict) or list(servers) != [server["name"]]:
        fault(where, f"{key} holds {servers!r}, not the one server {server['name']!r}")
        return None
    return servers[server["name"]]


# The table itself: a host that needs a time-out names one at least as long as the least.
if table["longest_call_seconds"] + 15 > least_seconds:
    fault("hosts/hosts.json", "the least host time-out leaves under 15 s over the longest call")
for host, facts in hosts.items():
    for key, unit in (("tool_timeout_ms", 1000), ("tool_timeout_sec", 1)):
        value = facts.get(key)
        if value is not None and value < least_seconds * unit:
            fault("hosts/hosts.json", f"{host} {key} {value} is below {least_seconds * unit}")

# Claude Code: the marketplace names the plugin folder, which holds the manifest and the server.
marketplace = load_json(".claude-plugin/marketplace.json")
plugins = marketplace.get("plugins") or [{}]
source = plugins[0].get("source", "")
if len(plugins) != 1 or plugins[0].get("name") != server["name"] or not source.startswith("./"):
    fault(".claude-plugin/marketplace.json", f"plugins is {plugins!r}")
else:
    source = source[2:]
    folder = root / source
    manifest = load_json(folder.relative_to(root) / ".claude-plugin/plugin.json")
    if manifest.get("name") != server["name"]:
        fault(f"{source}/.claude-plugin/plugin.json", f"name is {manifest.get('name')!r}")
    for key in ("mcpServers", "env", "settings"):
        if key in manifest:
            fault(f"{source}/.claude-plugin/plugin.json", f"{key!r} belongs in .mcp.json or nowhere")
    where = f"{source}/.mcp.json"
    entry = only_server(where, load_json(folder.relative_to(root) / ".mcp.json"))
    if entry is not None:
        check_entry(where, entry, {"command", "args", "timeout"}, "timeout",
                    need_timeout=hosts["claude-code"]["tool_timeout_ms"] is not None)

# Gemini CLI: its validator takes a number for the command; its default time-out is too short.
where = "hosts/gemini/gemini-extension.json"
extension = load_json(where)
if extension.get("name") != server["name"]:
    fault(where, f"name is {extension.get('name')!r}")
entry = only_server(where, extension)
if entry is not None:
    # "trust" is dropped when an extension loads, so an entry that carries it misleads.
    check_entry(where, entry, {"command", "args", "timeout"}, "timeout", need_timeout=True)
extra = sorted(p.name for p in (root / "hosts/gemini").iterdir() if p.name != "gemini-extension.json")
if extra:
    fault("hosts/gemini", f"installing copies the whole folder, which also holds {extra}")

# Codex CLI: unknown keys pass its reader silently.
where = "hosts/codex/config.toml"
try:
    codex = tomllib.loads((root / where).read_text())
except (OSError, tomllib.TOMLDecodeError) as error:
    fault(where, str(error))
    codex = {}
entry = only_server(where, codex, "mcp_servers")
if entry is not None:
    check_entry(where, entry, {"command", "args", "tool_timeout_sec", "default_tools_approval_mode"},
                "tool_timeout_sec", timeout_unit=1, need_timeout=True)
    if entry.get("default_tools_approval_mode") != hosts["codex-cli"]["default_tools_approval_mode"]:
        fault(where, "default_tools_approval_mode differs from the table")

# Copilot CLI: the entry `copilot mcp add` writes, with all tools allowed.
where = "hosts/copilot/mcp-config.json"
entry = only_server(where, load_json(where))
if entry is not None:
    check_entry(where, entry, {"type", "command", "args", "tools", "timeout"}, "timeout")
    if entry.get("type") != "local" or entry.get("tools") != hosts["copilot-cli"]["tools"]:
        fault(where, f"type and tools are {entry.get('type')!r}, {entry.get('tools')!r}")

# The install links decode back to the same server entry.
links = (root / "hosts/install-links.txt").read_text().split()
vscode = [link for link in links if link.startswith("vscode:mcp/install?")]
cursor = [link for link in links if link.startswith("cursor://anysphere.cursor-deeplink/mcp/install?")]
if len(vscode) != 1 or len(cursor) != 1 or len(links) != 2:
    fault("hosts/install-links.txt", f"not one VS Code link and one Cursor link: {links!r}")
else:
    where = "VS Code link"
    try:
        entry = json.loads(urllib.parse.unquote(vscode[0].split("?", 1)[1]))
    except ValueError as error:
        fault(where, str(error))
        entry = {}
    if entry.get("name") != server["name"]:
        fault(where, f"name is {entry.get('name')!r}")
    check_entry(where, {k: v for k, v in entry.items() if k != "name"}, {"command", "args"})
    where = "Cursor link"
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(cursor[0]).query, strict_parsing=True)
    if query.get("name") != [server["name"]] or len(query.get("config", [])) != 1:
        fault(where, f"query is {query!r}")
    else:
        try:
            entry = json.loads(base64.b64decode(query["config"][0], validate=True))
        except ValueError as error:
            fault(where, str(error))
            entry = {}
        check_entry(where, entry, {"command", "args"})

# A committed file cannot hold a machine's path: every command and argument is relative, but for
# the shell and chmod that start kavo from Claude Desktop's bundle, which every Mac has there.
SYSTEM_PATHS = ('"/bin/sh"', "/bin/chmod ")
for path in [".claude-plugin/marketplace.json", *sorted(p.relative_to(root).as_posix()
             for p in (root / "hosts").rglob("*") if p.is_file() and p.suffix != ".py")]:
    text = (root / path).read_text()
    for system_path in SYSTEM_PATHS:
        text = text.replace(system_path, "")
    for marker in ('"/', "'/", "= /", "/home/", "/Users/", "/usr/", "/tmp/"):
        if marker in text:
            fault(path, f"holds an absolute path ({marker!r})")

for line in faults:
    print(f"FAIL: {line}")
sys.exit(1 if faults else 0)
