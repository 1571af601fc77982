#!/usr/bin/python3
"""Figures of failed logins against the owner's right password, for one or more
kiv binaries in the same run (say the one before a change and the one after):

- one address: 127.0.0.2 sends a wrong password for root by header credentials
  about once a second; from 10 s on the right password comes every 2 s from an
  address that never logged in (header credentials and RPC Auth in turn), for
  --seconds, then the server restarts and the same runs again for half as long;
- spread: --spread addresses (127.0.2.x) send wrong passwords by the form as
  fast as they are answered; the right password comes five times from new
  addresses (form, header credentials, RPC Auth).

For each: how many right passwords got in, their latency, how many attempts the
guessing addresses had checked, and the server's peak RssAnon over idle and its
CPU seconds during the run.

usage: login_lockout.py --kiv A --kiv B --genpy build/release/tests/level1/gen-py [--seconds 75] [--spread 256]
"""
import argparse
import http.client
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ux"))
from console_peer import Server  # noqa: E402
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", action="append", required=True)
parser.add_argument("--genpy", required=True)
parser.add_argument("--seconds", type=float, default=75)
parser.add_argument("--spread", type=int, default=256)
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

PW = "bench-pw"


def proc_figures(pid):
    """(RssAnon MiB, CPU seconds) of the process."""
    rss = 0.0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                rss = int(line.split()[1]) / 1024
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, cpu


class Sampler:
    """Peak RssAnon of the server while it runs."""

    def __init__(self, server):
        self.server, self.peak, self.stop_flag = server, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.wait(0.05):
            try:
                self.peak = max(self.peak, proc_figures(self.server.proc.pid)[0])
            except (OSError, AttributeError):
                pass

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.peak


def http_status(port, source, method, path, body, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))
    try:
        conn.request(method, path, body, headers)
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def header_login(server, source, pwd):
    body = b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n"
    status = http_status(server.port, source, "POST", "/append/bench/x", body,
                         {"Content-Type": "multipart/form-data; boundary=b", "username": "root", "password": pwd})
    return status == 200, status


def form_login(server, source, pwd):
    return http_status(server.port, source, "POST", "/login", "type=1&name=root&pwd=" + pwd,
                       {"Content-Type": "application/x-www-form-urlencoded"})


def rpc_login(rpc_port, source, pwd):
    raw = socket.socket()
    raw.settimeout(120)
    raw.bind((source, 0))
    raw.connect(("127.0.0.1", rpc_port))
    sock = TSocket.TSocket()
    sock.setHandle(raw)
    transport = TTransport.TBufferedTransport(sock)
    try:
        ack = KivIface.Client(TCompactProtocol.TCompactProtocol(transport)).Auth(KivAuth("root", pwd))
        return ack.ok, (ack.error.info if ack.error else "")
    finally:
        transport.close()


def start(kiv, root):
    rpc = kivrun.free_ports(1)[0]
    server = Server(kiv, root, {"adminusername": "root", "adminpassword": PW,
                                "opaddr": "127.0.0.1:%d" % rpc}).start()
    kivrun.wait_for_port(rpc, server.proc, "kiv rpc")
    return server, rpc


def report(what, owner, idle, peak, cpu):
    ok = [t for good, t in owner if good]
    lat = sorted(ok)
    print("  %s: right password %d/%d got in; latency median %.3f s, max %.3f s" %
          (what, len(ok), len(owner), lat[len(lat) // 2] if lat else 0, lat[-1] if lat else 0))
    print("  %s: peak RssAnon %.1f MiB over idle, server CPU %.2f s" % (what, peak - idle, cpu))


def one_address(server, rpc, seconds, first):
    """The guesser from 127.0.0.2 and the owner from fresh addresses."""
    stop = threading.Event()
    checked = [0, 0]  # checked, refused

    def guess():
        while not stop.is_set():
            try:
                status = http_status(server.port, "127.0.0.2", "POST", "/append/bench/x", b"x",
                                     {"Content-Type": "multipart/form-data; boundary=b", "username": "root",
                                      "password": "guess"})
                checked[0 if status == 401 else 1] += 1
            except OSError:
                pass
            stop.wait(1)
    owner = []
    idle, cpu0 = proc_figures(server.proc.pid)
    sampler = Sampler(server)
    t = threading.Thread(target=guess)
    t.start()
    end = time.monotonic() + seconds
    time.sleep(10)  # the guessing has gone on for a while when the owner comes
    n = first
    refusal = ""
    while time.monotonic() < end:
        source = "127.0.1.%d" % (n % 250 + 1)
        began = time.monotonic()
        if n % 2:
            good, info = header_login(server, source, PW)
        else:
            good, info = rpc_login(rpc, source, PW)
        if not good:
            refusal = refusal or info
        owner.append((good, time.monotonic() - began))
        n += 1
        time.sleep(2)
    stop.set()
    t.join()
    peak = sampler.stop()
    cpu = proc_figures(server.proc.pid)[1] - cpu0
    return owner, checked, idle, peak, cpu, n, refusal


def spread(server, rpc, addresses):
    stop = threading.Event()
    answers = {}

    def guess(first):
        sources = ["127.0.2.%d" % (k % 250 + 1) if k < 250 else "127.0.3.%d" % (k % 250 + 1)
                   for k in range(first, addresses, 32)]
        i = 0
        while not stop.is_set():
            try:
                status = form_login(server, sources[i % len(sources)], "guess")
                answers[status] = answers.get(status, 0) + 1
            except OSError:
                pass
            i += 1
    idle, cpu0 = proc_figures(server.proc.pid)
    sampler = Sampler(server)
    threads = [threading.Thread(target=guess, args=(k,)) for k in range(min(32, addresses))]
    for t in threads:
        t.start()
    time.sleep(3)
    owner = []
    for n in range(5):
        source = "127.0.4.%d" % (n + 1)
        for attempt in (lambda: form_login(server, source, PW) == 302, lambda: header_login(server, source, PW)[0],
                        lambda: rpc_login(rpc, source, PW)[0]):
            began = time.monotonic()
            owner.append((attempt(), time.monotonic() - began))
        time.sleep(1)
    stop.set()
    for t in threads:
        t.join()
    peak = sampler.stop()
    cpu = proc_figures(server.proc.pid)[1] - cpu0
    return owner, answers, idle, peak, cpu


def main():
    for kiv in ARGS.kiv:
        print(kiv)
        root = tempfile.mkdtemp(prefix="login_lockout_")
        try:
            server, rpc = start(kiv, root)
            owner, checked, idle, peak, cpu, n, refusal = one_address(server, rpc, ARGS.seconds, 0)
            report("one address, %.0f s" % ARGS.seconds, owner, idle, peak, cpu)
            print("  guesser: %d checked, %d refused; the first refusal of the owner said: %r" % (checked[0], checked[1], refusal))
            server.stop()
            server.start()
            kivrun.wait_for_port(rpc, server.proc, "kiv rpc")
            owner, checked, idle, peak, cpu, _, refusal = one_address(server, rpc, ARGS.seconds / 2, n)
            report("after a restart, %.0f s" % (ARGS.seconds / 2), owner, idle, peak, cpu)
            print("  guesser: %d checked, %d refused; the first refusal of the owner said: %r" % (checked[0], checked[1], refusal))
            server.stop()
            server, rpc = start(kiv, root)
            owner, answers, idle, peak, cpu = spread(server, rpc, ARGS.spread)
            report("%d addresses guessing" % ARGS.spread, owner, idle, peak, cpu)
            print("  guessers' answers: %s" % sorted(answers.items()))
            server.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
