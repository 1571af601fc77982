#!/usr/bin/python3
"""What the console's WebSocket messages and file listing cost a running kiv,
for one or more kiv binaries in the same run (say the one before a change and
the one after). Each figure is the peak anonymous memory (RssAnon) over the
idle process and the server's CPU seconds, sampled from /proc.

- messages: per WebSocket route, --peers connections each send --flood MiB in
  1 MiB fragments without the final one (export routes as the observer view,
  import routes as the administrator, the monitor with a session cookie); the
  tool's export of a file runs beside each flood and its exit code is shown;
- listing: --files files of --file-mib MiB of compressible text stored over RPC
  (so compressed), then "/filedata" as the observer: searchType=2 with the
  files' prefix and searchType=1 with a page of 1000, one alone and three at
  once, with the time each took and the rows answered.

usage: console_memory.py --kiv /work/baseline/release/src/kiv --kiv build/release/src/kiv
                         [--genpy build/release/tests/level1/gen-py] [--parts messages,listing]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
from console_peer import Curl, Server, cookie_suffix, with_accounts  # noqa: E402
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", action="append", required=True)
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--parts", default="messages,listing")
parser.add_argument("--peers", type=int, default=8)
parser.add_argument("--flood", type=int, default=150, help="MiB each peer sends")
parser.add_argument("--files", type=int, default=250)
parser.add_argument("--file-mib", type=int, default=4)
parser.add_argument("--routes", default="/monitorData,/export,/exportincr,/exportfile,/import,/importfile")
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)
MIB = 1 << 20


class Probe:
    """Samples a process's RssAnon every 20 ms while it runs; its CPU seconds."""

    def __init__(self, pid):
        self.pid = pid
        self.idle = self.rss()
        self.peak = self.idle
        self.cpu0 = self.cpu()
        self.on = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def rss(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def run(self):
        while self.on:
            self.peak = max(self.peak, self.rss())
            time.sleep(0.02)

    def stop(self):
        self.on = False
        self.thread.join()
        return self.peak - self.idle, self.cpu() - self.cpu0


def session_cookie(server, user, pwd):
    c = Curl(server, server.root, "b%d" % id(object()))
    assert c.login(user, pwd).status == 302
    name = "t" + cookie_suffix(server.node_id())
    with open(c.jar) as f:
        sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
    return c, "%s=%s" % (name, sid)


def handshake(server, path, headers):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    extra = "".join("%s: %s\r\n" % kv for kv in headers.items())
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n%s\r\n"
               % (path, server.port, server.base, extra)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            break
        head += got
    assert head.startswith(b"HTTP/1.1 101"), head[:80]
    return s


def frame(opcode, payload, fin):
    """A masked client frame (mask key 0, so the payload goes as it is)."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def flood(server, path, cookie):
    """--peers connections on `path` each send --flood MiB of one message in
    1 MiB fragments, never the last; the tool exports a file beside them."""
    if path == "/monitorData":
        headers = {"Cookie": cookie}
    elif path.startswith("/import"):
        headers = {"username": "root", "password": "root-pw"}
    else:
        headers = {"username": "view", "password": "view-pw"}
    socks = [handshake(server, path, headers) for _ in range(ARGS.peers)]
    time.sleep(0.3)
    probe = Probe(server.proc.pid)
    first, more = frame(0x2, bytes(MIB), False), frame(0x0, bytes(MIB), False)
    state = [[s, 0, 0, False] for s in socks]  # socket, fragments sent, bytes of the current one, ended
    for e in state:
        e[0].setblocking(False)
    tool = subprocess.Popen([os.path.abspath(server.kiv), "-s", "export", "-host", "127.0.0.1:%d" % server.port,
                             "-user", "root", "-pwd", "root-pw", "-file", "-start", "1", "-limit", "5",
                             "-o", os.path.join(server.root, "beside%d.dump" % time.monotonic_ns())],
                            cwd=server.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    started = time.monotonic()
    deadline = started + 120
    while time.monotonic() < deadline and not all(e[3] or e[1] >= ARGS.flood for e in state):
        for e in state:
            if e[3] or e[1] >= ARGS.flood:
                continue
            data = first if e[1] == 0 else more
            try:
                n = e[0].send(data[e[2]:])
                e[2] += n
                if e[2] == len(data):
                    e[1], e[2] = e[1] + 1, 0
            except BlockingIOError:
                pass
            except OSError:
                e[3] = True
        time.sleep(0.001)
    time.sleep(1)
    out, _ = tool.communicate(timeout=300)
    grew, cpu = probe.stop()
    pushed = sum(e[1] for e in state)
    ended = sum(1 for e in state if e[3])
    codes = []
    for e in state:
        e[0].setblocking(True)
        e[0].settimeout(0.2)
        try:
            data = e[0].recv(64)
            if len(data) >= 4 and data[0] & 0x0F == 0x8:
                codes.append(int.from_bytes(data[2:4], "big"))
        except OSError:
            pass
        e[0].close()
    print("  %-12s +%7.0f MiB  cpu %6.2f s  pushed %5d MiB  ended %d/%d  close codes %s  tool exit %d (%s)"
          % (path, grew, cpu, pushed, ended, len(state), sorted(set(codes)) or "-", tool.returncode,
             out.decode(errors="replace").strip().splitlines()[-1][:60] if out else ""))
    time.sleep(2)


def compressible(i, size):
    words = [b"storage ", b"listing ", b"console ", b"file %d " % i, b"\n"]
    out = bytearray()
    k = 0
    while len(out) < size:
        out += words[k % len(words)]
        k += 1
    return bytes(out[:size])


def listing(server, rpc_port):
    kivrun.store(rpc_port, "root-pw", (("big/f%03d" % i, compressible(i, ARGS.file_mib * MIB))
                                       for i in range(ARGS.files)))
    viewer, _ = session_cookie(server, "view", "view-pw")
    for name, form in (("searchType=2&prevName=big/", {"searchType": "2", "prevName": "big/"}),
                       ("searchType=1&pagecount=1000", {"searchType": "1", "pageNumber": "1", "pagecount": "1000"})):
        for together in (1, 3):
            time.sleep(1)
            probe = Probe(server.proc.pid)
            took, rows = [], []

            def ask():
                t = time.monotonic()
                try:
                    a = viewer.request("/filedata", data=form) if together == 1 else \
                        Curl(server, tempfile.mkdtemp(dir=server.root), "l").request(
                            "/filedata", data=form, headers={"Cookie": cookie})
                    rows.append(len(json.loads(a.text or "{}").get("FS") or []) if a.status == 200 else -a.status)
                except subprocess.CalledProcessError:
                    rows.append("no answer in 60 s")
                took.append(time.monotonic() - t)
            if together > 1:
                _, cookie = session_cookie(server, "view", "view-pw")
            threads = [threading.Thread(target=ask) for _ in range(together)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            grew, cpu = probe.stop()
            print("  %-28s x%d  %6.2f s  +%6.0f MiB  cpu %6.2f s  rows %s"
                  % (name, together, max(took), grew, cpu, rows))


def one(kiv):
    print(kiv)
    root = tempfile.mkdtemp(prefix="console_memory_")
    rpc_port = kivrun.free_ports(1)[0]
    server = with_accounts(Server(kiv, root, {"adminusername": "root", "adminpassword": "root-pw",
                                              "opaddr": "127.0.0.1:%d" % rpc_port, "filesize": 1024,
                                              "data.maxsize": 200 * 1024}))
    kivrun.wait_for_port(rpc_port, server.proc, "kiv rpc")
    try:
        parts = ARGS.parts.split(",")
        if "listing" in parts:
            listing(server, rpc_port)
        if "messages" in parts:
            kivrun.store(rpc_port, "root-pw", (("f%d" % i, os.urandom(24 * MIB)) for i in range(2)))
            _, cookie = session_cookie(server, "root", "root-pw")
            for path in ARGS.routes.split(","):
                flood(server, path, cookie)
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


for k in ARGS.kiv:
    one(k)
