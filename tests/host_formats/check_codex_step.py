#!/usr/bin/env python3
"""Checks a Codex config.toml after the README's Codex step against the file before it: kavo's
entry is the table's, Codex lists it, and nothing else was lost.

usage: check_codex_step.py TABLE BEFORE AFTER LISTED_JSON [--exact]
LISTED_JSON is what `codex mcp list --json` printed for AFTER. With --exact, AFTER must begin
with BEFORE byte for byte (a file that held no kavo entry). Without it, only the settings and
the comments that stand on a line of their own or after a table's header must be kept: Codex's
own editor, which removes the old entry, drops the comment at the end of the line just above
that entry along with it.
Prints what is wrong and exits 1, or exits 0.
"""
import json
import sys
import tomllib

table_path, before_path, after_path, listed_path = sys.argv[1:5]
exact = sys.argv[5:] == ["--exact"]
table = json.load(open(table_path))
server, codex = table["server"], table["hosts"]["codex-cli"]
before_text, after_text = open(before_path).read(), open(after_path).read()
faults = []

before, after = tomllib.loads(before_text), tomllib.loads(after_text)
entry = after.get("mcp_servers", {}).pop(server["name"], None)
before.get("mcp_servers", {}).pop(server["name"], None)
want = {"command": server["command"], "args": server["args"],
        "default_tools_approval_mode": codex["default_tools_approval_mode"],
        "tool_timeout_sec": codex["tool_timeout_sec"]}
if entry != want:
    faults.append(f"kavo's entry is {entry}, not {want}")
if after != before:
    faults.append(f"the rest of the file was {before}, is {after}")
if exact and not after_text.startswith(before_text):
    faults.append("the file before the step is not kept byte for byte")
comments = [line for line in before_text.splitlines()
            if line.lstrip().startswith(("#", "[")) and "#" in line]
lost = [line for line in comments if line not in after_text.splitlines()]
if lost:
    faults.append(f"comments lost: {lost}")

got = {s["name"]: (s["transport"]["command"], s["transport"]["args"], s["tool_timeout_sec"])
       for s in json.load(open(listed_path))}
if got.get(server["name"]) != (server["command"], server["args"], codex["tool_timeout_sec"]):
    faults.append(f"codex mcp list --json: {got}")

for fault in faults:
    print(f"FAIL: the README's Codex step on {before_path}: {fault}")
sys.exit(1 if faults else 0)
