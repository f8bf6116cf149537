#!/usr/bin/env python3
"""Trickling attackers against the console and one good LAN client timing it.

Usage: console_lockout.py <console ip> <port> <good ip> <token|-> <seconds> <attacker ip>...

Every attacker address keeps up to 70 connections (more than the per-address
cap) open, each sending the header of a POST /api/config that announces a
1 MiB body and then one body byte every 10 s; a closed connection is opened
again at once. Meanwhile the good client, from its own address, opens a fresh
connection for GET /api/state every 100 ms and times the whole answer, in a
process of its own: first 5 s on the idle console (the anchor), then under the
attack. After <seconds> of attack everything stops; one JSON line with the
figures is printed.
"""
import json
import os
import selectors
import socket
import sys
import time

PER_ADDRESS = 70
TRICKLE_EVERY = 10.0
GOOD_EVERY = 0.1
GOOD_TIMEOUT = 5.0
IDLE_SECONDS = 5.0


def good_client(host, port, good_ip, token, seconds):
    """Times GET /api/state on fresh connections; returns (times, failed)."""
    tq = "" if token == "-" else "?token=" + token
    req = ("GET /api/state%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (tq, host, port)).encode()
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        data = b""
        try:
            with socket.create_connection((host, port), timeout=GOOD_TIMEOUT, source_address=(good_ip, 0)) as s:
                s.sendall(req)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass
        if data.startswith(b"HTTP/1.1 200"):
            times.append(time.monotonic() - started)
        else:
            failed += 1
        time.sleep(max(0.0, GOOD_EVERY - (time.monotonic() - started)))
    return times, failed


def figures(times, failed):
    times = sorted(times)

    def pct(p):
        return round(times[min(len(times) - 1, int(p * len(times)))] * 1000, 2) if times else None

    return {"ok": len(times), "failed": failed, "p50ms": pct(0.5), "p99ms": pct(0.99),
            "maxms": round(times[-1] * 1000, 2) if times else None}


def measured_in_child(fn):
    """Runs fn in a process of its own; returns a callable that waits for its JSON."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(fn()).encode())
        os._exit(0)
    os.close(w)

    def wait():
        data = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
        os.waitpid(pid, 0)
        return json.loads(data)

    return wait


def main():
    host, port, good_ip, token, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
    attackers = sys.argv[6:]
    sel = selectors.DefaultSelector()
    head = (
        "POST /api/config HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
        "Content-Length: 1048576\r\n\r\n" % (host, port)
    ).encode()
    conns = {}  # socket -> [source, next byte time]
    opened = 0
    answered = 0

    def open_one(src):
        nonlocal opened
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((src, 0))
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        opened += 1
        conns[s] = [src, 0.0, False]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(s):
        src = conns.pop(s)[0]
        sel.unregister(s)
        s.close()
        return src

    idle = measured_in_child(lambda: figures(*good_client(host, port, good_ip, token, IDLE_SECONDS)))()
    # Forked before the attack opens a socket, so it holds none of them.
    loaded = measured_in_child(lambda: figures(*good_client(host, port, good_ip, token, seconds)))
    for src in attackers:
        for _ in range(PER_ADDRESS):
            open_one(src)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        for key, mask in sel.select(timeout=0.005):
            s = key.fileobj
            state = conns.get(s)
            if state is None:
                continue
            if mask & selectors.EVENT_WRITE and not state[2]:
                try:
                    s.send(head)
                    state[2] = True
                    state[1] = now + TRICKLE_EVERY
                    sel.modify(s, selectors.EVENT_READ)
                except OSError:
                    open_one(drop(s))
                continue
            if mask & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    answered += 1
                open_one(drop(s))
        for s, state in list(conns.items()):
            if state[2] and now >= state[1]:
                try:
                    s.send(b"{")
                    state[1] = now + TRICKLE_EVERY
                except OSError:
                    open_one(drop(s))
    held = len(conns)
    for s in list(conns):
        drop(s)
    print(json.dumps({
        "attackerConnectionsOpened": opened, "attackerAnswers": answered, "attackerHeldAtEnd": held,
        "idle": idle, "underAttack": loaded(),
    }))


if __name__ == "__main__":
    main()
