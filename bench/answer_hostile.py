#!/usr/bin/python3
"""Stored files on their way out under hostile and ordinary readers: peak
anonymous memory over idle (RssAnon sampled from /proc every 50 ms), server
CPU seconds, and what readers got. Each scenario runs on a fresh server,
defaults but for the data file size, files stored over RPC (so compressed).

Scenarios (all by default):
  stalled   100 readers of a 16 MiB file that never read; then another address
            downloads it
  share     11 stalled readers of 24 MiB from one address; another address
            downloads its own 24 MiB file 5 times
  two       two ordinary clients download one 150 MiB file at once
  rpc       60 RPC connections send Get of a 16 MiB file and never read;
            another client's 1 KiB Gets beside them (median, worst)
  export    9 stalled downloads of a 24 MiB file while the tool exports the
            files (`kiv -s export -file`); then the downloads read on

usage: answer_hostile.py [--kiv a/kiv[,b/kiv]] [--genpy dir] [scenario ...]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
import kivrun  # noqa: E402

SCENARIOS = ["stalled", "share", "two", "rpc", "export"]
parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("scenario", nargs="*", default=SCENARIOS)
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)
PASSWORD = "answer-pw"


def content(n, tag):
    line = b"%s: kiv stores many small files; this one is large and compresses well.\n" % tag
    return (line * (n // len(line) + 1))[:n]


class Sampler:
    """Peak RssAnon of the server while it runs."""

    def __init__(self, k):
        self.k, self.peak, self.stop = k, 0, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, self.k.status_mib("RssAnon"))
            time.sleep(0.05)

    def end(self):
        self.stop = True
        self.t.join()
        return self.peak


def cpu_seconds(k):
    with open("/proc/%d/stat" % k.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def download(port, name, source="127.0.0.1"):
    """(status, length, seconds) of one GET read to the end."""
    t = time.time()
    s = kivrun.connect(port, source=source, timeout=120)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % name.encode())
    status, length = finish(s)
    return status, length, time.time() - t


def stalled_get(port, name, source="127.0.0.1"):
    s = kivrun.connect(port, source=source, rcvbuf=4096)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
    return s


def run(binary, scenario):
    root = tempfile.mkdtemp(prefix="answer_hostile_")
    k = kivrun.Kiv(binary, root, PASSWORD, {"filesize": 1000})
    k.binary, k.root = binary, root  # the export scenario runs the tool beside the server
    try:
        globals()["scenario_" + scenario](k)
    finally:
        k.stop()
        shutil.rmtree(root, True)


def measured(k, body):
    time.sleep(0.5)
    idle, cpu0 = k.status_mib("RssAnon"), cpu_seconds(k)
    sampler = Sampler(k)
    note = body()
    peak = sampler.end()
    print("    peak RssAnon %d -> %d MiB (+%d), server CPU %.1f s; %s" %
          (idle, peak, peak - idle, cpu_seconds(k) - cpu0, note))


def statuses(socks):
    got = {}
    for s in socks:
        line = kivrun.status_line(s)
        got[line] = got.get(line, 0) + 1
    return got


def scenario_stalled(k):
    k.store([("big16", content(16 << 20, b"stalled"))])

    def body():
        socks = [stalled_get(k.client, "big16") for _ in range(100)]
        time.sleep(3)
        other = download(k.client, "big16", "127.0.0.2")
        got = statuses(socks)
        for s in socks:
            s.close()
        return "stalled readers %s; another address %d, %d bytes in %.2f s" % ((got,) + other)
    print("  100 stalled readers of a 16 MiB file")
    measured(k, body)


def scenario_share(k):
    k.store([("own24", content(24 << 20, b"own")), ("other24", content(24 << 20, b"other"))])

    def body():
        socks = [stalled_get(k.client, "own24") for _ in range(11)]
        time.sleep(2)
        others = [download(k.client, "other24", "127.0.0.2")[0] for _ in range(5)]
        for s in socks:
            s.close()
        return "the other address got %s" % others
    print("  11 stalled readers of 24 MiB from one address, another address reads 5 times")
    measured(k, body)


def scenario_two(k):
    k.store([("big150", content(150 << 20, b"two"))])

    def body():
        got = []
        threads = [threading.Thread(target=lambda: got.append(download(k.client, "big150"))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return "; ".join("%d, %d bytes in %.1f s" % g for g in got)
    print("  two ordinary clients download one 150 MiB file")
    measured(k, body)


def rpc_client(port):
    from kivrpc import KivIface
    from kivrpc.ttypes import KivAuth
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(60000)
    transport = TTransport.TBufferedTransport(sock)
    client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
    transport.open()
    assert client.Auth(KivAuth(kivrun.ACCOUNT, PASSWORD)).ok
    return client, transport


def scenario_rpc(k):
    k.store([("big16", content(16 << 20, b"rpc")), ("small", b"s" * 1024)])

    def body():
        held = []
        for _ in range(60):
            client, transport = rpc_client(k.rpc)
            client.send_Get("big16")
            held.append(transport)
        time.sleep(2)
        client, transport = rpc_client(k.rpc)
        lat = []
        for _ in range(300):
            t = time.time()
            assert client.Get("small").data == b"s" * 1024
            lat.append((time.time() - t) * 1000)
        transport.close()
        for t in held:
            t.close()
        return "another client's 1 KiB Gets: median %.2f ms, worst %.1f ms" % (statistics.median(lat), max(lat))
    print("  60 RPC connections send Get of 16 MiB and never read")
    measured(k, body)


def finish(s):
    """(status, body length) of a download read to its end."""
    data = bytearray()
    while True:
        got = s.recv(1 << 20)
        if not got:
            break
        data += got
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]) if head else 0, len(body)


def scenario_export(k):
    files = [("big24", content(24 << 20, b"export")), ("middle", content(300 << 10, b"middle")), ("small", b"s" * 100)]
    k.store(files)

    def body():
        socks = []
        for _ in range(9):
            s = kivrun.connect(k.client, rcvbuf=4096, timeout=300)
            s.sendall(b"GET /big24 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            socks.append(s)
        time.sleep(2)
        t = time.time()
        tool = subprocess.run([os.path.abspath(k.binary), "-s", "export", "-host", "127.0.0.1:%d" % k.console, "-user", kivrun.ACCOUNT,
                               "-pwd", PASSWORD, "-file", "-start", "1", "-limit", str(len(files)), "-o", "files.dump"],
                              cwd=k.root, capture_output=True, timeout=600)
        took = time.time() - t
        got = {}
        for s in socks:
            r = finish(s)
            got[r] = got.get(r, 0) + 1
        return "export exit %d in %.1f s (%s); downloads read on: %s" % (
            tool.returncode, took, tool.stdout.decode(errors="replace").strip().splitlines()[-1:], got)
    print("  9 stalled downloads of a 24 MiB file, the tool's file export beside them")
    measured(k, body)


for scenario in ARGS.scenario:
    for binary in ARGS.kiv.split(","):
        print("%s: %s" % (scenario, binary))
        run(binary, scenario)
