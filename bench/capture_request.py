#!/usr/bin/env python3
"""Runs a command against a one-shot loopback listener and writes the raw request it sent.

    capture_request.py TOKEN OUT -- CMD ARGS...

Every argument "{settings}" in CMD is replaced by the path of a local-api.json that points at
the listener (with TOKEN). The listener reads one request (headers and Content-Length body),
answers 200 with {"ok":true,"data":{}} and writes the request bytes to OUT, with the listener's
port written as PORT (it differs from run to run). bench/run uses it to check that the C client
sends exactly what kavo sends.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    token, out = sys.argv[1], sys.argv[2]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    with tempfile.TemporaryDirectory() as folder:
        settings = os.path.join(folder, "local-api.json")
        with open(settings, "w") as f:
            json.dump({"enabled": True, "port": listener.getsockname()[1], "token": token}, f)
        command = [settings if a == "{settings}" else a for a in sys.argv[4:]]
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        conn, _ = listener.accept()
        request = read_request(conn)
        body = b'{"ok":true,"data":{}}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        conn.close()
        child.wait(timeout=10)
    port = listener.getsockname()[1]
    request = request.replace(b"127.0.0.1:%d" % port, b"127.0.0.1:PORT")
    with open(out, "wb") as f:
        f.write(request)


if __name__ == "__main__":
    main()
