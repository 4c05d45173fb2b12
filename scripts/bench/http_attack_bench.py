#!/usr/bin/env python3
"""The daemon under hostile clients: its resident memory and GET /health latency during each attack,
beside the same figures under normal load alone.

Normal load is wrk on GET /health (16 keep-alive connections): its throughput and p99. Beside it a light
probe, one more client asking GET /health every 5 ms on a fresh connection each time, gives the latency
a new client sees. Each attack runs from this script (asyncio, standard library only) while both go on;
the daemon's resident memory is sampled every 20 ms.
Goal: /health p99 under 50 ms and resident memory under 200 MB during every attack.

Usage: scripts/bench/http_attack_bench.py [--build build] [--seconds 10] [--only NAME ...]
Needs wrk (Debian package).
"""
import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class MemorySampler:
    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0.0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def wrk(port, seconds, path="/health", connections=16, threads=2, script=None):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)

    def ms(text):
        value = float(re.match(r"[\d.]+", text).group())
        return value * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[re.search(r"[a-z]+$", text).group()]

    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "p99_ms": ms(p99.group(1)) if p99 else float("nan"),
        "errors": errors.group(1) if errors else "",
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
    }


class Probe:
    """A new connection every 5 ms asking GET /health; latencies in ms of those answered."""

    def __init__(self, port):
        self.port, self.lat, self.failed, self._stop = port, [], 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        req = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nConnection: close\r\n\r\n".encode()
        while not self._stop.is_set():
            t0 = time.perf_counter()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(req)
                    data = b""
                    while not data.endswith(b"ok"):
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                if data.startswith(b"HTTP/1.1 200") and data.endswith(b"ok"):
                    self.lat.append((time.perf_counter() - t0) * 1000)
                else:
                    self.failed += 1
            except OSError:
                self.failed += 1
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def p(self, q):
        if not self.lat:
            return float("nan")
        xs = sorted(self.lat)
        return xs[min(len(xs) - 1, int(q * len(xs)))]


# ---- attacks: each runs until `stop` is set ------------------------------------------------------


async def endless(port, stop, head, filler, clients):
    """Clients that send a request part without end, reconnecting whenever the daemon closes."""

    async def one():
        while not stop.is_set():
            w = None
            try:
                _, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(head)
                while not stop.is_set():
                    w.write(filler)
                    await w.drain()
            except (ConnectionError, OSError):
                await asyncio.sleep(0.001)
            finally:
                if w is not None:
                    w.close()

    await asyncio.gather(*(one() for _ in range(clients)))


async def slow_loris(port, stop, clients):
    """Clients that send their head one byte at a time, a second apart."""

    async def one():
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(b"GET /health HTTP/1.1\r\n")
                while not stop.is_set():
                    await asyncio.sleep(1)
                    w.write(b"X")
                    await w.drain()
            except (ConnectionError, OSError):
                await asyncio.sleep(0.05)

    await asyncio.gather(*(one() for _ in range(clients)))


async def idle_flood(port, stop, clients):
    """Connections that are opened and never speak, replaced as the daemon sheds them."""
    held = []

    async def opener():
        while not stop.is_set():
            held[:] = [w for w in held if not w.is_closing()]
            while len(held) < clients and not stop.is_set():
                try:
                    _, w = await asyncio.open_connection("127.0.0.1", port)
                    held.append(w)
                except OSError:
                    await asyncio.sleep(0.01)
            await asyncio.sleep(0.2)

    await opener()
    for w in held:
        w.close()


async def unauthenticated_posts(port, stop, clients):
    """POST /api/mcp with a 2 MiB body and no token, again and again."""
    head = (f"POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {2 * 1024 * 1024}\r\n\r\n").encode()
    body = b" " * (2 * 1024 * 1024)
    count = [0]

    async def one():
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(head)
                w.write(body)
                await w.drain()
                line = await r.readline()
                if line.startswith(b"HTTP/1.1 401"):
                    count[0] += 1
                w.close()
            except (ConnectionError, OSError):
                await asyncio.sleep(0.001)

    await asyncio.gather(*(one() for _ in range(clients)))
    return count[0]


async def initialize_flood(port, stop, token, clients):
    """MCP initialize over kept-alive connections, as fast as the daemon answers."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2024-11-05",
                                  "clientInfo": {"name": "n" * 200, "version": "1"}}}).encode()
    req = (f"POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
           f"Authorization: Bearer {token}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    count = [0]

    async def one():
        r, w = await asyncio.open_connection("127.0.0.1", port)
        while not stop.is_set():
            w.write(req)
            await w.drain()
            head = await r.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            await r.readexactly(length)
            count[0] += 1
        w.close()

    await asyncio.gather(*(one() for _ in range(clients)))
    return count[0]


def run_attack(coro_factory):
    stop = threading.Event()
    result = {}

    def runner():
        async def main():
            astop = asyncio.Event()

            async def watch():
                while not stop.is_set():
                    await asyncio.sleep(0.05)
                astop.set()

            w = asyncio.ensure_future(watch())
            result["value"] = await coro_factory(astop)
            await w

        asyncio.run(main())

    t = threading.Thread(target=runner, daemon=True)
    t.start()
    return stop, t, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--daemon-nofile", type=int, default=8192,
                    help="the daemon's descriptor limit, below the idle flood so that it must shed")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: apt-get install wrk")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="pexa-attack-")
    for d in ("home", "data", "desk"):
        os.makedirs(os.path.join(work, d))
    with open(os.path.join(work, "data", "config.json"), "w") as f:
        f.write('{"port":0}')
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"),
           "PEXA_APP_DATA": os.path.join(work, "data"), "QUORVANE_DESK_HOME": os.path.join(work, "desk")}
    daemon = subprocess.Popen(["prlimit", f"--nofile={args.daemon_nofile}:{args.daemon_nofile}", "--",
                               os.path.join(args.build, "bin", "pexa-server")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = daemon.stdout.readline()
    port = int(line.strip().rsplit(":", 1)[1])
    token = open(os.path.join(work, "data", "mcp_token")).read().strip()
    secs = args.seconds
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    chunked = b"POST /api/tool/list_qacs HTTP/1.1\r\n" + host + \
        b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    attacks = {
        "chunk-extension": lambda s: endless(port, s, chunked + b"2;x=", b"e" * 65536, 64),
        "endless-header": lambda s: endless(port, s, b"GET /health HTTP/1.1\r\n" + host + b"X-A: ", b"h" * 65536, 64),
        "endless-trailer": lambda s: endless(port, s, chunked + b"2\r\n{}\r\n0\r\nX-T: ", b"t" * 65536, 64),
        "slow-loris": lambda s: slow_loris(port, s, 2000),
        "idle-flood": lambda s: idle_flood(port, s, min(15000, hard - 1000)),
        "mcp-2mib-no-token": lambda s: unauthenticated_posts(port, s, 64),
        "mcp-initialize": lambda s: initialize_flood(port, s, token, 16),
    }
    if args.only:
        attacks = {k: v for k, v in attacks.items() if k in args.only}

    print(f"daemon port {port}, descriptor limit {args.daemon_nofile}, {os.cpu_count()} cores, {secs} s per "
          "phase; /health by wrk -t2 -c16")
    print(f"{'phase':<20} {'wrk req/s':>10} {'wrk p99':>8} {'new p50':>8} {'new p99':>8} {'peak MiB':>9}  notes"
          "  (latencies in ms)")
    time.sleep(0.5)

    def row(name, load, probe, peak, note=""):
        if probe.failed:
            note += f" probe failures {probe.failed}"
        print(f"{name:<20} {load['rps']:>10.0f} {load['p99_ms']:>8.2f} {probe.p(0.5):>8.2f} {probe.p(0.99):>8.2f} "
              f"{peak:>9.1f}  {note} {load['errors']}")

    # MCP ping (POST /api/mcp with the token) on the fresh daemon and again after every attack.
    lua = os.path.join(work, "ping.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.body = \'{"jsonrpc":"2.0","id":1,"method":"ping"}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["Authorization"] = "Bearer {token}"\n'
                'wrk.headers["Mcp-Session-Id"] = "bench"\n')
    fresh_ping = wrk(port, secs, "/api/mcp", script=lua)
    print(f"{'mcp ping, fresh':<20} {fresh_ping['rps']:>10.0f} {fresh_ping['p99_ms']:>8.2f}")
    with MemorySampler(daemon.pid) as mem, Probe(port) as probe:
        base = wrk(port, secs)
    row("normal load", base, probe, mem.peak)
    for name, factory in attacks.items():
        stop, thread, result = run_attack(factory)
        time.sleep(1)  # the attack in full swing
        with MemorySampler(daemon.pid) as mem, Probe(port) as probe:
            load = wrk(port, secs)
        stop.set()
        thread.join(timeout=30)
        note = f"attack answered {result['value']}" if result.get("value") is not None else ""
        if load["non2xx"]:
            note += f" non-2xx {load['non2xx']}"
        row(name, load, probe, mem.peak, note)
        time.sleep(1)
    ping = wrk(port, secs, "/api/mcp", script=lua)
    print(f"{'mcp ping after all':<20} {ping['rps']:>10.0f} {ping['p99_ms']:>8.2f} {'':>8} {'':>8} "
          f"{rss_mib(daemon.pid):>9.1f}")
    daemon.send_signal(signal.SIGKILL)
    daemon.wait()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
