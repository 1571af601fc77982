#!/usr/bin/python3
"""Figures of the console under hostile clients, for one or more kiv binaries
in the same run (say the one before a change and the one after):

- open check: the anonymous memory (RssAnon) a kiv holds while N peers without
  credentials each send one whole message of the largest size /importfile
  takes (data.maxsize 200 MiB: 201 MiB) before the open check has refused them;
- monitor slots: sixteen viewers ask for a sample an hour and drop their
  connections; how long until a new viewer gets a stream;
- logins: as many wrong passwords as the server takes in a burst from one
  address, by form and by header credentials: how many were checked (answered
  "Login Failed" / 401) and how many refused unchecked (429), how long the burst
  took, and how long until the right password then works;
- cross-origin: the monitor stream opened with another site's Origin, and an
  absolute-form DELETE with a matching Origin.

usage: console_hostile.py --kiv build/base/src/kiv --kiv build/release/src/kiv [--peers 4]
"""
import argparse
import asyncio
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
from console_peer import Curl, Server, cookie_suffix  # noqa: E402

import websockets  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", action="append", required=True)
parser.add_argument("--peers", type=int, default=4)
parser.add_argument("--form-burst", type=int, default=2000)
parser.add_argument("--header-burst", type=int, default=1000)
ARGS = parser.parse_args()
MIB = 1 << 20


def rss_anon_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_check(server, peers):
    """RssAnon before and while `peers` refused peers push a 201 MiB message each."""
    size = 201 * MIB
    before = rss_anon_mib(server.proc.pid)
    socks = []
    for _ in range(peers):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall(("GET /importfile HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (server.port, server.base)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        s.sendall(bytes([0x82, 0xFF]) + size.to_bytes(8, "big") + b"\0\0\0\0")
        s.setblocking(False)
        socks.append([s, 0])
    chunk = bytes(4 * MIB)
    peak = before
    deadline = time.monotonic() + 1.8  # a refused check closes 2 s after its answer
    while time.monotonic() < deadline:
        for entry in socks:
            s, sent = entry
            if sent < size:
                try:
                    entry[1] += s.send(chunk[:min(len(chunk), size - sent)])
                except (BlockingIOError, OSError):
                    pass
        peak = max(peak, rss_anon_mib(server.proc.pid))
    pushed = sum(e[1] for e in socks) / MIB
    for s, _ in socks:
        s.close()
    return before, peak, pushed


async def monitor_slots(server, cookie):
    url = "ws://127.0.0.1:%d/monitorData" % server.port

    async def viewer(interval):
        ws = await websockets.connect(url, origin=server.base, extra_headers=cookie, close_timeout=1,
                                      ping_interval=None)
        await ws.send(interval)
        await asyncio.wait_for(ws.recv(), 10)
        return ws

    left = []
    deadline = time.monotonic() + 20
    while len(left) < 16 and time.monotonic() < deadline:  # earlier streams may still be ending
        try:
            left.append(await viewer("3600"))
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
    for ws in left:
        ws.transport.abort()
    start = time.monotonic()
    while time.monotonic() - start < 20:
        try:
            ws = await viewer("1")
            await ws.close()
            return time.monotonic() - start
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            await asyncio.sleep(0.05)
    return None


def login_status(conn, form, pwd):
    """One login of root with `pwd` on `conn`: by form, or by header credentials."""
    if form:
        conn.request("POST", "/login", "type=1&name=root&pwd=" + pwd,
                     {"Content-Type": "application/x-www-form-urlencoded"})
    else:
        conn.request("DELETE", "/delete/none", headers={"username": "root", "password": pwd})
    r = conn.getresponse()
    r.read()
    return r.status


def burst(server, count, form):
    """`count` wrong passwords over one keep-alive connection; then the right one
    until it works. Answers by status, the burst's time, the wait for the right one."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    statuses = {}
    start = time.monotonic()
    for _ in range(count):
        status = login_status(conn, form, "wrong")
        statuses[status] = statuses.get(status, 0) + 1
    took = time.monotonic() - start
    start = time.monotonic()
    while login_status(conn, form, "bench-pw") != (302 if form else 200):
        time.sleep(0.1)
    conn.close()
    return statuses, took, time.monotonic() - start


def cross_origin(server, cookie):
    async def go():
        try:
            async with websockets.connect("ws://127.0.0.1:%d/monitorData" % server.port,
                                          origin="http://evil.example", extra_headers=cookie, close_timeout=1) as ws:
                await ws.send("1")
                await asyncio.wait_for(ws.recv(), 10)
                return "sample read"
        except websockets.InvalidStatusCode as e:
            return "refused %d" % e.status_code
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            return "no sample"
    return asyncio.run(go())


def one(kiv):
    root = tempfile.mkdtemp(prefix="kiv_hostile_bench_")
    server = Server(os.path.abspath(kiv), root, {"adminusername": "root", "adminpassword": "bench-pw",
                                                 "data.maxsize": 200 * 1024, "filesize": 1024}).start()
    try:
        print("== %s" % kiv)
        before, peak, pushed = open_check(server, ARGS.peers)
        print("open check: %d refused peers pushed %.0f MiB; RssAnon %.0f -> %.0f MiB (+%.0f MiB per peer)"
              % (ARGS.peers, pushed, before, peak, (peak - before) / ARGS.peers))
        time.sleep(3)
        admin = Curl(server, root, "admin")
        admin.login("root", "bench-pw")
        name = "t" + cookie_suffix(server.node_id())
        with open(admin.jar) as f:
            sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
        cookie = {"Cookie": "%s=%s" % (name, sid)}
        print("monitor with another site's Origin: %s" % cross_origin(server, cookie))
        freed = asyncio.run(monitor_slots(server, cookie))
        print("monitor: 16 peers of 3600 s dropped; a new viewer streams after %s"
              % ("%.2f s" % freed if freed is not None else "more than 20 s"))
        up = Curl(server, root, "up")
        up.request("/append/", form={"filename": "x/keep"}, files={"file": ("f", b"k")},
                   headers={"username": "root", "password": "bench-pw"}, origin=False)
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-b", admin.jar, "-X",
                               "DELETE", "--request-target", "http://evil.example/delete/x/keep", "-H",
                               "Origin: http://evil.example", server.base + "/"],
                              capture_output=True, text=True).stdout
        print("absolute-form DELETE with Origin http://evil.example: %s" % code)
        for form, count in [(True, ARGS.form_burst), (False, ARGS.header_burst)]:
            statuses, took, wait = burst(server, count, form)
            print("%s: %d wrong passwords in %.2f s, answers %s; right password works after %.1f s"
                  % ("form" if form else "header credentials", count, took, statuses, wait))
        warns = [line for line in server.output().splitlines() if "login" in line and "WARN" in line]
        print("WARN lines about logins: %d" % len(warns))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    for k in ARGS.kiv:
        one(k)
