#!/usr/bin/env python3
"""How late a wait ends against an app that takes the request and never answers.

    bench/deadline.py [--ask SECONDS] [--activity SECONDS] KAVO [KAVO...]

For each kavo binary given (say, this build and an older one as the peer), at the same time:
`kavo mcp` asks an `ask_user` question with timeoutSeconds --ask (default 60), and
`kavo activity wait` waits with --timeout --activity (default 20). kavo promises each wait ends
15 s after its time-out (the slack it gives the app's answer), so the figure is how far past
that promise the answer came: what a host with a time-out set just above the promise, and the
person watching, would see. The listener holds every connection open without reading it, like a
hung app. The waits are idle, so running them side by side does not disturb them.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

SLACK = 15


def silent_app(directory):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []

    def hold():
        while True:
            conn, _ = listener.accept()
            held.append(conn)  # never read, never answered, never closed

    threading.Thread(target=hold, daemon=True).start()
    settings = os.path.join(directory, "local-api.json")
    with open(settings, "w") as f:
        json.dump({"enabled": True, "allowWrite": True, "allowNotify": True,
                   "port": listener.getsockname()[1], "token": "t"}, f)
    return settings


def ask(kavo, settings, seconds):
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "deadline", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "ask_user",
                    "arguments": {"question": "Go on?", "timeoutSeconds": seconds}}},
    ]
    start = time.monotonic()
    proc = subprocess.Popen([kavo, "mcp", "--config", settings], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    proc.stdin.write("".join(json.dumps(line) + "\n" for line in lines))
    proc.stdin.flush()
    answer = None
    for line in proc.stdout:
        if '"id":2' in line:
            answer = line.strip()
            break
    took = time.monotonic() - start
    proc.stdin.close()
    proc.wait()
    return took, answer


def wait(kavo, settings, seconds):
    start = time.monotonic()
    done = subprocess.run([kavo, "activity", "wait", "deadline", "--timeout", str(seconds),
                           "--config", settings], capture_output=True, text=True)
    return time.monotonic() - start, f"exit {done.returncode}: {done.stderr.strip()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ask", type=int, default=60)
    parser.add_argument("--activity", type=int, default=20)
    parser.add_argument("kavo", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        settings = silent_app(directory)
        results = {}
        jobs = []
        for kavo in args.kavo:
            for name, run, seconds in (("ask_user", ask, args.ask),
                                       ("activity wait", wait, args.activity)):
                key = (kavo, name, seconds)
                job = threading.Thread(
                    target=lambda k=key, r=run, s=seconds: results.__setitem__(
                        k, r(k[0], settings, s)))
                job.start()
                jobs.append(job)
        for job in jobs:
            job.join()
    print(f"{'kavo':<40} {'wait':<14} {'promised':>9} {'ended':>9} {'late':>7}")
    for (kavo, name, seconds), (took, answer) in sorted(results.items()):
        promised = seconds + SLACK
        print(f"{kavo:<40} {name:<14} {promised:>8}s {took:>8.2f}s {took - promised:>+6.2f}s")
        print(f"    {answer[:150] if answer else 'no answer'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
