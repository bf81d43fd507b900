#!/usr/bin/env python3
"""A stand-in app that answers every request with the same large envelope.

    big_reply_server.py DIR ZEROS

Writes DIR/local-api.json (a free port, token "bench-token") and DIR/body.json, the envelope
{"ok":true,"data":[0,0,...]} with ZEROS zeros, then prints "listening" and answers every
request on 127.0.0.1, each on a thread of its own, with that body until it is killed.
"""
import json
import socket
import sys
import threading


def main():
    folder, zeros = sys.argv[1], int(sys.argv[2])
    body = b'{"ok":true,"data":[' + b",".join([b"0"] * zeros) + b"]}"
    with open(f"{folder}/body.json", "wb") as f:
        f.write(body)
    reply = (
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        + f"Content-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    with open(f"{folder}/local-api.json", "w") as f:
        json.dump({"enabled": True, "port": port, "token": "bench-token"}, f)
    print("listening", len(reply), flush=True)

    def answer(conn):
        with conn:
            # The request is small; read until the end of its headers and body.
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            conn.sendall(reply)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
