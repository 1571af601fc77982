#!/usr/bin/python3
"""HTTP read benchmark: GET of stored 1 KiB files from kiv's client file service
next to nginx serving the same files from disk, in one run, with wrk (keep-alive)
at 16 and 64 connections.

kiv runs from a fresh data directory on free loopback ports; the files are stored
through its RPC service with the stock Thrift client generated for the RPC tests.
nginx runs in the foreground with a generated configuration in a temporary
directory and is stopped afterwards. Every request asks for a random file of the
set (a wrk Lua script), the same paths for both servers.

usage: http_read.py [--kiv build/release/src/kiv] [--genpy build/release/tests/level1/gen-py]
                    [--files 10000] [--seconds 10] [--threads 4] [--connections 16,64]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--files", type=int, default=10000)
parser.add_argument("--size", type=int, default=1024)
parser.add_argument("--seconds", type=int, default=10)
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--connections", default="16,64")
parser.add_argument("--nginx-workers", default="auto")
ARGS = parser.parse_args()
sys.path.insert(0, ARGS.genpy)

from kivkeystore.ttypes import KeyBean, UserBean  # noqa: E402
from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth, KivFile  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

PASSWORD = "bench-pw"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(port, proc, what):
    end = time.time() + 60
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit("%s ended with %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("%s did not listen on %d" % (what, port))


def write_keystore(path):
    bean = KeyBean(admin={"root": UserBean("root", hashlib.md5(PASSWORD.encode()).hexdigest().upper(), 1)},
                   client={}, mq={}, other={})
    buf = TTransport.TMemoryBuffer()
    bean.write(TCompactProtocol.TCompactProtocol(buf))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zlib.compress(buf.getvalue()))


def content(i):
    """1 KiB (by default) of distinct bytes per file."""
    seed = hashlib.sha256(b"%d" % i).digest()
    return (seed * (ARGS.size // len(seed) + 1))[:ARGS.size]


def start_kiv(root, names):
    rpc, http = free_port(), free_port()
    data = os.path.join(root, "kivdata")
    conf = {"data.dir": data, "filesize": 256, "opaddr": "127.0.0.1:%d" % rpc, "webaddr": "", "listen": http}
    with open(os.path.join(root, "kiv.json"), "w") as f:
        json.dump(conf, f)
    write_keystore(os.path.join(data, "logs", "keystore.tdb"))
    proc = subprocess.Popen([os.path.abspath(ARGS.kiv), "-c", "kiv.json"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(rpc, proc, "kiv")
    wait_for(http, proc, "kiv's client file service")
    sock = TSocket.TSocket("127.0.0.1", rpc)
    transport = TTransport.TBufferedTransport(sock)
    client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
    transport.open()
    assert client.Auth(KivAuth("root", PASSWORD)).ok
    for i, name in enumerate(names):
        ack = client.Append(KivFile(content(i), name))
        assert ack.ok, ack
    transport.close()
    return proc, http


def start_nginx(root, names):
    www = os.path.join(root, "www")
    for i, name in enumerate(names):
        path = os.path.join(www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(i))
    port = free_port()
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
    wait_for(port, proc, "nginx")
    return proc, port


def wrk(port, connections, script, seconds=None):
    out = subprocess.run(["wrk", "-t%d" % min(ARGS.threads, connections), "-c%d" % connections,
                          "-d%ds" % (seconds or ARGS.seconds), "--latency", "-s", script, "http://127.0.0.1:%d/" % port],
                         capture_output=True, check=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit("wrk saw %s failed answers on port %d:\n%s" % (errors.group(1), port, out))
    return rate, p99


def main():
    root = tempfile.mkdtemp(prefix="http_read_")
    names = ["f/%02d/%06d.txt" % (i % 64, i) for i in range(ARGS.files)]
    script = os.path.join(root, "paths.lua")
    with open(script, "w") as f:
        f.write("local paths = {%s}\n" % ",".join('"/%s"' % n for n in names))
        f.write("math.randomseed(os.time())\n")
        f.write("request = function() return wrk.format('GET', paths[math.random(#paths)]) end\n")
    procs = []
    try:
        kiv, kiv_port = start_kiv(root, names)
        procs.append(kiv)
        nginx, nginx_port = start_nginx(root, names)
        procs.append(nginx)
        print("%d files of %d bytes, wrk -t%d, %d s per run" % (ARGS.files, ARGS.size, ARGS.threads, ARGS.seconds))
        print("%-12s %14s %10s %14s %10s %7s" % ("connections", "kiv req/s", "kiv p99", "nginx req/s",
                                                 "nginx p99", "ratio"))
        for c in [int(x) for x in ARGS.connections.split(",")]:
            wrk(kiv_port, c, script, 3)  # warm both caches before measuring
            wrk(nginx_port, c, script, 3)
            k, kp = wrk(kiv_port, c, script)
            n, np_ = wrk(nginx_port, c, script)
            print("%-12d %14.0f %10s %14.0f %10s %6.2fx" % (c, k, kp, n, np_, k / n))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is procs[0] else signal.SIGQUIT)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
