#!/usr/bin/env python3
"""Opens N connections that each ask for a large file and never read, then asks for /api/health on a fresh
connection and times its first answer. With --memory it also samples the host's TCP memory (/proc/net/sockstat,
"TCP: ... mem", in pages) while the clients hold on, and again AFTER seconds later (the server's write limit plus
the settling time), counting the sockets left in FIN-WAIT-1, before the clients go.

    unread_clients.py PORT N FILE_PATH [--memory AFTER]

Prints one line: "health_ms mem_before_mib mem_during_mib mem_after_mib fin_wait1_after" (memory fields are "-"
without --memory). health_ms is "-" when no answer came within 30 s.
"""
import os
import socket
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2])
file_path = sys.argv[3]
memory_after = float(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--memory" else None
page_mib = os.sysconf("SC_PAGE_SIZE") / (1024 * 1024)


def tcp_memory_mib():
    with open("/proc/net/sockstat") as stats:
        for line in stats:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * page_mib
    return 0.0


def fin_wait1_sockets():
    """Sockets of this network namespace in FIN-WAIT-1 (state 04 of /proc/net/tcp)."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                total += sum(1 for row in rows if row.split()[3] == "04")
        except OSError:
            pass
    return total


def first_health_answer_ms():
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as probe:
            probe.sendall(b"GET /api/health HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                got = probe.recv(4096)
                if not got:
                    break
                answer += got
        if answer.startswith(b"HTTP/1.1 200"):
            return (time.perf_counter() - started) * 1000
    except OSError:
        pass
    return None


before = tcp_memory_mib()
request = ("GET %s HTTP/1.1\r\nHost: hub\r\n\r\n" % file_path).encode()
clients = []
for index in range(count):
    # From 127.0.0.2 on, 250 to an address: under hub-api's cap per address, and apart from the probe's 127.0.0.1.
    client = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + index // 250}", 0))
    client.sendall(request)
    clients.append(client)
sent_at = time.monotonic()
health = first_health_answer_ms()
during = after = fin_wait1 = None
if memory_after is not None:
    # The clients' answers are written while they connect; a few seconds in, every send buffer is as full as the
    # server lets it become. The largest sample before the write limit is the figure "during".
    during = 0.0
    while time.monotonic() - sent_at < 8:
        during = max(during, tcp_memory_mib())
        time.sleep(0.25)
    time.sleep(max(0.0, memory_after - (time.monotonic() - sent_at)))
    after = tcp_memory_mib()
    fin_wait1 = fin_wait1_sockets()
for client in clients:
    client.close()


def shown(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


print(shown(health, 1), shown(before if memory_after is not None else None), shown(during), shown(after),
      shown(fin_wait1))
