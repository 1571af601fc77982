#!/usr/bin/python3
"""HTTP read benchmark: GET of stored 1 KiB files from kiv's client file service
next to nginx serving the same files from disk, in one run, with wrk (keep-alive)
at 16 and 64 connections.

kiv runs from a fresh data directory on free loopback ports; the files are stored
through its RPC service with the stock Thrift client generated for the RPC tests.
nginx runs in the foreground with a generated configuration in a temporary
directory and is stopped afterwards. Every request asks for a random file of the
set (a wrk Lua script), the same paths for both servers. Besides the rates and
p99 latencies it prints each server's CPU time per request in microseconds.

Several kiv builds can be compared in the same run: --kiv a/kiv,b/kiv (each gets
its own data directory; all are measured alternately with nginx).

usage: http_read.py [--kiv build/release/src/kiv[,other/kiv]] [--genpy build/release/tests/level1/gen-py]
                    [--files 10000] [--seconds 5] [--rounds 5] [--threads 4] [--connections 16,64]
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv", help="one or more kiv binaries, comma-separated")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--files", type=int, default=10000)
parser.add_argument("--size", type=int, default=1024)
parser.add_argument("--seconds", type=int, default=5)
parser.add_argument("--rounds", type=int, default=5, help="alternating runs per server; medians are compared")
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--connections", default="16,64")
parser.add_argument("--nginx-workers", default="auto")
parser.add_argument("--perf", help="record kiv with perf during its first measured run into this file")
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

PASSWORD = "bench-pw"


def content(i):
    """1 KiB (by default) of distinct bytes per file."""
    seed = hashlib.sha256(b"%d" % i).digest()
    return (seed * (ARGS.size // len(seed) + 1))[:ARGS.size]


def start_kiv(binary, root, names):
    os.makedirs(root)
    proc, rpc, http = kivrun.start_kiv(binary, root, PASSWORD)
    kivrun.store(rpc, PASSWORD, ((name, content(i)) for i, name in enumerate(names)))
    return proc, http


def start_nginx(root, names):
    www = os.path.join(root, "www")
    for i, name in enumerate(names):
        path = os.path.join(www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(i))
    port = kivrun.free_ports(1)[0]
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes %(workers)s;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/nginx.err warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000000;
    open_file_cache max=100000 inactive=60s;
    client_body_temp_path %(root)s/body;
    proxy_temp_path %(root)s/proxy;
    fastcgi_temp_path %(root)s/fastcgi;
    uwsgi_temp_path %(root)s/uwsgi;
    scgi_temp_path %(root)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(www)s;
    }
}
""" % {"workers": ARGS.nginx_workers, "root": root, "port": port, "www": www})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    kivrun.wait_for_port(port, proc, "nginx")
    return proc, port


def cpu_seconds(pids):
    """User and system CPU time used so far by the processes (and their threads)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def server_pids(proc):
    """The process and its children (nginx's workers)."""
    pids = [proc.pid]
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def wrk(port, connections, script, seconds=None):
    out = subprocess.run(["wrk", "-t%d" % min(ARGS.threads, connections), "-c%d" % connections,
                          "-d%ds" % (seconds or ARGS.seconds), "--latency", "-s", script, "http://127.0.0.1:%d/" % port],
                         capture_output=True, check=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit("wrk saw %s failed answers on port %d:\n%s" % (errors.group(1), port, out))
    return rate, p99, requests


def measure(proc, port, connections, script):
    """(rate, p99, server CPU microseconds per request) of one wrk run."""
    pids = server_pids(proc)
    before = cpu_seconds(pids)
    rate, p99, requests = wrk(port, connections, script)
    return rate, p99, (cpu_seconds(pids) - before) * 1e6 / max(requests, 1)


def check(port, names, what):
    """Both servers must answer the stored bytes before they are measured."""
    import http.client
    for i in (0, len(names) - 1):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/" + names[i])
        r = conn.getresponse()
        body = r.read()
        conn.close()
        if r.status != 200 or body != content(i):
            sys.exit("%s answered %d with %d bytes for /%s" % (what, r.status, len(body), names[i]))


def median(runs):
    """The run with the median rate: (rate, its p99, its CPU per request)."""
    return sorted(runs)[len(runs) // 2]


def main():
    root = tempfile.mkdtemp(prefix="http_read_")
    os.chmod(root, 0o755)  # nginx's workers run as another user when started by root
    names = ["f/%02d/%06d.txt" % (i % 64, i) for i in range(ARGS.files)]
    script = os.path.join(root, "paths.lua")
    with open(script, "w") as f:
        f.write("local paths = {%s}\n" % ",".join('"/%s"' % n for n in names))
        f.write("math.randomseed(os.time())\n")
        f.write("request = function() return wrk.format('GET', paths[math.random(#paths)]) end\n")
    procs = []
    binaries = ARGS.kiv.split(",")
    try:
        kivs = []  # (process, port) per binary
        for i, binary in enumerate(binaries):
            kivs.append(start_kiv(binary, os.path.join(root, "kiv%d" % i), names))
            procs.append(kivs[-1][0])
        nginx, nginx_port = start_nginx(root, names)
        procs.append(nginx)
        for binary, (_, port) in zip(binaries, kivs):
            check(port, names, binary)
        check(nginx_port, names, "nginx")
        print("%d files of %d bytes, wrk -t%d, median of %d alternating runs of %d s" %
              (ARGS.files, ARGS.size, ARGS.threads, ARGS.rounds, ARGS.seconds))
        print("%-5s %-20s %10s %9s %7s %11s %9s %7s %6s" % (
            "conns", "kiv", "kiv req/s", "kiv p99", "kiv cpu", "nginx req/s", "nginx p99", "ngx cpu", "ratio"))
        for c in [int(x) for x in ARGS.connections.split(",")]:
            for _, port in kivs:  # warm every cache before measuring
                wrk(port, c, script, 3)
            wrk(nginx_port, c, script, 3)
            rec = None
            if ARGS.perf and c == int(ARGS.connections.split(",")[0]):
                rec = subprocess.Popen(["perf", "record", "-o", ARGS.perf, "-p", str(kivs[0][0].pid)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            runs = [[] for _ in kivs]
            nginxs = []
            for _ in range(ARGS.rounds):  # alternating, so that load from elsewhere hits all alike
                for (proc, port), out in zip(kivs, runs):
                    out.append(measure(proc, port, c, script))
                nginxs.append(measure(nginx, nginx_port, c, script))
            if rec:
                rec.send_signal(signal.SIGINT)
                rec.wait()
            n, np_, ncpu = median(nginxs)
            for binary, out in zip(binaries, runs):
                k, kp, kcpu = median(out)
                print("%-5d %-20s %10.0f %9s %7.1f %11.0f %9s %7.1f %5.2fx" % (
                    c, binary[-20:], k, kp, kcpu, n, np_, ncpu, k / n))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGQUIT if p.args[0] == "nginx" else signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
