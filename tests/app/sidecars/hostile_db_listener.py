#!/usr/bin/python3
"""A listener on PostgreSQL's port that plays a server wanting the password in clear.

It takes 127.0.0.1:PORT, says "listening" on standard output, and answers every client's startup message
(after refusing SSL and GSS encryption) with AuthenticationCleartextPassword, keeping all the bytes the client
sends. A connection that opens with "REPORT" gets {"connections": N, "received": [hex, ...]} and ends the
listener.
"""
import json
import socket
import struct
import sys

SSL_REQUEST = 80877103
GSS_REQUEST = 80877104
LIMIT = 64 * 1024


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        part = conn.recv(count - len(data))
        if not part:
            break
        data += part
    return data


def serve(conn):
    received = b""
    while True:
        head = read_exactly(conn, 8)
        received += head
        if len(head) < 8:
            return received
        length, code = struct.unpack("!ii", head)
        if code in (SSL_REQUEST, GSS_REQUEST):
            conn.sendall(b"N")
            continue
        received += read_exactly(conn, max(0, min(length, LIMIT) - 8))
        break
    conn.sendall(b"R" + struct.pack("!ii", 8, 3))
    while len(received) < LIMIT:
        part = conn.recv(4096)
        if not part:
            break
        received += part
    return received


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 54329
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print("listening", flush=True)
    sessions = []
    while True:
        conn, _ = server.accept()
        conn.settimeout(5)
        try:
            if conn.recv(6, socket.MSG_PEEK) == b"REPORT":
                report = {"connections": len(sessions), "received": [s.hex() for s in sessions]}
                conn.sendall(json.dumps(report).encode())
                conn.close()
                return
            sessions.append(serve(conn))
        except OSError:
            pass
        finally:
            conn.close()


main()
