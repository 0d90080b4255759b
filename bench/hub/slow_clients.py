#!/usr/bin/env python3
"""Holds N slow clients on a server (each sends a request head one byte a second and never finishes it) and
measures GET /api/health meanwhile: prints the count of answers, p50, p99 and the worst latency in ms.

    slow_clients.py PORT [CLIENTS] [PROBES]
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 300
probes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
head = b"POST /api/nodes/register HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"

slow = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    slow.append(s)
stop = threading.Event()


def trickle():
    at = 0
    while not stop.is_set() and at < len(head):
        for s in slow:
            try:
                s.send(head[at:at + 1])
            except OSError:
                pass
        at += 1
        stop.wait(1.0)


feeder = threading.Thread(target=trickle, daemon=True)
feeder.start()
time.sleep(1.0)

latencies = []
failures = 0
for _ in range(probes):
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                got = s.recv(4096)
                if not got:
                    break
                answer += got
        if answer.startswith(b"HTTP/1.1 200"):
            latencies.append((time.perf_counter() - started) * 1000)
        else:
            failures += 1
    except OSError:
        failures += 1
    time.sleep(0.02)
stop.set()
open_still = 0
for s in slow:
    s.setblocking(False)
    try:
        s.recv(1)  # b"": the server closed it
    except BlockingIOError:
        open_still += 1  # nothing to read and not closed
    except OSError:
        pass
    s.close()

latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(len(latencies) * p))] if latencies else float("nan")
print(f"slow clients: {clients} (still connected at the end: {open_still})")
print(f"health answers: {len(latencies)} of {probes}, failures {failures}")
print(f"health latency ms: p50 {pct(0.5):.2f}  p99 {pct(0.99):.2f}  max {latencies[-1] if latencies else float('nan'):.2f}")
