#!/usr/bin/env python3
"""Load on the console from many LAN-side clients at once (console_load.sh
runs it inside a namespace of its own): open event streams, clients that
trickle a header line a second, and one good client timing GET /api/state.

Usage: console_load.py PORT SERVER_PID STREAMS TRICKLERS SECONDS
Prints one line per figure; everything stops by itself after the run.
"""
import asyncio
import http.client
import os
import statistics
import subprocess
import sys
import time

PORT, PID, STREAMS, TRICKLERS, SECONDS = (int(a) for a in sys.argv[1:6])
PER_SOURCE = 50  # below the console's per-address cap
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_split():
    """User and system CPU seconds of the server so far."""
    with open(f"/proc/{PID}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def cpu_seconds():
    return sum(cpu_split())


def rss_bytes():
    with open(f"/proc/{PID}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def threads():
    return len(os.listdir(f"/proc/{PID}/task"))


def source(base, i):
    return f"{base}.{1 + i // PER_SOURCE}"


GOOD_CLIENT = r"""
import http.client, sys, time
port, n, gap = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
out = []
for _ in range(n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    t = time.perf_counter()
    try:
        c.request("GET", "/api/state")
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000 if r.status == 200 else -1)
    except Exception:
        out.append(-1)
    c.close()
    time.sleep(gap)
print(" ".join(f"{x:.3f}" for x in out))
"""


def good_client(count, gap):
    """Latencies in ms of sequential requests on fresh connections (-1: failed)."""
    out = subprocess.run([sys.executable, "-c", GOOD_CLIENT, str(PORT), str(count), str(gap)],
                         capture_output=True, text=True, timeout=count * (gap + 10) + 30)
    return [float(x) for x in out.stdout.split()]


def p(values, q):
    ok = sorted(v for v in values if v >= 0)
    if not ok:
        return float("nan")
    return ok[min(len(ok) - 1, int(q * len(ok)))]


async def stream(i, opened, stop):
    r, w = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source("127.0.1", i), 0))
    w.write(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await w.drain()
    first = True
    while not stop.is_set():
        data = await r.read(65536)
        if not data:
            break
        if first and b"event: state" in data:
            first = False
            opened.append(i)
    w.close()


async def trickler(i, stop, stats):
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source("127.0.2", i), 0))
        except OSError:
            await asyncio.sleep(0.5)
            continue
        stats["connections"] += 1
        began = time.monotonic()
        try:
            w.write(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            n = 0
            while not stop.is_set():
                await asyncio.sleep(1)
                w.write(b"X-Slow-%d: 1\r\n" % n)
                await w.drain()
                n += 1
                if r.at_eof():
                    break
                try:
                    data = await asyncio.wait_for(r.read(1), 0.01)
                    if not data:
                        break
                    stats["answered"] += 1
                    break
                except asyncio.TimeoutError:
                    pass
        except (ConnectionError, OSError):
            pass
        stats["held"].append(time.monotonic() - began)
        w.close()


def state_size():
    """Bytes of one state document, the body every event carries."""
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    c.request("GET", "/api/state")
    body = c.getresponse().read()
    c.close()
    return len(body)


async def main():
    print(f"state document: {state_size()} bytes")
    anchor = good_client(200, 0.01)
    print(f"anchor: GET /api/state on an idle console p50 {p(anchor, 0.5):.2f} ms p99 {p(anchor, 0.99):.2f} ms")
    rss0, threads0 = rss_bytes(), threads()
    c0, t0 = cpu_seconds(), time.monotonic()
    await asyncio.sleep(10)
    idle_cpu = 100 * (cpu_seconds() - c0) / (time.monotonic() - t0)
    print(f"server CPU without streams (relay and console at rest): {idle_cpu:.2f} % of a core")

    stop = asyncio.Event()
    opened = []
    tasks = [asyncio.create_task(stream(i, opened, stop)) for i in range(STREAMS)]
    deadline = time.monotonic() + 30
    while len(opened) < STREAMS and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    await asyncio.sleep(2)
    rss1, threads1 = rss_bytes(), threads()
    print(f"streams open: {len(opened)} of {STREAMS}; server threads {threads0} -> {threads1}")
    print(f"memory per open stream: {(rss1 - rss0) / max(1, len(opened)) / 1024:.1f} KiB "
          f"(RSS {rss0 / 1048576:.1f} -> {rss1 / 1048576:.1f} MiB)")
    (u0, k0), t0 = cpu_split(), time.monotonic()
    await asyncio.sleep(10)
    (u1, k1), t1 = cpu_split(), time.monotonic()
    c0, c1 = u0 + k0, u1 + k1
    stream_cpu = 100 * (c1 - c0) / (t1 - t0)
    print(f"server CPU with {len(opened)} idle streams: {stream_cpu:.2f} % of a core "
          f"({stream_cpu - idle_cpu:.2f} % for the streams; {100 * (k1 - k0) / (t1 - t0):.2f} % in the kernel)")

    stats = {"connections": 0, "answered": 0, "held": []}
    tasks += [asyncio.create_task(trickler(i, stop, stats)) for i in range(TRICKLERS)]
    await asyncio.sleep(3)
    c0, t0 = cpu_seconds(), time.monotonic()
    loop = asyncio.get_running_loop()
    loaded = await loop.run_in_executor(None, good_client, int(SECONDS / 0.05), 0.05)
    c1, t1 = cpu_seconds(), time.monotonic()
    failures = sum(1 for v in loaded if v < 0)
    print(f"under {len(opened)} streams + {TRICKLERS} tricklers: GET /api/state p50 {p(loaded, 0.5):.2f} ms "
          f"p99 {p(loaded, 0.99):.2f} ms max {max(loaded):.2f} ms, {failures} failed of {len(loaded)}")
    print(f"p99 ratio loaded/idle anchor: {p(loaded, 0.99) / p(anchor, 0.99):.2f}")
    print(f"server CPU meanwhile: {100 * (c1 - c0) / (t1 - t0):.2f} % of a core")
    held = stats["held"]
    if held:
        print(f"trickling connections: {stats['connections']} opened, {stats['answered']} answered, "
              f"held {statistics.median(held):.1f} s median, {max(held):.1f} s longest")
    stop.set()
    await asyncio.sleep(1.5)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main())
