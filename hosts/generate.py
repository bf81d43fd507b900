#!/usr/bin/env python3
"""Makes kavo's install format for each agent host from the one table, hosts/hosts.json.

usage: hosts/generate.py [--kavo KAVO]          writes the files
       hosts/generate.py --check [--kavo KAVO]  writes nothing; exits 1 when a file differs from
                                                what the table and KAVO make, or the README lacks
                                                a snippet made from them
       hosts/generate.py --codex-step           prints the README's shell step that adds kavo
                                                to Codex

KAVO is a built kavo (build/dev/kavo unless named): the Claude Desktop manifest lists the
built-in tools with their descriptions, and they are taken from what that kavo's tools/list
answers, so a tool added to the code cannot be missing there. Build it first after changing a
tool.

The files are committed, so that a host installs kavo straight from a checkout or the
repository's URL. Every command is `kavo` found on PATH: a committed file cannot know where
kavo is installed on a machine.
"""
import base64
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "hosts" / "hosts.json"
DEFAULT_KAVO = ROOT / "build" / "dev" / "kavo"

# Where the bundle for Claude Desktop holds kavo; scripts/release puts the Mac binary there.
BUNDLE_KAVO = "bin/kavo"
# Claude Desktop is reported to write every file it unpacks from a bundle as mode 0600, so the
# binary cannot be run directly. The shell gives it back its execute bit when it lacks one and
# then becomes kavo (exec), so the host's stop signals reach kavo itself. "$0" and not "${0}":
# mcpb validate refuses any ${...} but its own variables.
BUNDLE_LAUNCHER = '[ -x "$0" ] || /bin/chmod u+x "$0" 2>/dev/null; exec "$0" "$@"'


def dump(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(kavo VERSION ([0-9.]+)", text)
    if not match:
        sys.exit("generate.py: no project version in CMakeLists.txt")
    return match.group(1)


def builtin_tools(kavo):
    """The built-in tools, each its name and description, in the order kavo's tools/list gives
    them. kavo runs with a KAVO_HOME that holds no settings, so that no app answers and the list
    holds no plugin tools."""
    if not os.access(kavo, os.X_OK):
        sys.exit(f"generate.py: no kavo at {kavo} to ask for its tools: build it "
                 "(cmake --build --preset dev) or name one with --kavo")
    requests = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "generate.py", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    ]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, KAVO_HOME=os.path.join(home, "no-app"), HOME=home)
        env.pop("KAVO_MAX_CALL_SECONDS", None)
        run = subprocess.run([str(kavo), "mcp"], input="".join(compact(r) + "\n" for r in requests),
                             capture_output=True, text=True, env=env, timeout=60, check=False)
    for line in run.stdout.splitlines():
        message = json.loads(line)
        if message.get("id") == 2 and "result" in message:
            return [{"name": tool["name"], "description": tool["description"]}
                    for tool in message["result"]["tools"]]
    sys.exit(f"generate.py: {kavo} mcp gave no tools/list answer (status {run.returncode}):\n"
             f"{run.stdout}{run.stderr}")


def vscode_link(table):
    server = table["server"]
    entry = {"name": server["name"], "command": server["command"], "args": server["args"]}
    # The escaping of JavaScript's encodeURIComponent, which VS Code's own links use.
    return "vscode:mcp/install?" + urllib.parse.quote(compact(entry), safe="-_.!~*'()")


def cursor_link(table):
    server = table["server"]
    entry = {"command": server["command"], "args": server["args"]}
    config = base64.b64encode(compact(entry).encode()).decode()
    # Base64 holds '+', '/' and '=', and a query reads a bare '+' as a space.
    return ("cursor://anysphere.cursor-deeplink/mcp/install?name=" +
            urllib.parse.quote(server["name"], safe="") +
            "&config=" + urllib.parse.quote(config, safe=""))


TOML_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n",
                "\f": "\\f", "\r": "\\r"}


def toml_string(text):
    """A TOML basic string. TOML allows no control character but tab in one, DEL included."""
    out = []
    for char in text:
        code = ord(char)
        if char in TOML_ESCAPES:
            out.append(TOML_ESCAPES[char])
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\u{code:04X}")
        elif 0xD800 <= code <= 0xDFFF:
            sys.exit(f"generate.py: {text!r} holds a lone surrogate, which TOML cannot write")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def toml_key(key):
    """A bare key when TOML allows one; else quoted, so that a dot cannot nest a table."""
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else toml_string(key)


def codex_entry(table):
    server = table["server"]
    codex = table["hosts"]["codex-cli"]
    return (
        f"[mcp_servers.{toml_key(server['name'])}]\n"
        f"command = {toml_string(server['command'])}\n"
        f"args = [{', '.join(toml_string(a) for a in server['args'])}]\n"
        f"default_tools_approval_mode = {toml_string(codex['default_tools_approval_mode'])}\n"
        f"tool_timeout_sec = {codex['tool_timeout_sec']}\n")


def codex_step(table):
    """The shell step that puts kavo's entry into ~/.codex/config.toml. Codex refuses to start
    on a file with the server twice, so any entry of that name goes first, through Codex's own
    editor, which keeps the rest of the file as it was; the blank line first ends a last line
    that has no newline, which would otherwise run into the table's header."""
    lines = ["''"] + [shlex.quote(line) for line in codex_entry(table).splitlines()]
    return ("mkdir -p ~/.codex && codex mcp remove " + shlex.quote(table["server"]["name"]) +
            " && printf '%s\\n' " + " \\\n  ".join(lines) + " \\\n  >> ~/.codex/config.toml")


def desktop_entry(table):
    """Claude Desktop's server entry for a kavo installed by hand, as the README gives it."""
    server = table["server"]
    return dump({"mcpServers": {server["name"]: {
        "command": "/usr/local/bin/kavo",
        "args": server["args"],
        "env": table["hosts"]["claude-desktop"]["env"],
    }}})


def files(table, tools):
    """The path of each generated file and its text; tools are the built-in tools, each a name
    and a description."""
    server = table["server"]
    hosts = table["hosts"]
    name = server["name"]
    version = project_version()
    out = {}

    out[".claude-plugin/marketplace.json"] = dump({
        "name": name,
        "description": "kavo, the command line and MCP server of the Kavo app",
        "owner": {"name": "kavo"},
        "plugins": [{
            "name": name,
            "source": "./hosts/claude-code",
            "description": server["description"],
        }],
    })
    out["hosts/claude-code/.claude-plugin/plugin.json"] = dump({
        "name": name,
        "version": version,
        "description": server["description"],
        "author": {"name": "kavo"},
    })
    claude_entry = {"command": server["command"], "args": server["args"]}
    if hosts["claude-code"]["tool_timeout_ms"] is not None:
        claude_entry["timeout"] = hosts["claude-code"]["tool_timeout_ms"]
    out["hosts/claude-code/.mcp.json"] = dump({"mcpServers": {name: claude_entry}})

    out["hosts/gemini/gemini-extension.json"] = dump({
        "name": name,
        "version": version,
        "mcpServers": {name: {
            "command": server["command"],
            "args": server["args"],
            "timeout": hosts["gemini-cli"]["tool_timeout_ms"],
        }},
    })

    out["hosts/codex/config.toml"] = codex_entry(table)

    copilot = hosts["copilot-cli"]
    copilot_entry = {"type": "local", "command": server["command"], "args": server["args"],
                     "tools": copilot["tools"]}
    if copilot["tool_timeout_ms"] is not None:
        copilot_entry["timeout"] = copilot["tool_timeout_ms"]
    out["hosts/copilot/mcp-config.json"] = dump({"mcpServers": {name: copilot_entry}})

    # Claude Desktop's bundle: scripts/release packs this manifest with the universal macOS
    # binary as BUNDLE_KAVO. The tools' descriptions are what Claude Desktop shows before it
    # installs the bundle.
    out["hosts/claude-desktop/manifest.json"] = dump({
        "manifest_version": "0.3",
        "name": name,
        "display_name": "Kavo",
        "version": version,
        "description": server["description"],
        "author": {"name": "kavo"},
        "license": "MIT",
        "server": {
            "type": "binary",
            "entry_point": BUNDLE_KAVO,
            "mcp_config": {
                "command": "/bin/sh",
                "args": ["-c", BUNDLE_LAUNCHER, "${__dirname}/" + BUNDLE_KAVO] + server["args"],
                "env": hosts["claude-desktop"]["env"],
            },
        },
        "tools": tools,
        "compatibility": {"platforms": hosts["claude-desktop"]["platforms"]},
    })

    out["hosts/install-links.txt"] = vscode_link(table) + "\n" + cursor_link(table) + "\n"
    return out


def readme_snippets(table, made):
    """Text the README must hold word for word, so that its hand-made setup follows the table."""
    claude = table["hosts"]["claude-code"]["user_settings"]
    return [
        vscode_link(table),
        cursor_link(table),
        codex_step(table),
        dump(claude).rstrip("\n"),
        desktop_entry(table).rstrip("\n"),
    ]


def main(argv):
    args = argv[1:]
    table = json.loads(TABLE.read_text())
    if args == ["--codex-step"]:
        print(codex_step(table))
        return 0
    check = args[:1] == ["--check"]
    args = args[1:] if check else args
    kavo = DEFAULT_KAVO
    if len(args) == 2 and args[0] == "--kavo":
        kavo = pathlib.Path(args[1])
    elif args:
        sys.exit(__doc__)
    made = files(table, builtin_tools(kavo))
    stale = []
    for path, text in made.items():
        target = ROOT / path
        current = target.read_text() if target.exists() else None
        if current == text:
            continue
        if check:
            stale.append(path)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
            print(f"wrote {path}")
    readme = (ROOT / "README.md").read_text()
    missing = [s for s in readme_snippets(table, made) if s not in readme]
    for path in stale:
        print(f"{path} is not what hosts/hosts.json and the tools of {kavo} make: "
              "run hosts/generate.py")
    for snippet in missing:
        print(f"README.md lacks this text made from hosts/hosts.json:\n{snippet}\n")
    return 1 if stale or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
